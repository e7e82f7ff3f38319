// A host application linking two components of an installed vemo_tools: it describes a failed run
// with the sandbox core, then lists the tools of a stdio MCP server on its own io_context.
//
//   vemo_consumer <command> [args...]   the MCP server to start, e.g. node server.js stdio
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vemo_tools/code_interpreter/code_sandbox/models.hpp"
#include "vemo_tools/mcp/client/client.hpp"
#include "vemo_tools/support/errors.hpp"

namespace asio = boost::asio;
namespace cs = vemo_tools::code_interpreter::code_sandbox;
namespace mcpc = vemo_tools::mcp::client;

asio::awaitable<void> list_tools(std::shared_ptr<mcpc::MCPServers> servers) {
    auto client = mcpc::MCPClient::create(std::move(servers));
    std::vector<mcpc::MCPTool> tools = co_await client->get_tools();
    std::cout << tools.size() << " tools from the MCP server\n";
}

int main(int argc, char** argv) {
    const auto result = cs::ExecutionResult::create(cs::ExecutionStatus::TIMEOUT, "while True: pass",
                                                    {.error = "no answer within 5 s", .duration_ms = 5000});
    std::cout << "run status: " << cs::value(result.status) << ", exit code " << result.exit_code << "\n";

    if (argc < 2) {
        std::cerr << "usage: vemo_consumer <mcp server command> [args...]\n";
        return 2;
    }
    mcpc::MCPConfiguration config{{"command", argv[1]}, {"args", nlohmann::ordered_json::array()}};
    for (int i = 2; i < argc; ++i) config["args"].push_back(argv[i]);
    auto servers = std::make_shared<mcpc::MCPServers>();
    (*servers)["server"] = std::make_shared<mcpc::MCPConfiguration>(std::move(config));

    asio::io_context ctx;
    std::exception_ptr failure;
    asio::co_spawn(ctx, list_tools(servers), [&](std::exception_ptr e) { failure = e; });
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
