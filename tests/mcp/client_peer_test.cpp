// MCPClient and LangchainMCPClient against real node servers.

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>

#include "tests/mcp/peer_support.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/mcp/client/client.hpp"
#include "vemo_tools/mcp/client/langchain/client.hpp"
#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/support/errors.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::ordered_json;
using vemo_tools::mcp::client::MCPClient;
using vemo_tools::mcp::client::MCPConfiguration;
using vemo_tools::mcp::client::MCPResource;
using vemo_tools::mcp::client::MCPServers;
using vemo_tools::mcp::client::MCPTool;
using vemo_tools::mcp::client::langchain::LangchainMCPClient;
using vemo_tools::mcp::client::langchain::NonTextContent;
namespace mcp = vemo_tools::sdk::mcp;
namespace lc = vemo_tools::sdk::langchain;
using namespace std::chrono_literals;

// Starts the sdk_server.mjs fixture under node. The given flags follow the script path, which is
// inserted first.
std::shared_ptr<MCPConfiguration> fixture(std::vector<std::string> args) {
    args.insert(args.begin(), vemo_test::fixture("sdk_server.mjs"));
    return std::make_shared<MCPConfiguration>(MCPConfiguration{{"command", "node"}, {"args", args}});
}

// Starts raw_stdio.mjs under node. Its single argument picks a scenario, such as "normal" or
// "hang" used below.
std::shared_ptr<MCPConfiguration> raw_server(const std::string& scenario) {
    return std::make_shared<MCPConfiguration>(
        MCPConfiguration{{"command", "node"}, {"args", {vemo_test::fixture("raw_stdio.mjs"), scenario}}});
}

// Starts the script named by vemo_test::everything_js under node, in its stdio mode.
std::shared_ptr<MCPConfiguration> everything() {
    return std::make_shared<MCPConfiguration>(
        MCPConfiguration{{"command", "node"}, {"args", {vemo_test::everything_js(), "stdio"}}});
}

// Builds a fresh server mapping from name and configuration pairs. A repeated name replaces the
// earlier entry.
std::shared_ptr<MCPServers> servers(std::vector<std::pair<std::string, std::shared_ptr<MCPConfiguration>>> entries) {
    auto s = std::make_shared<MCPServers>();
    for (auto& [name, config] : entries) (*s)[name] = config;
    return s;
}

// StructuredTool exposes its name through name(), while the other listed types have a name field.
// if constexpr picks the right access for each element type.
template <class T>
std::vector<std::string> names(const std::vector<T>& items) {
    std::vector<std::string> out;
    for (auto& i : items) {
        if constexpr (std::is_same_v<T, lc::StructuredTool>)
            out.push_back(i.name());
        else
            out.push_back(i.name);
    }
    return out;
}

// SetUp runs VEMO_REQUIRE_PEERS before each test. TearDown fails the test if any child process it
// spawned is still alive, so every test must let its servers end.
class Client : public ::testing::Test {
protected:
    void SetUp() override { VEMO_REQUIRE_PEERS(); }
    void TearDown() override {
        auto left = vemo_test::remaining_children();
        EXPECT_TRUE(left.empty()) << "child processes left behind:\n" << vemo_test::describe(left);
    }
};

// Server a gets --list-delay 400 and b does not, yet a's tools still come first. This shows the
// results follow the configuration order, not the order in which answers arrive.
TEST_F(Client, ToolsOfAllServersComeInConfigurationOrder) {
    // a answers last, b first.
    auto client = MCPClient::create(servers({{"a", fixture({"--prefix", "a", "--list-delay", "400"})},
                                             {"b", fixture({"--prefix", "b", "--tools", "1"})}}));
    auto all = vemo_test::run(client->get_tools());
    EXPECT_THAT(names(all), ::testing::ElementsAre("at0", "at1", "bt0"));
    // The fixture gives at0 no description or annotations and gives at1 both, so the optional
    // fields are checked in both states.
    EXPECT_FALSE(all[0].description);
    EXPECT_FALSE(all[0].annotations);
    EXPECT_EQ(all[1].description, "tool 1");
    ASSERT_TRUE(all[1].annotations);
    EXPECT_EQ(all[1].annotations->read_only_hint, true);
    EXPECT_EQ(all[1].parameters["properties"]["text"]["type"], "string");

    // Naming a server lists only that server.
    auto one = vemo_test::run(client->get_tools("b"));
    EXPECT_THAT(names(one), ::testing::ElementsAre("bt0"));
}

