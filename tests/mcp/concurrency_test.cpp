// Many calls in flight on one session, over stdio and streamable HTTP, from one thread or several.

#include <functional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/mcp/peer_support.hpp"
#include "vemo_tools/mcp/client/session.hpp"
#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/errors.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::ordered_json;
using vemo_tools::mcp::client::create_session;
using vemo_tools::sdk::mcp::ClientSession;
namespace mcp = vemo_tools::sdk::mcp;
namespace support = vemo_tools::support;

constexpr int kCalls = 100;
constexpr int kGroup = 50;

// "fixture://slow" answers after ten minutes: a call that stays in flight.
const std::vector<std::string> kServerArgs{"--read-delay", "600000"};

std::string gate_text(const mcp::CallToolResult& r) { return std::get<mcp::TextContent>(r.content.at(0)).text; }

// Gate calls answer in groups of `kGroup` once a whole group is waiting at the server, so they pass
// only when the calls are in flight together; each must get its own tag back. (Over HTTP each call
// in flight holds a connection, and the pool of the HTTP client has 64 per host.)
awaitable<std::string> gate(ClientSession& s, int n, int tag) {
    ordered_json args{{"n", n}, {"tag", std::to_string(tag)}};
    co_return gate_text(co_await s.call_tool("gate", std::move(args)));
}

// `first_answer` runs once the first of them has its answer, while the others still wait for theirs.
awaitable<std::vector<std::string>> gates(ClientSession& s, std::function<void()> first_answer = {}) {
    auto one = [&s, &first_answer](int tag) -> awaitable<std::string> {
        std::string text = co_await gate(s, kGroup, tag);
        if (first_answer) std::exchange(first_answer, nullptr)();
        co_return text;
    };
    std::vector<awaitable<std::string>> calls;
    for (int i = 0; i < kCalls; ++i) calls.push_back(one(i));
    co_return co_await support::gather(std::move(calls));
}

void expect_tags(const std::vector<std::string>& texts) {
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(texts[static_cast<std::size_t>(i)], std::to_string(i));
}

// How a call that runs on its own ended.
struct Outcome {
    std::exception_ptr error;
    std::shared_ptr<support::detail::Event> done = std::make_shared<support::detail::Event>();
};

// Reads "fixture://slow" as a coroutine of its own, cancellable through `signal`.
std::shared_ptr<Outcome> start_slow(const asio::any_io_executor& ex, ClientSession& s, asio::cancellation_signal* signal) {
    auto outcome = std::make_shared<Outcome>();
    auto handler = [outcome](std::exception_ptr e, mcp::ReadResourceResult) {
        outcome->error = std::move(e);
        outcome->done->set();
    };
    auto read = s.read_resource("fixture://slow");
    if (signal) {
        asio::co_spawn(ex, std::move(read), asio::bind_cancellation_slot(signal->slot(), std::move(handler)));
    } else {
        asio::co_spawn(ex, std::move(read), std::move(handler));
    }
    return outcome;
}

template <class E>
void expect_error(const std::exception_ptr& e) {
    ASSERT_TRUE(e);
    try {
        std::rethrow_exception(e);
    } catch (const E&) {
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
    }
}

class McpConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        VEMO_REQUIRE_PEERS();
        http_ = std::make_unique<vemo_test::HttpPeer>(vemo_test::fixture("sdk_server.mjs"),
                                                      std::vector<std::string>{"--http", "--read-delay", "600000"});
    }
    void TearDown() override {
        std::vector<pid_t> known;
        if (http_) known.push_back(http_->pid());
        auto left = vemo_test::remaining_children(known);
        EXPECT_TRUE(left.empty()) << "child processes left behind:\n" << vemo_test::describe(left);
    }

    // The same server over stdio and over streamable HTTP.
    std::vector<std::pair<std::string, ordered_json>> configs() const {
        ordered_json args = ordered_json::array({vemo_test::fixture("sdk_server.mjs")});
        for (auto& a : kServerArgs) args.push_back(a);
        return {{"stdio", {{"command", "node"}, {"args", args}}},
                {"streamable_http", {{"url", http_->url("/mcp")}, {"transport", "streamable_http"}}}};
    }

    std::unique_ptr<vemo_test::HttpPeer> http_;
};

TEST_F(McpConcurrency, HundredCallsAtOnceOnOneThread) {
    for (const auto& [name, config] : configs()) {
        SCOPED_TRACE(name);
        auto texts = vemo_test::run([](ordered_json config) -> awaitable<std::vector<std::string>> {
            auto s = co_await create_session(std::move(config));
            co_await s->initialize();
            auto texts = co_await gates(*s);
            co_await s->close();
            co_return texts;
        }(config));
        expect_tags(texts);
    }
}

// Each call is a coroutine of its own on an io_context that four threads run.
TEST_F(McpConcurrency, HundredCallsFromFourThreads) {
    for (const auto& [name, config] : configs()) {
        SCOPED_TRACE(name);
        asio::io_context ctx;
        auto result = asio::co_spawn(
            ctx,
            [](ordered_json config) -> awaitable<std::vector<std::string>> {
                auto s = co_await create_session(std::move(config));
                co_await s->initialize();
                auto texts = co_await gates(*s);
                co_await s->close();
                co_return texts;
            }(config),
            asio::use_future);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&ctx] { ctx.run(); });
        for (auto& t : threads) t.join();
        expect_tags(result.get());
    }
}

// The cancelled call is the first in flight (over stdio it reads for everyone) and is cancelled
// when the first of a hundred others has its answer; the rest still get theirs, and the session
// stays usable.
TEST_F(McpConcurrency, CancellingOneCallLeavesTheOthersRunning) {
    for (const auto& [name, config] : configs()) {
        SCOPED_TRACE(name);
        auto slow_error = vemo_test::run([](ordered_json config) -> awaitable<std::exception_ptr> {
            auto s = co_await create_session(std::move(config));
            co_await s->initialize();
            auto ex = co_await asio::this_coro::executor;
            asio::cancellation_signal cancel;
            auto slow = start_slow(ex, *s, &cancel);
            auto others = gates(*s, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
            expect_tags(co_await std::move(others));
            co_await support::detail::Event::wait(slow->done);
            EXPECT_EQ(co_await gate(*s, 1, 7), "7");
            co_await s->close();
            co_return slow->error;
        }(config));
        EXPECT_TRUE(support::is_cancellation(slow_error));
    }
}

TEST_F(McpConcurrency, CloseEndsTheCallsInFlight) {
    for (const auto& [name, config] : configs()) {
        SCOPED_TRACE(name);
        auto errors = vemo_test::run([](ordered_json config) -> awaitable<std::vector<std::exception_ptr>> {
            auto s = co_await create_session(std::move(config));
            co_await s->initialize();
            auto ex = co_await asio::this_coro::executor;
            std::vector<std::shared_ptr<Outcome>> slow;
            for (int i = 0; i < 5; ++i) slow.push_back(start_slow(ex, *s, nullptr));
            co_await s->close();
            std::vector<std::exception_ptr> errors;
            for (auto& o : slow) {
                co_await support::detail::Event::wait(o->done);
                errors.push_back(o->error);
            }
            co_return errors;
        }(config));
        for (auto& e : errors) expect_error<mcp::SessionClosed>(e);
    }
}

}  // namespace
