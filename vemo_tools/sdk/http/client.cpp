#include "vemo_tools/sdk/http/client.hpp"

#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/growing_buffer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "vemo_tools/sdk/http/connection_pool.hpp"

namespace vemo_tools::sdk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace client_detail {

constexpr std::size_t read_size = 64 * 1024;
constexpr std::uint32_t header_limit = 64 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t default_whole_body = default_max_body_size;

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
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) throw std::invalid_argument("invalid header name");
        if (!is_field_value(value)) {
            throw std::invalid_argument(fmt::format("invalid value for header \"{}\"", name));
        }
        if (iequals(name, "Host")) has_host = true;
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
    bool chunk_seen = false;  // a chunk with data has begun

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
    void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code&) override {
        if (size > 0) chunk_seen = true;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        piece = std::string_view(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

bool is_idempotent(std::string_view method) noexcept {
    for (const std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
        if (iequals(method, m)) return true;
    }
    return false;
}

// Errors that a connection taken from the pool shows when the server had closed it meanwhile.
bool is_stale_signal(const error_code& ec) noexcept {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted || ec == asio::ssl::error::stream_truncated;
}

// The time limits of one request, fixed when it is made.
struct Limits {
    explicit Limits(const Options& o)
        : connect(to_duration(o.connect_timeout, "connect_timeout")),
          read(to_duration(o.read_timeout, "read_timeout")),
          pool(to_duration(o.pool_timeout, "pool_timeout")),
          error_body(to_duration(o.error_body_timeout, "error_body_timeout")),
          options(o) {
        if (const auto total = to_duration(o.timeout, "timeout")) deadline = Clock::now() + *total;
    }

    std::optional<Clock::duration> connect;
    std::optional<Clock::duration> read;
    std::optional<Clock::duration> pool;
    std::optional<Clock::duration> error_body;
    std::optional<Clock::time_point> deadline;
    Options options;
    std::optional<std::uint64_t> max_body;  // the request's own bound, if it set one
};

// What is sent, shared by the attempts of one request.
struct Payload {
    std::string head;
    std::string body;
    bool close_after = false;  // the request asked for "Connection: close"
};

// Whether a Connection field lists the "close" option.
bool asks_to_close(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "Connection")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            if (iequals(trimmed(rest.substr(0, comma)), "close")) return true;
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    return false;
}

}  // namespace client_detail

// ---- exchange ----------------------------------------------------------------------------------

namespace detail {

struct ClientState {
    explicit ClientState(ClientOptions o) : options(std::move(o)) {}

    ClientOptions options;
    std::mutex tls_mutex;
    std::shared_ptr<TlsConfig> tls;

    std::shared_ptr<TlsConfig> tls_config() {
        std::lock_guard lock(tls_mutex);
        if (!tls) tls = TlsConfig::for_trust_store(options.ca_file);
        return tls;
    }

    static ResponseStream make_stream(std::shared_ptr<Exchange> exchange) noexcept {
        return ResponseStream(std::move(exchange));
    }
    static ResponseHead take_head(ResponseStream& stream) noexcept;
};

// One request and its response on one connection. Everything but head(), close_soon(),
// finish_soon() and the constructor runs on the connection's strand.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(Lease lease, const client_detail::Limits& limits, const Url& url, bool head_only, bool idempotent)
        : lease_(std::move(lease)),
          strand_(lease_.connection()->strand()),
          url_(url),
          endpoint_(lease_.connection()->endpoint()),
          limits_(limits),
          head_only_(head_only),
          idempotent_(idempotent),
          body_cap_(limits.max_body) {}

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    [[nodiscard]] const asio::any_io_executor& strand() const noexcept { return strand_; }
    // Fixed when the exchange is made: read from any thread.
    [[nodiscard]] const client_detail::Limits& limits() const noexcept { return limits_; }
    [[nodiscard]] const std::string& endpoint() const noexcept { return endpoint_; }

    // Connects unless the connection came from the pool, sends the request, reads the head.
    asio::awaitable<void> start(std::shared_ptr<const client_detail::Payload> payload) {
        Busy busy(*this);
        close_after_ = payload->close_after;
        if (!lease_.reused()) co_await open();
        co_await send(payload->head, payload->body);
        co_await read_head();
    }

