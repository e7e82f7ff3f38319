#pragma once
// The message channel under a client session: one JSON-RPC message (or batch) per frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vemo_tools/sdk/mcp/types.hpp"

namespace vemo_tools::sdk::mcp {

// Bound on one message from the server, whatever its framing: a stdio line, an SSE event or a
// JSON reply body.
inline constexpr std::size_t MAX_MESSAGE_SIZE = std::size_t{128} << 20;

class Transport {
public:
    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    // Releases everything without waiting on the peer: a child process is killed (and reaped off
    // the caller's thread), sockets are closed. Prefer close().
    virtual ~Transport() = default;

    // Used from one strand. A send or receive may start while others are in progress; a cancelled
    // one leaves the others, and the framing, intact.

    // Sends one serialized message: a request with the id it carries, or (no id) a notification
    // or a reply to the server's request, which expect no answer. Writes never interleave.
    virtual boost::asio::awaitable<void> send(std::string message, std::optional<std::int64_t> request_id) = 0;
    // The next message from the server on the channel all answers share, parsed; throws
    // TransportClosed when the server has gone, ProtocolError for a message that cannot be read.
    // One receive at a time.
    virtual boost::asio::awaitable<Json> receive() = 0;
    // True when each request's answer comes on a reply of its own (receive_reply), not on the
    // shared channel.
    [[nodiscard]] virtual bool replies_per_request() const noexcept { return false; }
    // The next message of request `id`'s own reply; TransportClosed once it ended without more.
    virtual boost::asio::awaitable<Json> receive_reply(std::int64_t /*id*/) { return receive(); }
    // Request `id` needs its reply no longer: what carries it is released.
    virtual void end_reply(std::int64_t /*id*/) noexcept {}
    // Ends the transport gracefully and completes also when the peer is slow; a failure to end it
    // cleanly is thrown after everything has been released.
    virtual boost::asio::awaitable<void> close() = 0;
    // Told once the protocol version is negotiated (HTTP transports send it as a header).
    virtual void set_protocol_version(std::string_view /*version*/) {}
    // "stdio", "sse" or "streamable_http".
    [[nodiscard]] virtual std::string_view kind() const noexcept = 0;
};

namespace detail {
// One message from the server as text; ProtocolError when it is not JSON or nests too deeply.
// `padded`: the text's buffer goes on for support::JSON_PADDING bytes past it.
[[nodiscard]] Json parse_message(std::string_view text, bool padded = false);
// `id` as we sent it, or in the text form some servers send it back in ("0" for 0).
[[nodiscard]] bool same_id(const Json& id, std::int64_t wanted);
// True when `msg` (a message or a batch) holds the response to request `id`, an error whose id
// is null included (it answers the one request the server could not read).
[[nodiscard]] bool answers(const Json& msg, std::int64_t id);
}  // namespace detail

}  // namespace vemo_tools::sdk::mcp
