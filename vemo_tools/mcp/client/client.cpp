/*
 * Holds helpers shared by every BasicMCPClient instantiation, and the plain MCPClient, whose hooks
 * pass each tool and each read contents item through unchanged. The explicit instantiation
 * compiles the template members from client_impl.hpp once for MCPClient. This matches the extern
 * declaration in the header.
 */
#include "vemo_tools/mcp/client/client_impl.hpp"

#include "vemo_tools/sdk/mcp/log.hpp"

namespace vemo_tools::mcp::client {

namespace detail {

void check_servers(const std::shared_ptr<MCPServers>& servers) {
    // Called from the constructor, so every client holds a mapping with at least one server.
    if (!servers || servers->empty()) throw std::invalid_argument("No MCP servers provided.");
}

std::vector<std::string> server_names(const MCPServers& servers) {
    std::vector<std::string> names;
    names.reserve(servers.size());
    for (const auto& [name, config] : servers) names.push_back(name);
    return names;
}

ConfigurationPtr find_configuration(const MCPServers& servers, const std::string& server) {
    auto it = servers.find(server);
    // The lookup runs before any session is opened, so an unknown name fails without a connection
    // attempt.
    if (it == servers.end()) throw std::invalid_argument(fmt::format("Server {} not found.", server));
    // A missing configuration names no transport, like an empty one.
    if (!it->second) return std::make_shared<const MCPConfiguration>(MCPConfiguration::object());
    return it->second;
}

std::vector<ConfigurationPtr> all_configurations(const MCPServers& servers) {
    std::vector<ConfigurationPtr> configs;
    configs.reserve(servers.size());
    // A null entry becomes a fresh empty object, so the result has exactly one entry per server,
    // in the mapping's order, and no null pointer reaches a listing.
    for (const auto& [name, config] : servers)
        configs.push_back(config ? ConfigurationPtr(config)
                                 : std::make_shared<const MCPConfiguration>(MCPConfiguration::object()));
    return configs;
}

// Every client message goes to this one logger name at debug level.
void log_client(std::string_view message) { sdk::mcp::log_debug("vemo_tools.mcp.client.client", message); }

}  // namespace detail

template class BasicMCPClient<MCPTool, sdk::mcp::ResourceContents>;

std::shared_ptr<MCPClient> MCPClient::create(std::shared_ptr<MCPServers> servers) {
    return make_mcp_client<MCPClient>(std::move(servers));
}

// The configuration is unused: the tool is returned exactly as listed.
MCPTool MCPClient::_process_tool(MCPTool tool, const ConfigurationPtr& /*config*/) { return tool; }

boost::asio::awaitable<sdk::mcp::ResourceContents> MCPClient::_process_resource(sdk::mcp::ResourceContents resource,
                                                                                ConfigurationPtr /*config*/) {
    // The item is returned as received; the coroutine completes without suspending.
    co_return resource;
}

}  // namespace vemo_tools::mcp::client
