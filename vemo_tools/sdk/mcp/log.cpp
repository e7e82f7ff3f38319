#include "vemo_tools/sdk/mcp/log.hpp"

namespace vemo_tools::sdk::mcp {

void log_debug(std::string_view, std::string_view, nlohmann::ordered_json) {}

}  // namespace vemo_tools::sdk::mcp
