#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/test_server.hpp"
#include "vemo_tools/sdk/http/http.hpp"
#include "vemo_tools/support/async.hpp"

namespace vemo_tools::sdk::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// The server runs on a thread of its own; the client's io_context is run by four threads, as a
// thread-pool host runs it. Coroutines are spawned on the io_context itself, not on strands: the
// client must serialise its own completions.
class HttpThreads : public ::testing::Test {
protected:
    static constexpr int threads = 4;

    asio::io_context server_io;
    asio::io_context io{threads};

    // Runs `work` on `io` with four threads and waits at most `limit` for all of it to finish.
    // Returns false on a stall.
    bool run_threads(const std::function<void()>& spawn, std::chrono::seconds limit = 60s) {
        auto server_work = asio::make_work_guard(server_io);
        std::thread server_thread([&] { server_io.run(); });
        spawn();
        std::vector<std::thread> runners;
        std::promise<void> all_done;
        auto done = all_done.get_future();
        std::atomic<int> finished{0};
        for (int t = 0; t < threads; ++t) {
            runners.emplace_back([&] {
                io.run();
                if (++finished == threads) all_done.set_value();
            });
        }
        const bool completed = done.wait_for(limit) == std::future_status::ready;
        if (!completed) io.stop();
        for (auto& t : runners) t.join();
        server_work.reset();
        server_io.stop();
        server_thread.join();
        return completed;
    }
};

// A reply in three framings, chosen by the target: "/len", "/chunked", "/slow" (chunked, pieces
// written with pauses) and "/silent" (never answers); "/open" sends a first piece and then nothing,
// its body left open.
Script varied_replies() {
    return [](ServerConnection& conn) -> asio::awaitable<void> {
        for (;;) {
            const auto request = co_await conn.read_request();
            const std::string body = "body of " + request.target;
            if (request.target.starts_with("/len")) {
                co_await conn.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
            } else if (request.target.starts_with("/chunked")) {
                co_await conn.write(fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                                body.size(), body));
            } else if (request.target.starts_with("/open")) {
                co_await conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
                co_await conn.wait_closed();
                co_return;
            } else if (request.target.starts_with("/slow")) {
                co_await conn.write_split(
                    fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                body.size(), body),
                    7, 1ms);
            } else {
                co_await conn.wait_closed();
                co_return;
            }
        }
    };
}

// GCC 12 pairs the inlined aligned allocation of Asio's coroutine frame with the wrong
// deallocation when it checks the worker below; the frame's own operator delete is the matching one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
TEST_F(HttpThreads, ManyRequestsOnAFourThreadIoContext) {
    TestServer server(server_io, varied_replies());
    const Client client;
    constexpr int workers = 48;
    constexpr int rounds = 6;
    std::atomic<int> ok{0};
    std::atomic<int> cancelled{0};
    std::vector<std::string> failures(workers);

    auto worker = [&](int w) -> asio::awaitable<void> {
        for (int r = 0; r < rounds; ++r) {
            const int kind = (w + r) % 6;
            // "localhost" goes through name resolution, whose completion arrives from the
            // resolver's own thread.
            const std::string host = (w % 2 == 0) ? "localhost" : "127.0.0.1";
            const std::string target = fmt::format("/{}/{}/{}",
                                                   kind == 5   ? "silent"
                                                   : kind == 4 ? "slow"
                                                   : kind % 3 == 0 ? "len"
                                                   : kind % 3 == 1 ? "chunked"
                                                                   : "slow",
                                                   w, r);
            Request request{.url = Url::parse(server.url(target, host))};
            request.options.connect_timeout = 20s;
            try {
                if (kind == 5) {
                    // Cancelled from the timer's completion, on whichever thread runs it.
                    auto silent = client.request(std::move(request));
                    (void)co_await support::with_timeout(std::move(silent), 20ms);
                    failures[w] += "silent request answered; ";
                } else if (kind == 4) {
                    // Read to its end, or finished after its first piece: the rest, still to
                    // come, is read on the connection's strand while this worker goes on.
                    auto stream = co_await client.stream(std::move(request));
                    std::string body;
                    while (auto piece = co_await stream.next_chunk()) {
                        body.append(*piece);
                        if (r % 2 == 1) break;
                    }
                    stream.finish();
                    const std::string whole = "body of " + target;
                    if (r % 2 == 1 ? !body.empty() && whole.starts_with(body) : body == whole) {
                        ++ok;
                    } else {
                        failures[w] += "wrong streamed body; ";
                    }
                } else {
                    const auto response = co_await client.request(std::move(request));
                    if (response.status == 200 && response.body == "body of " + target) {
                        ++ok;
                    } else {
                        failures[w] += "wrong body; ";
                    }
                }
            } catch (const support::TimeoutError&) {
                if (kind == 5) {
                    ++cancelled;
                } else {
                    failures[w] += "time-out; ";
                }
            } catch (const std::exception& e) {
                failures[w] += std::string(e.what()) + "; ";
            }
        }
    };

    const bool completed = run_threads([&] {
        for (int w = 0; w < workers; ++w) asio::co_spawn(io, worker(w), asio::detached);
    });
    ASSERT_TRUE(completed) << "the requests stalled";
    for (int w = 0; w < workers; ++w) EXPECT_EQ(failures[w], "") << "worker " << w;
    int expected_ok = 0;
    int expected_cancelled = 0;
    for (int w = 0; w < workers; ++w) {
        for (int r = 0; r < rounds; ++r) ((w + r) % 6 == 5 ? expected_cancelled : expected_ok)++;
    }
    EXPECT_EQ(ok.load(), expected_ok);
    EXPECT_EQ(cancelled.load(), expected_cancelled);
    // Connections were reused across the threads' requests.
    EXPECT_LT(server.observed().accepted, expected_ok + expected_cancelled);
}

// More streams finished with their bodies left open than the host has places, then requests from
// every thread: each takes the place of one whose rest is being read.
TEST_F(HttpThreads, RequestsTakeThePlacesOfRestsFromEveryThread) {
    TestServer server(server_io, varied_replies());
    const Client client;
    constexpr int open = 64;  // the host's places
    constexpr int requests = 16;
    std::atomic<int> finished{0};
    std::atomic<int> ok{0};
    auto finish_open = [&](int i) -> asio::awaitable<int> {
        Request request{.url = Url::parse(server.url(fmt::format("/open/{}", i)))};
        auto stream = co_await client.stream(std::move(request));
        if (co_await stream.next_chunk() == std::optional<std::string_view>("first")) ++finished;
        stream.finish();
        co_return i;
    };
    auto ask = [&](int i) -> asio::awaitable<int> {
        const std::string target = fmt::format("/len/{}", i);
        Request request{.url = Url::parse(server.url(target))};
        if ((co_await client.request(std::move(request))).body == "body of " + target) ++ok;
        co_return i;
    };
    auto session = [&]() -> asio::awaitable<void> {
        std::vector<asio::awaitable<int>> streams;
        for (int i = 0; i < open; ++i) streams.push_back(finish_open(i));
        co_await support::gather(std::move(streams));
        std::vector<asio::awaitable<int>> asked;
        for (int i = 0; i < requests; ++i) asked.push_back(ask(i));
        co_await support::gather(std::move(asked));
    };
    const bool completed = run_threads([&] { asio::co_spawn(io, session(), asio::detached); });
    ASSERT_TRUE(completed) << "the requests stalled";
    EXPECT_EQ(finished.load(), open);
    EXPECT_EQ(ok.load(), requests);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace vemo_tools::sdk::http
