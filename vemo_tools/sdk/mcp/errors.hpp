#pragma once
// Error kinds of the MCP protocol layer.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::sdk::mcp {

// JSON-RPC error codes used by the protocol.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// The server answered a request with a JSON-RPC error.
class McpError : public support::Chained<std::runtime_error> {
public:
    McpError(int code, std::string message, nlohmann::ordered_json data = nullptr);
    [[nodiscard]] int code() const noexcept { return code_; }
    [[nodiscard]] const std::string& message() const noexcept { return *message_; }
    // The error's "data" member, null when absent.
    [[nodiscard]] const nlohmann::ordered_json& data() const noexcept { return *data_; }

private:
    int code_;
    std::shared_ptr<const std::string> message_;
    std::shared_ptr<const nlohmann::ordered_json> data_;
};

// The peer sent something that is not a valid message of the protocol (a malformed line or event,
// an unsupported protocol version, an endpoint on another origin).
class ProtocolError : public support::Chained<std::runtime_error> {
public:
    explicit ProtocolError(const std::string& message) : Chained(message) {}
};

// The transport ended before the exchange was complete: the server process exited, the event
// stream was cut, the connection was closed.
class TransportClosed : public support::ConnectionError {
public:
    explicit TransportClosed(const std::string& message) : ConnectionError(message) {}
};

// The session was used after it was closed.
class SessionClosed : public support::Chained<std::runtime_error> {
public:
    SessionClosed() : Chained("MCP session is closed") {}
};

}  // namespace vemo_tools::sdk::mcp