// With --page 2 the server splits each listing into pages. Getting all five items in order shows
// the client follows each page to the end.
TEST_F(Client, ListingsFollowEveryPage) {
    auto client = MCPClient::create(
        servers({{"paged", fixture({"--tools", "5", "--resources", "5", "--page", "2"})}}));
    EXPECT_THAT(names(vemo_test::run(client->get_tools("paged"))),
                ::testing::ElementsAre("t0", "t1", "t2", "t3", "t4"));
    EXPECT_THAT(names(vemo_test::run(client->get_resources())),
                ::testing::ElementsAre("r0", "r1", "r2", "r3", "r4"));
}

// For tools and then for resources: broken fails its listing at once, while slow holds its listing
// until the go file exists. The call must end with broken's error without waiting for slow, and
// slow must still be running at that moment.
TEST_F(Client, FirstFailureEndsTheCallWhileOtherListingsRunOn) {
    for (bool resources : {false, true}) {
        SCOPED_TRACE(resources ? "resources" : "tools");
        struct Seen {
            std::string error;
            bool slow_listing_still_running = false;
        };
        // The slow listing answers only once the test has seen the failure.
        const std::string go = ::testing::TempDir() + "mcp-list-wait-" + std::to_string(::getpid());
        std::remove(go.c_str());
        auto call = [](bool resources, std::string go) -> awaitable<Seen> {
            // The client and its mapping are dropped while the slow listing still runs.
            auto client = MCPClient::create(servers({{"slow", fixture({"--list-wait", go})},
                                                     {"broken", fixture({"--prefix", "b", "--fail-list"})}}));
            Seen seen;
            try {
                if (resources)
                    (void)co_await client->get_resources();
                else
                    (void)co_await client->get_tools();
            } catch (const mcp::McpError& e) {
                // The expected text carries broken's "b" prefix, so the error shown is the one
                // from the failing server.
                seen.error = e.message();
            }
            // This is checked before the go file is written. A stray child here proves the call
            // returned while slow was still listing.
            seen.slow_listing_still_running = !vemo_test::stray_children().empty();
            // Releases the slow listing so its process can end before TearDown checks for
            // leftovers.
            std::ofstream(go) << "go";
            co_return seen;
        };
        Seen seen = vemo_test::run(call(resources, go));
        // Removed again so the next pass of the loop starts with slow waiting.
        std::remove(go.c_str());
        EXPECT_THAT(seen.error, ::testing::HasSubstr("blisting failed"));
        EXPECT_TRUE(seen.slow_listing_still_running);
    }
}

// get-tiny-image answers with text and an image. The adapter splits these into text content and an
// artifact of non-text items.
TEST_F(Client, AdaptedToolReturnsTextContentAndImageArtifact) {
    auto call = []() -> awaitable<lc::ToolOutput> {
        auto client = LangchainMCPClient::create(servers({{"everything", everything()}}));
        std::vector<lc::StructuredTool> tools = co_await client->get_tools("everything");
        // The client is dropped, and later the tool list too, before the call. This shows that a
        // copied StructuredTool alone keeps alive what it needs to reach the server.
        client.reset();  // the tool keeps what it needs
        auto it = std::find_if(tools.begin(), tools.end(), [](auto& t) { return t.name() == "get-tiny-image"; });
        if (it == tools.end()) throw std::runtime_error("no get-tiny-image tool");
        lc::StructuredTool tool = *it;
        tools.clear();
        EXPECT_EQ(tool.response_format(), lc::ResponseFormat::content_and_artifact);
        EXPECT_FALSE(tool.description().empty());
        co_return co_await tool.arun(ordered_json::object());
    };
    lc::ToolOutput out = vemo_test::run(call());
    // Two text items become an array of two strings, and the single image goes to the artifact.
    ASSERT_TRUE(out.content.is_array());
    EXPECT_EQ(out.content.size(), 2u);
    auto& artifact = std::any_cast<const std::vector<NonTextContent>&>(out.artifact);
    ASSERT_EQ(artifact.size(), 1u);
    EXPECT_EQ(std::get<mcp::ImageContent>(artifact[0]).mime_type, "image/png");
}

