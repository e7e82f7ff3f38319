/*
 * Gives both HTTP transport factories bodies that throw NotImplementedError naming the transport;
 * the co_return after each throw only makes the function a coroutine.
 */
#include "vemo_tools/sdk/mcp/http_transports.hpp"
#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::sdk::mcp {
boost::asio::awaitable<std::unique_ptr<Transport>> sse_client(HttpClientOptions) {
    throw support::NotImplementedError("sse");
    co_return nullptr;
}
boost::asio::awaitable<std::unique_ptr<Transport>> streamablehttp_client(HttpClientOptions) {
    throw support::NotImplementedError("http");
    co_return nullptr;
}
}  // namespace vemo_tools::sdk::mcp
