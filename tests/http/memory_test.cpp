// Memory of whole bodies: taken as bytes arrive, never as a peer announces them. Run in a child
// process whose address space is capped, as a host under `ulimit -v` or strict overcommit is.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/hostile_measure.hpp"
#include "tests/memory_child.hpp"
#include "tests/http/test_server.hpp"
#include "vemo_tools/sdk/http/http.hpp"

namespace vemo_tools::sdk::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t GiB = std::size_t{1} << 30;

// Whether the thread is asleep (blocked with nothing to do), from /proc.
bool is_asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// Whether `size` bytes can be had at once (not touched: address space, not memory).
bool can_allocate(std::size_t size) {
    void* block = std::malloc(size);
    std::free(block);
    return block != nullptr;
}

// The child's part; its exit status is the verdict.
constexpr std::size_t announced = 6 * GiB;
constexpr std::size_t file_size = 96 * MiB;

int announced_gigabytes_under_a_cap() {
    // One malloc arena: a thread's own (64 MiB of address space) would blur the count.
    vemo_test::map_each_large_block();
    const std::string file(file_size, 'f');
    std::atomic<bool> sent{false};
    asio::io_context io;
    TestServer honest(io, [&file](ServerConnection& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", file.size()));
        co_await conn.write(file);  // not copied: the count below is the client's alone
        conn.close();
    });
    Client client;

    asio::io_context liar_io;
    TestServer liar(liar_io, [&sent](ServerConnection& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", announced) +
                            std::string(2048, 'x'));
        sent = true;
        co_await conn.wait_closed();  // the rest never comes
    });
    // The client runs on this thread; another watches it (its own arena and stack held before the
    // count starts).
    const auto io_thread = static_cast<pid_t>(::gettid());
    std::atomic<bool> go{false};
    std::atomic<bool> watching{false};
    std::size_t before = 0;
    std::size_t held = 0;
    bool host_allocates = false;
    std::thread watcher([&] {
        std::free(std::malloc(1));
        watching = true;
        while (!go) std::this_thread::sleep_for(1ms);
        // Once the 2 KiB went out and the loop sleeps, the client holds all it will get.
        while (!sent || !is_asleep(io_thread)) std::this_thread::sleep_for(5ms);
        for (int settled = 0; settled < 3; settled = is_asleep(io_thread) ? settled + 1 : 0) {
            std::this_thread::sleep_for(10ms);
        }
        held = static_cast<std::size_t>(vemo_test::status_kib("VmSize")) * 1024 - before;
        host_allocates = can_allocate(3 * GiB);
        liar_io.stop();
    });
    while (!watching) std::this_thread::sleep_for(1ms);

    // The host may take 8 GiB more than it holds now: 6 GiB taken at the announcement would leave
    // too little for its own 3 GiB.
    before = static_cast<std::size_t>(vemo_test::status_kib("VmSize")) * 1024;
    const rlimit cap{before + 8 * GiB, before + 8 * GiB};
    const bool capped = ::setrlimit(RLIMIT_AS, &cap) == 0;
    go = true;
    asio::co_spawn(
        liar_io,
        [&]() -> asio::awaitable<void> {
            Request pending{.url = Url::parse(liar.url())};
            pending.max_body_size = no_body_limit;
            auto stream = co_await client.stream(std::move(pending));
            (void)co_await stream.read_all();
        },
        [](const std::exception_ptr&) {});
    liar_io.run();
    watcher.join();
    std::fprintf(stderr, "[memory] 6 GiB announced, 2 KiB sent: address space grew by %zu KiB\n", held / 1024);
    CHILD_CHECK(capped, "setrlimit failed");
    CHILD_CHECK(host_allocates, "a 3 GiB allocation failed while a peer had announced 6 GiB (held %zu bytes)", held);
    CHILD_CHECK(held < 16 * MiB, "the announced body took %zu bytes of address space", held);

    // A real large body under the same cap: whole, and its peak near its size.
    std::exception_ptr failure;
    std::optional<Response> whole;
    const vemo_test::PeakGrowth growth;
    try {
        Request request{.url = Url::parse(honest.url())};
        request.max_body_size = no_body_limit;
        whole = testing::run(io, client.request(std::move(request)));
    } catch (...) {
        failure = std::current_exception();
    }
    CHILD_CHECK(!failure && whole, "the large download failed");
    CHILD_CHECK(whole->body == file, "the large download is not byte-exact");
    CHILD_CHECK(whole->body.capacity() == file_size, "a %zu-byte body ended with room for %zu", file_size,
                whole->body.capacity());
    const auto peak = static_cast<std::size_t>(growth.kib()) * 1024;
    std::fprintf(stderr, "[memory] %zu MiB body: peak grew by %zu MiB\n", file_size / MiB, peak / MiB);
    CHILD_CHECK(peak <= file_size + file_size / 2, "a %zu-byte body peaked at %zu bytes", file_size, peak);
    return 0;
}