// Tool 0 returns "{}" for an empty object. Tools 2 and 3 fail, and their ToolException content
// becomes an array of two texts or an empty string. Tool 1 returns two texts plus two non-text
// items.
TEST_F(Client, AdaptedToolsOfTheFixture) {
    auto call = []() -> awaitable<std::vector<ordered_json>> {
        auto client = LangchainMCPClient::create(servers({{"f", fixture({"--tools", "4"})}}));
        std::vector<lc::StructuredTool> tools = co_await client->get_tools();
        std::vector<ordered_json> seen;
        EXPECT_EQ(tools[0].description(), "");
        EXPECT_FALSE(tools[0].metadata());
        // Annotations surface as metadata under camelCase keys such as readOnlyHint. value_or
        // keeps the lookup working when metadata is absent.
        EXPECT_EQ(tools[1].metadata().value_or(ordered_json())["readOnlyHint"], true);
        seen.push_back(co_await tools[0].ainvoke(ordered_json::object()));
        for (std::size_t i : {2u, 3u}) {
            try {
                (void)co_await tools[i].arun(ordered_json::object());
                // A missing error is recorded as a value, so it shows up in the final comparison
                // instead of ending the coroutine.
                seen.push_back("no error");
            } catch (const lc::ToolException& e) {
                seen.push_back(e.content());
            }
        }
        lc::ToolOutput mixed = co_await tools[1].arun(ordered_json::object());
        seen.push_back(mixed.content);
        seen.push_back(std::any_cast<const std::vector<NonTextContent>&>(mixed.artifact).size());
        co_return seen;
    };
    EXPECT_THAT(vemo_test::run(call()),
                ::testing::ElementsAre("{}", ordered_json{"bad", "worse"}, "", ordered_json{"one", "two"}, 2));
}

// The resources of every server come back together. f's two resources follow everything's, so they
// are the last two entries.
TEST_F(Client, ResourcesListedAndReadForAllServersAndForOne) {
    auto client = MCPClient::create(servers({{"everything", everything()}, {"f", fixture({"--prefix", "f"})}}));
    std::vector<MCPResource> all = vemo_test::run(client->get_resources());
    // At least one resource from everything, plus fr0 and fr1.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[all.size() - 2].name, "fr0");
    EXPECT_FALSE(all[all.size() - 2].mime_type);
    EXPECT_EQ(all.back().name, "fr1");
    EXPECT_EQ(all.back().uri, "fixture://fr1");
    EXPECT_EQ(all.back().mime_type, "text/plain");
    EXPECT_EQ(all.back().size, 10);
    ASSERT_TRUE(all.back().annotations);
    EXPECT_EQ(all.back().annotations->priority, 0.5);
    EXPECT_THAT(names(vemo_test::run(client->get_resources("f"))), ::testing::ElementsAre("fr0", "fr1"));

    // everything's first resource reads back as text, and its blob URI reads back as blob
    // contents.
    auto everything_text = vemo_test::run(client->get_resource("everything", all.front().uri.value()));
    EXPECT_FALSE(std::get<mcp::TextResourceContents>(everything_text).text.empty());
    auto everything_blob = vemo_test::run(client->get_resource("everything", "demo://resource/dynamic/blob/1"));
    EXPECT_FALSE(std::get<mcp::BlobResourceContents>(everything_blob).blob.empty());

    auto text = std::get<mcp::TextResourceContents>(vemo_test::run(client->get_resource("f", "fixture://text")));
    EXPECT_EQ(text.text, "hello text");
    EXPECT_EQ(text.mime_type, "text/plain");
    auto blob = std::get<mcp::BlobResourceContents>(vemo_test::run(client->get_resource("f", "fixture://blob")));
    EXPECT_EQ(blob.blob, "AAEC\n/w==");  // still base64, as sent
    // A resource with two contents yields only the first.
    auto two = std::get<mcp::TextResourceContents>(vemo_test::run(client->get_resource("f", "fixture://two")));
    EXPECT_EQ(two.text, "first");
    // A read that returns no contents throws out_of_range.
    EXPECT_THROW(vemo_test::run(client->get_resource("f", "fixture://empty")), std::out_of_range);
    try {
        vemo_test::run(client->get_resource("f", "fixture://missing"));
        ADD_FAILURE() << "no error";
    } catch (const mcp::McpError& e) {
        EXPECT_EQ(e.code(), mcp::INVALID_PARAMS);
    }
}

