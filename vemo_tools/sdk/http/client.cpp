#include "vemo_tools/sdk/http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace vemo_tools::sdk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t read_size = 64 * 1024;
constexpr std::uint32_t header_limit = 64 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- request validation and serialisation ----------------------------------------------------

bool is_tchar(char c) noexcept {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) noexcept {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

bool is_field_value(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7F);
    });
}

std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return std::string(s.substr(first, last - first + 1));
}

// The URL's fields are public: one built by hand must still be one that Url::parse yields, so
// that no CR, LF or space reaches the request line or the Host field.
bool is_sendable(const Url& url) {
    if ((url.scheme != "http" && url.scheme != "https") || url.host.empty() || url.port == 0 ||
        url.target.empty() || url.target.front() != '/') {
        return false;
    }
    try {
        const auto parsed = Url::parse(url.to_string());
        return iequals(parsed.host, url.host) && parsed.port == url.port && parsed.target == url.target;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

std::string build_head(const Request& request) {
    if (!is_token(request.method)) throw std::invalid_argument("invalid HTTP method");
    if (!is_sendable(request.url)) throw std::invalid_argument("the request has no valid URL (use Url::parse)");
    const auto body_size = std::to_string(request.body.size());
    bool has_host = false;
    bool has_length = false;
    bool has_connection = false;
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) throw std::invalid_argument("invalid header name");
        if (!is_field_value(value)) {
            throw std::invalid_argument(fmt::format("invalid value for header \"{}\"", name));
        }
        if (iequals(name, "Host")) has_host = true;
        if (iequals(name, "Connection")) has_connection = true;
        if (iequals(name, "Transfer-Encoding")) {
            throw std::invalid_argument("Transfer-Encoding is not supported: the body is sent with Content-Length");
        }
        if (iequals(name, "Content-Length")) {
            if (trimmed(value) != body_size) {
                throw std::invalid_argument("Content-Length does not match the size of the body");
            }
            has_length = true;
        }
    }
    std::string head;
    head.reserve(256);
    head.append(request.method).append(" ").append(request.url.target).append(" HTTP/1.1\r\n");
    if (!has_host) head.append("Host: ").append(request.url.authority()).append("\r\n");
    for (const auto& [name, value] : request.headers) {
        head.append(name).append(": ").append(value).append("\r\n");
    }
    const bool body_expected = !request.body.empty() || iequals(request.method, "POST") ||
                               iequals(request.method, "PUT") || iequals(request.method, "PATCH");
    if (body_expected && !has_length) head.append("Content-Length: ").append(body_size).append("\r\n");
    if (!has_connection) head.append("Connection: close\r\n");
    head.append("\r\n");
    return head;
}

std::optional<Clock::duration> to_duration(const std::optional<Seconds>& value, std::string_view name) {
    if (!value) return std::nullopt;
    if (!(value->count() > 0)) throw std::invalid_argument(fmt::format("{} must be positive", name));
    // Beyond a few decades a limit means nothing, and the clock would overflow.
    if (value->count() > 1e9) return std::nullopt;
    return std::chrono::duration_cast<Clock::duration>(*value);
}

// ---- response parsing --------------------------------------------------------------------------

