#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "tests/hostile_measure.hpp"
#include "tests/http/test_server.hpp"
#include "vemo_tools/sdk/http/http.hpp"
#include "vemo_tools/support/async.hpp"

namespace vemo_tools::sdk::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

class HttpClient : public ::testing::Test {
protected:
    // Declared last so that it is destroyed first, with every frame still suspended in it.
    asio::io_context io;

    template <class T>
    T run(asio::awaitable<T> task) {
        return testing::run(io, std::move(task));
    }
    void run(asio::awaitable<void> task) { testing::run(io, std::move(task)); }

    Request get(const TestServer& server, std::string target = "/") {
        return {.url = Url::parse(server.url(target))};
    }

    // A port on which nothing listens.
    unsigned short closed_port() {
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        return a.local_endpoint().port();
    }
};

TEST_F(HttpClient, SendsTheRequestAndReadsAJsonReply) {
    TestServer server(io, reply("HTTP/1.1 201 Created\r\n"
                                "Content-Type: application/json\r\n"
                                "X-Dup: a\r\n"
                                "X-Dup: b\r\n"
                                "Content-Length: 11\r\n\r\n"
                                "{\"ok\":true}"));
    Client client;
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Request request{.method = "POST",
                        .url = Url::parse(server.url("/v1/items/" + encode_path_segment("a/b") + "?x=1", host)),
                        .headers = {{"Content-Type", "application/json"}, {"X-B", "2"}, {"X-A", "1"}, {"x-a", "3"}},
                        .body = R"({"name":"n"})"};
        const auto response = run(client.request(request));

        EXPECT_EQ(response.status, 201);
        EXPECT_EQ(response.reason, "Created");
        EXPECT_EQ(response.body, R"({"ok":true})");
        EXPECT_EQ(response.headers.get("content-type"), "application/json");
        std::vector<std::string> dups;
        for (const auto& [name, value] : response.headers) {
            if (iequals(name, "x-dup")) dups.push_back(value);
        }
        EXPECT_EQ(dups, (std::vector<std::string>{"a", "b"}));

        const auto& seen = server.observed().requests.back();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/v1/items/a%2Fb?x=1");
        EXPECT_EQ(seen.body, request.body);
        const std::vector<std::pair<std::string, std::string>> expected_headers{
            {"Host", host + ":" + std::to_string(server.port())},
            {"Content-Type", "application/json"},
            {"X-B", "2"},
            {"X-A", "1"},
            {"x-a", "3"},
            {"Content-Length", "12"}};
        EXPECT_EQ(seen.headers, expected_headers);
    }
}