// The adapter turns resource contents into Blobs. Text stays text, and blob contents are
// base64-decoded into bytes, as the four raw bytes below show.
TEST_F(Client, AdapterReadsResourcesAsBlobs) {
    auto client = LangchainMCPClient::create(servers({{"f", fixture({})}}));
    auto text = vemo_test::run(client->get_resource("f", "fixture://text"));
    EXPECT_EQ(text.data, "hello text");
    EXPECT_EQ(text.kind, lc::BlobKind::text);
    EXPECT_EQ(text.mimetype, "text/plain");
    EXPECT_EQ(text.path, "fixture://text");
    EXPECT_EQ(text.metadata, (ordered_json{{"uri", "fixture://text"}}));

    auto blob = vemo_test::run(client->get_resource("f", "fixture://blob"));
    EXPECT_EQ(blob.data, std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(blob.kind, lc::BlobKind::bytes);
    EXPECT_EQ(blob.mimetype, "application/octet-stream");

    // With no MIME type from the server, mimetype stays unset.
    EXPECT_FALSE(vemo_test::run(client->get_resource("f", "fixture://nomime")).mimetype);
    EXPECT_EQ(vemo_test::run(client->get_resource("f", "fixture://emptyblob")).data, "");
    EXPECT_EQ(vemo_test::run(client->get_resource("f", "fixture://two")).data, "first");
    // Malformed base64 surfaces as invalid_argument.
    EXPECT_THROW(vemo_test::run(client->get_resource("f", "fixture://badblob")), std::invalid_argument);
}

// The server waits with --read-delay 1500, while the adapter's bound is lowered to 500ms, so the
// read ends with TimeoutError.
TEST_F(Client, AdapterReadHitsItsBound) {
    auto client = LangchainMCPClient::create(servers({{"f", fixture({"--read-delay", "1500"})}}));
    // Set after create and before the read, and still applied to that read.
    client->RESOURCE_FETCH_TIMEOUT = 500ms;
    EXPECT_THROW(vemo_test::run(client->get_resource("f", "fixture://slow")), vemo_tools::support::TimeoutError);
}

}  // namespace

