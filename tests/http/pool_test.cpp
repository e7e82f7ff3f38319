#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/http/test_server.hpp"
#include "vemo_tools/sdk/http/connection_pool.hpp"
#include "vemo_tools/sdk/http/http.hpp"
#include "vemo_tools/support/async.hpp"

namespace vemo_tools::sdk::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

class HttpPool : public ::testing::Test {
protected:
    asio::io_context io;

    template <class T>
    T run(asio::awaitable<T> task) {
        return testing::run(io, std::move(task));
    }
    void run(asio::awaitable<void> task) { testing::run(io, std::move(task)); }

    static Request to(const TestServer& server, std::string method = "GET", std::string target = "/") {
        return {.method = std::move(method), .url = Url::parse(server.url(target))};
    }
};

constexpr std::string_view ok_response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST_F(HttpPool, ReusesAConnectionOnlyWhenBothSidesKeepItAlive) {
    struct Case {
        const char* name;
        std::string response;
        Headers request_headers;
        bool reused;
    };
    const std::vector<Case> cases{
        {"keep-alive", std::string(ok_response), {}, true},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", {}, true},
        {"server says close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", {}, false},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", {}, false},
        {"client says close", std::string(ok_response), {{"Connection", "close"}}, false},
    };
    Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(io, reply(c.response, /*close_after=*/false));
        for (const auto* method : {"GET", "POST", "GET", "DELETE"}) {
            auto request = to(server, method);
            request.headers = c.request_headers;
            EXPECT_EQ(run(client.request(request)).body, "ok");
        }
        EXPECT_EQ(server.observed().requests.size(), 4u);
        EXPECT_EQ(server.observed().accepted, c.reused ? 1 : 4);
    }
}

TEST_F(HttpPool, ClientsShareThePoolPerHost) {
    TestServer server(io, reply(std::string(ok_response), false));
    // A second client (as another wire client of the process would be) takes the same connection.
    EXPECT_EQ(run(Client().request(to(server))).body, "ok");
    EXPECT_EQ(run(Client().request(to(server))).body, "ok");
    EXPECT_EQ(server.observed().accepted, 1);
    // Another host name for the same server is another key.
    EXPECT_EQ(run(Client().request({.url = Url::parse(server.url("/", "localhost"))})).body, "ok");
    EXPECT_EQ(server.observed().accepted, 2);
}

TEST_F(HttpPool, AStaleConnectionIsReplacedOnlyWhereNothingCanBeSentTwice) {
    // Each connection answers its first request; a second request on the same connection is read
    // and the connection closed without an answer, as a server that timed it out at that moment.
    auto one_answer = [](ServerConnection& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.write(ok_response);
        co_await conn.read_request();
        conn.close();
    };
    struct Case {
        const char* method;
        bool replaced;
    };
    Client client;
    for (const auto& c : {Case{"GET", true}, Case{"PUT", true}, Case{"POST", false}}) {
        SCOPED_TRACE(c.method);
        TestServer server(io, one_answer);
        EXPECT_EQ(run(client.request(to(server, c.method))).body, "ok");
        const auto second = run(capture(client.request(to(server, c.method, "/again"))));
        std::size_t sent_again = 0;
        for (const auto& r : server.observed().requests) sent_again += r.target == "/again" ? 1 : 0;
        if (c.replaced) {
            EXPECT_EQ(second, nullptr);
            EXPECT_EQ(server.observed().accepted, 2);
            EXPECT_EQ(sent_again, 2u);
        } else {
            // The server may have acted on it: reported, never sent again.
            const auto* error = as<ReadError>(second);
            ASSERT_NE(error, nullptr);
            EXPECT_NE(std::string(error->what()).find("without a response"), std::string::npos) << error->what();
            EXPECT_EQ(server.observed().accepted, 1);
            EXPECT_EQ(sent_again, 1u);
        }
    }
}

