// The streamable HTTP and SSE transports against real node servers.

#include <filesystem>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>

#include "tests/http/test_server.hpp"
#include "tests/mcp/peer_support.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/mcp/client/session.hpp"
#include "vemo_tools/sdk/http/client.hpp"
#include "vemo_tools/sdk/http/errors.hpp"
#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/support/errors.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using nlohmann::ordered_json;
using vemo_tools::mcp::client::create_session;
using vemo_tools::mcp::client::with_session;
using vemo_tools::sdk::mcp::ClientSession;
namespace mcp = vemo_tools::sdk::mcp;
using namespace std::chrono_literals;

std::string http_text_of(const mcp::CallToolResult& r) { return std::get<mcp::TextContent>(r.content.at(0)).text; }

awaitable<std::string> init_list_echo(ClientSession& s) {
    auto init = co_await s.initialize();
    EXPECT_FALSE(init.server_info.name.empty());
    auto tools = co_await s.list_tools();
    bool has_echo = false;
    for (auto& t : tools.tools) has_echo = has_echo || t.name == "echo";
    EXPECT_TRUE(has_echo);
    mcp::Json args{{"message", "over http"}};
    co_return http_text_of(co_await s.call_tool("echo", std::move(args)));
}

class Http : public ::testing::Test {
protected:
    void SetUp() override { VEMO_REQUIRE_PEERS(); }
    void TearDown() override {
        std::vector<pid_t> known;
        for (auto& p : peers_) known.push_back(p->pid());
        auto left = vemo_test::remaining_children(known);
        EXPECT_TRUE(left.empty()) << vemo_test::describe(left);
    }
    vemo_test::HttpPeer& peer(const std::string& script, std::vector<std::string> args = {}) {
        peers_.push_back(std::make_unique<vemo_test::HttpPeer>(script, std::move(args)));
        return *peers_.back();
    }
    vemo_test::HttpPeer& faults() { return peer(vemo_test::fixture("http_faults.mjs")); }
    std::vector<std::unique_ptr<vemo_test::HttpPeer>> peers_;
};

TEST_F(Http, EverythingServerOverStreamableHttpAndSse) {
    auto& streamable = peer(vemo_test::everything_js(), {"streamableHttp"});
    ordered_json http_config{{"url", streamable.url("/mcp")}, {"transport", "streamable_http"}};
    EXPECT_EQ(vemo_test::run(with_session(http_config, init_list_echo)), "Echo: over http");
    // Twice on one server: each session is its own.
    EXPECT_EQ(vemo_test::run(with_session(http_config, init_list_echo)), "Echo: over http");

    auto& sse = peer(vemo_test::everything_js(), {"sse"});
    ordered_json sse_config{{"url", sse.url("/sse")}, {"transport", "sse"}, {"timeout", 5}, {"sse_read_timeout", 30}};
    EXPECT_EQ(vemo_test::run(with_session(sse_config, init_list_echo)), "Echo: over http");
}

TEST_F(Http, HeadersSessionIdAndDeleteOnClose) {
    auto& p = faults();
    ordered_json config{{"url", p.url("/mcp")},
                        {"headers", {{"X-Api-Key", "k-1"}, {"X-Dropped", nullptr}, {"X-Empty", ""}}}};
    auto seen = vemo_test::run(with_session(config, [](ClientSession& s) -> awaitable<ordered_json> {
        co_await s.initialize();
        co_await s.list_tools();  // an SSE reply with a notification before the answer
        co_return ordered_json::parse(http_text_of(co_await s.call_tool("headers")));
    }));
    EXPECT_EQ(seen["x-api-key"], "k-1");
    EXPECT_EQ(seen["x-empty"], "");
    EXPECT_FALSE(seen.contains("x-dropped"));
    EXPECT_EQ(seen["mcp-session-id"], "sid-1");
    EXPECT_EQ(seen["mcp-protocol-version"], "2025-06-18");
    // The caller's headers keep their null entry.
    EXPECT_TRUE(config["headers"].contains("X-Dropped"));
    auto deletes = vemo_test::run(with_session(config, [](ClientSession& s) -> awaitable<std::string> {
        co_await s.initialize();
        co_return http_text_of(co_await s.call_tool("deletes"));
    }));
    EXPECT_EQ(deletes, "1");

    auto& sse = faults();
    ordered_json sse_config{{"url", sse.url("/sse")}, {"transport", "sse"}, {"headers", {{"X-Api-Key", "k-2"}}}};
    auto sse_seen = vemo_test::run(with_session(sse_config, [](ClientSession& s) -> awaitable<ordered_json> {
        co_await s.initialize();
        co_return ordered_json::parse(http_text_of(co_await s.call_tool("headers")));
    }));
    EXPECT_EQ(sse_seen["x-api-key"], "k-2");
}