namespace {

// Records of a stdio and an SSE listing: the texts in order, key names only, never an argument,
// environment or header value.
TEST_F(Client, RecordsOfStdioAndSseListingsShowKeysNeverValues) {
    // SSE runs against an HTTP peer with a secret in a header. Stdio runs raw_stdio's normal
    // scenario with a secret in env.
    vemo_test::HttpPeer sse(vemo_test::everything_js(), {"sse"});
    auto stdio = raw_server("normal");
    (*stdio)["env"] = {{"API_TOKEN", "s3cr3t-env"}};
    auto http = std::make_shared<MCPConfiguration>(MCPConfiguration{
        {"url", sse.url("/sse")}, {"transport", "sse"}, {"headers", {{"Authorization", "Bearer s3cr3t-header"}}}});
    struct Case {
        std::string name;
        std::shared_ptr<MCPConfiguration> config;
        std::vector<std::string> session_records;
    };
    std::vector<Case> cases{
        {"stdio", stdio,
         {"Creating session with config: command, args, env", "Creating stdio session",
          "Creating new stdio session with config: command, args, env"}},
        {"sse", http,
         {"Creating session with config: url, transport, headers", "Creating sse session",
          "Creating new sse session with config: url, headers"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        vemo_core::ScopedLogCapture capture;
        // A copy kept to prove afterwards that the caller's configuration was left unchanged.
        const MCPConfiguration before = *c.config;
        auto client = MCPClient::create(servers({{"s", c.config}}));
        auto tools = vemo_test::run(client->get_tools("s"));
        // The host's PATH completes the server's environment, never the caller's configuration.
        EXPECT_EQ(*c.config, before);
        std::vector<std::string> session, tool, client_records;
        for (auto& r : capture.records()) {
            // The message and the structured fields are searched together, so a secret in either
            // fails the test. The fixture script name and the loopback address must not appear
            // either.
            const std::string all = r.message + r.fields.dump();
            EXPECT_EQ(all.find("s3cr3t"), std::string::npos) << r.message;
            EXPECT_EQ(all.find("raw_stdio"), std::string::npos) << r.message;
            EXPECT_EQ(all.find("127.0.0.1"), std::string::npos) << r.message;
            // Records are grouped by logger name, and each group is then compared in order.
            if (r.logger == "vemo_tools.mcp.client.session") session.push_back(r.message);
            if (r.logger == "vemo_tools.mcp.client.tool") tool.push_back(r.message);
            if (r.logger == "vemo_tools.mcp.client.client") client_records.push_back(r.message);
        }
        EXPECT_EQ(session, c.session_records);
        EXPECT_THAT(client_records, ::testing::ElementsAre("Getting tools for server: s"));
        ASSERT_EQ(tool.size(), 4u);
        EXPECT_EQ(tool[0], "Initializing new tool session");
        EXPECT_EQ(tool[1], fmt::format("Loaded {} tools", tools.size()));
        // Only the prefix is fixed, since the rest depends on the server's tool names.
        EXPECT_EQ(tool[2].rfind("Tools: ['", 0), 0u) << tool[2];
        EXPECT_EQ(tool[3], "Adapting tools with provided tool adapter");
    }
}

// Cancelling an all-servers listing while it waits cancels every listing: no process stays, and
// the call ends at once with the cancellation.
TEST_F(Client, CancellingAnAllServersListingCancelsEveryListing) {
    using namespace asio::experimental::awaitable_operators;
    // One client serves both passes; both servers hang, so no listing can ever finish.
    auto client = MCPClient::create(servers({{"a", raw_server("hang")}, {"b", raw_server("hang")}}));
    for (std::string what : {"tools", "resources"}) {
        SCOPED_TRACE(what);
        // Races the listing against a 1500ms timer. When the timer completes first, the ||
        // operator cancels the listing, and the winner's index is returned.
        auto winner = vemo_test::run([client, what]() -> awaitable<std::size_t> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
            auto listing = [client, what]() -> awaitable<void> {
                if (what == "tools") co_await client->get_tools();
                else co_await client->get_resources();
            };
            auto r = co_await (listing() || timer.async_wait(asio::use_awaitable));
            co_return r.index();
        }());
        // Index 1 is the timer, because hanging servers never let the listing finish.
        EXPECT_EQ(winner, 1u);
        // No server process may survive the cancelled listing.
        auto left = vemo_test::remaining_children();
        EXPECT_TRUE(left.empty()) << vemo_test::describe(left);
    }
}

}  // namespace
