/*
 * Lists one MCP server's resources as MCPResource records. A null configuration is refused before
 * any connection. Otherwise a session is opened through with_session, initialized and asked for
 * every resource. After that session has closed, the listing is moved field by field into records,
 * keeping the listing order.
 */
#include "vemo_tools/mcp/client/resource.hpp"

#include <stdexcept>

#include "vemo_tools/mcp/client/session.hpp"

namespace vemo_tools::mcp::client {

boost::asio::awaitable<std::vector<MCPResource>> load_mcp_resources(ConfigurationPtr config) {
    if (!config) throw std::invalid_argument("Invalid configuration: ");
    // Initialization must come before listing. Both run inside the session that with_session
    // closes afterwards, whether the listing succeeds or throws.
    auto list = [](ClientSession& session) -> boost::asio::awaitable<std::vector<sdk::mcp::Resource>> {
        co_await session.initialize();
        co_return co_await session.list_all_resources();
    };
    std::vector<sdk::mcp::Resource> listed = co_await with_session(*config, std::move(list));

    std::vector<MCPResource> records;
    records.reserve(listed.size());
    // Each listed resource is moved from, so `listed` keeps only emptied strings after the loop
    // and is not read again.
    for (auto& r : listed)
        records.push_back(MCPResource{.name = std::move(r.name),
                                      .description = std::move(r.description),
                                      .uri = std::move(r.uri),
                                      .mime_type = std::move(r.mime_type),
                                      .size = r.size,
                                      .annotations = std::move(r.annotations)});
    co_return records;
}

}  // namespace vemo_tools::mcp::client
