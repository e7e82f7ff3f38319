// The MCP client's checks, lookups and tool-result conversion, without a server.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>

#include <type_traits>

#include "vemo_core/logging.hpp"
#include "vemo_tools/mcp/client/client.hpp"
#include "vemo_tools/mcp/client/langchain/client.hpp"
#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/sdk/mcp/session.hpp"

namespace {

using nlohmann::ordered_json;
using vemo_tools::mcp::client::MCPClient;
using vemo_tools::mcp::client::MCPConfiguration;
using vemo_tools::mcp::client::MCPServers;
using vemo_tools::mcp::client::langchain::LangchainMCPClient;
using vemo_tools::mcp::client::langchain::NonTextContent;
namespace mcp = vemo_tools::sdk::mcp;
namespace lc = vemo_tools::sdk::langchain;

// A fresh io_context per call; get() rethrows whatever exception the coroutine ended with.
template <class Awaitable>
auto run_client(Awaitable a) {
    boost::asio::io_context ctx;
    auto fut = boost::asio::co_spawn(ctx, std::move(a), boost::asio::use_future);
    ctx.run();
    return fut.get();
}

// Two servers that never serve: a runs the command false, and b points at port 1 on loopback. The
// tests here either fail before any session starts or only need a listing to be attempted.
std::shared_ptr<MCPServers> servers_ab() {
    auto servers = std::make_shared<MCPServers>();
    (*servers)["a"] = std::make_shared<MCPConfiguration>(MCPConfiguration{{"command", "false"}, {"args", {"x"}}});
    (*servers)["b"] = std::make_shared<MCPConfiguration>(MCPConfiguration{{"url", "http://127.0.0.1:1/mcp"}});
    return servers;
}

// Passes only if f throws invalid_argument with exactly this message. Any other exception type
// propagates and fails the test.
template <class F>
void expect_invalid(F f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

TEST(MCPClient, NeedsServers) {
    // A null pointer and an empty mapping are refused with the same text.
    expect_invalid([] { (void)MCPClient::create(nullptr); }, "No MCP servers provided.");
    expect_invalid([] { (void)LangchainMCPClient::create(std::make_shared<MCPServers>()); },
                   "No MCP servers provided.");
}

// A client that the caller owns some other way could not keep itself alive for the listings that
// outlive a call: only make_mcp_client (and create) can build one, for derived clients too.
class TaggingClient : public MCPClient {
public:
    using MCPClient::MCPClient;

protected:
    // Renames each tool, so that TaggingClient is a real derived client with its own override.
    vemo_tools::mcp::client::MCPTool _process_tool(vemo_tools::mcp::client::MCPTool tool,
                                                   const vemo_tools::mcp::client::ConfigurationPtr&) override {
        tool.name = "tagged-" + tool.name;
        return tool;
    }
};

TEST(MCPClient, IsAlwaysOwnedBySharedPtr) {
    // Building a client directly from a mapping is ruled out at compile time, for the base,
    // adapter and derived clients alike.
    static_assert(!std::is_constructible_v<MCPClient, std::shared_ptr<MCPServers>>);
    static_assert(!std::is_constructible_v<LangchainMCPClient, std::shared_ptr<MCPServers>>);
    static_assert(!std::is_constructible_v<TaggingClient, std::shared_ptr<MCPServers>>);
    auto client = vemo_tools::mcp::client::make_mcp_client<TaggingClient>(servers_ab());
    // Every server fails to start or to answer; what matters is that the all-servers listing runs.
    try {
        run_client(client->get_tools());
        ADD_FAILURE() << "no error";
    } catch (const std::bad_weak_ptr&) {
        ADD_FAILURE() << "the client was not owned by a shared_ptr";
    } catch (const std::exception&) {
    }
}

// A transport whose graceful close fails.
class FailingCloseTransport final : public mcp::Transport {
public:
    explicit FailingCloseTransport(bool& destroyed) : destroyed_(destroyed) {}
    // The flag lets the test see when the session has released the transport.
    ~FailingCloseTransport() override { destroyed_ = true; }
    boost::asio::awaitable<void> send(std::string, std::optional<std::int64_t>) override { co_return; }
    boost::asio::awaitable<mcp::Json> receive() override { throw mcp::TransportClosed("gone"); }
    boost::asio::awaitable<void> close() override { throw std::runtime_error("close failed"); }
    [[nodiscard]] std::string_view kind() const noexcept override { return "stdio"; }

private:
    bool& destroyed_;
};

// close fails with the transport's own error. By then the transport is destroyed and the session
// is marked closed, and a second close does not throw.
TEST(ClientSession, CloseFailuresReachTheCallerAfterTheTransportIsReleased) {
    bool destroyed = false;
    mcp::ClientSession session(std::make_unique<FailingCloseTransport>(destroyed));
    try {
        run_client(session.close());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "close failed");
    }
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(session.is_closed());
    EXPECT_NO_THROW(run_client(session.close()));
}

// The client holds the caller's shared mapping, not a copy. Later inserts show in get_servers, and
// an emptied mapping lists nothing without error.
TEST(MCPClient, SeesTheCallersMappingAsItChanges) {
    auto servers = servers_ab();
    auto client = MCPClient::create(servers);
    EXPECT_THAT(client->get_servers(), ::testing::ElementsAre("a", "b"));
    (*servers)["c"] = std::make_shared<MCPConfiguration>(MCPConfiguration::object());
    EXPECT_THAT(client->get_servers(), ::testing::ElementsAre("a", "b", "c"));
    EXPECT_EQ(client->servers(), servers);
    servers->clear();
    EXPECT_TRUE(run_client(client->get_tools()).empty());
    // With no servers at all, get_resources("") returns an empty list instead of throwing.
    EXPECT_TRUE(run_client(client->get_resources("")).empty());
}

// Each unknown name is refused before any session starts. The log shows that the two listings
// record their attempt first, while get_resource logs nothing.
TEST(MCPClient, UnknownServerFailsBeforeAnySession) {
    auto client = MCPClient::create(servers_ab());
    vemo_core::ScopedLogCapture capture;
    expect_invalid([&] { run_client(client->get_tools("zz")); }, "Server zz not found.");
    expect_invalid([&] { run_client(client->get_resources("zz")); }, "Server zz not found.");
    // Two spaces in the message: the empty name sits between them.
    expect_invalid([&] { run_client(client->get_resource("", "x://y")); }, "Server  not found.");
    std::vector<std::string> messages;
    for (auto& r : capture.records()) messages.push_back(r.message);
    EXPECT_THAT(messages, ::testing::ElementsAre("Getting tools for server: zz", "Getting resources for server: zz"));
}

// A null configuration gives the Invalid configuration message with nothing after the colon.
TEST(MCPClient, AMissingConfigurationNamesNoTransport) {
    auto servers = servers_ab();
    (*servers)["a"] = nullptr;
    auto client = MCPClient::create(servers);
    expect_invalid([&] { run_client(client->get_tools("a")); }, "Invalid configuration: ");
}

// Minimal content items (a text, a PNG image and an embedded text resource) used to mix content
// kinds.
mcp::Content text(std::string t) { return mcp::TextContent{std::move(t), std::nullopt}; }
mcp::Content image() { return mcp::ImageContent{"AAAA", "image/png", std::nullopt}; }
mcp::Content embedded() {
    return mcp::EmbeddedResource{mcp::TextResourceContents{"x://r", std::nullopt, "r"}, std::nullopt};
}

TEST(LangchainMCPClient, ConvertsToolResults) {
    struct Case {
        std::vector<mcp::Content> content;
        ordered_json expected;
        std::size_t artifacts;
    };
    // Texts become the content: none gives "", one gives the string itself, and several give an
    // array. Images and embedded resources go to the artifact, which is absent when there are
    // none. For example, text a, image, text b gives ["a","b"] with one artifact.
    const std::vector<Case> cases{
        {{}, "", 0},
        {{text("one")}, "one", 0},
        {{text("a"), text("b"), text("c")}, {"a", "b", "c"}, 0},
        {{image()}, "", 1},
        {{text("a"), image(), text("b")}, {"a", "b"}, 1},
        {{embedded(), text("a"), image()}, "a", 2},
    };
    auto client = LangchainMCPClient::create(servers_ab());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.dump());
        // The third field is false, which marks a result that is not an error.
        lc::ToolOutput out = client->_convert_call_tool_result({c.content, std::nullopt, false});
        EXPECT_EQ(out.content, c.expected);
        if (c.artifacts == 0) {
            EXPECT_FALSE(out.artifact.has_value());
        } else {
            auto& artifact = std::any_cast<const std::vector<NonTextContent>&>(out.artifact);
            EXPECT_EQ(artifact.size(), c.artifacts);
        }
    }
}

// With the error flag set, the conversion throws a ToolException whose content follows the same
// text rule, with images dropped. For example, bad, image, worse gives ["bad","worse"].
TEST(LangchainMCPClient, ErrorResultRaisesToolExceptionWithTheTexts) {
    auto client = LangchainMCPClient::create(servers_ab());
    const std::vector<std::pair<std::vector<mcp::Content>, ordered_json>> cases{
        {{text("bad"), image(), text("worse")}, {"bad", "worse"}},
        {{image()}, ""},
        {{text("only")}, "only"},
    };
    for (const auto& [content, expected] : cases) {
        try {
            (void)client->_convert_call_tool_result({content, std::nullopt, true});
            ADD_FAILURE() << "no ToolException";
        } catch (const lc::ToolException& e) {
            EXPECT_EQ(e.content(), expected);
        }
    }
}

}  // namespace
