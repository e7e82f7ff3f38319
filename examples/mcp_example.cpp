// Connects to an MCP server over stdio, lists its tools, calls one and reads a resource.
//
//   vemo_mcp_example                 runs the test peers' server-everything with node
//   vemo_mcp_example <command> ...   runs any stdio MCP server
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vemo_tools/mcp/client/client.hpp"
#include "vemo_tools/mcp/client/langchain/client.hpp"
#include "vemo_tools/support/errors.hpp"

namespace asio = boost::asio;
namespace mcpc = vemo_tools::mcp::client;
namespace mcp = vemo_tools::sdk::mcp;
namespace lc = vemo_tools::sdk::langchain;

#ifndef VEMO_EXAMPLE_EVERYTHING_JS
#define VEMO_EXAMPLE_EVERYTHING_JS ""
#endif

asio::awaitable<void> tour(std::shared_ptr<mcpc::MCPServers> servers) {
    auto client = mcpc::langchain::LangchainMCPClient::create(servers);
    std::vector<lc::StructuredTool> tools = co_await client->get_tools();
    std::cout << tools.size() << " tools:\n";
    for (const auto& t : tools) std::cout << "  " << t.name() << ": " << t.description() << "\n";

    for (const auto& t : tools) {
        if (t.name() != "echo") continue;
        lc::Json arguments{{"message", "hello from C++"}};
        lc::ToolOutput out = co_await t.arun(std::move(arguments));
        std::cout << "\necho answered: " << out.content.dump() << "\n";
    }

    auto plain = mcpc::MCPClient::create(servers);
    std::vector<mcpc::MCPResource> resources = co_await plain->get_resources();
    std::cout << "\n" << resources.size() << " resources\n";
    if (resources.empty() || !resources.front().uri) co_return;
    const std::string uri = *resources.front().uri;
    lc::Blob blob = co_await client->get_resource("server", uri);
    std::cout << "read " << uri << " (" << blob.mimetype.value_or("no MIME type") << ", " << blob.data.size()
              << " bytes):\n"
              << blob.data.substr(0, 300) << (blob.data.size() > 300 ? "\n...\n" : "\n");
}

int main(int argc, char** argv) {
    mcpc::MCPConfiguration config;
    if (argc > 1) {
        config["command"] = argv[1];
        config["args"] = nlohmann::ordered_json::array();
        for (int i = 2; i < argc; ++i) config["args"].push_back(argv[i]);
    } else {
        config = {{"command", "node"}, {"args", {VEMO_EXAMPLE_EVERYTHING_JS, "stdio"}}};
    }
    auto servers = std::make_shared<mcpc::MCPServers>();
    (*servers)["server"] = std::make_shared<mcpc::MCPConfiguration>(std::move(config));

    asio::io_context ctx;
    std::exception_ptr failure;
    asio::co_spawn(ctx, tour(servers), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            std::cerr << "failed: " << vemo_tools::support::type_name(e) << ": " << e.what() << "\n";
            return 1;
        }
    }
    return 0;
}
