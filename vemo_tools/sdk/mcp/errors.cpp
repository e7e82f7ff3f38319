/*
 * Builds McpError's what() text from the code and message, and keeps the message and data in
 * shared immutable copies.
 */
#include "vemo_tools/sdk/mcp/errors.hpp"

#include <fmt/format.h>

namespace vemo_tools::sdk::mcp {

McpError::McpError(int code, std::string message, nlohmann::ordered_json data)
    : Chained(fmt::format("MCP error {}: {}", code, message)),
      code_(code),
      message_(std::make_shared<const std::string>(std::move(message))),
      data_(std::make_shared<const nlohmann::ordered_json>(std::move(data))) {}

}  // namespace vemo_tools::sdk::mcp