TEST_F(HttpPool, AnIdleConnectionTheServerClosedIsNotUsed) {
    // The server closes each connection after its answer while the response says keep-alive; by
    // the next request the close has arrived, so even a POST goes out on a fresh connection.
    int server_closed = 0;
    TestServer server(io, [&](ServerConnection& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.write(std::string(ok_response));
        conn.close();
        ++server_closed;
    });
    Client client;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run(client.request(to(server, "POST"))).body, "ok");
        EXPECT_TRUE(run(wait_until([&] { return server_closed == i + 1; })));
    }
    EXPECT_EQ(server.observed().requests.size(), 3u);
    EXPECT_EQ(server.observed().accepted, 3);
}

TEST_F(HttpPool, AnIdleConnectionExpires) {
    TestServer server(io, reply(std::string(ok_response), false));
    Client client;
    EXPECT_EQ(run(client.request(to(server))).body, "ok");
    run(sleep_for(1000ms));
    EXPECT_EQ(run(client.request(to(server))).body, "ok");
    EXPECT_EQ(server.observed().accepted, 1);
    // Past the idle limit (4 s) the connection is closed, not reused.
    run(sleep_for(4500ms));
    EXPECT_EQ(run(client.request(to(server))).body, "ok");
    EXPECT_EQ(server.observed().accepted, 2);
    EXPECT_TRUE(run(wait_until([&] { return server.observed().peer_closed == 1; })));
}

// The keepalive settings of this process's TCP sockets whose peer is 127.0.0.1:`port`.
struct Keepalive {
    int on = 0;
    int idle = 0;
    int interval = 0;
    int probes = 0;
};

std::vector<Keepalive> keepalive_of_sockets_to(unsigned short port) {
    std::vector<Keepalive> found;
    for (const int fd : sockets_connected_to(port)) {
        Keepalive k;
        socklen_t size = sizeof(int);
        ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.on, &size);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, &size);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, &size);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.probes, &size);
        found.push_back(k);
    }
    return found;
}

// A peer that vanishes without a word must not hold a call that has no time limit for ever.
TEST_F(HttpPool, EveryConnectionProbesItsPeerWhenIdle) {
    TestServer server(io, reply(std::string(ok_response), false));
    Client client;
    // While a response is read, and idle in the pool afterwards.
    const auto check = [&](const char* state) {
        SCOPED_TRACE(state);
        const auto sockets = keepalive_of_sockets_to(server.port());
        ASSERT_EQ(sockets.size(), 1u);
        EXPECT_EQ(sockets[0].on, 1);
        EXPECT_EQ(sockets[0].idle, 60);
        EXPECT_EQ(sockets[0].interval, 60);
        EXPECT_GE(sockets[0].probes, 3);
    };
    run([&]() -> asio::awaitable<void> {
        auto stream = co_await client.stream(to(server));
        check("in use");
        EXPECT_EQ(co_await stream.read_all(), "ok");
    }());
    check("idle");
    EXPECT_EQ(server.observed().accepted, 1);
}

TEST_F(HttpPool, BodiesNotReadToTheEndCloseTheirConnection) {
    auto partial_then_ok = [](ServerConnection& conn) -> asio::awaitable<void> {
        const auto first = co_await conn.read_request();
        if (first.target == "/partial") {
            co_await conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
            co_await conn.wait_closed();
            co_return;
        }
        co_await conn.write(ok_response);
        co_await conn.wait_closed();
    };
    enum class Stop { drop, close, cancel };
    Client client;
    for (const auto stop : {Stop::drop, Stop::close, Stop::cancel}) {
        SCOPED_TRACE(static_cast<int>(stop));
        TestServer server(io, partial_then_ok);
        run([&]() -> asio::awaitable<void> {
            std::optional<ResponseStream> stream(co_await client.stream(to(server, "GET", "/partial")));
            EXPECT_EQ(co_await stream->next_chunk(), std::optional<std::string_view>("first"));
            if (stop == Stop::drop) {
                stream.reset();
            } else if (stop == Stop::close) {
                stream->close();
            } else {
                asio::cancellation_signal cancel;
                bool finished = false;
                asio::co_spawn(
                    co_await asio::this_coro::executor,
                    [&]() -> asio::awaitable<void> { (void)co_await stream->next_chunk(); },
                    asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { finished = true; }));
                co_await sleep_for(20ms);
                cancel.emit(asio::cancellation_type::terminal);
                EXPECT_TRUE(co_await wait_until([&] { return finished; }));
            }
            EXPECT_TRUE(co_await wait_until([&] { return server.observed().peer_closed == 1; }));
            // The next request needs a connection of its own.
            EXPECT_EQ((co_await client.request(to(server))).body, "ok");
            EXPECT_EQ(server.observed().accepted, 2);
        }());
    }
}