// Each fault ends the operation with the layer's error kind.
TEST_F(Http, FaultsEndTheOperationWithAClearError) {
    auto& p = faults();
    struct Case {
        std::string name;
        ordered_json config;
        std::string tool;  // empty: fails while opening or initializing
        std::function<bool(const std::exception&)> is_expected;
    };
    auto status = [](int code) {
        return [code](const std::exception& e) {
            auto* h = dynamic_cast<const vemo_tools::sdk::http::HttpStatusError*>(&e);
            return h && h->status() == code;
        };
    };
    auto kind = [](auto tag) {
        return [](const std::exception& e) { return dynamic_cast<const decltype(tag)*>(&e) != nullptr; };
    };
    const std::string mcp_url = p.url("/mcp");
    std::vector<Case> cases{
        {"500", {{"url", mcp_url}}, "status500", status(500)},
        {"401", {{"url", p.url("/mcp-401")}}, "", status(401)},
        {"cut", {{"url", mcp_url}}, "cut", kind(mcp::TransportClosed(""))},
        {"garbage", {{"url", mcp_url}}, "garbage", kind(mcp::ProtocolError(""))},
        {"stall", {{"url", mcp_url}, {"sse_read_timeout", 0.3}}, "stall", kind(vemo_tools::support::TimeoutError())},
        {"refused", {{"url", "http://127.0.0.1:1/mcp"}}, "", kind(vemo_tools::support::ConnectionError())},
        {"sse 404", {{"url", p.url("/sse-404")}, {"transport", "sse"}}, "", status(404)},
        {"sse wrong origin", {{"url", p.url("/sse-evil")}, {"transport", "sse"}}, "", kind(mcp::ProtocolError(""))},
        {"sse cut", {{"url", p.url("/sse-cut")}, {"transport", "sse"}}, "list", kind(mcp::TransportClosed(""))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::exception_ptr failure;
        try {
            vemo_test::run(with_session(c.config, [tool = c.tool](ClientSession& s) -> awaitable<void> {
                co_await s.initialize();
                if (tool == "list") co_await s.list_tools();
                else if (!tool.empty()) co_await s.call_tool(tool);
            }));
        } catch (...) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.is_expected(e)) << vemo_tools::support::type_name(e) << ": " << e.what();
        }
    }
}

std::size_t open_fds() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A server picks how it frames a reply: a result past the bound of a whole HTTP body, within the
// bound of one message, is read whole as one JSON body as it is as an event.
constexpr std::size_t kLargeResultBytes = 70'000'000;

TEST_F(Http, ALargeResultAsOneJsonBody) {
    auto& p = peer(vemo_test::fixture("sdk_server.mjs"), {"--http", "--json-response"});
    ordered_json config{{"url", p.url("/mcp")}, {"transport", "streamable_http"}};
    const auto size = vemo_test::run(with_session(config, [](ClientSession& s) -> awaitable<std::size_t> {
        co_await s.initialize();
        mcp::Json args{{"bytes", kLargeResultBytes}};
        auto result = co_await s.call_tool("big", std::move(args));
        EXPECT_FALSE(result.is_error);
        co_return http_text_of(result).size();
    }));
    // The fixture ends the text on a whole character, up to 3 bytes short.
    EXPECT_GE(size, kLargeResultBytes - 3);
    EXPECT_LE(size, kLargeResultBytes);
}

// Many requests on one session hold no more connections than one: each event-stream reply is
// released once it has carried its answer.
TEST_F(Http, RepliesOnEventStreamsAreReleasedAfterTheirAnswer) {
    auto& p = faults();
    ordered_json config{{"url", p.url("/mcp")}};
    auto growth = vemo_test::run(with_session(config, [](ClientSession& s) -> awaitable<std::size_t> {
        co_await s.initialize();
        co_await s.list_tools();  // the fixture answers tools/list on an event stream
        const std::size_t before = open_fds();
        for (int i = 0; i < 20; ++i) EXPECT_EQ((co_await s.list_tools()).tools.size(), 1u);
        co_return open_fds() - before;
    }));
    EXPECT_LE(growth, 2u);
}

