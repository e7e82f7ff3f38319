#pragma once
// The two HTTP transports: streamable HTTP, and the deprecated HTTP with Server-Sent Events.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vemo_tools/sdk/mcp/session.hpp"
#include "vemo_tools/sdk/mcp/transport.hpp"
#include "vemo_tools/support/options_guard.hpp"

namespace vemo_tools::sdk::mcp {

struct HttpClientOptions {
    std::string url;
    // Sent with every request of the transport, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    // Limit on connecting (for the SSE transport: on each POST, and on the stream up to its
    // headers; for streamable HTTP: on the session's DELETE too); none means no limit.
    std::optional<Seconds> timeout;
    // Limit on each wait for data from the server: the next event of a stream, and on streamable
    // HTTP also a reply's headers and body; none means no limit.
    std::optional<Seconds> sse_read_timeout;
    // Streamable HTTP only: end the server's session with DELETE on close.
    bool terminate_on_close = true;
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// Defaults of the two transports when a key is absent.
inline constexpr Seconds SSE_DEFAULT_TIMEOUT{5};
inline constexpr Seconds SSE_DEFAULT_READ_TIMEOUT{300};
inline constexpr Seconds STREAMABLE_HTTP_DEFAULT_TIMEOUT{30};
inline constexpr Seconds STREAMABLE_HTTP_DEFAULT_READ_TIMEOUT{300};

// Options from a configuration's keys ("url", "headers", "timeout", "sse_read_timeout", and for
// streamable HTTP "terminate_on_close"). An absent key keeps the transport's default, a null time
// limit means none; another key, or a value of the wrong kind, is a support::TypeError.
[[nodiscard]] HttpClientOptions sse_options_from_json(const Json& config);
[[nodiscard]] HttpClientOptions streamable_http_options_from_json(const Json& config);

// Opens the event stream and waits for the "endpoint" event, which must name the same origin
// (scheme, host, port) as `url`; otherwise ProtocolError and nothing is posted there.
boost::asio::awaitable<std::unique_ptr<Transport>> sse_client(HttpClientOptions options);

// Connects lazily: the first POST (the initialize request) opens the server's session.
boost::asio::awaitable<std::unique_ptr<Transport>> streamablehttp_client(HttpClientOptions options);

}  // namespace vemo_tools::sdk::mcp