TEST_F(HttpClient, ReadsEveryBodyFraming) {
    const std::string big(1 << 20, 'z');
    struct Case {
        const char* name;
        std::string method;
        std::string response;
        bool close_after;  // false: the server keeps the connection open
        std::string body;
        int status = 200;
    };
    const std::vector<Case> cases{
        {"content-length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello"},
        {"chunked with extension and trailer", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
         false, "hello world"},
        {"until close", "GET", "HTTP/1.1 200 OK\r\n\r\nuntil close", true, "until close"},
        {"HTTP/1.0 until close", "GET", "HTTP/1.0 200 OK\r\n\r\nold", true, "old"},
        {"empty content-length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, ""},
        {"204", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", false, "", 204},
        {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, ""},
        {"interim 100", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "ok"},
        {"large", "GET", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, false, big},
    };
    Client client;
    for (const bool split : {false, true}) {
        for (const auto& c : cases) {
            if (split && c.body.size() > 100) continue;
            SCOPED_TRACE(std::string(c.name) + (split ? " (split)" : ""));
            TestServer server(io, [&](ServerConnection& conn) -> asio::awaitable<void> {
                co_await conn.read_request();
                if (split) {
                    co_await conn.write_split(c.response, 3, 1ms);
                } else {
                    co_await conn.write(c.response);
                }
                if (c.close_after) {
                    conn.close();
                } else {
                    co_await conn.wait_closed();
                }
            });
            Request request = get(server);
            request.method = c.method;
            const auto response = run(client.request(request));
            EXPECT_EQ(response.status, c.status);
            EXPECT_TRUE(response.body == c.body) << response.body.size();
            EXPECT_FALSE(response.headers.contains("X-Trailer"));
        }
    }
}

TEST_F(HttpClient, StreamsTheBodyAsItArrives) {
    // The server sends the next piece only after the client has received the previous one, so
    // the test fails unless the pieces are handed out as they arrive.
    int received = 0;
    TestServer server(io, [&](ServerConnection& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (int i = 0; i < 3; ++i) {
            co_await wait_until([&] { return received == i; });
            const std::string line = "{\"n\":" + std::to_string(i) + "}\n";
            co_await conn.write(fmt::format("{:x}\r\n{}\r\n", line.size(), line));
        }
        co_await conn.write("0\r\n\r\n");
        co_await conn.read_request();
        co_await conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        co_await conn.wait_closed();
    });
    Client client;
    run([&]() -> asio::awaitable<void> {
        auto stream = co_await client.stream(get(server));
        EXPECT_EQ(stream.head().status, 200);
        EXPECT_EQ(stream.head().headers.get("Content-Type"), "application/x-ndjson");
        std::string body;
        while (auto piece = co_await stream.next_chunk()) {
            EXPECT_FALSE(piece->empty());
            body.append(*piece);
            received = static_cast<int>(std::count(body.begin(), body.end(), '\n'));
        }
        EXPECT_EQ(body, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n");
        EXPECT_FALSE(co_await stream.next_chunk());  // stays at the end
        // The connection went back to the pool as soon as the body was complete, while the
        // stream still exists.
        EXPECT_EQ((co_await client.request(get(server))).body, "ok");
        EXPECT_EQ(server.observed().accepted, 1);
        EXPECT_EQ(stream.head().status, 200);
    }());
}

TEST_F(HttpClient, ReadsABodyThatStartsWithItsLastChunkInPieces) {
    // The head and "0\r\n" arrive in one read, "\r" alone in the next, then "\n". An assertion of
    // the parser aborted this.
    TestServer server(io, [&](ServerConnection& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.write_then_wait_read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
        co_await conn.write_then_wait_read("\r");
        co_await conn.write("\n");
        co_await conn.read_request();
        co_await conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        co_await conn.wait_closed();
    });
    Client client;
    run([&]() -> asio::awaitable<void> {
        auto stream = co_await client.stream(get(server));
        EXPECT_EQ(stream.head().status, 200);
        EXPECT_FALSE(co_await stream.next_chunk());
        // The body ended where it should: the connection serves the next request.
        EXPECT_EQ((co_await client.request(get(server))).body, "ok");
        EXPECT_EQ(server.observed().accepted, 1);
    }());
}

TEST_F(HttpClient, ReadTimeoutIsAnIdleLimit) {
    auto trickle = [](int pieces) {
        return [pieces](ServerConnection& conn) -> asio::awaitable<void> {
            co_await conn.read_request();
            co_await conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            for (int i = 0; i < pieces; ++i) {
                co_await sleep_for(50ms);
                co_await conn.write("1\r\nx\r\n");
            }
            co_await conn.write("0\r\n\r\n");
            co_await conn.wait_closed();
        };
    };
    TestServer slow_but_steady(io, trickle(50));
    TestServer silent(io, [](ServerConnection& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.wait_closed();  // never answers
    });
    TestServer endless(io, trickle(1000));
    Client client;

    // Gaps of 50 ms under a 2 s idle limit (a margin no stall reaches), longer than it in total:
    // no time-out.
    auto request = get(slow_but_steady);
    request.options.read_timeout = 2s;
    EXPECT_EQ(run(client.request(request)).body, std::string(50, 'x'));

    request = get(silent);
    request.options.read_timeout = 100ms;
    const auto no_answer = run(capture(client.request(request)));
    const auto* read_timeout = as<ReadTimeout>(no_answer);
    ASSERT_NE(read_timeout, nullptr);
    EXPECT_TRUE(support::is_timeout_error(*read_timeout));
    EXPECT_FALSE(support::is_cancellation(no_answer));
    EXPECT_NE(std::string(read_timeout->what()).find(std::to_string(silent.port())), std::string::npos);
    EXPECT_TRUE(run(wait_until([&] { return silent.observed().peer_closed == 1; })));

    request = get(endless);
    request.options.read_timeout = 5s;
    request.options.timeout = 300ms;
    const auto overall = run(capture(client.request(request)));
    ASSERT_NE(as<TotalTimeout>(overall), nullptr);
    EXPECT_NE(as<support::TimeoutError>(overall), nullptr);
}

// The body of a failure answer is no payload: whatever bound of the library's frees an exchange's
// payload (a run awaited to its end, a transfer ended only by a stall), a failure's body that
// dribbles without end ends at the library's limit, counted from its head. Under the caller's own
// limit nothing of the library's ends it: a failure's body flows on as a success's does, until the
// caller's limit.
TEST_F(HttpClient, AFailureAnswersBodyHasAWholeLimitUnlessTheCallersLimitBoundsTheCall) {
    auto dribbling = [](const char* status) {
        return [status](ServerConnection& conn) -> asio::awaitable<void> {
            co_await conn.read_request();
            co_await conn.write(std::string("HTTP/1.1 ") + status + "\r\nTransfer-Encoding: chunked\r\n\r\n");
            for (;;) {  // a byte well within every idle limit, never an end
                co_await sleep_for(20ms);
                co_await conn.write("1\r\nx\r\n");
            }
        };
    };
    TestServer failing(io, dribbling("500 Internal Server Error"));
    TestServer succeeding(io, dribbling("200 OK"));
    Client client;
    const Options library{.read_timeout = 60s, .timeout = 300ms};
    for (const Bound bound : {Bound::library, Bound::run, Bound::transfer}) {
        SCOPED_TRACE(static_cast<int>(bound.kind()));
        auto request = get(failing);
        request.options = bounded(library, bound);
        // A guard far past the limit: a body left unbounded fails here instead of hanging.
        const auto error = run(capture(support::with_timeout(
            [&]() -> asio::awaitable<void> {
                auto stream = co_await client.stream(request);
                EXPECT_EQ(stream.head().status, 500);
                (void)co_await stream.read_all();
            }(),
            60s)));
        ASSERT_NE(as<TotalTimeout>(error), nullptr);
    }
    // The same dribbles under the caller's bound: still flowing when the caller's limit stops them.
    for (TestServer* server : {&failing, &succeeding}) {
        const support::Deadline deadline(1500ms);
        auto request = get(*server);
        request.options = bounded(library, run_bound(deadline));
        std::size_t got = 0;
        const auto error = run(capture(support::within(
            [&]() -> asio::awaitable<void> {
                auto stream = co_await client.stream(request);
                while (const auto piece = co_await stream.next_chunk()) got += piece->size();
            }(),
            deadline)));
        EXPECT_NE(dynamic_cast<const support::TimeoutError*>(support::exception_object(error)), nullptr);
        EXPECT_EQ(as<TotalTimeout>(error), nullptr);
        EXPECT_GT(got, 0u);
    }
}

// A failure answer's status is what the service said, however its body arrives: a body that a
// limit of the library's, the caller's limit or a stall ends, that overflows its bound, or that is
// cut, leaves the status and head with a text that says the body could not be read, through every
// way of reading a whole answer, and closes the connection. The same body under a success fails.
// The caller's own limit stays a time-out of the caller's where the request does not carry its
// deadline, and the caller's cancellation before that deadline stays a cancellation. No body below
// ends by itself: only the limit, the bound or the cut the case is about can end it, and every
// other limit is 300 s.
TEST_F(HttpClient, AFailureAnswerKeepsItsStatusWhenItsBodyCannotBeRead) {
    const auto dribbling = [](std::string head) {
        return [head = std::move(head)](ServerConnection& conn) -> asio::awaitable<void> {
            co_await conn.read_request();
            co_await conn.write(head + "Transfer-Encoding: chunked\r\n\r\n");
            try {
                for (;;) {  // a byte well within every idle limit, never an end
                    co_await sleep_for(20ms);
                    co_await conn.write("1\r\nx\r\n");
                }
            } catch (const boost::system::system_error&) {
                conn.count_closed();
            }
        };
    };
    const auto stalling = [](std::string head) {
        return [head = std::move(head)](ServerConnection& conn) -> asio::awaitable<void> {
            co_await conn.read_request();
            co_await conn.write(head + "Content-Length: 100\r\n\r\n{\"message\":");
            co_await conn.wait_closed();
        };
    };
    const auto cut = [](std::string head) {
        return [head = std::move(head)](ServerConnection& conn) -> asio::awaitable<void> {
            co_await conn.read_request();
            co_await conn.write(head + "Content-Length: 100\r\n\r\n{\"message\":");
            conn.close();
        };
    };
    const auto whole = [](std::string head) {
        return [head = std::move(head)](ServerConnection& conn) -> asio::awaitable<void> {
            co_await conn.read_request();
            co_await conn.write(head + "Content-Length: 100\r\n\r\n" + std::string(100, 'x'));
            co_await conn.wait_closed();
        };
    };
    const Options patient{.connect_timeout = 300s, .read_timeout = 300s, .pool_timeout = 300s};
    struct Case {
        const char* name;
        std::function<Script(std::string)> script;
        Options options;
        std::optional<std::size_t> max_body;
        std::string why;           // the end of the HTTP client's own error
        bool ends_a_success;       // the same body under a success fails alike
        bool held = true;          // the peer keeps the connection open: the client closes it
        std::optional<Seconds> caller{};  // the caller's limit, which every read is awaited within
    };
    // The limits that also bound the head (a stall, the whole) leave it a wide margin.
    const std::vector<Case> cases{
        {"its own limit", dribbling,
         bounded(Options{.connect_timeout = 300s, .read_timeout = 300s, .timeout = 300s, .error_body_timeout = 0.5s},
                 Bound::run),
         std::nullopt, "exceeded its time limit of 0.5s", false},
        {"a stall", stalling,
         Options{.connect_timeout = 300s, .read_timeout = 3s, .pool_timeout = 300s, .error_body_timeout = 300s},
         std::nullopt, "for 3s", true},
        {"the whole limit", dribbling,
         Options{.connect_timeout = 300s, .read_timeout = 300s, .timeout = 3s, .pool_timeout = 300s}, std::nullopt,
         "exceeded its time limit of 3s", true},
        {"over its bound", whole, patient, 10, "exceeds the limit of 10 bytes for its body", true},
        {"cut", cut, patient, std::nullopt, "closed the connection before the response was complete", true,
         false},
        {"the caller's limit", stalling, patient, std::nullopt, "exceeded the caller's time limit of 3s", false, true,
         3s},
    };
    Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The three ways of reading a whole answer, and the same body under a success, at once.
        std::vector<std::unique_ptr<TestServer>> failing;
        for (int i = 0; i < 3; ++i) {
            failing.push_back(std::make_unique<TestServer>(io, c.script("HTTP/1.1 502 Bad Gateway\r\n")));
        }
        TestServer succeeding(io, c.script("HTTP/1.1 200 OK\r\n"));
        const support::Deadline deadline(c.caller);
        const auto made = [&](const TestServer& server) {
            auto request = get(server);
            request.options = c.caller ? bounded(c.options, run_bound(deadline)) : c.options;
            request.max_body_size = c.max_body;
            return request;
        };
        const auto streamed = [&](Request request) -> asio::awaitable<Response> {
            auto stream = co_await client.stream(std::move(request));
            co_return co_await read_response(std::move(stream), c.max_body);
        };
        std::exception_ptr success_error;
        const auto success = [&](Request request) -> asio::awaitable<Response> {
            success_error = co_await capture(client.request(std::move(request)));
            co_return Response{};
        };
        std::vector<asio::awaitable<Response>> reads;
        reads.push_back(support::within(client.request(made(*failing[0])), deadline));
        reads.push_back(support::within(client.download(made(*failing[1]), c.max_body.value_or(1 << 20)), deadline));
        reads.push_back(support::within(streamed(made(*failing[2])), deadline));
        if (c.ends_a_success) reads.push_back(success(made(succeeding)));
        // run() is the guard: a body left unbounded fails the test there instead of hanging.
        const auto responses = run(support::gather(std::move(reads)));
        for (std::size_t way = 0; way < failing.size(); ++way) {
            SCOPED_TRACE(way);
            const Response& response = responses[way];
            EXPECT_EQ(response.status, 502);
            EXPECT_EQ(response.reason, "Bad Gateway");
            EXPECT_EQ(response.body, "");
            ASSERT_TRUE(response.unread);
            EXPECT_THAT(*response.unread, ::testing::StartsWith("502 Bad Gateway: the answer's text could not be read: "));
            EXPECT_THAT(*response.unread, ::testing::HasSubstr(fmt::format("127.0.0.1:{}", failing[way]->port())));
            EXPECT_THAT(*response.unread, ::testing::EndsWith(c.why));
            if (c.held) {
                EXPECT_TRUE(run(wait_until([&] { return failing[way]->observed().peer_closed == 1; })))
                    << "the connection was kept";
            }
        }
        if (c.ends_a_success) {
            ASSERT_NE(success_error, nullptr);
            EXPECT_THAT(as<std::exception>(success_error)->what(), ::testing::EndsWith(c.why));
        }
    }
    // The caller's limit ends the read as the caller's time-out, and closes the connection.
    TestServer failing(io, dribbling("HTTP/1.1 500 Internal Server Error\r\n"));
    auto request = get(failing);
    request.options = patient;
    const auto error = run(capture(support::with_timeout(client.request(request), 0.5s)));
    ASSERT_NE(as<support::TimeoutError>(error), nullptr);
    EXPECT_EQ(as<TotalTimeout>(error), nullptr);
    EXPECT_EQ(as<ReadTimeout>(error), nullptr);
    EXPECT_TRUE(run(wait_until([&] { return failing.observed().peer_closed == 1; })));

    // Cancelled by its caller long before the deadline its request carries, a read of a failure's
    // body that never comes is the caller's cancellation.
    TestServer stalled(io, stalling("HTTP/1.1 502 Bad Gateway\r\n"));
    const support::Deadline far(300s);
    auto unanswered = get(stalled);
    unanswered.options = bounded(patient, run_bound(far));
    bool reading = false;
    auto reader = [&]() -> asio::awaitable<void> {
        auto stream = co_await client.stream(unanswered);
        reading = true;  // and so waiting for the body
        (void)co_await read_response(std::move(stream));
    };
    const auto outcome = run(cancelled_while(support::within(reader(), far), [&] { return reading; }));
    EXPECT_TRUE(support::is_cancellation(outcome));
}

// Hostile peers: a body that never ends, one announced at 2 GiB, a flood that would outlast the
// deadline. Each ends in an error of the HTTP layer, and the process keeps none of it.
TEST_F(HttpClient, HostileBodiesEndWithinTheirBounds) {
    const auto flood = [](std::string head) {
        return [head = std::move(head)](ServerConnection& conn) -> asio::awaitable<void> {
            co_await conn.read_request();
            co_await conn.write(head);
            const std::string piece(64 * 1024, 'x');
            for (;;) co_await conn.write(piece);  // until the client goes away
        };
    };
    TestServer endless(io, flood("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"));
    TestServer endless_chunked(io, [](ServerConnection& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        const std::string chunk = "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
        for (;;) co_await conn.write(chunk);
    });
    // Announces 2 GiB and sends a little: the client must not wait for, or make room for, the rest.
    TestServer huge(io, [](ServerConnection& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nxxxx");
        co_await conn.wait_closed();
    });
    Client client;

    for (const auto* server : {&endless, &endless_chunked}) {
        vemo_test::HostileCase measured(fmt::format("http whole body, endless ({})",
                                                    server == &endless ? "until close" : "chunked"));
        auto request = get(*server);
        request.options.timeout = 60s;
        const auto error = run(capture(client.request(request)));
        const auto* too_large = as<RemoteProtocolError>(error);
        ASSERT_NE(too_large, nullptr);
        EXPECT_NE(std::string(too_large->what()).find("exceeds the limit of 67108864 bytes"), std::string::npos)
            << too_large->what();
    }
    {
        vemo_test::HostileCase measured("http whole body, 2 GiB announced");
        const auto error = run(capture(client.request(get(huge))));
        ASSERT_NE(as<RemoteProtocolError>(error), nullptr);
        // Read piece by piece, the body is the reader's to bound: its first bytes arrive.
        const auto first = run([&]() -> asio::awaitable<std::string> {
            auto stream = co_await client.stream(get(huge));
            co_return std::string((co_await stream.next_chunk()).value_or(""));
        }());
        EXPECT_EQ(first, "xxxx");
        // A reader's own bound holds for pieces and whole bodies alike.
        auto request = get(huge);
        request.max_body_size = 4096;
        ASSERT_NE(as<RemoteProtocolError>(run(capture(client.stream(request)))), nullptr);
    }
    {
        // A flood from a thread of its own always has bytes ready for the next read: it still
        // cannot carry the exchange past its deadline.
        asio::io_context flood_io;
        TestServer flooding(flood_io, flood("HTTP/1.1 200 OK\r\n\r\n"));
        std::thread flooder([&flood_io] { flood_io.run(); });
        vemo_test::HostileCase measured("http stream, endless under a deadline");
        auto request = get(flooding);
        request.options.read_timeout = 60s;
        request.options.timeout = 500ms;
        const auto error = run(capture([&]() -> asio::awaitable<void> {
            auto stream = co_await client.stream(request);
            while (co_await stream.next_chunk()) {
            }
        }()));
        flood_io.stop();
        flooder.join();
        ASSERT_NE(as<TotalTimeout>(error), nullptr);
    }
    {
        // Bytes that arrived after the deadline are not handed out: the next read fails.
        bool first_read = false;
        TestServer late(io, [&first_read](ServerConnection& conn) -> asio::awaitable<void> {
            co_await conn.read_request();
            co_await conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n");
            co_await wait_until([&first_read] { return first_read; }, 30000ms);
            co_await conn.write("1\r\nb\r\n");
            co_await conn.wait_closed();
        });
        auto request = get(late);
        request.options.read_timeout = 60s;
        request.options.timeout = 300ms;
        const auto error = run(capture([&]() -> asio::awaitable<void> {
            auto stream = co_await client.stream(request);
            EXPECT_EQ(co_await stream.next_chunk(), std::optional<std::string_view>("a"));
            first_read = true;
            co_await sleep_for(600ms);  // past the deadline; "b" is on its way or there
            (void)co_await stream.next_chunk();
        }()));
        ASSERT_NE(error, nullptr) << "a byte that came after the deadline was handed out";
        ASSERT_NE(as<TotalTimeout>(error), nullptr);
    }
    // Within its bound a body is whole, however it is framed; one byte over fails.
    TestServer exact(io, reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    auto request = get(exact);
    request.max_body_size = 5;
    EXPECT_EQ(run(client.request(request)).body, "abcde");
    request.max_body_size = 4;
    ASSERT_NE(as<RemoteProtocolError>(run(capture(client.request(request)))), nullptr);
}

TEST_F(HttpClient, ConnectFailuresAreConnectionErrors) {
    Client client;
    const auto refused = run(capture(client.request(
        {.url = Url::parse("http://127.0.0.1:" + std::to_string(closed_port()) + "/")})));
    const auto* error = as<ConnectError>(refused);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(support::is_connection_error(*error));
    const auto* cause = as<boost::system::system_error>(error->cause());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code(), asio::error::connection_refused);
}

TEST_F(HttpClient, ConnectTimeoutWhenTheListenerDropsConnections) {
    // A listener whose accept queue is full drops further handshakes (Linux), so a connect
    // neither succeeds nor fails. Fill the queue, then connect once more.
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0}, false);
    listener.listen(0);
    const auto endpoint = listener.local_endpoint();
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
    bool full = false;
    for (int i = 0; i < 8 && !full; ++i) {
        auto socket = std::make_unique<asio::ip::tcp::socket>(io);
        bool connected = false;
        socket->async_connect(endpoint, [&](boost::system::error_code ec) { connected = !ec; });
        io.restart();
        io.run_for(2s);  // returns at once when the connect completes: the wait is for a dropped one
        full = !connected;
        fillers.push_back(std::move(socket));
    }
    if (!full) GTEST_SKIP() << "this system does not drop connections to a full listener";

    Client client;
    // The connect limit, or the request's overall limit running out first: either way nothing
    // was sent, and the kind says so.
    for (const bool overall : {false, true}) {
        SCOPED_TRACE(overall ? "overall limit" : "connect limit");
        Request request{.url = Url::parse("http://127.0.0.1:" + std::to_string(endpoint.port()) + "/")};
        request.options.connect_timeout = overall ? 30s : 200ms;
        if (overall) request.options.timeout = 200ms;
        const auto error = run(capture(client.request(request)));
        const auto* timeout = as<ConnectTimeout>(error);
        ASSERT_NE(timeout, nullptr);
        EXPECT_NE(as<support::TimeoutError>(error), nullptr);
        EXPECT_EQ(as<support::ConnectionError>(error), nullptr);
        EXPECT_NE(as<boost::system::system_error>(timeout->cause()), nullptr);
    }
}