    // Whether the request failed on a pooled connection that the server had closed, in a way that
    // lets it be sent again on another: no byte of a response arrived, and the request is
    // idempotent or none of it was written.
    [[nodiscard]] bool may_retry() const noexcept { return retry_ok_; }

    asio::awaitable<std::optional<std::string_view>> next_chunk() {
        if (finished_) co_return std::nullopt;
        if (closed_by_owner_ || !lease_.connection()) throw std::logic_error("the response stream is closed");
        Busy busy(*this);
        // Whatever ends this call early (an error, a cancellation noticed between operations, the
        // frame's destruction) leaves the stream unusable: close the connection at once.
        struct CloseUnlessReleased {
            Exchange* exchange;
            ~CloseUnlessReleased() {
                if (exchange != nullptr) exchange->release(false);
            }
        } guard{this};
        conn().buffer.consume(std::exchange(pending_consume_, 0));
        while (!parser_->is_done()) {
            const auto piece = co_await step();
            if (!piece.empty()) {
                guard.exchange = nullptr;
                co_return piece;
            }
        }
        guard.exchange = nullptr;
        finish();
        co_return std::nullopt;
    }

    // A whole-body read: bounded by the request's limit, else by the client's default; `bound`, when
    // given, is the tighter of the two.
    void bound_whole_body(std::optional<std::uint64_t> bound) {
        if (!body_cap_) body_cap_ = client_detail::default_whole_body;
        if (bound && *bound < *body_cap_) body_cap_ = bound;
        check_announced_length();
    }

    // The Content-Length of a body still to be read (within the bound, which was checked).
    [[nodiscard]] std::optional<std::uint64_t> announced_length() const {
        if (!parser_ || finished_ || failed_) return std::nullopt;
        const auto length = parser_->content_length();
        if (!length) return std::nullopt;
        return *length;
    }

    [[nodiscard]] const ResponseHead& head() const noexcept { return parser_->head; }
    ResponseHead& head() noexcept { return parser_->head; }

    // From the stream's owner, on any thread: the rest of the body is dropped and the connection
    // closed (or kept, when the body had been read to its end).
    void close_soon() noexcept { leave(&Exchange::close_now); }

    // From the stream's owner, on any thread, once it has what it wanted of the body: the rest is
    // read and dropped without it (drain()), so that the connection may serve another request.
    void finish_soon() noexcept { leave(&Exchange::drain); }

private:
    enum class Limit { none, connect, read, total };
    enum class Phase { connect, send, receive };

    // Marks I/O in progress: closing then only shuts the socket, and the frame doing the I/O
    // releases the connection once its operation has returned.
    struct Busy {
        explicit Busy(Exchange& e) : exchange(e) { exchange.busy_ = true; }
        ~Busy() { exchange.busy_ = false; }
        Exchange& exchange;
    };

    Connection& conn() noexcept { return *lease_.connection(); }

    // Gives the connection back to the pool (`keep`) or closes it; the exchange is done with it.
    void release(bool keep) noexcept {
        if (keep) {
            lease_.recycle();
        } else {
            lease_.discard();
        }
        released_ = true;
    }

    // The owner is done with the stream: `then` runs on the strand, once, whichever of close_soon()
    // and finish_soon() came first.
    void leave(void (Exchange::*then)() noexcept) noexcept {
        if (closed_by_owner_.exchange(true)) return;
        // Nothing left to close: the strand is not touched (its io_context may be gone by now).
        if (released_) return;
        try {
            asio::dispatch(strand_, [self = shared_from_this(), then] { ((*self).*then)(); });
        } catch (...) {
            // Only an allocation can fail here; the connection closes when its last owner goes.
        }
    }

    void close_now() noexcept {
        if (busy_) {
            if (lease_.connection()) conn().close();
            return;
        }
        if (!finished_ && !failed_ && parser_ && parser_->is_done() && lease_.connection()) {
            conn().buffer.consume(std::exchange(pending_consume_, 0));
            finish();
            return;
        }
        release(false);
    }

