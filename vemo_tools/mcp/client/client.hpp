#pragma once
// The MCP client: named server configurations, their tools and their resources.
//
//   auto servers = std::make_shared<MCPServers>();
//   (*servers)["everything"] = std::make_shared<MCPConfiguration>(MCPConfiguration{
//       {"command", "npx"}, {"args", {"-y", "@modelcontextprotocol/server-everything"}}});
//   auto client = MCPClient::create(servers);
//   std::vector<MCPTool> tools = co_await client->get_tools();
//
// Every operation opens the sessions it needs and closes them before it returns; nothing is
// cached. The client keeps the caller's mapping itself, so later changes to it reach later
// operations. Clients are owned by std::shared_ptr: listings of all servers may run on after the
// call has failed, and adapted tools keep their client alive.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vemo_tools/mcp/client/config.hpp"
#include "vemo_tools/mcp/client/resource.hpp"
#include "vemo_tools/mcp/client/tool.hpp"
#include "vemo_tools/sdk/mcp/types.hpp"

namespace vemo_tools::mcp::client {

// Server name to configuration, in insertion order. Configurations are shared, so that a listing
// or an adapted tool still holds its configuration after the caller has removed it.
using MCPServers = nlohmann::ordered_map<std::string, std::shared_ptr<MCPConfiguration>>;

namespace detail {
void check_servers(const std::shared_ptr<MCPServers>& servers);
[[nodiscard]] std::vector<std::string> server_names(const MCPServers& servers);
// The configuration stored under `server`; std::invalid_argument "Server {server} not found.".
[[nodiscard]] ConfigurationPtr find_configuration(const MCPServers& servers, const std::string& server);
[[nodiscard]] std::vector<ConfigurationPtr> all_configurations(const MCPServers& servers);
void log_client(std::string_view message);
}  // namespace detail

// Only make_mcp_client (and the create functions that call it) can make one: a client's background
// work needs it to be owned by std::shared_ptr, so no other owner can be chosen by mistake.
class MCPClientKey {
public:
    MCPClientKey(const MCPClientKey&) = default;
    MCPClientKey& operator=(const MCPClientKey&) = default;

private:
    MCPClientKey() = default;
    template <class T, class... Args>
    friend std::shared_ptr<T> make_mcp_client(Args&&... args);
};

// Builds a client of class T (MCPClient, LangchainMCPClient or a class derived from one of them,
// whose constructor takes the key first and hands it on), owned by std::shared_ptr.
template <class T, class... Args>
[[nodiscard]] std::shared_ptr<T> make_mcp_client(Args&&... args) {
    return std::make_shared<T>(MCPClientKey(), std::forward<Args>(args)...);
}

// The client's operations over tool results of type ToolT and read results of type ResourceT;
// a derived client gives the two hooks that make them.
template <class ToolT, class ResourceT>
class BasicMCPClient : public std::enable_shared_from_this<BasicMCPClient<ToolT, ResourceT>> {
public:
    using tool_type = ToolT;
    using resource_type = ResourceT;

    // A null or empty mapping throws std::invalid_argument "No MCP servers provided.". The
    // configurations are not examined here.
    BasicMCPClient(MCPClientKey key, std::shared_ptr<MCPServers> servers);
    virtual ~BasicMCPClient() = default;
    BasicMCPClient(const BasicMCPClient&) = delete;
    BasicMCPClient& operator=(const BasicMCPClient&) = delete;

    [[nodiscard]] const std::shared_ptr<MCPServers>& servers() const noexcept { return servers_; }

    // The configured names, in the mapping's order.
    [[nodiscard]] virtual std::vector<std::string> get_servers() const;

    // The tools of `server`, or of every server in configuration order when `server` is none or
    // empty. All servers are listed concurrently; the first failure ends the call while the other
    // listings run on to their end.
    virtual boost::asio::awaitable<std::vector<ToolT>> get_tools(std::optional<std::string> server = std::nullopt);

    // Metadata of the resources of `server`, or of every server as get_tools lists them. The
    // content is read with get_resource.
    virtual boost::asio::awaitable<std::vector<MCPResource>> get_resources(
        std::optional<std::string> server = std::nullopt);

    // Reads the whole content of one resource into memory, in a new session, and returns what the
    // resource hook makes of the first contents item. No contents: std::out_of_range.
    virtual boost::asio::awaitable<ResourceT> get_resource(std::string server, std::string resource_uri);

protected:
    // Called once per listed tool, after the listing session has closed, with the configuration
    // object stored for its server.
    virtual ToolT _process_tool(MCPTool tool, const ConfigurationPtr& config) = 0;
    // Awaited once per read while the read session is still open.
    virtual boost::asio::awaitable<ResourceT> _process_resource(sdk::mcp::ResourceContents resource,
                                                                ConfigurationPtr config) = 0;

private:
    std::shared_ptr<MCPServers> servers_;
};

// The client whose operations return the library's own records: each listed tool as its MCPTool,
// each read resource as its first contents item.
class MCPClient : public BasicMCPClient<MCPTool, sdk::mcp::ResourceContents> {
public:
    using BasicMCPClient::BasicMCPClient;
    [[nodiscard]] static std::shared_ptr<MCPClient> create(std::shared_ptr<MCPServers> servers);

protected:
    MCPTool _process_tool(MCPTool tool, const ConfigurationPtr& config) override;
    boost::asio::awaitable<sdk::mcp::ResourceContents> _process_resource(sdk::mcp::ResourceContents resource,
                                                                         ConfigurationPtr config) override;
};

extern template class BasicMCPClient<MCPTool, sdk::mcp::ResourceContents>;

}  // namespace vemo_tools::mcp::client
