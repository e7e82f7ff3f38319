/*
 * Defines BasicMCPClient's members; a translation unit that includes this file and explicitly
 * instantiates the class provides them for one pair of tool and resource types. Each operation
 * looks up configurations in the shared mapping at call time and opens sessions through
 * load_mcp_tools, load_mcp_resources or with_session. Tool and resource results pass through the
 * two virtual hooks. A listing of all servers builds one awaitable per configuration, runs them
 * together with support::gather, and flattens the per-server lists in mapping order.
 */
#pragma once
// Member definitions of BasicMCPClient, for the files that instantiate it.

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "vemo_tools/mcp/client/client.hpp"
#include "vemo_tools/mcp/client/session.hpp"
#include "vemo_tools/support/async.hpp"

namespace vemo_tools::mcp::client {

template <class ToolT, class ResourceT>
BasicMCPClient<ToolT, ResourceT>::BasicMCPClient(MCPClientKey /*key*/, std::shared_ptr<MCPServers> servers)
    : servers_(std::move(servers)) {
    // servers_ is already set when this runs, so the check sees the moved-in pointer; a throw here
    // means no client object is ever built.
    detail::check_servers(servers_);
}

template <class ToolT, class ResourceT>
std::vector<std::string> BasicMCPClient<ToolT, ResourceT>::get_servers() const {
    return detail::server_names(*servers_);
}

template <class ToolT, class ResourceT>
boost::asio::awaitable<std::vector<ToolT>> BasicMCPClient<ToolT, ResourceT>::get_tools(
    std::optional<std::string> server) {
    // An empty name counts as none: get_tools("") lists every server instead of failing the
    // lookup.
    if (server && !server->empty()) {
        detail::log_client(fmt::format("Getting tools for server: {}", *server));
        ConfigurationPtr config = detail::find_configuration(*servers_, *server);
        // Raw this is captured because this single listing is awaited inside the call, unlike the
        // gathered listings below.
        auto adapter = [this](MCPTool tool, const ConfigurationPtr& c) { return _process_tool(std::move(tool), c); };
        co_return co_await load_mcp_tools(std::move(config), std::move(adapter));
    }
    detail::log_client("Getting tools for all servers");
    // Listings may outlive this call (the first failure ends it): each owns the client and its
    // configuration.
    auto self = this->shared_from_this();
    // asio awaitables are lazy: no listing starts until gather runs them.
    std::vector<boost::asio::awaitable<std::vector<ToolT>>> listings;
    // all_configurations returns a temporary vector, which the range-for keeps alive; each pointer
    // is then moved into its own listing.
    for (ConfigurationPtr& config : detail::all_configurations(*servers_)) {
        auto adapter = [self](MCPTool tool, const ConfigurationPtr& c) {
            return self->_process_tool(std::move(tool), c);
        };
        listings.push_back(load_mcp_tools(std::move(config), std::move(adapter)));
    }
    // There is one inner list per server, in the order the listings were pushed. For example,
    // server a with tools x and y and server b with tool z give x, y, z.
    std::vector<std::vector<ToolT>> lists = co_await support::gather(std::move(listings));
    std::vector<ToolT> tools;
    for (auto& list : lists)
        for (auto& t : list) tools.push_back(std::move(t));
    co_return tools;
}

template <class ToolT, class ResourceT>
boost::asio::awaitable<std::vector<MCPResource>> BasicMCPClient<ToolT, ResourceT>::get_resources(
    std::optional<std::string> server) {
    // As in get_tools, an empty name means every server.
    if (server && !server->empty()) {
        detail::log_client(fmt::format("Getting resources for server: {}", *server));
        ConfigurationPtr config = detail::find_configuration(*servers_, *server);
        co_return co_await load_mcp_resources(std::move(config));
    }
    detail::log_client("Getting resources for all servers");
    // Resource listings call no hook, so unlike get_tools they capture no owner of the client;
    // each still owns its configuration.
    std::vector<boost::asio::awaitable<std::vector<MCPResource>>> listings;
    for (ConfigurationPtr& config : detail::all_configurations(*servers_))
        listings.push_back(load_mcp_resources(std::move(config)));
    std::vector<std::vector<MCPResource>> lists = co_await support::gather(std::move(listings));
    std::vector<MCPResource> resources;
    for (auto& list : lists)
        for (auto& r : list) resources.push_back(std::move(r));
    co_return resources;
}

template <class ToolT, class ResourceT>
boost::asio::awaitable<ResourceT> BasicMCPClient<ToolT, ResourceT>::get_resource(std::string server,
                                                                                 std::string resource_uri) {
    ConfigurationPtr config = detail::find_configuration(*servers_, server);
    // The references to server and resource_uri stay valid because the lambda is awaited within
    // this coroutine's frame, where those parameters live.
    auto read = [this, &server, &resource_uri](ClientSession& session) -> boost::asio::awaitable<ResourceT> {
        co_await session.initialize();
        sdk::mcp::ReadResourceResult result = co_await session.read_resource(resource_uri);
        // An empty read is reported before the configuration is looked up again or the hook is
        // called.
        if (result.contents.empty()) throw std::out_of_range("list index out of range");
        // Looked up again: a change the caller made meanwhile reaches the hook.
        ConfigurationPtr current = detail::find_configuration(*servers_, server);
        // The first item is moved out because result is not used again.
        co_return co_await _process_resource(std::move(result.contents.front()), std::move(current));
    };
    // with_session opens the session around read and closes it again; the result is the hook's
    // value.
    co_return co_await with_session(*config, std::move(read));
}

}  // namespace vemo_tools::mcp::client