TEST_F(HttpClient, FailureKindsHaveStableNamesAndCarryTheirCause) {
    struct Case {
        const char* name;
        Script script;  // nullptr: nothing listens
        std::string body;
        std::string type;
        bool timeout;
    };
    const std::string big(16 << 20, 'b');
    const std::vector<Case> cases{
        {"refused", nullptr, "", "vemo_tools::sdk::http::ConnectError", false},
        {"reset while the request is sent",
         [](ServerConnection& conn) -> asio::awaitable<void> {
             conn.reset();
             co_return;
         },
         big, "vemo_tools::sdk::http::WriteError", false},
        {"reset before the response",
         [](ServerConnection& conn) -> asio::awaitable<void> {
             co_await conn.read_request();
             conn.reset();
         },
         "", "vemo_tools::sdk::http::ReadError", false},
        {"closed mid-body",
         [](ServerConnection& conn) -> asio::awaitable<void> {
             co_await conn.read_request();
             co_await conn.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
             conn.close();
         },
         "", "vemo_tools::sdk::http::ReadError", false},
        {"silent",
         [](ServerConnection& conn) -> asio::awaitable<void> {
             co_await conn.read_request();
             co_await conn.wait_closed();
         },
         "", "vemo_tools::sdk::http::ReadTimeout", true},
    };
    Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TestServer> server;
        if (c.script) server.emplace(io, c.script);
        const unsigned short port = server ? server->port() : closed_port();
        Request request{.method = "POST",
                        .url = Url::parse(fmt::format("http://127.0.0.1:{}/p?token=SECRET-Q", port)),
                        .headers = {{"Authorization", "Bearer SECRET-H"}},
                        .body = c.body.empty() ? "SECRET-B" : c.body};
        request.options.read_timeout = c.timeout ? 200ms : 30s;  // short only where it is to fire
        const auto error = run(capture(client.request(request)));
        const auto* e = as<std::exception>(error);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(support::type_name(*e), c.type) << e->what();
        EXPECT_EQ(support::is_timeout_error(*e), c.timeout);
        EXPECT_EQ(support::is_connection_error(*e), !c.timeout);
        EXPECT_NE(as<boost::system::system_error>(support::cause_of(*e)), nullptr) << "no system error as cause";
        const std::string text = e->what();
        EXPECT_NE(text.find(fmt::format("127.0.0.1:{}", port)), std::string::npos) << text;
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        EXPECT_EQ(text.find("/p"), std::string::npos) << text;
    }
}