// Builds the head in place and hands out body bytes as views into the read buffer (no copy).
class Parser final : public bhttp::basic_parser<false> {
public:
    ResponseHead head;
    std::string_view piece;  // body bytes produced by the last put()

private:
    bool header_done_ = false;

    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                         error_code& ec) override {
        ec = bhttp::error::bad_method;
    }
    void on_response_impl(int code, beast::string_view reason, int, error_code&) override {
        head.status = code;
        head.reason = std::string(reason);
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       error_code&) override {
        if (!header_done_) head.headers.add(std::string(name), std::string(value));  // trailers dropped
    }
    void on_header_impl(error_code&) override { header_done_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override {
        piece = std::string_view(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        piece = std::string_view(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

}  // namespace

// ---- connection --------------------------------------------------------------------------------

namespace detail {

struct ClientState {
    explicit ClientState(ClientOptions o) : options(std::move(o)) {}

    ClientOptions options;
    std::mutex tls_mutex;
    std::unique_ptr<asio::ssl::context> tls;

    asio::ssl::context& tls_context() {
        std::lock_guard lock(tls_mutex);
        if (!tls) {
            auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
            context->set_verify_mode(asio::ssl::verify_peer);
            error_code ec;
            if (options.ca_file) {
                context->load_verify_file(*options.ca_file, ec);
            } else {
                context->set_default_verify_paths(ec);
            }
            if (ec) {
                support::raise_from(TlsError("cannot load the trusted certificate authorities"),
                                    std::make_exception_ptr(boost::system::system_error(ec)));
            }
            tls = std::move(context);
        }
        return *tls;
    }

    static ResponseStream make_stream(std::shared_ptr<Connection> connection) noexcept {
        return ResponseStream(std::move(connection));
    }
    static ResponseHead take_head(ResponseStream& stream) noexcept;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(const asio::any_io_executor& executor, std::shared_ptr<ClientState> client,
               const Request& request)
        : executor_(executor),
          client_(std::move(client)),
          url_(request.url),
          endpoint_(fmt::format("{}:{}", url_.host.find(':') != std::string::npos
                                             ? "[" + url_.host + "]" : url_.host,
                                url_.port)),
          connect_timeout_(to_duration(request.options.connect_timeout, "connect_timeout")),
          read_timeout_(to_duration(request.options.read_timeout, "read_timeout")),
          options_(request.options),
          head_only_(iequals(request.method, "HEAD")) {
        if (const auto total = to_duration(request.options.timeout, "timeout")) {
            deadline_ = Clock::now() + *total;
        }
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    asio::awaitable<void> open() {
        error_code ec;
        const auto address = asio::ip::make_address(url_.host, ec);
        const bool ip_literal = !ec;
        if (url_.is_https()) {
            tls_.emplace(executor_, client_->tls_context());
            // Server names go in SNI; IP literals must not.
            if (!ip_literal && SSL_set_tlsext_host_name(tls_->native_handle(), url_.host.c_str()) != 1) {
                throw TlsError(fmt::format("cannot set the TLS server name for {}", endpoint_));
            }
            tls_->set_verify_mode(asio::ssl::verify_peer);
            tls_->set_verify_callback(asio::ssl::host_name_verification(url_.host));
        } else {
            plain_.emplace(executor_);
        }
        // One budget for resolving, connecting and the handshake.
        const auto at = expiry(Limit::connect);
        apply(at);
        tcp::resolver::results_type endpoints;
        if (ip_literal) {
            endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, url_.port),
                                                            url_.host, std::to_string(url_.port));
        } else {
            endpoints = co_await resolve(at);
        }
        {
            auto [cec, endpoint] = co_await lowest().async_connect(endpoints, use_tuple);
            (void)endpoint;
            if (cec) fail(cec, Phase::connect);
        }
        if (tls_) {
            auto [hec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, use_tuple);
            if (hec) fail(hec, Phase::connect);
        }
    }

    asio::awaitable<void> send(const std::string& head, const std::string& body) {
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
        beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
        while (beast::buffer_bytes(rest) > 0) {
            arm(Limit::read);
            error_code ec;
            std::size_t n = 0;
            if (tls_) {
                std::tie(ec, n) = co_await tls_->async_write_some(rest, use_tuple);
            } else {
                std::tie(ec, n) = co_await plain_->async_write_some(rest, use_tuple);
            }
            if (ec) fail(ec, Phase::send);
            rest.consume(n);
        }
    }

    asio::awaitable<void> read_head() {
        for (;;) {
            parser_.emplace();
            parser_->eager(false);
            parser_->header_limit(header_limit);
            parser_->body_limit(boost::none);
            if (head_only_) parser_->skip(true);
            while (!parser_->is_header_done()) co_await step();
            // Interim responses (100 Continue and the like) precede the real one.
            const int status = parser_->head.status;
            if (status < 100 || status >= 200 || status == 101) break;
        }
        if (parser_->is_done()) finish();
    }

    asio::awaitable<std::optional<std::string_view>> next_chunk() {
        if (finished_) co_return std::nullopt;
        if (!is_open()) throw std::logic_error("the response stream is closed");
        // Whatever ends this call early (an error, a cancellation noticed between operations, the
        // frame's destruction) leaves the stream unusable: close the connection at once.
        struct CloseUnlessReleased {
            Connection* connection;
            ~CloseUnlessReleased() {
                if (connection != nullptr) connection->close();
            }
        } guard{this};
        buffer_.consume(std::exchange(pending_consume_, 0));
        while (!parser_->is_done()) {
            const auto piece = co_await step();
            if (!piece.empty()) {
                guard.connection = nullptr;
                co_return piece;
            }
        }
        finish();
        co_return std::nullopt;
    }

    [[nodiscard]] std::optional<std::uint64_t> content_length() const {
        const auto length = parser_->content_length();
        return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
    }

    [[nodiscard]] const ResponseHead& head() const noexcept { return parser_->head; }
    ResponseHead& head() noexcept { return parser_->head; }

    [[nodiscard]] const asio::any_io_executor& executor() const noexcept { return executor_; }

    // Closes from any thread: the socket is touched only on the connection's strand.
    void close_soon() noexcept {
        try {
            asio::dispatch(executor_, [self = shared_from_this()] { self->close(); });
        } catch (...) {
            // Only an allocation can fail here; the connection closes when its last owner goes.
        }
    }

    void close() noexcept {
        error_code ignored;
        if (tls_) {
            tls_->next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
            tls_->next_layer().close();
        } else if (plain_) {
            plain_->socket().shutdown(tcp::socket::shutdown_both, ignored);
            plain_->close();
        }
    }

private:
    enum class Limit { none, connect, read, total };
    enum class Phase { connect, send, receive };

    [[nodiscard]] bool is_open() const noexcept {
        return tls_ ? tls_->next_layer().socket().is_open() : plain_ && plain_->socket().is_open();
    }

    beast::tcp_stream& lowest() noexcept { return tls_ ? tls_->next_layer() : *plain_; }

    // The limit the next operation runs under: the phase's own or the overall deadline, whichever
    // comes first.
    std::optional<Clock::time_point> expiry(Limit phase) {
        const auto& own = phase == Limit::connect ? connect_timeout_ : read_timeout_;
        std::optional<Clock::time_point> at;
        limit_ = Limit::none;
        if (own) {
            at = Clock::now() + *own;
            limit_ = phase;
        }
        if (deadline_ && (!at || *deadline_ <= *at)) {
            at = deadline_;
            limit_ = Limit::total;
        }
        return at;
    }

    void arm(Limit phase) { apply(expiry(phase)); }

    void apply(const std::optional<Clock::time_point>& at) {
        if (at) {
            lowest().expires_at(*at);
        } else {
            lowest().expires_never();
        }
    }

    asio::awaitable<tcp::resolver::results_type> resolve(std::optional<Clock::time_point> at) {
        // getaddrinfo cannot be interrupted: the lookup runs on, owning its state, while this
        // wait ends at once on cancellation or time-out. Resolver, timer and this frame share the
        // connection's strand, so the completion cannot slip in before the wait starts.
        struct Lookup {
            explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
            tcp::resolver resolver;
            asio::steady_timer wake;
            error_code ec;
            tcp::resolver::results_type results;
            bool done = false;
        };
        auto lookup = std::make_shared<Lookup>(executor_);
        lookup->wake.expires_at(at.value_or(Clock::time_point::max()));
        lookup->resolver.async_resolve(
            url_.host, std::to_string(url_.port),
            asio::bind_executor(executor_, [lookup](const error_code& ec, tcp::resolver::results_type results) {
                lookup->ec = ec;
                lookup->results = std::move(results);
                lookup->done = true;
                lookup->wake.cancel();
            }));
        auto [ec] = co_await lookup->wake.async_wait(use_tuple);
        if (lookup->done) {
            if (lookup->ec) fail(lookup->ec, Phase::connect);
            co_return std::move(lookup->results);
        }
        lookup->resolver.cancel();
        fail(ec == asio::error::operation_aborted ? ec : error_code(beast::error::timeout), Phase::connect);
    }

    // Feeds buffered bytes to the parser once, reading first when it needs more. Returns the body
    // bytes produced, a view into the buffer that stays valid until pending_consume_ is released.
    asio::awaitable<std::string_view> step() {
        if (need_more_ || buffer_.size() == 0) {
            co_await fill();
            need_more_ = false;
            if (parser_->is_done()) co_return std::string_view{};
        }
        error_code ec;
        parser_->piece = {};
        const auto used = parser_->put(buffer_.data(), ec);
        if (ec == bhttp::error::need_more) {
            buffer_.consume(used);
            need_more_ = true;
            co_return std::string_view{};
        }
        if (ec) {
            close();
            support::raise_from(
                RemoteProtocolError(fmt::format("invalid HTTP response from {}: {}", endpoint_, ec.message())),
                std::make_exception_ptr(boost::system::system_error(ec)));
        }
        const auto piece = parser_->piece;
        if (piece.empty()) {
            buffer_.consume(used);
        } else {
            pending_consume_ = used;
        }
        co_return piece;
    }

    asio::awaitable<void> fill() {
        arm(Limit::read);
        const auto space = buffer_.prepare(read_size);
        error_code ec;
        std::size_t n = 0;
        if (tls_) {
            std::tie(ec, n) = co_await tls_->async_read_some(space, use_tuple);
        } else {
            std::tie(ec, n) = co_await plain_->async_read_some(space, use_tuple);
        }
        buffer_.commit(n);
        if (!ec || n > 0) co_return;
        // A peer that closes TCP without a TLS close_notify ends the stream just the same; the
        // parser still tells a complete message from a cut one.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            const auto cause = std::make_exception_ptr(boost::system::system_error(ec));
            if (!parser_->got_some()) {
                close();
                support::raise_from(
                    ReadError(fmt::format("{} closed the connection without a response", endpoint_)), cause);
            }
            error_code eof_ec;
            parser_->put_eof(eof_ec);
            if (eof_ec) {
                close();
                support::raise_from(
                    ReadError(fmt::format("{} closed the connection before the response was complete", endpoint_)),
                    cause);
            }
            co_return;
        }
        fail(ec, Phase::receive);
    }

    void finish() noexcept {
        finished_ = true;
        close();  // one request per connection: release it as soon as the body is complete
    }

    [[noreturn]] void fail(const error_code& ec, Phase phase) {
        close();
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec == beast::error::timeout) {
            const auto cause = std::make_exception_ptr(boost::system::system_error(asio::error::timed_out));
            // A deadline that passes before the connection stands is a connect time-out whichever
            // limit set it: nothing was sent.
            if (phase == Phase::connect) {
                const bool total = limit_ == Limit::total;
                support::raise_from(
                    ConnectTimeout(fmt::format("connecting to {} timed out after {}s{}", endpoint_,
                                               total ? options_.timeout.value_or(Seconds{}).count()
                                                     : options_.connect_timeout.value_or(Seconds{}).count(),
                                               total ? " (the request's time limit)" : "")),
                    cause);
            }
            if (limit_ == Limit::total) {
                support::raise_from(TotalTimeout(fmt::format("the request to {} exceeded its time limit of {}s",
                                                             endpoint_, options_.timeout.value_or(Seconds{}).count())),
                                    cause);
            }
            const auto limit = options_.read_timeout.value_or(Seconds{}).count();
            support::raise_from(ReadTimeout(phase == Phase::send
                                                ? fmt::format("could not send to {} for {}s", endpoint_, limit)
                                                : fmt::format("no data from {} for {}s", endpoint_, limit)),
                                cause);
        }
        const auto cause = std::make_exception_ptr(boost::system::system_error(ec));
        if (ec.category() == asio::error::get_ssl_category() ||
            ec.category() == asio::ssl::error::get_stream_category()) {
            if (phase == Phase::connect) {
                support::raise_from(TlsError(fmt::format("TLS with {} failed: {}", endpoint_, ec.message())), cause);
            }
        }
        switch (phase) {
            case Phase::connect:
                support::raise_from(
                    ConnectError(fmt::format("cannot connect to {}: {}", endpoint_, ec.message())), cause);
            case Phase::send:
                support::raise_from(
                    WriteError(fmt::format("sending the request to {} failed: {}", endpoint_, ec.message())), cause);
            case Phase::receive:
                break;
        }
        support::raise_from(
            ReadError(fmt::format("receiving the response from {} failed: {}", endpoint_, ec.message())), cause);
    }

    asio::any_io_executor executor_;
    std::shared_ptr<ClientState> client_;
    Url url_;
    std::string endpoint_;  // "host:port" for messages: never the path or query
    std::optional<Clock::duration> connect_timeout_;
    std::optional<Clock::duration> read_timeout_;
    std::optional<Clock::time_point> deadline_;
    Options options_;
    bool head_only_;
    Limit limit_ = Limit::none;

    std::optional<beast::tcp_stream> plain_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::size_t pending_consume_ = 0;
    bool need_more_ = false;
    bool finished_ = false;
};

ResponseHead ClientState::take_head(ResponseStream& stream) noexcept {
    return std::move(stream.connection_->head());
}

}  // namespace detail

