#pragma once
// Opening client sessions to configured MCP servers.

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "vemo_tools/mcp/client/config.hpp"
#include "vemo_tools/sdk/mcp/session.hpp"

namespace vemo_tools::mcp::client {

using sdk::mcp::ClientSession;

// Keys that never reach a transport.
inline const std::set<std::string, std::less<>> CONFIG_BLACKLIST{"transport"};

inline constexpr sdk::mcp::Seconds DEFAULT_HTTP_TIMEOUT{5};
inline constexpr sdk::mcp::Seconds DEFAULT_SSE_READ_TIMEOUT{300};

// A copy of `config` without the keys of `blacklist`, in the order of `config`.
[[nodiscard]] MCPConfiguration _exclude_keys(const MCPConfiguration& config,
                                             const std::set<std::string, std::less<>>& blacklist = CONFIG_BLACKLIST);

// The configuration's key names in order, joined by ", ": the only form in which records and
// error texts show a configuration.
[[nodiscard]] std::string configuration_summary(const MCPConfiguration& config);

// Opens a session over the transport that the configuration's keys choose: "command" or transport
// "stdio" gives stdio; else "url" with transport "sse" gives SSE; else "url" gives streamable HTTP;
// else std::invalid_argument "Invalid configuration: <keys>". The session is connected but not
// initialized. The caller ends it with co_await session->close() (with_session does it). The
// configuration is taken by value: the awaitable may outlive the caller's object.
boost::asio::awaitable<std::unique_ptr<ClientSession>> create_session(MCPConfiguration config);

// The per-transport openers, given the configuration without "transport". The stdio opener
// completes a present "env" with the host's PATH and requires a non-empty "args"; the HTTP openers
// drop headers whose value is null. "session_kwargs" goes to the session alone.
boost::asio::awaitable<std::unique_ptr<ClientSession>> _create_stdio_session(StdioConfiguration config);
boost::asio::awaitable<std::unique_ptr<ClientSession>> _create_sse_session(SseConfiguration config);
boost::asio::awaitable<std::unique_ptr<ClientSession>> _create_streamable_http_session(StreamConfiguration config);

// Opens a session, awaits fn(session) and closes the session whatever happened, also when the
// caller is cancelled; fn's failure reaches the caller after the session is closed (a failure of
// that close is then dropped), and otherwise a failure of the close itself does.
template <class F>
auto with_session(MCPConfiguration config, F fn) -> std::invoke_result_t<F&, ClientSession&> {
    using Awaitable = std::invoke_result_t<F&, ClientSession&>;
    using T = typename Awaitable::value_type;
    std::unique_ptr<ClientSession> session = co_await create_session(std::move(config));
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    try {
        if constexpr (std::is_void_v<T>) {
            co_await fn(*session);
        } else {
            result.emplace(co_await fn(*session));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_await session->close();
    } else {
        co_await boost::asio::this_coro::reset_cancellation_state();
        try {
            co_await session->close();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace vemo_tools::mcp::client
