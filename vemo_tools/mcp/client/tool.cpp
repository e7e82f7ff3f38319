/*
 * Lists one MCP server's tools as MCPTool records. list_tool_records opens a session through
 * with_session, initializes it and fetches every tool. Once that session has closed, it moves each
 * tool's name, description, input schema and annotations into a record. It logs the count at info
 * level and the names at debug level. load_mcp_tools returns these records unadapted. The adapting
 * overload shares list_tool_records and log_tool_adapter with it.
 */
#include "vemo_tools/mcp/client/tool.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "vemo_core/logging.hpp"
#include "vemo_tools/mcp/client/session.hpp"
#include "vemo_tools/sdk/mcp/log.hpp"
#include "vemo_tools/support/text.hpp"

namespace vemo_tools::mcp::client {

namespace {
constexpr std::string_view kToolLogger = "vemo_tools.mcp.client.tool";
}

namespace detail {

boost::asio::awaitable<std::vector<MCPTool>> list_tool_records(ConfigurationPtr config) {
    if (!config) throw std::invalid_argument("Invalid configuration: ");
    auto list = [](ClientSession& session) -> boost::asio::awaitable<std::vector<sdk::mcp::Tool>> {
        // Initialization precedes listing inside the session that with_session closes afterwards.
        sdk::mcp::log_debug(kToolLogger, "Initializing new tool session");
        co_await session.initialize();
        co_return co_await session.list_all_tools();
    };
    std::vector<sdk::mcp::Tool> tools = co_await with_session(*config, std::move(list));

    std::vector<MCPTool> records;
    records.reserve(tools.size());
    std::vector<std::string> names;
    names.reserve(tools.size());
    for (auto& t : tools) {
        // The name is copied before it is moved into the record, so the debug listing still has
        // every name.
        names.push_back(t.name);
        records.push_back(MCPTool{.name = std::move(t.name),
                                  .description = std::move(t.description),
                                  .parameters = std::move(t.input_schema),
                                  .annotations = std::move(t.annotations)});
    }
    auto log = vemo_core::LoggerManager().get_logger(kToolLogger);
    log.info(fmt::format("Loaded {} tools", records.size()));
    // The repr of the names is built only when debug logging is enabled, so the string work is
    // skipped otherwise.
    if (log.is_enabled_for(vemo_core::LogLevel::debug)) log.debug("Tools: " + support::py_repr(names));
    co_return records;
}

void log_tool_adapter(bool given) {
    sdk::mcp::log_debug(kToolLogger, given ? "Adapting tools with provided tool adapter"
                                       : "No tool adapter provided, returning default MCP tools");
}

}  // namespace detail

boost::asio::awaitable<std::vector<MCPTool>> load_mcp_tools(ConfigurationPtr config) {
    std::vector<MCPTool> records = co_await detail::list_tool_records(std::move(config));
    // false records in the log that no adapter is applied to the records.
    detail::log_tool_adapter(false);
    co_return records;
}

}  // namespace vemo_tools::mcp::client
