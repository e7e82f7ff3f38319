#pragma once
// The record of one tool a server lists, and the listing of one server's tools.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vemo_tools/mcp/client/config.hpp"
#include "vemo_tools/sdk/mcp/types.hpp"

namespace vemo_tools::mcp::client {

// A configuration as the client shares it with listings and adapted tools, which may outlive
// the call that made them.
using ConfigurationPtr = std::shared_ptr<const MCPConfiguration>;

struct MCPTool {
    std::string name;
    std::optional<std::string> description{};
    nlohmann::ordered_json parameters = nlohmann::ordered_json::object();  // inputSchema as sent
    std::optional<sdk::mcp::ToolAnnotations> annotations{};
};

namespace detail {
// Opens a session, lists every page of tools, closes the session and builds the records.
boost::asio::awaitable<std::vector<MCPTool>> list_tool_records(ConfigurationPtr config);
void log_tool_adapter(bool given);
}  // namespace detail

// The tools of the server that `config` names, in its listing order; nextCursor is followed for
// at most sdk::mcp::MAX_LIST_PAGES pages. A null `config` throws std::invalid_argument.
boost::asio::awaitable<std::vector<MCPTool>> load_mcp_tools(ConfigurationPtr config);

// As above, with each record replaced by tool_adapter(record, config), called in listing order
// after the session has closed.
template <class Adapter>
auto load_mcp_tools(ConfigurationPtr config, Adapter tool_adapter)
    -> boost::asio::awaitable<std::vector<std::invoke_result_t<Adapter&, MCPTool, const ConfigurationPtr&>>> {
    std::vector<MCPTool> records = co_await detail::list_tool_records(config);
    detail::log_tool_adapter(true);
    std::vector<std::invoke_result_t<Adapter&, MCPTool, const ConfigurationPtr&>> adapted;
    adapted.reserve(records.size());
    for (auto& record : records) adapted.push_back(tool_adapter(std::move(record), config));
    co_return adapted;
}

}  // namespace vemo_tools::mcp::client