    // The rest of a body whose reader has finished: what has arrived is parsed at once, so that a
    // body whose end has arrived gives its connection back before the owner's next request looks
    // for one; the rest is read in the background, never awaited by the owner, at most
    // finish_max_bytes within finish_limit. A body that goes on longer, or fails, has its
    // connection closed.
    void drain() noexcept {
        if (released_) return;
        if (busy_) {
            close_now();  // a read still suspended: it ends and releases the connection
            return;
        }
        const auto at = Clock::now() + finish_limit;
        if (!deadline_ || at < *deadline_) deadline_ = at;
        std::uint64_t left = finish_max_bytes;
        conn().buffer.consume(std::exchange(pending_consume_, 0));
        if (drop_arrived(left)) return;
        try {
            // A request that finds the host's connections all taken takes this one's place (one
            // that waits already takes it now).
            const auto stop = [weak = weak_from_this(), strand = strand_] {
                asio::post(strand, [weak] {
                    if (const auto self = weak.lock(); self && !self->released_) self->close_now();
                });
            };
            if (!lease_.draining(stop)) {
                release(false);
                return;
            }
            asio::co_spawn(strand_, drain_rest(shared_from_this(), left), asio::detached);
        } catch (...) {
            release(false);
        }
    }

    // It owns the exchange and nothing of the owner's; the io_context may end it at any await.
    static asio::awaitable<void> drain_rest(std::shared_ptr<Exchange> self, std::uint64_t left) {
        if (self->released_) co_return;  // a request took its place before it began
        Busy busy(*self);
        try {
            do {
                co_await self->fill();
                self->need_more_ = false;
            } while (!self->drop_arrived(left));
        } catch (...) {
            // The failed read closed the connection.
        }
    }

    // Parses and drops the rest of the body that has arrived (buffered, or held by TLS or the
    // socket), at most `left` bytes of it, without waiting. True once the exchange is settled (the
    // body ended, or went past `left`, or is malformed); false when the rest has yet to arrive.
    bool drop_arrived(std::uint64_t& left) noexcept {
        try {
            bool read = false;  // once: a peer that keeps sending holds the strand no longer
            while (!parser_->is_done()) {
                if (!parsable()) {
                    if (std::exchange(read, true)) return false;
                    auto& buffer = conn().buffer;
                    const auto n = conn().read_held(buffer.prepare(client_detail::read_size));
                    if (n == 0) return false;
                    buffer.commit(n);
                    need_more_ = false;
                    continue;
                }
                const auto piece = parse_buffered();
                conn().buffer.consume(std::exchange(pending_consume_, 0));
                if (piece.size() > left) {
                    failed_ = true;
                    release(false);
                    return true;
                }
                left -= piece.size();
            }
        } catch (...) {
            return true;  // the parse closed the connection
        }
        finish();
        return true;
    }