TEST_F(HttpClient, BrokenAndMalformedResponsesAreErrors) {
    using Check = bool (*)(const std::exception_ptr&);
    constexpr Check broken = [](const std::exception_ptr& p) { return as<ReadError>(p) != nullptr; };
    constexpr Check protocol = [](const std::exception_ptr& p) { return as<RemoteProtocolError>(p) != nullptr; };
    struct Case {
        const char* name;
        std::string response;  // written, then the connection is closed
        Check check;
        bool reset = false;
    };
    const std::vector<Case> cases{
        {"no response", "", broken},
        {"reset", "", broken, true},
        {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le", broken},
        {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", broken},
        {"cut chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", broken},
        {"no final chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", broken},
        {"not HTTP", "hello\r\n\r\n", protocol},
        {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", protocol},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", protocol},
        {"huge head", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", protocol},
    };
    Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(io, [&](ServerConnection& conn) -> asio::awaitable<void> {
            co_await conn.read_request();
            co_await conn.write(c.response);
            if (c.reset) {
                conn.reset();
            } else {
                conn.close();
            }
        });
        // Nothing secret from the request may show in the message.
        Request request{.url = Url::parse(server.url("/p?token=SECRET-Q")),
                        .headers = {{"Authorization", "Bearer SECRET-H"}},
                        .body = "SECRET-B"};
        const auto error = run(capture(client.request(request)));
        ASSERT_TRUE(c.check(error));
        const auto* e = as<std::exception>(error);
        EXPECT_EQ(std::string(e->what()).find("SECRET"), std::string::npos) << e->what();
        if (c.check == broken) {
            EXPECT_TRUE(support::is_connection_error(*e));
        }
    }
}

TEST_F(HttpClient, ErrorStatusesAreReturnedAndRaisedOnRequest) {
    Client client;
    for (const auto& [status, reason] : std::vector<std::pair<int, std::string>>{
             {200, "OK"}, {302, "Found"}, {404, "Not Found"}, {500, "Internal Server Error"}}) {
        TestServer server(io, reply(fmt::format("HTTP/1.1 {} {}\r\nX-Secret: SECRET-H\r\n"
                                                "Content-Length: 13\r\n\r\nSECRET-B body",
                                                status, reason)));
        const auto response = run(client.request(get(server)));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, "SECRET-B body");
        if (status < 400) {
            EXPECT_NO_THROW(raise_for_status(response));
            continue;
        }
        try {
            raise_for_status(response);
            ADD_FAILURE() << "no error for " << status;
        } catch (const HttpStatusError& e) {
            EXPECT_EQ(e.status(), status);
            EXPECT_EQ(e.reason(), reason);
            EXPECT_EQ(std::string(e.what()), fmt::format("HTTP status {} {}", status, reason));
        }
    }
}

TEST_F(HttpClient, CancellingARequestClosesItsConnectionAtOnce) {
    TestServer silent(io, [](ServerConnection& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.wait_closed();
    });
    Client client;
    run([&]() -> asio::awaitable<void> {
        auto request = [&]() -> asio::awaitable<void> { (void)co_await client.request(get(silent)); };
        const auto sent = [&] { return silent.observed().requests.size() == 1; };
        const auto outcome = co_await cancelled_while(request(), sent);
        EXPECT_TRUE(support::is_cancellation(outcome));
        EXPECT_TRUE(co_await wait_until([&] { return silent.observed().peer_closed == 1; }));
    }());
}

TEST_F(HttpClient, CancellingAStreamReadClosesTheConnectionAtOnce) {
    TestServer server(io, [](ServerConnection& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        co_await conn.wait_closed();
    });
    Client client;
    run([&]() -> asio::awaitable<void> {
        auto stream = co_await client.stream(get(server));
        EXPECT_EQ(co_await stream.next_chunk(), std::optional<std::string_view>("first"));

        bool reading = false;
        auto read = [&]() -> asio::awaitable<void> {
            reading = true;  // and so waiting in the read
            (void)co_await stream.next_chunk();
        };
        const auto outcome = co_await cancelled_while(read(), [&] { return reading; });
        EXPECT_TRUE(support::is_cancellation(outcome));
        // The stream object still exists; its connection is gone already.
        EXPECT_TRUE(co_await wait_until([&] { return server.observed().peer_closed == 1; }));
        EXPECT_NE(as<std::logic_error>(co_await capture(stream.next_chunk())), nullptr);
    }());
}

TEST_F(HttpClient, ClosingOrDroppingAStreamClosesTheConnection) {
    TestServer server(io, [](ServerConnection& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart");
        co_await conn.wait_closed();
    });
    Client client;
    run([&]() -> asio::awaitable<void> {
        auto stream = co_await client.stream(get(server));
        stream.close();
        EXPECT_TRUE(co_await wait_until([&] { return server.observed().peer_closed == 1; }));
        {
            auto dropped = co_await client.stream(get(server));
        }
        EXPECT_TRUE(co_await wait_until([&] { return server.observed().peer_closed == 2; }));
    }());
}

TEST_F(HttpClient, DestroyingAStreamWhileAnotherCoroutineReadsItAbortsTheRead) {
    TestServer server(io, [](ServerConnection& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        co_await conn.wait_closed();
    });
    Client client;
    run([&]() -> asio::awaitable<void> {
        std::optional<ResponseStream> stream(co_await client.stream(get(server)));
        for (const bool read_all : {false, true}) {
            SCOPED_TRACE(read_all ? "read_all" : "next_chunk");
            if (!stream) stream.emplace(co_await client.stream(get(server)));
            std::exception_ptr outcome;
            bool reading = false;
            bool finished = false;
            auto reader = [&]() -> asio::awaitable<void> {
                if (read_all) {
                    reading = true;
                    (void)co_await stream->read_all();
                } else {
                    EXPECT_EQ(co_await stream->next_chunk(), std::optional<std::string_view>("first"));
                    reading = true;
                    (void)co_await stream->next_chunk();
                }
            };
            asio::co_spawn(co_await asio::this_coro::executor, std::move(reader),
                           [&](std::exception_ptr e) {
                               outcome = e;
                               finished = true;
                           });
            EXPECT_TRUE(co_await wait_until([&] { return reading; }));  // and so waiting in its last read
            stream.reset();  // as a transport's close() does while its reader waits
            EXPECT_TRUE(co_await wait_until([&] { return finished; }));
            EXPECT_TRUE(support::is_cancellation(outcome));
        }
        EXPECT_TRUE(co_await wait_until([&] { return server.observed().peer_closed == 2; }));
    }());
}

TEST(HttpClientSharing, OneClientServesSeveralThreadsAndIoContexts) {
    // One server on its own thread; four io_contexts, each run by its own thread (a coroutine's
    // executor runs one thing at a time), make requests through one shared client.
    asio::io_context server_io;
    TestServer server(server_io, reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    auto server_work = asio::make_work_guard(server_io);
    std::thread server_thread([&] { server_io.run(); });
    const Client client;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            asio::io_context io;
            for (int i = 0; i < 4; ++i) {
                Request request{.url = Url::parse(server.url("/", "localhost"))};
                asio::co_spawn(io, client.request(std::move(request)), [&](std::exception_ptr e, Response r) {
                    if (!e && r.body == "ok") ++ok;
                });
            }
            io.run();
        });
    }
    for (auto& t : threads) t.join();
    server_work.reset();
    server_io.stop();
    server_thread.join();
    EXPECT_EQ(ok.load(), 16);
}

