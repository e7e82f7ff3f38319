#pragma once
// The client side of an MCP session: the initialize handshake, requests matched to responses by
// id, and the server's own requests and notifications.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vemo_tools/sdk/mcp/transport.hpp"
#include "vemo_tools/sdk/mcp/types.hpp"

namespace vemo_tools::sdk::mcp {

using Seconds = std::chrono::duration<double>;

// Listings that follow nextCursor stop with an error after this many pages.
inline constexpr int MAX_LIST_PAGES = 1000;

struct ClientSessionOptions {
    // Limit on the wait for each response; none means no limit.
    std::optional<Seconds> read_timeout_seconds;
    Implementation client_info{"vemo_tools", "0.1.0", std::nullopt};

    // From a configuration's session options: "read_timeout_seconds" (number or null) and
    // "client_info" ({"name", "version"}). Another key, or a value of the wrong kind, is a
    // support::TypeError; null and an empty object give the defaults.
    [[nodiscard]] static ClientSessionOptions from_json(const Json& session_kwargs);
};

// One session over one transport. Calls may come from several coroutines and threads at once:
// they run on a strand of the session's own, their requests are written one at a time and the
// answers matched by id, so a call need not wait for the others' answers. Cancelling one call ends
// only that call. Destroying an open session tears the transport down without waiting (calls still
// in flight end with SessionClosed, and the transport goes with the last of them); co_await close()
// ends it gracefully, ending the calls in flight the same way first.
class ClientSession {
public:
    explicit ClientSession(std::unique_ptr<Transport> transport, ClientSessionOptions options = {});
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Negotiates the protocol version and sends "notifications/initialized".
    boost::asio::awaitable<InitializeResult> initialize();
    boost::asio::awaitable<void> send_ping();
    boost::asio::awaitable<ListToolsResult> list_tools(std::optional<std::string> cursor = std::nullopt);
    boost::asio::awaitable<CallToolResult> call_tool(std::string name, Json arguments = Json::object());
    boost::asio::awaitable<ListResourcesResult> list_resources(std::optional<std::string> cursor = std::nullopt);
    boost::asio::awaitable<ReadResourceResult> read_resource(std::string uri);
    // Every page, following nextCursor for at most MAX_LIST_PAGES pages.
    boost::asio::awaitable<std::vector<Tool>> list_all_tools();
    boost::asio::awaitable<std::vector<Resource>> list_all_resources();

    // A request's "result" member; a JSON-RPC error response throws McpError.
    boost::asio::awaitable<Json> send_request(std::string method, std::optional<Json> params = std::nullopt);
    boost::asio::awaitable<void> send_notification(std::string method, std::optional<Json> params = std::nullopt);

    // Ends the session and then its transport; safe to call twice (the second call does nothing).
    // A failure of the transport's close, or the caller's cancellation, is thrown after the
    // transport is released: no process or socket is left behind either way.
    boost::asio::awaitable<void> close();

    [[nodiscard]] bool is_closed() const noexcept;
    [[nodiscard]] const std::optional<InitializeResult>& initialize_result() const noexcept;
    [[nodiscard]] std::string_view transport_kind() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vemo_tools::sdk::mcp
