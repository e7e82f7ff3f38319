#pragma once
// The record of one resource a server lists, and the listing of one server's resources.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vemo_tools/mcp/client/tool.hpp"
#include "vemo_tools/sdk/mcp/types.hpp"

namespace vemo_tools::mcp::client {

// Metadata only; the content is read with MCPClient::get_resource.
struct MCPResource {
    std::string name;
    std::optional<std::string> description{};
    std::optional<std::string> uri{};
    std::optional<std::string> mime_type{};
    std::optional<std::int64_t> size{};
    std::optional<sdk::mcp::Annotations> annotations{};
};

// The resources of the server that `config` names, in its listing order; nextCursor is followed
// for at most sdk::mcp::MAX_LIST_PAGES pages. A null `config` throws std::invalid_argument.
boost::asio::awaitable<std::vector<MCPResource>> load_mcp_resources(ConfigurationPtr config);

}  // namespace vemo_tools::mcp::client