// Requests suspended in the client, and the rest of a finished stream's body still awaited apart
// from its reader, when their io_context goes away.
TEST(HttpClientLifetime, DestroyingSuspendedRequestsLeaksNothing) {
    const auto fds_before = open_fd_count();
    {
        asio::io_context io;
        TestServer silent(io, [](ServerConnection& conn) -> asio::awaitable<void> {
            if ((co_await conn.read_request()).target == "/finished") {
                co_await conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nlast.\r\n");
            }
            co_await conn.wait_closed();
        });
        Client client;
        asio::co_spawn(io, client.request({.url = Url::parse(silent.url())}), asio::detached);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // Named, not a braced temporary inside co_await: GCC 12 destroys such an argument
                // wrongly when the suspended frame is destroyed.
                Request request{.url = Url::parse(silent.url())};
                auto stream = co_await client.stream(std::move(request));
                (void)co_await stream.next_chunk();
            },
            asio::detached);
        bool finished = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                Request request{.url = Url::parse(silent.url("/finished"))};
                auto stream = co_await client.stream(std::move(request));
                (void)co_await stream.next_chunk();
                stream.finish();
                finished = true;
            },
            asio::detached);
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while ((silent.observed().requests.size() < 3 || !finished) && std::chrono::steady_clock::now() < give_up) {
            io.run_one_for(100ms);
        }
        EXPECT_EQ(silent.observed().requests.size(), 3u);
        EXPECT_TRUE(finished);
        io.poll();  // the rest of the finished body is awaited now
    }  // frames destroyed while suspended in the client
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST_F(HttpClient, RejectsMalformedRequestsBeforeConnecting) {
    const auto url = Url::parse("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
    auto with = [&](auto change) {
        Request r{.url = url};
        change(r);
        return r;
    };
    const std::vector<std::pair<const char*, Request>> cases{
        {"method", with([](Request& r) { r.method = "GE T"; })},
        {"empty method", with([](Request& r) { r.method = ""; })},
        {"header name", with([](Request& r) { r.headers.add("Bad Name", "v"); })},
        {"header value", with([](Request& r) { r.headers.add("X", "a\r\nInjected: 1"); })},
        {"transfer-encoding", with([](Request& r) { r.headers.add("Transfer-Encoding", "chunked"); })},
        {"content-length", with([](Request& r) {
             r.body = "abc";
             r.headers.add("Content-Length", "4");
         })},
        {"zero timeout", with([](Request& r) { r.options.timeout = 0s; })},
        {"negative read timeout", with([](Request& r) { r.options.read_timeout = -1s; })},
        {"NaN connect timeout", with([](Request& r) { r.options.connect_timeout = Seconds(std::nan("")); })},
        {"no URL", with([](Request& r) { r.url = Url{}; })},
        {"CR LF in the target", with([](Request& r) { r.url.target = "/a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /b"; })},
        {"space in the target", with([](Request& r) { r.url.target = "/a b"; })},
        {"fragment in the target", with([](Request& r) { r.url.target = "/a#b"; })},
        {"CR LF in the host", with([](Request& r) { r.url.host = "127.0.0.1\r\nX-Injected: 1"; })},
        {"slash in the host", with([](Request& r) { r.url.host = "a/b"; })},
    };
    Client client;
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        EXPECT_NE(as<std::invalid_argument>(run(capture(client.request(request)))), nullptr);
    }
}

}  // namespace
}  // namespace vemo_tools::sdk::http