// ---- public API --------------------------------------------------------------------------------

// Each exchange runs on a strand of its own made from the caller's executor: every completion of
// its resolver, timers and sockets (and Beast's time-out handlers) is serialised with the frames
// that use them, even when the caller's io_context runs on several threads. The caller awaits the
// work through co_spawn, which forwards its cancellation onto that strand.
namespace client_detail_api {

asio::awaitable<std::shared_ptr<detail::Connection>> open_on_strand(std::shared_ptr<detail::ClientState> client,
                                                                    Request request, std::string head) {
    auto connection = std::make_shared<detail::Connection>(co_await asio::this_coro::executor,
                                                           std::move(client), request);
    co_await connection->open();
    co_await connection->send(head, request.body);
    co_await connection->read_head();
    co_return connection;
}

asio::awaitable<ResponseStream> open_stream(std::shared_ptr<detail::ClientState> client, Request request) {
    auto head = build_head(request);
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto connection = co_await asio::co_spawn(
        strand, open_on_strand(std::move(client), std::move(request), std::move(head)), asio::use_awaitable);
    co_return detail::ClientState::make_stream(std::move(connection));
}

// The reads own a share of the connection: the stream may be destroyed while one is suspended.
asio::awaitable<std::optional<std::string_view>> next_on_strand(std::shared_ptr<detail::Connection> connection) {
    co_return co_await connection->next_chunk();
}

asio::awaitable<std::string> rest_on_strand(std::shared_ptr<detail::Connection> connection) {
    std::string body;
    // Bounded: the announced length is the peer's word, not a promise.
    constexpr std::uint64_t max_reserve = 16u << 20;
    if (const auto length = connection->content_length()) {
        body.reserve(static_cast<std::size_t>(std::min(*length, max_reserve)));
    }
    while (const auto piece = co_await connection->next_chunk()) body.append(*piece);
    co_return body;
}

asio::awaitable<std::optional<std::string_view>> read_next(std::shared_ptr<detail::Connection> connection) {
    const auto strand = connection->executor();
    co_return co_await asio::co_spawn(strand, next_on_strand(std::move(connection)), asio::use_awaitable);
}

asio::awaitable<std::string> read_rest(std::shared_ptr<detail::Connection> connection) {
    const auto strand = connection->executor();
    co_return co_await asio::co_spawn(strand, rest_on_strand(std::move(connection)), asio::use_awaitable);
}

asio::awaitable<Response> fetch(std::shared_ptr<detail::ClientState> client, Request request) {
    auto stream = co_await open_stream(std::move(client), std::move(request));
    Response response;
    response.body = co_await stream.read_all();
    static_cast<ResponseHead&>(response) = detail::ClientState::take_head(stream);
    co_return response;
}

}  // namespace client_detail_api

ResponseStream::ResponseStream(std::shared_ptr<detail::Connection> connection) noexcept
    : connection_(std::move(connection)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
    if (this != &other) {
        close();
        connection_ = std::move(other.connection_);
    }
    return *this;
}

ResponseStream::~ResponseStream() { close(); }

const ResponseHead& ResponseStream::head() const noexcept { return connection_->head(); }

asio::awaitable<std::optional<std::string_view>> ResponseStream::next_chunk() {
    return client_detail_api::read_next(connection_);
}

asio::awaitable<std::string> ResponseStream::read_all() { return client_detail_api::read_rest(connection_); }

void ResponseStream::close() noexcept {
    if (connection_) connection_->close_soon();
}

Client::Client(ClientOptions options) : state_(std::make_shared<detail::ClientState>(std::move(options))) {}

asio::awaitable<Response> Client::request(Request request) const {
    return client_detail_api::fetch(state_, std::move(request));
}

asio::awaitable<ResponseStream> Client::stream(Request request) const {
    return client_detail_api::open_stream(state_, std::move(request));
}

}  // namespace vemo_tools::sdk::http
