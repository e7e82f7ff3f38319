#pragma once
// The message channel under a client session: one JSON-RPC message (or batch) per frame.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vemo_tools::sdk::mcp {

class Transport {
public:
    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    // Releases everything synchronously and without waiting on the peer: a child process is
    // killed and reaped, sockets are closed. Prefer close().
    virtual ~Transport() = default;

    // Sends one serialized message.
    virtual boost::asio::awaitable<void> send(std::string message) = 0;
    // The next frame from the server; throws TransportClosed when the server has gone.
    virtual boost::asio::awaitable<std::string> receive() = 0;
    // Ends the transport gracefully; never throws, and completes also when the peer is slow.
    virtual boost::asio::awaitable<void> close() = 0;
    // Told once the protocol version is negotiated (HTTP transports send it as a header).
    virtual void set_protocol_version(std::string_view /*version*/) {}
    // "stdio", "sse" or "streamable_http".
    [[nodiscard]] virtual std::string_view kind() const noexcept = 0;
};

}  // namespace vemo_tools::sdk::mcp
