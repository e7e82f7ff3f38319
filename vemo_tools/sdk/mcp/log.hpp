#pragma once
// Debug records of the MCP layer. Fields carry names and kinds only, never values of headers,
// environments, bodies or URLs.

#include <string_view>

#include <nlohmann/json.hpp>

namespace vemo_tools::sdk::mcp {

void log_debug(std::string_view logger, std::string_view message, nlohmann::ordered_json fields = {});

}  // namespace vemo_tools::sdk::mcp