// An answer on an event stream hands its connection back once the stream's body has ended (sent
// with its length by the SDK's server, chunked by the scripted one), and so does a notification's
// 202: one kept-alive connection serves a whole session (the server's count less its own).
TEST_F(Http, ASessionOfCallsAnsweredOnEventStreamsKeepsOneConnection) {
    struct Case {
        const char* name;
        vemo_test::HttpPeer& server;
        std::function<awaitable<void>(ClientSession&)> call;
    };
    const std::vector<Case> cases{
        {"SDK server, tools/call", peer(vemo_test::fixture("sdk_server.mjs"), {"--http"}),
         [](ClientSession& s) -> awaitable<void> {
             mcp::Json args{{"text", "x"}};
             const auto result = co_await s.call_tool("t0", std::move(args));
             EXPECT_EQ(http_text_of(result), R"({"text":"x"})");
         }},
        {"chunked event streams, tools/list", faults(),
         [](ClientSession& s) -> awaitable<void> { EXPECT_EQ((co_await s.list_tools()).tools.size(), 1u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto connections = [&c] {
            vemo_tools::sdk::http::Request request{.url = vemo_tools::sdk::http::Url::parse(c.server.url("/_stats"))};
            const auto reply = vemo_test::run(vemo_tools::sdk::http::Client().request(std::move(request)));
            return ordered_json::parse(reply.body)["connections"].get<long>();
        };
        ordered_json config{{"url", c.server.url("/mcp")}, {"transport", "streamable_http"}};
        const long before = connections();
        vemo_test::run(with_session(config, [&c](ClientSession& s) -> awaitable<void> {
            co_await s.initialize();
            for (int i = 0; i < 20; ++i) {
                auto call = c.call(s);  // named: see the GCC 12 coroutine notes
                co_await std::move(call);
            }
        }));
        EXPECT_EQ(connections() - before - 1, 1);
    }
}

// A server that leaves an event stream's body open after its answer holds no call: each returns
// with its answer while its connection still waits for the rest of the body, and the next call
// goes out at once on another.
TEST_F(Http, CallsWhoseEventStreamsStayOpenReturnWithTheirAnswer) {
    auto& p = peer(vemo_test::fixture("sdk_server.mjs"), {"--http", "--linger"});
    ordered_json config{{"url", p.url("/mcp")}, {"transport", "streamable_http"}};
    const auto port = static_cast<unsigned short>(p.port());
    vemo_test::run(with_session(config, [port](ClientSession& s) -> awaitable<void> {
        co_await s.initialize();
        for (int i = 0; i < 3; ++i) {
            mcp::Json args{{"text", std::to_string(i)}};
            const auto result = co_await s.call_tool("t0", std::move(args));
            EXPECT_EQ(http_text_of(result), ordered_json({{"text", std::to_string(i)}}).dump());
            // The rest of the body is awaited for 1 s, far beyond this moment.
            EXPECT_FALSE(vemo_tools::sdk::http::testing::sockets_connected_to(port).empty())
                << "the call waited for the rest of its body";
        }
    }));
}

// A time limit that cut an SSE read ends the session's use with the transport's error kind.
TEST_F(Http, SseSessionAfterAReadTimeoutFailsAsClosed) {
    auto& p = faults();
    // Long enough that the initialization never meets it; the stalled call does.
    ordered_json config{{"url", p.url("/sse")}, {"transport", "sse"}, {"session_kwargs", {{"read_timeout_seconds", 2}}}};
    vemo_test::run(with_session(config, [](ClientSession& s) -> awaitable<void> {
        co_await s.initialize();
        EXPECT_THROW(co_await s.call_tool("stall"), vemo_tools::support::TimeoutError);
        EXPECT_THROW(co_await s.call_tool("headers"), mcp::TransportClosed);
    }));
}

TEST_F(Http, CancellationDuringAStalledReplyClosesTheSession) {
    auto& p = faults();
    using namespace asio::experimental::awaitable_operators;
    ordered_json config{{"url", p.url("/mcp")}};
    auto outcome = vemo_test::run([config]() -> awaitable<std::size_t> {
        // Cancels once the session is initialized and its call is under way, however long that took.
        auto initialized = std::make_shared<bool>(false);
        auto once_calling = [](std::shared_ptr<bool> initialized) -> awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!*initialized) {
                timer.expires_after(10ms);
                co_await timer.async_wait(use_awaitable);
            }
            timer.expires_after(100ms);
            co_await timer.async_wait(use_awaitable);
        };
        auto r = co_await (with_session(config,
                                        [initialized](ClientSession& s) -> awaitable<void> {
                                            co_await s.initialize();
                                            *initialized = true;
                                            co_await s.call_tool("stall");
                                        }) ||
                           once_calling(initialized));
        co_return r.index();
    }());
    EXPECT_EQ(outcome, 1u);
    // The cancelled session still ended the server's session.
    auto deletes = vemo_test::run(with_session(config, [](ClientSession& s) -> awaitable<std::string> {
        co_await s.initialize();
        co_return http_text_of(co_await s.call_tool("deletes"));
    }));
    EXPECT_EQ(deletes, "1");
}

TEST_F(Http, RecordsNameKeysNeverValues) {
    auto& p = faults();
    vemo_core::ScopedLogCapture capture;
    ordered_json config{{"url", p.url("/mcp")}, {"headers", {{"Authorization", "Bearer s3cr3t"}}}, {"timeout", 5}};
    vemo_test::run(with_session(config, [](ClientSession& s) -> awaitable<void> { co_await s.initialize(); }));
    std::vector<std::string> session_records;
    for (auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("s3cr3t"), std::string::npos);
        EXPECT_EQ(r.message.find("127.0.0.1"), std::string::npos);
        EXPECT_EQ(r.fields.dump().find("s3cr3t"), std::string::npos);
        if (r.logger == "vemo_tools.mcp.client.session") session_records.push_back(r.message);
    }
    EXPECT_THAT(session_records,
                ::testing::ElementsAre("Creating session with config: url, headers, timeout",
                                       "Creating streamable http session",
                                       "Creating new streamable http session with config: url, headers, timeout"));
}

}  // namespace