    asio::awaitable<void> open() {
        auto& c = conn();
        error_code ec;
        const auto address = asio::ip::make_address(url_.host, ec);
        const bool ip_literal = !ec;
        if (c.tls) {
            // Server names go in SNI; IP literals must not.
            if (!ip_literal && SSL_set_tlsext_host_name(c.tls->native_handle(), url_.host.c_str()) != 1) {
                throw TlsError(fmt::format("cannot set the TLS server name for {}", endpoint_));
            }
            c.tls->set_verify_mode(asio::ssl::verify_peer);
            c.tls->set_verify_callback(asio::ssl::host_name_verification(url_.host));
        }
        // One budget for resolving, connecting and the handshake.
        const auto at = expiry(Limit::connect);
        apply(at);
        tcp::resolver::results_type endpoints;
        if (ip_literal) {
            endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, url_.port), url_.host,
                                                            std::to_string(url_.port));
        } else {
            endpoints = co_await resolve(at);
        }
        {
            auto [cec, endpoint] = co_await c.lowest().async_connect(endpoints, client_detail::use_tuple);
            (void)endpoint;
            if (cec) fail(cec, Phase::connect);
            c.set_socket_options();
        }
        if (c.tls) {
            auto [hec] = co_await c.tls->async_handshake(asio::ssl::stream_base::client, client_detail::use_tuple);
            if (hec) fail(hec, Phase::connect);
        }
    }

    asio::awaitable<void> send(const std::string& head, const std::string& body) {
        auto& c = conn();
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
        beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
        while (beast::buffer_bytes(rest) > 0) {
            check_deadline(Phase::send);
            arm(Limit::read);
            error_code ec;
            std::size_t n = 0;
            if (c.tls) {
                std::tie(ec, n) = co_await c.tls->async_write_some(rest, client_detail::use_tuple);
            } else {
                std::tie(ec, n) = co_await c.plain->async_write_some(rest, client_detail::use_tuple);
            }
            written_ += n;
            if (ec) fail(ec, Phase::send);
            rest.consume(n);
        }
    }

    asio::awaitable<void> read_head() {
        for (;;) {
            parser_.emplace();
            parser_->eager(false);
            parser_->header_limit(client_detail::header_limit);
            parser_->body_limit(boost::none);
            if (head_only_) parser_->skip(true);
            while (!parser_->is_header_done()) co_await step();
            // Interim responses (100 Continue and the like) precede the real one.
            const int status = parser_->head.status;
            if (status < 100 || status >= 200 || status == 101) break;
        }
        if (parser_->is_done()) {
            finish();
        } else if (parser_->head.status < 300) {
            check_announced_length();
        } else {
            // A failure answer has its head whatever its body announces: the bound strikes as it is read.
            limit_failure_body();
        }
    }

    // The body of an answer that is no success is no payload: whatever bound freed the payload's
    // length, reading it has a whole limit, counted from the head.
    void limit_failure_body() {
        if (!limits_.error_body) return;
        const auto at = Clock::now() + *limits_.error_body;
        if (deadline_ && *deadline_ <= at) return;
        deadline_ = at;
        failure_body_ = true;
    }

    // The limit the next operation runs under: the phase's own or the overall deadline, whichever
    // comes first.
    std::optional<Clock::time_point> expiry(Limit phase) {
        const auto& own = phase == Limit::connect ? limits_.connect : limits_.read;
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

    // Bytes that keep arriving must not carry an exchange past its deadline: a read that always
    // finds data ready completes before the stream's timer can fire.
    void check_deadline(Phase phase) {
        if (deadline_ && Clock::now() >= *deadline_) {
            limit_ = Limit::total;
            fail(beast::error::timeout, phase);
        }
    }

    // A body announced beyond the bound fails before any of it is read.
    void check_announced_length() {
        if (!body_cap_ || !lease_.connection() || finished_) return;
        const auto length = parser_->content_length();
        if (length && *length > *body_cap_) body_too_large();
    }

    [[noreturn]] void body_too_large() {
        failed_ = true;
        release(false);
        throw RemoteProtocolError(fmt::format("the response from {} exceeds the limit of {} bytes for its body",
                                              endpoint_, *body_cap_));
    }

    void apply(const std::optional<Clock::time_point>& at) {
        if (at) {
            conn().lowest().expires_at(*at);
        } else {
            conn().lowest().expires_never();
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
        auto lookup = std::make_shared<Lookup>(strand_);
        lookup->wake.expires_at(at.value_or(Clock::time_point::max()));
        lookup->resolver.async_resolve(
            url_.host, std::to_string(url_.port),
            asio::bind_executor(strand_, [lookup](const error_code& ec, tcp::resolver::results_type results) {
                lookup->ec = ec;
                lookup->results = std::move(results);
                lookup->done = true;
                lookup->wake.cancel();
            }));
        auto [ec] = co_await lookup->wake.async_wait(client_detail::use_tuple);
        if (lookup->done) {
            if (lookup->ec) fail(lookup->ec, Phase::connect);
            co_return std::move(lookup->results);
        }
        lookup->resolver.cancel();
        fail(ec == asio::error::operation_aborted ? ec : error_code(beast::error::timeout), Phase::connect);
    }

    // Beast 1.81 asserts (basic_parser.ipp:702) when a last chunk it has seen is fed again in
    // fewer than 5 bytes. Only a body whose first chunk is the last can be fed so, and only after
    // it was fed as exactly "0\r\n": a longer line, or the CRLF that ends a previous chunk, makes
    // the bytes the parser keeps 5 at least. Those 3 bytes alone wait for the next read.
    [[nodiscard]] bool holds_bare_last_chunk() {
        const auto& buffer = conn().buffer;
        return buffer.size() == 3 && parser_->is_header_done() && parser_->chunked() && !parser_->chunk_seen &&
               std::string_view(static_cast<const char*>(buffer.data().data()), 3) == "0\r\n";
    }

    // Whether the parser can take a step on the buffered bytes alone.
    [[nodiscard]] bool parsable() { return !need_more_ && conn().buffer.size() != 0 && !holds_bare_last_chunk(); }

    // Feeds buffered bytes to the parser once, reading first when it needs more. Returns the body
    // bytes produced, a view into the buffer that stays valid until pending_consume_ is released.
    asio::awaitable<std::string_view> step() {
        while (!parsable()) {
            co_await fill();
            need_more_ = false;
            if (parser_->is_done()) co_return std::string_view{};
        }
        co_return parse_buffered();
    }

    // Feeds the buffered bytes to the parser once (they must be parsable()); returns as step().
    std::string_view parse_buffered() {
        auto& buffer = conn().buffer;
        error_code ec;
        parser_->piece = {};
        const auto used = parser_->put(buffer.data(), ec);
        if (ec == bhttp::error::need_more) {
            buffer.consume(used);
            need_more_ = true;
            return {};
        }
        if (ec) {
            failed_ = true;
            release(false);
            support::raise_from(
                RemoteProtocolError(fmt::format("invalid HTTP response from {}: {}", endpoint_, ec.message())),
                std::make_exception_ptr(boost::system::system_error(ec)));
        }
        const auto piece = parser_->piece;
        if (piece.empty()) {
            buffer.consume(used);
        } else {
            pending_consume_ = used;
            body_seen_ += piece.size();
            if (body_cap_ && body_seen_ > *body_cap_) body_too_large();
        }
        return piece;
    }

    asio::awaitable<void> fill() {
        auto& c = conn();
        check_deadline(Phase::receive);
        arm(Limit::read);
        const auto space = c.buffer.prepare(client_detail::read_size);
        error_code ec;
        std::size_t n = 0;
        if (c.tls) {
            std::tie(ec, n) = co_await c.tls->async_read_some(space, client_detail::use_tuple);
        } else {
            std::tie(ec, n) = co_await c.plain->async_read_some(space, client_detail::use_tuple);
        }
        c.buffer.commit(n);
        if (n > 0) response_started_ = true;
        if (!ec || n > 0) co_return;
        // A peer that closes TCP without a TLS close_notify ends the stream just the same; the
        // parser still tells a complete message from a cut one.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            const auto cause = std::make_exception_ptr(boost::system::system_error(ec));
            if (!parser_->got_some()) {
                note_failure(ec);
                support::raise_from(
                    ReadError(fmt::format("{} closed the connection without a response", endpoint_)), cause);
            }
            error_code eof_ec;
            parser_->put_eof(eof_ec);
            if (eof_ec) {
                note_failure(ec);
                support::raise_from(
                    ReadError(fmt::format("{} closed the connection before the response was complete", endpoint_)),
                    cause);
            }
            co_return;
        }
        fail(ec, Phase::receive);
    }

    // The response is complete: the connection serves another request when both sides allow it
    // and nothing beyond this response was received.
    void finish() noexcept {
        finished_ = true;
        release(lease_.connection() && !close_after_ && parser_->keep_alive() && conn().reusable());
    }

    // Closes the connection after a failure and notes whether the request may go out again.
    void note_failure(const error_code& ec) noexcept {
        failed_ = true;
        retry_ok_ = lease_.reused() && !response_started_ && (idempotent_ || written_ == 0) && is_stale(ec);
        release(false);
    }

    static bool is_stale(const error_code& ec) noexcept { return client_detail::is_stale_signal(ec); }

    [[noreturn]] void fail(const error_code& ec, Phase phase) {
        note_failure(ec);
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        const auto& o = limits_.options;
        if (ec == beast::error::timeout) {
            const auto cause = std::make_exception_ptr(boost::system::system_error(asio::error::timed_out));
            // A deadline that passes before the connection stands is a connect time-out whichever
            // limit set it: nothing was sent.
            if (phase == Phase::connect) {
                const bool total = limit_ == Limit::total;
                support::raise_from(
                    ConnectTimeout(fmt::format("connecting to {} timed out after {}s{}", endpoint_,
                                               total ? o.timeout.value_or(Seconds{}).count()
                                                     : o.connect_timeout.value_or(Seconds{}).count(),
                                               total ? " (the request's time limit)" : "")),
                    cause);
            }
            if (limit_ == Limit::total && failure_body_) {
                support::raise_from(
                    TotalTimeout(fmt::format("reading the failure answer of {} exceeded its time limit of {}s", endpoint_,
                                             o.error_body_timeout.value_or(Seconds{}).count())),
                    cause);
            }
            if (limit_ == Limit::total) {
                support::raise_from(TotalTimeout(fmt::format("the request to {} exceeded its time limit of {}s",
                                                             endpoint_, o.timeout.value_or(Seconds{}).count())),
                                    cause);
            }
            const auto limit = o.read_timeout.value_or(Seconds{}).count();
            support::raise_from(ReadTimeout(phase == Phase::send
                                                ? fmt::format("could not send to {} for {}s", endpoint_, limit)
                                                : fmt::format("no data from {} for {}s", endpoint_, limit)),
                                cause);
        }
        const auto cause = std::make_exception_ptr(boost::system::system_error(ec));
        if (phase == Phase::connect && (ec.category() == asio::error::get_ssl_category() ||
                                        ec.category() == asio::ssl::error::get_stream_category())) {
            support::raise_from(TlsError(fmt::format("TLS with {} failed: {}", endpoint_, ec.message())), cause);
        }
        switch (phase) {
            case Phase::connect:
                support::raise_from(ConnectError(fmt::format("cannot connect to {}: {}", endpoint_, ec.message())),
                                    cause);
            case Phase::send:
                support::raise_from(
                    WriteError(fmt::format("sending the request to {} failed: {}", endpoint_, ec.message())), cause);
            case Phase::receive:
                break;
        }
        support::raise_from(
            ReadError(fmt::format("receiving the response from {} failed: {}", endpoint_, ec.message())), cause);
    }

    Lease lease_;
    const asio::any_io_executor strand_;
    const Url url_;
    const std::string endpoint_;  // "host:port" for messages: never the path or query
    const client_detail::Limits limits_;
    std::optional<Clock::time_point> deadline_ = limits_.deadline;  // the whole exchange's, or the failure body's
    bool failure_body_ = false;                                      // deadline_ bounds a failure answer's body
    const bool head_only_;
    const bool idempotent_;
    Limit limit_ = Limit::none;
    std::optional<std::uint64_t> body_cap_;
    std::uint64_t body_seen_ = 0;

    std::optional<client_detail::Parser> parser_;
    std::size_t pending_consume_ = 0;
    std::size_t written_ = 0;
    bool need_more_ = false;
    bool close_after_ = false;
    bool response_started_ = false;
    bool busy_ = false;
    bool finished_ = false;
    bool failed_ = false;
    bool retry_ok_ = false;
    std::atomic<bool> closed_by_owner_{false};
    std::atomic<bool> released_{false};
};

