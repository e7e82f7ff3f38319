#pragma once
// MCP server configurations: plain ordered JSON objects whose keys tell the transport. Nothing here
// validates a configuration or fills in defaults; absent keys stay apart from null ones.

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vemo_tools::mcp::client {

inline constexpr std::string_view STDIO_TRANSPORT = "stdio";
inline constexpr std::string_view SSE_TRANSPORT = "sse";
inline constexpr std::string_view STREAMABLE_HTTP_TRANSPORT = "streamable_http";

// Keys: "transport", "session_kwargs".
using MCPConfiguration = nlohmann::ordered_json;
// Adds "command", "args", "env", "cwd", "encoding", "encoding_error_handler".
using StdioConfiguration = MCPConfiguration;
// Adds "url", "headers", "timeout", "sse_read_timeout" (the deprecated HTTP+SSE transport).
using SseConfiguration = MCPConfiguration;
// Same keys as SseConfiguration, for the streamable HTTP transport.
using StreamConfiguration = MCPConfiguration;

// What becomes of text that is not valid in the configured encoding.
enum class EncodingErrorHandler { strict, ignore, replace };

inline constexpr std::array<std::string_view, 3> ENCODING_ERROR_HANDLERS = {"strict", "ignore", "replace"};

[[nodiscard]] constexpr std::string_view to_string(EncodingErrorHandler h) noexcept {
    return ENCODING_ERROR_HANDLERS[static_cast<std::size_t>(h)];
}

[[nodiscard]] constexpr std::optional<EncodingErrorHandler> encoding_error_handler_from_string(
    std::string_view s) noexcept {
    for (std::size_t i = 0; i < ENCODING_ERROR_HANDLERS.size(); ++i)
        if (ENCODING_ERROR_HANDLERS[i] == s) return static_cast<EncodingErrorHandler>(i);
    return std::nullopt;
}

}  // namespace vemo_tools::mcp::client