// finish() after a reader's last message never waits for the rest of the body, and leaves the
// connection open when that rest has not arrived. The connection goes back to the pool when
// the rest ends, with the message or after finish() (the next request then reuses it), and is
// closed when the body stays open, silent (at the drain's time bound) or sending on (at its byte
// bound); the next request meanwhile goes out on a connection of its own.
TEST_F(HttpPool, FinishingAStreamNeverWaitsForTheRestOfItsBody) {
    enum class Rest { with_message, after_finish, silent, endless };
    struct Case {
        const char* name;
        Rest rest;
        bool kept;
    };
    const std::vector<Case> cases{
        {"ends with the message", Rest::with_message, true},
        {"ends once finish() has returned", Rest::after_finish, true},
        {"open and silent", Rest::silent, false},
        {"open and endless", Rest::endless, false},
    };
    Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool end_body = false;  // the test's word to end the body (Rest::after_finish)
        bool body_ended = false;
        TestServer server(io, [&, rest = c.rest](ServerConnection& conn) -> asio::awaitable<void> {
            for (;;) {
                if ((co_await conn.read_request()).target == "/next") {
                    co_await conn.write(ok_response);
                    continue;
                }
                const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nlast.\r\n";
                if (rest == Rest::with_message) {
                    co_await conn.write(head + "0\r\n\r\n");
                    continue;
                }
                if (rest == Rest::after_finish) {
                    co_await conn.write_then_wait_read(head);
                    co_await wait_until([&] { return end_body; });
                    // Read by the client before the test goes on: its drain sees the end first.
                    co_await conn.write_then_wait_read("0\r\n\r\n");
                    body_ended = true;
                    continue;
                }
                co_await conn.write(head);
                if (rest == Rest::silent) {
                    co_await conn.wait_closed();
                    co_return;
                }
                const std::string chunk = "1000\r\n" + std::string(0x1000, ' ') + "\r\n";
                try {
                    for (;;) co_await conn.write(chunk);
                } catch (const std::exception&) {
                    conn.count_closed();  // the client went away
                }
                co_return;
            }
        });
        run([&]() -> asio::awaitable<void> {
            auto stream = co_await client.stream(to(server, "GET", "/stream"));
            EXPECT_EQ(co_await stream.next_chunk(), std::optional<std::string_view>("last."));
            stream.finish();
            if (c.rest != Rest::with_message) {
                EXPECT_EQ(sockets_connected_to(server.port()).size(), 1u) << "finish() closed the connection";
            }
            if (c.rest == Rest::after_finish) {
                end_body = true;
                EXPECT_TRUE(co_await wait_until([&] { return body_ended; }));
            }
            EXPECT_EQ((co_await client.request(to(server, "GET", "/next"))).body, "ok");
            EXPECT_EQ(server.observed().accepted, c.kept ? 1 : 2);
            if (!c.kept) {
                EXPECT_TRUE(co_await wait_until([&] { return server.observed().peer_closed == 1; }));
            }
        }());
    }
}

