/*
 * Writes a debug record with its fields to the logger of the given name, when that logger has
 * debug enabled.
 */
#include "vemo_tools/sdk/mcp/log.hpp"

#include "vemo_core/logging.hpp"

namespace vemo_tools::sdk::mcp {

void log_debug(std::string_view logger, std::string_view message, nlohmann::ordered_json fields) {
    auto log = vemo_core::LoggerManager().get_logger(logger);
    // The level check comes first, so a record is written only when debug output is on.
    if (log.is_enabled_for(vemo_core::LogLevel::debug)) log.debug(message, std::move(fields));
}

}  // namespace vemo_tools::sdk::mcp
