#pragma once
// The asynchronous HTTP/1.1 client (plain and TLS). Every operation is a coroutine on the
// caller's executor, whose io_context may be run by several threads.
//
// Connections are kept alive in one pool per process, shared by every Client: per scheme, host and
// port (and trust store), per io_context, at most 64 open and 8 idle, an idle one closed after 4 s.
// A request beyond the 64 waits for a free connection (Options::pool_timeout, then PoolTimeout),
// and takes the place of one that reads the rest of a finished stream's body, if any. A
// connection returns to the pool only when its response was read to the end and no byte past it
// was received; a stream closed, cancelled or failed before that closes it, and so does any byte
// found past an answer, then or when the pool hands the connection out again, so that it is never
// read as another request's answer. TLS sessions are resumed on new connections. When a
// pooled connection turns out to have been closed by the server, the request is sent again on
// another only if no byte of a response arrived and the request is idempotent or none of it was
// written: a POST is never sent twice.
//
//   http::Client client;
//   http::Request request{.method = "POST",
//                         .url = http::Url::parse("https://host/v1/items"),
//                         .headers = {{"Content-Type", "application/json"}},
//                         .body = payload.dump()};
//   auto response = co_await client.request(std::move(request));  // named first: GCC 12 (README)
//   http::raise_for_status(response);
//
// Cancelling an operation (terminal Asio cancellation) closes its connection at once and surfaces
// as boost::system::system_error(operation_aborted).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vemo_tools/sdk/http/errors.hpp"
#include "vemo_tools/sdk/http/message.hpp"
#include "vemo_tools/sdk/http/url.hpp"

namespace vemo_tools::sdk::http {

namespace detail {
class Exchange;
struct ClientState;
}  // namespace detail

// ResponseStream::finish reads at most this much of the rest of a body, for at most this long.
inline constexpr std::size_t finish_max_bytes = 64 * 1024;
inline constexpr std::chrono::seconds finish_limit{1};

struct ClientOptions {
    // PEM file of the certificate authorities to trust instead of the system's default store.
    std::optional<std::string> ca_file{};
};

// A response whose head has arrived and whose body is read piece by piece as it arrives
// (Content-Length, chunked or until the peer closes). Destroying it before the end of the body
// closes the connection. Not for concurrent use; destroying or closing it from another thread
// while a read is suspended is allowed and aborts that read.
class ResponseStream {
public:
    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    [[nodiscard]] const ResponseHead& head() const noexcept;

    // The next piece of the body, std::nullopt once the body is complete (and on every later
    // call). A piece is never empty; the view points into the stream's buffer and stays valid until
    // the next call or destruction. Throws ReadTimeout, TotalTimeout, ReadError,
    // RemoteProtocolError; after an error, a cancellation or close() the stream is closed and a
    // further call throws std::logic_error.
    [[nodiscard]] boost::asio::awaitable<std::optional<std::string_view>> next_chunk();

    // The rest of the body, bounded by Request::max_body_size or default_max_body_size
    // (RemoteProtocolError beyond it, before reading when the announced length is beyond).
    [[nodiscard]] boost::asio::awaitable<std::string> read_all();
    // The same, bounded by `max_body_size` where that is tighter (an error answer to a request whose
    // successful body has no bound).
    [[nodiscard]] boost::asio::awaitable<std::string> read_all(std::size_t max_body_size);

    // Closes the connection now (it goes back to the pool if the body was complete); the rest of
    // the body is dropped.
    void close() noexcept;

    // For a reader whose protocol has ended (its end-of-stream message has arrived): closes the
    // stream at once, without waiting for the rest of the body. That rest is read and dropped
    // apart from the caller, so that the connection goes back to the pool when the peer keeps it
    // alive: at once when the body's end has arrived already, else in the background, on the
    // connection's strand, at most finish_max_bytes within finish_limit (it keeps the io_context's
    // run() from returning that long at most). A body that goes on longer, or fails, has its
    // connection closed instead, as has one whose place a request needs (the host's connections
    // all taken), and every one once the io_context carries no further call
    // (support::Housekeeping: block_on's, when its call has its result). Not while a read of the
    // stream is suspended.
    void finish() noexcept;

private:
    friend struct detail::ClientState;
    friend boost::asio::awaitable<Response> read_response(ResponseStream, std::optional<std::size_t>);
    explicit ResponseStream(std::shared_ptr<detail::Exchange> exchange) noexcept;

    // Shared with a read in progress, which may outlive the stream (destroying it aborts the read).
    std::shared_ptr<detail::Exchange> exchange_;
};

// The head of `stream` and the rest of its body as one Response, the body bounded as read_all
// bounds it (by `max_body_size` where that is tighter). For an answer that is no success (a status
// of 300 or more) a body that cannot be read whole (a limit of the library's or a stall ends it, it
// overflows its bound, it is cut or malformed, or the caller's limit ends it: a cancellation once
// the request's Options::caller_deadline has passed) fails nothing: the Response keeps the head,
// an empty body and Response::unread, and the connection is closed. Any other cancellation, and
// any failure of a success's body, is thrown.
[[nodiscard]] boost::asio::awaitable<Response> read_response(ResponseStream stream,
                                                             std::optional<std::size_t> max_body_size = std::nullopt);

// Holds the TLS configuration (the trust store is loaded once per process, at the first https
// request; clients with the same ca_file share it and its connections). Cheap to copy; copies
// share it. An operation keeps what it needs alive, so the client may go away
// while a request or stream is in use.
class Client {
public:
    explicit Client(ClientOptions options = {});

    // Sends the request and reads the whole response (as read_response reads it). Error statuses
    // are returned, not thrown (see raise_for_status), also when their body could not be read.
    // Throws std::invalid_argument for a malformed request, PoolTimeout, ConnectError,
    // ConnectTimeout, TlsError, WriteError, ReadTimeout, ReadError, TotalTimeout,
    // RemoteProtocolError (errors.hpp tells which of them prove that nothing was sent).
    [[nodiscard]] boost::asio::awaitable<Response> request(Request request) const;

    // Sends the request and returns once the response head has arrived; the body is read from
    // the stream. Options::timeout and read_timeout keep applying to the body reads.
    [[nodiscard]] boost::asio::awaitable<ResponseStream> stream(Request request) const;

    // A file's download: the whole body of a 2xx answer (bounded as read_all bounds it: a file sets
    // Request::max_body_size = no_body_limit). The body of any other answer is dropped and its
    // connection closed, unless `error_body` keeps up to that many bytes of it (read as
    // read_response reads it). Throws as request().
    [[nodiscard]] boost::asio::awaitable<Response> download(Request request, std::size_t error_body = 0) const;

private:
    std::shared_ptr<detail::ClientState> state_;
};

}  // namespace vemo_tools::sdk::http