// The body of the answer to `request`, or what its failure says.
asio::awaitable<std::string> answer_to(const Client& client, Request request) {
    std::string failure;
    try {
        co_return (co_await client.request(std::move(request))).body;
    } catch (const std::exception& e) {
        failure = std::string("failed: ") + e.what();
    }
    co_return failure;
}

// Bytes a server sends past an answer, at the same moment but in a write of their own (over TLS a
// record of their own), answer no request: the connection holding them is closed, never given back
// or handed to the next request, wherever they wait (the client's buffer, inside TLS, the socket)
// and however the answer was read. A connection holding nothing past its answer still serves the
// next request.
TEST_F(HttpPool, BytesPastAnAnswerAreNeverReadAsTheNextAnswer) {
    const auto cert = make_self_signed("IP:127.0.0.1");
    const TempFile ca(cert.cert_pem);
    auto tls = server_context(cert);
    const Client client({.ca_file = ca.path});
    enum class Read { whole, streamed, finished };
    const std::string mine = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nmine\r\n0\r\n\r\n";
    const std::string fresh = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh";
    struct Extra {
        const char* name;
        std::string bytes;
    };
    const std::vector<Extra> extras{
        {"stray bytes", "stray bytes\r\n"},
        {"a whole answer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nSTALE"},
    };
    for (const bool https : {false, true}) {
        for (const auto& extra : extras) {
            for (const auto read : {Read::whole, Read::streamed, Read::finished}) {
                SCOPED_TRACE(fmt::format("{}, {}, read {}", https ? "TLS" : "plain TCP", extra.name,
                                         read == Read::whole      ? "whole"
                                         : read == Read::streamed ? "to its end"
                                                                  : "to its message, then finished"));
                // The first connection's first answer carries the extra bytes; every other is clean.
                bool dirtied = false;
                TestServer server(
                    io,
                    [&](ServerConnection& conn) -> asio::awaitable<void> {
                        const bool dirty = !std::exchange(dirtied, true);
                        co_await conn.read_request();
                        if (dirty) {
                            conn.write_apart(mine, extra.bytes);
                        } else {
                            co_await conn.write(fresh);
                        }
                        for (;;) {
                            co_await conn.read_request();
                            co_await conn.write(fresh);
                        }
                    },
                    https ? &tls : nullptr);
                run([&]() -> asio::awaitable<void> {
                    if (read == Read::whole) {
                        EXPECT_EQ((co_await client.request(to(server))).body, "mine");
                    } else {
                        auto stream = co_await client.stream(to(server));
                        std::string body;
                        while (const auto piece = co_await stream.next_chunk()) {
                            body.append(*piece);
                            if (read == Read::finished) break;
                        }
                        EXPECT_EQ(body, "mine");
                        stream.finish();
                    }
                    for (int i = 0; i < 2; ++i) EXPECT_EQ(co_await answer_to(client, to(server)), "fresh");
                    EXPECT_EQ(server.observed().accepted, 2);
                }());
            }
        }
    }
}