ResponseHead ClientState::take_head(ResponseStream& stream) noexcept {
    return std::move(stream.exchange_->head());
}

}  // namespace detail

// ---- public API --------------------------------------------------------------------------------

// Each request first runs on a strand of its own made from the caller's executor (waiting for a
// pooled connection), then on its connection's strand (I/O): every completion of its resolver,
// timers and sockets (and Beast's time-out handlers) is serialised with the frames that use them,
// even when the caller's io_context runs on several threads. The caller awaits the work through
// support::run_on, which forwards its cancellation onto that strand.
namespace client_detail_api {

using client_detail::Limits;
using client_detail::Payload;

// Takes a connection from the pool, or a place to open one, waiting while the host's limit is
// reached.
asio::awaitable<detail::Lease> acquire(std::shared_ptr<detail::Partition> partition, detail::PoolKey key,
                                       const Limits& limits, std::string endpoint) {
    const auto strand = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<detail::Partition::Waiter>(strand);
    auto grant = partition->acquire(key, waiter);
    if (grant.granted()) co_return detail::Lease(partition, std::move(key), std::move(grant));

    // Leaves the queue however the wait ends (the frame may also be destroyed in it); what was
    // granted meanwhile goes back.
    struct Queued {
        detail::Partition& partition;
        const detail::PoolKey& key;
        std::shared_ptr<detail::Partition::Waiter> waiter;
        ~Queued() {
            if (!waiter) return;
            auto late = partition.leave(key, waiter);
            if (late.connection) {
                partition.give_back(key, std::move(late.connection));
            } else if (late.permit) {
                partition.forget(key);
            }
        }
    } queued{*partition, key, waiter};

    std::optional<Clock::time_point> at;
    if (limits.pool) at = Clock::now() + *limits.pool;
    if (limits.deadline && (!at || *limits.deadline < *at)) at = limits.deadline;
    waiter->timer.expires_at(at.value_or(Clock::time_point::max()));
    auto [ec] = co_await waiter->timer.async_wait(client_detail::use_tuple);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);  // `queued` returns any grant
    }
    grant = partition->leave(key, waiter);
    queued.waiter.reset();
    if (grant.granted()) co_return detail::Lease(partition, std::move(key), std::move(grant));
    const bool total = limits.deadline && at == limits.deadline;
    const auto limit = total ? limits.options.timeout : limits.options.pool_timeout;
    support::raise_from(
        PoolTimeout(fmt::format("no connection to {} became free within {}s{}", endpoint,
                                limit.value_or(Seconds{}).count(), total ? " (the request's time limit)" : "")),
        std::make_exception_ptr(boost::system::system_error(ec ? ec : error_code(asio::error::timed_out))));
}

