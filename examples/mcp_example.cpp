// Lists the tools of two MCP servers, one over streamable HTTP and one over stdio, as LangChain-style
// structured tools, and calls every tool named "echo".
//
//   vemo_mcp_example <url> <command> [args...]
//   vemo_mcp_example http://127.0.0.1:3001/mcp npx -y @modelcontextprotocol/server-everything
#include <iostream>

#include "vemo_tools/mcp/client/langchain/client.hpp"
#include "vemo_tools/support/async.hpp"

namespace mcpc = vemo_tools::mcp::client;

boost::asio::awaitable<void> run(std::shared_ptr<mcpc::MCPServers> servers) {
    auto client = mcpc::langchain::LangchainMCPClient::create(std::move(servers));
    auto tools = co_await client->get_tools();  // of every server
    std::cout << tools.size() << " tools:";
    for (const auto& tool : tools) std::cout << " " << tool.name();
    std::cout << "\n";
    for (const auto& tool : tools) {
        if (tool.name() != "echo") continue;
        nlohmann::ordered_json arguments = {{"message", "hello"}};  // named: see "Writing code here"
        auto output = co_await tool.arun(std::move(arguments));
        std::cout << "echo answered " << output.content.dump() << "\n";
    }
}

int main(int argc, char** argv) try {
    if (argc < 3) {
        std::cerr << "usage: vemo_mcp_example <url> <command> [args...]\n";
        return 2;
    }
    auto servers = std::make_shared<mcpc::MCPServers>();
    (*servers)["http"] = std::make_shared<mcpc::MCPConfiguration>(
        mcpc::MCPConfiguration{{"transport", "streamable_http"}, {"url", argv[1]}});
    (*servers)["stdio"] = std::make_shared<mcpc::MCPConfiguration>(mcpc::MCPConfiguration{
        {"transport", "stdio"}, {"command", argv[2]}, {"args", std::vector<std::string>(argv + 3, argv + argc)}});
    vemo_tools::support::block_on(run(std::move(servers)));
} catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
    return 1;
}
