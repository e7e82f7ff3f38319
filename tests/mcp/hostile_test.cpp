// Servers that do what real servers do and strict clients trip over, over stdio and streamable
// HTTP: each case ends in the right result or a clear error, the host process goes on, and no
// child process stays behind.

#include <optional>

#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>

#include "tests/mcp/peer_support.hpp"
#include "vemo_tools/mcp/client/client.hpp"
#include "vemo_tools/mcp/client/langchain/client.hpp"
#include "vemo_tools/mcp/client/session.hpp"
#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/support/errors.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::ordered_json;
using vemo_tools::mcp::client::with_session;
using vemo_tools::sdk::mcp::ClientSession;
namespace mcp = vemo_tools::sdk::mcp;
namespace mcpc = vemo_tools::mcp::client;

class Hostile : public ::testing::Test {
protected:
    void SetUp() override { VEMO_REQUIRE_PEERS(); }
    void TearDown() override {
        std::vector<pid_t> known;
        for (auto& p : peers_) known.push_back(p->pid());
        auto left = vemo_test::remaining_children(known);
        EXPECT_TRUE(left.empty()) << "child processes left behind:\n" << vemo_test::describe(left);
    }

    // The same server over each transport, started with `scenario`.
    std::vector<std::pair<std::string, ordered_json>> configs(const std::string& scenario = "") {
        const std::string script = vemo_test::fixture("hostile.mjs");
        peers_.push_back(std::make_unique<vemo_test::HttpPeer>(script, std::vector<std::string>{"http", scenario}));
        // A reply that is never matched fails the call instead of leaving it waiting.
        const ordered_json session{{"read_timeout_seconds", 20}};
        return {{"stdio", {{"command", "node"}, {"args", {script, "stdio", scenario}}, {"session_kwargs", session}}},
                {"streamable_http", {{"url", peers_.back()->url("/mcp")}, {"session_kwargs", session}}}};
    }

    std::vector<std::unique_ptr<vemo_test::HttpPeer>> peers_;
};

std::string hostile_text_of(const mcp::CallToolResult& r) { return std::get<mcp::TextContent>(r.content.at(0)).text; }

// What one call ended in: the text of its result, or the type and message of its error.
awaitable<std::string> hostile_outcome(ClientSession& s, std::string tool) {
    std::string out;
    try {
        out = hostile_text_of(co_await s.call_tool(std::move(tool)));
    } catch (const std::exception& e) {
        out = vemo_tools::support::type_name(e) + ": " + e.what();
    }
    co_return out;
}

// Every session also meets a banner line or a 200 with a body to its "initialized" notification,
// and priming events on its event streams.
TEST_F(Hostile, EachOddityEndsInTheRightResultOrAClearError) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"banner", "after banner"},
        {"surrogate", "cut \xEF\xBF\xBD"},
        {"text-id", "id as text"},
        {"stray", "after strays"},
        {"deep", "ProtocolError: malformed message from the MCP server: JSON nested deeper than 1000 levels"},
        {"echo", "echo:"},  // the session is still usable after the refused message
    };
    for (auto& [transport, config] : configs()) {
        SCOPED_TRACE(transport);
        auto seen = vemo_test::run(with_session(config, [&cases](ClientSession& s) -> awaitable<std::vector<std::string>> {
            co_await s.initialize();
            auto tools = co_await s.list_tools();
            EXPECT_EQ(tools.tools.size(), 2u);
            std::vector<std::string> out;
            for (const auto& c : cases) out.push_back(co_await hostile_outcome(s, c.first));
            co_return out;
        }));
        ASSERT_EQ(seen.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].first);
            EXPECT_THAT(seen[i], ::testing::HasSubstr(cases[i].second));
        }
    }
}

// A listing nested too deeply fails as a protocol error; a client built with the library's own
// records and one built with adapted tools alike.
TEST_F(Hostile, DeeplyNestedListingIsAProtocolError) {
    for (auto& [transport, config] : configs("deep-schema")) {
        SCOPED_TRACE(transport);
        auto servers = std::make_shared<mcpc::MCPServers>();
        (*servers)["s"] = std::make_shared<mcpc::MCPConfiguration>(config);
        (*servers)["t"] = std::make_shared<mcpc::MCPConfiguration>(config);
        auto mcp_client = mcpc::MCPClient::create(servers);
        for (std::optional<std::string> server : {std::optional<std::string>(), std::optional<std::string>("s")}) {
            try {
                vemo_test::run(mcp_client->get_tools(server));
                ADD_FAILURE() << "no error";
            } catch (const mcp::ProtocolError& e) {
                EXPECT_THAT(e.what(), ::testing::HasSubstr("JSON nested deeper than 1000 levels"));
            }
        }
    }
}

// Contents of a kind this client does not model reach the resource hook: the library's client
// returns them as they are, the adapter refuses them by name.
TEST_F(Hostile, UnknownResourceContentsReachTheHook) {
    for (auto& [transport, config] : configs()) {
        SCOPED_TRACE(transport);
        auto servers = std::make_shared<mcpc::MCPServers>();
        (*servers)["s"] = std::make_shared<mcpc::MCPConfiguration>(config);
        auto plain = vemo_test::run(mcpc::MCPClient::create(servers)->get_resource("s", "hostile://odd"));
        const auto& other = std::get<mcp::OtherResourceContents>(plain);
        EXPECT_EQ(other.uri, "hostile://odd");
        EXPECT_EQ(other.raw["data"], (ordered_json{{"frames", {1, 2}}}));
        try {
            vemo_test::run(mcpc::langchain::LangchainMCPClient::create(servers)->get_resource("s", "hostile://odd"));
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unsupported content type for URI hostile://odd");
        }
    }
}

// On streamable HTTP `timeout` bounds the connect and `sse_read_timeout` each wait for the reply,
// whether the server answers with one JSON body or with an event stream.
TEST_F(Hostile, StreamableHttpTimeLimitsMeanTheSameForBothKindsOfReply) {
    const std::string url = configs()[1].second["url"];
    struct Case {
        double timeout, sse_read_timeout;
        int delay_ms;
        bool answered;
    };
    const std::vector<Case> cases = {
        {1.0, 30.0, 2000, true},   // slower than `timeout`, well within the read limit
        {30.0, 0.3, 1500, false},  // slower than the read limit
    };
    for (const auto& c : cases) {
        for (bool sse : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "delay " << c.delay_ms << " sse " << sse);
            ordered_json config{{"url", url}, {"timeout", c.timeout}, {"sse_read_timeout", c.sse_read_timeout}};
            auto call = [&c, sse](ClientSession& s) -> awaitable<std::string> {
                co_await s.initialize();
                mcp::Json args{{"ms", c.delay_ms}, {"sse", sse}};
                co_return hostile_text_of(co_await s.call_tool("slow", std::move(args)));
            };
            if (c.answered) {
                EXPECT_EQ(vemo_test::run(with_session(config, call)), "slow done");
            } else {
                EXPECT_THROW(vemo_test::run(with_session(config, call)), vemo_tools::support::TimeoutError);
            }
        }
    }
}

}  // namespace