asio::awaitable<void> start_on_strand(std::shared_ptr<detail::Exchange> exchange,
                                      std::shared_ptr<const Payload> payload) {
    co_await exchange->start(std::move(payload));
}

asio::awaitable<std::shared_ptr<detail::Exchange>> run_request(std::shared_ptr<detail::ClientState> client,
                                                              Request request, Limits limits,
                                                              std::shared_ptr<const Payload> payload) {
    const auto strand = co_await asio::this_coro::executor;
    auto tls = request.url.is_https() ? client->tls_config() : nullptr;
    detail::PoolKey key{.scheme = request.url.scheme,
                        .host = request.url.host,
                        .port = request.url.port,
                        .ca_file = tls ? client->options.ca_file : std::nullopt};
    const auto partition = detail::Partition::of(strand);
    const bool head_only = iequals(request.method, "HEAD");
    const bool idempotent = client_detail::is_idempotent(request.method);
    for (;;) {
        auto lease = co_await acquire(partition, key, limits, detail::endpoint_text(request.url));
        if (!lease.connection()) lease.set_connection(std::make_shared<detail::Connection>(strand, request.url, tls));
        auto exchange = std::make_shared<detail::Exchange>(std::move(lease), limits, request.url, head_only, idempotent);
        std::exception_ptr failure;
        try {
            co_await support::run_on(exchange->strand(), start_on_strand(exchange, payload));
            co_return exchange;
        } catch (...) {
            failure = std::current_exception();
        }
        // A pooled connection the server had closed: the request goes out again on another.
        if (!exchange->may_retry()) std::rethrow_exception(failure);
    }
}