TEST_F(HttpPool, ARequestBeyondTheHostLimitWaitsForAConnection) {
    // The pool allows 64 connections per host; hold them all with unfinished bodies.
    constexpr int limit = 64;
    auto hold_or_answer = [](ServerConnection& conn) -> asio::awaitable<void> {
        for (;;) {
            const auto request = co_await conn.read_request();
            if (request.target == "/hold") {
                co_await conn.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
                co_await conn.wait_closed();
                co_return;
            }
            co_await conn.write(ok_response);
        }
    };
    TestServer server(io, hold_or_answer);
    Client client;
    run([&]() -> asio::awaitable<void> {
        std::vector<ResponseStream> held;
        for (int i = 0; i < limit; ++i) held.push_back(co_await client.stream(to(server, "GET", "/hold")));

        auto bounded = to(server);
        bounded.options.pool_timeout = 100ms;
        const auto error = co_await capture(client.request(bounded));
        const auto* timeout = as<PoolTimeout>(error);
        EXPECT_NE(timeout, nullptr);
        if (timeout == nullptr) co_return;
        EXPECT_EQ(support::type_name(*timeout), "vemo_tools::sdk::http::PoolTimeout");
        EXPECT_TRUE(support::is_timeout_error(*timeout));
        EXPECT_NE(as<boost::system::system_error>(timeout->cause()), nullptr);
        EXPECT_EQ(server.observed().accepted, limit);  // nothing was sent

        // A waiter proceeds as soon as a held connection goes.
        std::optional<Response> waited;
        auto patient = to(server);
        patient.options.pool_timeout = 20s;
        asio::co_spawn(co_await asio::this_coro::executor, client.request(patient),
                       [&](std::exception_ptr, Response r) { waited = std::move(r); });
        co_await sleep_for(50ms);
        EXPECT_FALSE(waited);
        held.front().close();
        EXPECT_TRUE(co_await wait_until([&] { return waited.has_value(); }));
        EXPECT_EQ(waited->body, "ok");
        EXPECT_EQ(server.observed().accepted, limit + 1);
    }());
}

// A connection reading the rest of a finished stream's body gives its place up to a request that
// finds the host's connections all taken: the request never waits for that rest.
TEST_F(HttpPool, ARequestTakesThePlaceOfAConnectionReadingARestNobodyWaitsFor) {
    constexpr std::size_t limit = 64;  // connections per host
    TestServer server(io, [](ServerConnection& conn) -> asio::awaitable<void> {
        for (;;) {
            if ((co_await conn.read_request()).target == "/open") {
                co_await conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nlast.\r\n");
                co_await conn.wait_closed();
                co_return;
            }
            co_await conn.write(ok_response);
        }
    });
    Client client;
    run([&]() -> asio::awaitable<void> {
        std::vector<ResponseStream> streams;
        for (std::size_t i = 0; i < limit; ++i) {
            streams.push_back(co_await client.stream(to(server, "GET", "/open")));
            EXPECT_EQ(co_await streams.back().next_chunk(), std::optional<std::string_view>("last."));
        }
        for (auto& stream : streams) stream.finish();
        EXPECT_EQ((co_await client.request(to(server))).body, "ok");
        // One rest gave way; the others are still awaited (for 1 s, far beyond this moment).
        EXPECT_EQ(sockets_connected_to(server.port()).size(), limit);
        EXPECT_EQ(server.observed().accepted, static_cast<int>(limit) + 1);
        EXPECT_TRUE(co_await wait_until([&] { return server.observed().peer_closed == static_cast<int>(limit); }));
    }());
}

// The pool's rule behind it, both ways round: a request queued at the host's limit stops the oldest
// rest being read (once), and a rest that would begin while a request waits does not begin.
TEST(HttpPartition, ARequestAtTheLimitComesBeforeARestNobodyWaitsFor) {
    asio::io_context io;
    detail::Partition partition;
    const detail::PoolKey key{.scheme = "http", .host = "127.0.0.1", .port = 1, .ca_file = std::nullopt};
    const auto waiter = [&] { return std::make_shared<detail::Partition::Waiter>(io.get_executor()); };
    for (std::size_t i = 0; i < detail::max_connections_per_host; ++i) {
        ASSERT_TRUE(partition.acquire(key, waiter()).permit);
    }
    int first_stopped = 0;
    int second_stopped = 0;
    const auto url = Url::parse("http://127.0.0.1:1/");
    const detail::Connection first(io.get_executor(), url, nullptr);
    const detail::Connection second(io.get_executor(), url, nullptr);
    ASSERT_TRUE(partition.draining(key, &first, [&] { ++first_stopped; }));
    ASSERT_TRUE(partition.draining(key, &second, [&] { ++second_stopped; }));
    partition.drained(key, &second);  // done before any request came

    const auto queued = waiter();
    EXPECT_FALSE(partition.acquire(key, queued).granted());
    EXPECT_EQ(first_stopped, 1);
    EXPECT_EQ(second_stopped, 0);
    // While it waits, no rest begins; and the one stopped is not stopped again.
    EXPECT_FALSE(partition.draining(key, &second, [&] { ++second_stopped; }));
    EXPECT_FALSE(partition.acquire(key, waiter()).granted());
    EXPECT_EQ(first_stopped, 1);
    partition.shutdown();
}