TEST(HttpClientMemory, AnAnnouncedLengthTakesNothingAndALargeBodyPeaksNearItsSize) {
    if (vemo_test::address_sanitizer) GTEST_SKIP() << "AddressSanitizer reserves more address space than any cap allows";
    vemo_test::expect_in_child(announced_gigabytes_under_a_cap);
}

struct BodyCase {
    const char* name;
    std::size_t size;
    bool stated;  // sent with its Content-Length, else chunked
};

// The client's own buffers and the exchange's state, besides the body.
constexpr std::size_t machinery = 2 * MiB;

int body_peaks_within_its_figure(const BodyCase& c) {
    vemo_test::map_each_large_block();
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 >> 3);
    std::string reply;
    if (c.stated) {
        reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", c.size) + body;
    } else {
        reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += 100'000) {
            const std::size_t n = std::min<std::size_t>(100'000, body.size() - at);
            reply += fmt::format("{:x}\r\n", n);
            reply.append(body, at, n);
            reply += "\r\n";
        }
        reply += "0\r\n\r\n";
    }
    asio::io_context io;
    TestServer server(io, [&reply](ServerConnection& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.write(reply);  // not copied: the count below is the client's alone
        conn.close();
    });
    Client client;
    // A stated length: a quarter of it besides the whole (the README says 1.5 times); none: the
    // pieces and the whole they are joined into, and a piece.
    const std::size_t figure = c.stated ? c.size + c.size / 2 : 2 * c.size + MiB;
    std::optional<Response> got;
    std::size_t grew = 0;
    {
        const vemo_test::PeakGrowth growth;
        // AddressSanitizer reserves more address space than any cap allows.
        std::optional<vemo_test::AddressCap> cap;
        if (!vemo_test::address_sanitizer) cap.emplace(figure + machinery);
        CHILD_CHECK(!cap || cap->held(), "setrlimit failed");
        try {
            Request request{.url = Url::parse(server.url())};
            request.max_body_size = no_body_limit;
            got = testing::run(io, client.request(std::move(request)));
        } catch (const std::exception& e) {
            CHILD_CHECK(false, "%s: %s", c.name, e.what());
        }
        grew = static_cast<std::size_t>(growth.kib()) * 1024;
    }
    std::fprintf(stderr, "[memory] %s: peak grew by %zu KiB (%.2fx, the client's own buffers included)\n", c.name,
                 grew / 1024, static_cast<double>(grew) / static_cast<double>(c.size));
    CHILD_CHECK(got && got->body == body, "%s: the body is not byte-exact", c.name);
    CHILD_CHECK(got->body.capacity() == c.size, "%s: a %zu-byte body ended with room for %zu", c.name, c.size,
                got->body.capacity());
    CHILD_CHECK(vemo_test::address_sanitizer || grew <= figure + machinery, "%s: the peak grew by %zu bytes", c.name,
                grew);
    return 0;
}

// A body ends with room for its bytes alone, and its peak holds the figure of the README, with a
// length stated (the last piece landing on it) or not; under a cap on the address space.
TEST(HttpClientMemory, BodiesPeakWithinTheirFigureAndEndAtTheirSize) {
    for (const BodyCase& c : {BodyCase{"stated 320,512", 320'512, true}, BodyCase{"stated 40 MiB", 40 * MiB, true},
                              BodyCase{"chunked 40 MiB", 40 * MiB, false}, BodyCase{"chunked 70,000", 70'000, false}}) {
        SCOPED_TRACE(c.name);
        vemo_test::expect_in_child([&c] { return body_peaks_within_its_figure(c); });
    }
}

}  // namespace
}  // namespace vemo_tools::sdk::http