asio::awaitable<ResponseStream> open_stream(std::shared_ptr<detail::ClientState> client, Request request) {
    auto payload = std::make_shared<Payload>();
    payload->head = client_detail::build_head(request);
    payload->body = std::move(request.body);
    payload->close_after = client_detail::asks_to_close(request.headers);
    Limits limits(request.options);
    limits.max_body = request.max_body_size;
    auto strand = asio::make_strand(
        asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.untracked));
    auto exchange = co_await support::run_on(
        strand, run_request(std::move(client), std::move(request), std::move(limits), std::move(payload)));
    co_return detail::ClientState::make_stream(std::move(exchange));
}

// The reads own a share of the exchange: the stream may be destroyed while one is suspended.
asio::awaitable<std::optional<std::string_view>> next_on_strand(std::shared_ptr<detail::Exchange> exchange) {
    co_return co_await exchange->next_chunk();
}

asio::awaitable<std::string> rest_on_strand(std::shared_ptr<detail::Exchange> exchange,
                                           std::optional<std::uint64_t> bound) {
    exchange->bound_whole_body(bound);
    // An announced length only shapes how the body grows: memory is taken as bytes arrive.
    support::GrowingBuffer body(exchange->announced_length());
    while (const auto piece = co_await exchange->next_chunk()) body.append(*piece);
    co_return body.take();
}

asio::awaitable<std::optional<std::string_view>> read_next(std::shared_ptr<detail::Exchange> exchange) {
    const auto strand = exchange->strand();
    co_return co_await support::run_on(strand, next_on_strand(std::move(exchange)));
}

asio::awaitable<std::string> read_rest(std::shared_ptr<detail::Exchange> exchange,
                                      std::optional<std::uint64_t> bound) {
    const auto strand = exchange->strand();
    co_return co_await support::run_on(strand, rest_on_strand(std::move(exchange), bound));
}

