// Configuration constants, the key filter and the choice of transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "vemo_tools/mcp/client/config.hpp"
#include "vemo_tools/mcp/client/session.hpp"
#include "vemo_tools/sdk/mcp/http_transports.hpp"
#include "vemo_tools/support/errors.hpp"

namespace {

using nlohmann::ordered_json;
namespace client = vemo_tools::mcp::client;
namespace mcp = vemo_tools::sdk::mcp;

// Runs an awaitable to completion on its own io_context and returns its value; `f.get()` rethrows
// anything the coroutine threw, so failures reach the caller as ordinary exceptions.
template <class A>
auto run(A a) {
    boost::asio::io_context ctx;
    auto f = boost::asio::co_spawn(ctx, std::move(a), boost::asio::use_future);
    ctx.run();
    return f.get();
}

// Turns a failed `create_session` into "TypeName: message" so cases can compare one string, e.g.
// "invalid_argument: args is required for stdio configuration"; only `std::exception` is caught,
// and "no failure" means the session opened.
std::string failure_of(const ordered_json& config) {
    try {
        run(client::create_session(config));
    } catch (const std::exception& e) {
        return vemo_tools::support::short_type_name(e) + ": " + e.what();
    }
    return "no failure";
}

TEST(McpConfig, NamesAndHandlers) {
    EXPECT_EQ(client::STDIO_TRANSPORT, "stdio");
    EXPECT_EQ(client::SSE_TRANSPORT, "sse");
    EXPECT_EQ(client::STREAMABLE_HTTP_TRANSPORT, "streamable_http");
    EXPECT_THAT(client::ENCODING_ERROR_HANDLERS, ::testing::ElementsAre("strict", "ignore", "replace"));
    EXPECT_EQ(client::to_string(client::EncodingErrorHandler::replace), "replace");
    EXPECT_EQ(client::encoding_error_handler_from_string("ignore"), client::EncodingErrorHandler::ignore);
    // Handler names match case-sensitively: "Strict" gives no value rather than `strict`.
    EXPECT_FALSE(client::encoding_error_handler_from_string("Strict").has_value());
    EXPECT_EQ(client::CONFIG_BLACKLIST, (std::set<std::string, std::less<>>{"transport"}));
}

TEST(McpConfig, ExcludeKeysCopiesInOrder) {
    ordered_json config{{"url", "u"}, {"transport", "sse"}, {"headers", {{"b", "1"}, {"a", nullptr}}}, {"z", 1}};
    // With no key set given, only the blacklisted "transport" is dropped; the other keys keep
    // their order, and nested values, nulls included, are copied as they are.
    auto cleaned = client::_exclude_keys(config);
    EXPECT_EQ(cleaned.dump(), R"({"url":"u","headers":{"b":"1","a":null},"z":1})");
    // The input is left untouched; the filter returns a new object.
    EXPECT_TRUE(config.contains("transport"));
    EXPECT_EQ(client::_exclude_keys(ordered_json::object()), ordered_json::object());
    EXPECT_EQ(client::_exclude_keys(config, {}), config);
    // A given key set replaces the blacklist, so "transport" survives here while "url" and "z" go.
    EXPECT_EQ(client::_exclude_keys(config, {"url", "z"}).dump(), R"({"transport":"sse","headers":{"b":"1","a":null}})");
    // The summary lists top-level key names only, in insertion order, never their values.
    EXPECT_EQ(client::configuration_summary(config), "url, transport, headers, z");
    EXPECT_EQ(client::configuration_summary(ordered_json::object()), "");
}

// Each opener fails in its own way on these configurations, which tells which one was chosen.
TEST(McpConfig, TransportIsChosenFromTheKeys) {
    const std::string stdio = "invalid_argument: args is required for stdio configuration";
    const std::string sse = "TypeError: sse_client() got an unexpected keyword argument 'bogus'";
    const std::string http = "TypeError: streamablehttp_client() got an unexpected keyword argument 'bogus'";
    struct Case {
        ordered_json config;
        std::string expected;
    };
    // Key presence decides, not value: a "command" key, even null or empty, or transport "stdio"
    // picks stdio; otherwise a "url" key, even null, picks SSE only for exactly "sse" and
    // streamable HTTP for anything else; with neither key the error lists the keys but no values,
    // so the bearer token stays out of it.
    std::vector<Case> cases{
        {{{"command", "node"}}, stdio},
        {{{"command", nullptr}, {"url", "http://h/"}, {"transport", "sse"}}, stdio},
        {{{"command", ""}, {"url", "http://h/"}, {"transport", "streamable_http"}, {"args", ordered_json::array()}}, stdio},
        {{{"transport", "stdio"}, {"url", "http://h/"}}, stdio},
        {{{"command", "node"}, {"args", nullptr}}, stdio},
        {{{"url", "http://h/"}, {"transport", "sse"}, {"bogus", 1}}, sse},
        {{{"url", "http://h/"}, {"bogus", 1}}, http},
        {{{"bogus", 1}, {"url", nullptr}, {"transport", "streamable_http"}}, http},
        {{{"url", "http://h/"}, {"transport", "SSE"}, {"bogus", 1}}, http},
        {{{"url", "http://h/"}, {"transport", "other"}, {"bogus", 1}}, http},
        {{{"transport", "sse"}}, "invalid_argument: Invalid configuration: transport"},
        {{{"transport", "streamable_http"}, {"headers", {{"Authorization", "Bearer secret"}}}},
         "invalid_argument: Invalid configuration: transport, headers"},
        {ordered_json::object(), "invalid_argument: Invalid configuration: "},
    };
    for (auto& c : cases) {
        // The dumped configuration names the failing case in the test output.
        SCOPED_TRACE(c.config.dump());
        EXPECT_EQ(failure_of(c.config), c.expected);
    }
}

TEST(McpConfig, StdioEnvMustBeAMapping) {
    // A null "env" is refused as a TypeError even when "args" is valid.
    EXPECT_THAT(failure_of({{"command", "node"}, {"args", {"x"}}, {"env", nullptr}}), ::testing::StartsWith("TypeError"));
    // The env check comes before the args check.
    EXPECT_THAT(failure_of({{"command", "node"}, {"env", 3}}), ::testing::StartsWith("TypeError"));
}

// Creating the session is lazy: nothing runs until the awaitable is awaited, so even an empty
// configuration throws nothing here, and dropping it unawaited just destroys it.
TEST(McpConfig, CreatingWithoutAwaitingDoesNothing) {
    auto pending = client::create_session(ordered_json::object());
    (void)pending;
}

TEST(McpConfig, HttpOptionsFromKeys) {
    // Header order and empty header values are kept; a numeric timeout is read as fractional
    // seconds (2.5 stays 2.5, not 2), and a null read timeout means none.
    auto o = mcp::streamable_http_options_from_json(
        {{"url", "http://h/mcp"}, {"headers", {{"X-A", "1"}, {"X-B", ""}}}, {"timeout", 2.5}, {"sse_read_timeout", nullptr}});
    EXPECT_EQ(o.url, "http://h/mcp");
    EXPECT_THAT(o.headers, ::testing::ElementsAre(std::pair<std::string, std::string>{"X-A", "1"},
                                                  std::pair<std::string, std::string>{"X-B", ""}));
    EXPECT_EQ(o.timeout, mcp::Seconds(2.5));
    EXPECT_FALSE(o.sse_read_timeout.has_value());
    // Missing SSE timeouts take the SSE defaults rather than staying empty.
    auto d = mcp::sse_options_from_json({{"url", "http://h/sse"}});
    EXPECT_EQ(d.timeout, mcp::SSE_DEFAULT_TIMEOUT);
    EXPECT_EQ(d.sse_read_timeout, mcp::SSE_DEFAULT_READ_TIMEOUT);
    // SSE options refuse "terminate_on_close", and a timeout given as the string "5" is not
    // coerced; both throw TypeError.
    EXPECT_THROW((void)mcp::sse_options_from_json({{"url", "http://h/"}, {"terminate_on_close", false}}),
                 vemo_tools::support::TypeError);
    EXPECT_THROW((void)mcp::sse_options_from_json({{"url", "http://h/"}, {"timeout", "5"}}),
                 vemo_tools::support::TypeError);
    // Without a "url" key the streamable HTTP options cannot be built.
    EXPECT_THROW((void)mcp::streamable_http_options_from_json({{"headers", ordered_json::object()}}),
                 vemo_tools::support::TypeError);
}

TEST(McpConfig, SessionOptions) {
    auto o = mcp::ClientSessionOptions::from_json({{"read_timeout_seconds", 1.5}, {"client_info", {{"name", "n"}, {"version", "2"}}}});
    EXPECT_EQ(o.read_timeout_seconds, mcp::Seconds(1.5));
    EXPECT_EQ(o.client_info.name, "n");
    // A null value yields default options, with no read timeout; an array or a number where a
    // callback belongs is a TypeError.
    EXPECT_FALSE(mcp::ClientSessionOptions::from_json(nullptr).read_timeout_seconds.has_value());
    EXPECT_THROW((void)mcp::ClientSessionOptions::from_json({{"sampling_callback", 1}}), vemo_tools::support::TypeError);
    EXPECT_THROW((void)mcp::ClientSessionOptions::from_json(ordered_json::array()), vemo_tools::support::TypeError);
}

}  // namespace