// An io_context that carries no further call (support::Housekeeping, ended by block_on once its
// call has a result) reads no rest of a body for its pool: a rest being read stops and its
// connection closes at once, as does that of a stream finished afterwards. With a server that keeps
// the body open and silent, the rest would otherwise hold its connection for the drain's second.
TEST(HttpPoolLifetime, NoRestOfABodyIsReadForAContextThatCarriesNoFurtherCall) {
    const auto open_and_silent = [](ServerConnection& conn) -> asio::awaitable<void> {
        (void)co_await conn.read_request();
        co_await conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nlast.\r\n");
        co_await conn.wait_closed();
    };
    const Client client;
    for (const bool finished_first : {true, false}) {
        SCOPED_TRACE(finished_first ? "a rest being read when the context's call ends" : "a stream finished after it");
        asio::io_context io;
        TestServer server(io, open_and_silent);
        run(io, [&]() -> asio::awaitable<void> {
            Request request{.url = Url::parse(server.url())};
            auto stream = co_await client.stream(std::move(request));
            EXPECT_EQ(co_await stream.next_chunk(), std::optional<std::string_view>("last."));
            if (finished_first) stream.finish();
            support::Housekeeping::of(co_await asio::this_coro::executor).end();
            if (!finished_first) stream.finish();
        }());
        // What is ready runs; a rest still read would be parked on its socket.
        io.restart();
        while (io.poll() > 0) {
        }
        EXPECT_TRUE(sockets_connected_to(server.port()).empty()) << "the rest kept its connection open";
    }

    // A blocking call returns with its answer and leaves no connection behind.
    asio::io_context server_io;
    TestServer server(server_io, open_and_silent);
    auto work = asio::make_work_guard(server_io);
    std::thread server_thread([&] { server_io.run(); });
    const auto last = support::block_on([&]() -> asio::awaitable<std::string> {
        Request request{.url = Url::parse(server.url())};
        auto stream = co_await client.stream(std::move(request));
        const auto chunk = co_await stream.next_chunk();
        std::string piece(chunk.value_or(""));
        stream.finish();
        co_return piece;
    }());
    EXPECT_EQ(last, "last.");
    EXPECT_TRUE(sockets_connected_to(server.port()).empty());
    work.reset();
    server_io.stop();
    server_thread.join();
}

TEST(HttpPoolLifetime, IdleConnectionsCloseWithTheirIoContext) {
    const auto fds_before = open_fd_count();
    {
        asio::io_context server_io;
        TestServer server(server_io, reply(std::string(ok_response), false));
        {
            asio::io_context io;
            const Client client;
            // The server runs on its own context, so only the client's context goes away here.
            auto work = asio::make_work_guard(server_io);
            std::thread server_thread([&] { server_io.run(); });
            for (int i = 0; i < 3; ++i) EXPECT_EQ(run(io, client.request({.url = Url::parse(server.url())})).body, "ok");
            // An idle pooled connection is no pending work: run() returns.
            io.restart();
            io.run_for(2s);
            EXPECT_TRUE(io.stopped());
            work.reset();
            server_io.stop();
            server_thread.join();
            EXPECT_EQ(server.observed().accepted, 1);
        }  // the pooled connection is closed here
        server_io.restart();
        EXPECT_TRUE(run(server_io, wait_until([&] { return server.observed().peer_closed == 1; })));
    }
    EXPECT_EQ(open_fd_count(), fds_before);
}

}  // namespace
}  // namespace vemo_tools::sdk::http