// Why the body of a failure answer could not be read on `exchange`, when the HTTP client's own
// failure says so, or when a cancellation came once the caller's deadline had passed (the caller's
// limit ended the body, as the library's limits do); none for anything else (a cancellation before
// that deadline, a misuse), which passes.
std::optional<std::string> unread_reason(const std::exception_ptr& failure, const detail::Exchange& exchange) {
    try {
        std::rethrow_exception(failure);
    } catch (const support::TimeoutError& e) {  // a limit of the library's, a stall
        return e.what();
    } catch (const support::ConnectionError& e) {  // cut
        return e.what();
    } catch (const HttpError& e) {  // over its bound, malformed
        return e.what();
    } catch (...) {
    }
    const support::Deadline& caller = exchange.limits().options.caller_deadline;
    if (support::is_cancellation(failure) && caller.passed()) {
        return fmt::format("reading the failure answer of {} exceeded the caller's time limit of {}s",
                           exchange.endpoint(), caller.limit().value_or(Seconds{}).count());
    }
    return std::nullopt;
}

asio::awaitable<Response> fetch(std::shared_ptr<detail::ClientState> client, Request request) {
    auto stream = co_await open_stream(std::move(client), std::move(request));
    co_return co_await read_response(std::move(stream));
}

asio::awaitable<Response> download(std::shared_ptr<detail::ClientState> client, Request request,
                                   std::size_t error_body) {
    auto stream = co_await open_stream(std::move(client), std::move(request));
    const int status = stream.head().status;
    if (status >= 200 && status < 300) co_return co_await read_response(std::move(stream));
    if (error_body > 0) co_return co_await read_response(std::move(stream), error_body);
    stream.close();
    Response response;
    static_cast<ResponseHead&>(response) = detail::ClientState::take_head(stream);
    co_return response;
}

}  // namespace client_detail_api

ResponseStream::ResponseStream(std::shared_ptr<detail::Exchange> exchange) noexcept
    : exchange_(std::move(exchange)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
    if (this != &other) {
        close();
        exchange_ = std::move(other.exchange_);
    }
    return *this;
}

ResponseStream::~ResponseStream() { close(); }

const ResponseHead& ResponseStream::head() const noexcept { return exchange_->head(); }

asio::awaitable<std::optional<std::string_view>> ResponseStream::next_chunk() {
    return client_detail_api::read_next(exchange_);
}

// A failure answer's status is what the service said, however its body arrives: a body the
// library cannot read whole, or that the caller's limit ends, becomes a text that says so, in one
// form for every caller. Nothing is awaited after the read: a caller whose limit has passed is
// cancelled, and would fail at the next await.
asio::awaitable<Response> read_response(ResponseStream stream, std::optional<std::size_t> max_body_size) {
    Response response;
    std::exception_ptr failure;
    try {
        response.body = co_await client_detail_api::read_rest(stream.exchange_, max_body_size);
    } catch (...) {
        failure = std::current_exception();
    }
    static_cast<ResponseHead&>(response) = detail::ClientState::take_head(stream);
    if (failure) {
        const auto why =
            response.status >= 300 ? client_detail_api::unread_reason(failure, *stream.exchange_) : std::nullopt;
        if (!why) std::rethrow_exception(failure);
        stream.close();
        response.body.clear();
        response.unread = unread_answer_text(response, *why);
    }
    co_return response;
}

asio::awaitable<std::string> ResponseStream::read_all() { return client_detail_api::read_rest(exchange_, std::nullopt); }

asio::awaitable<std::string> ResponseStream::read_all(std::size_t max_body_size) {
    return client_detail_api::read_rest(exchange_, max_body_size);
}

void ResponseStream::finish() noexcept {
    if (exchange_) exchange_->finish_soon();
}

void ResponseStream::close() noexcept {
    if (exchange_) exchange_->close_soon();
}

Client::Client(ClientOptions options) : state_(std::make_shared<detail::ClientState>(std::move(options))) {}

asio::awaitable<Response> Client::request(Request request) const {
    return client_detail_api::fetch(state_, std::move(request));
}

asio::awaitable<ResponseStream> Client::stream(Request request) const {
    return client_detail_api::open_stream(state_, std::move(request));
}

asio::awaitable<Response> Client::download(Request request, std::size_t error_body) const {
    return client_detail_api::download(state_, std::move(request), error_body);
}

}  // namespace vemo_tools::sdk::http
