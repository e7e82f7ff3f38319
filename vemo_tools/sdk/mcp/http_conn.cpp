/*
 * Parses and resolves http and https URLs, runs one HTTP/1.1 exchange at a time over a Beast TCP
 * or TLS stream, and frames Server-Sent Events. A connection is used in order: open() resolves and
 * connects, request() writes a request and reads only the response head, then read_some() or
 * read_all() pull the body through the same parser. After that, reusable() says whether another
 * request may follow. Each step marks the connection broken before it awaits and clears the mark
 * only on success, so a throw or cancellation midway leaves it not reusable. SseParser stands
 * apart: feed() cuts bytes into lines, line() builds events, and pop() hands them out in arrival
 * order.
 */
#include "vemo_tools/sdk/mcp/http_conn.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/sdk/mcp/timed.hpp"
#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::sdk::mcp::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// ASCII lower-casing; each char goes through unsigned char because std::tolower is undefined for
// negative values other than EOF.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Built once, on first use, and shared by every https connection: it loads the system's default CA
// paths and requires the peer's certificate to verify.
asio::ssl::context& tls_context() {
    static asio::ssl::context ctx = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    return ctx;
}

// The message is fixed, so nothing of the rejected input ends up in it.
[[noreturn]] void bad_url() { throw std::invalid_argument("the MCP server URL is not a valid http or https URL"); }

}  // namespace

Url parse_url(std::string_view s) {
    Url u;
    auto colon = s.find("://");
    if (colon == std::string_view::npos) bad_url();
    u.scheme = lower(s.substr(0, colon));
    if (u.scheme != "http" && u.scheme != "https") bad_url();
    std::string_view rest = s.substr(colon + 3);
    auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    // rfind, so an '@' inside the userinfo itself cannot leave part of it in the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) bad_url();
    std::string_view host = authority, port;
    // A bracketed IPv6 literal: its colons are part of the host, so only a ':' right after ']' can
    // start a port.
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) bad_url();
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') bad_url();
            port = authority.substr(close + 2);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) bad_url();
    // Only digits are accepted; the range of the number is not checked.
    if (!port.empty() && !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        bad_url();
    u.host = lower(host);
    u.port = port.empty() ? (u.tls() ? "443" : "80") : std::string(port);
    // A target that is only a query, such as "?q", gets a leading "/" and becomes "/?q".
    u.target = target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
    return u;
}

Url resolve_url(const Url& base, std::string_view ref) {
    if (ref.find("://") != std::string_view::npos) {
        auto scheme_end = ref.find("://");
        bool scheme_like = std::all_of(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(scheme_end),
                                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; });
        if (scheme_like) return parse_url(ref);
    }
    // A network-path reference takes the base's scheme, so its port defaults by that scheme when
    // none is given.
    if (ref.substr(0, 2) == "//") return parse_url(base.scheme + ":" + std::string(ref));
    Url u = base;
    if (!ref.empty() && ref.front() == '/') {
        u.target = std::string(ref);
    } else if (!ref.empty() && ref.front() == '?') {
        u.target = base.target.substr(0, base.target.find('?')) + std::string(ref);
    } else {
        std::string path = base.target.substr(0, base.target.find('?'));
        u.target = path.substr(0, path.rfind('/') + 1) + std::string(ref);
    }
    // Targets built from the base in place keep any fragment of the reference until here; the two
    // parse_url branches have already removed theirs.
    if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
    return u;
}

// Exact, case-sensitive match against the names request() stored lower-cased; when a field
// repeats, the first value wins.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

// After open(), exactly one of plain and tls is engaged. buffer keeps bytes read past what the
// parser has consumed, from one call to the next. parser is replaced for each response.
struct HttpConnection::Impl {
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    bool broken = false;

    template <class F>
    auto on_stream(F&& f) {
        // f is called on whichever stream is engaged; both calls must return the same type, which
        // holds for the generic lambdas used here.
        if (tls) return f(*tls);
        return f(*plain);
    }
};

HttpConnection::HttpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpConnection::~HttpConnection() = default;

// The connect lambda captures by reference, which is sound because it is awaited within this
// frame. It resolves the host, connects to the first reachable endpoint and, for https, sets SNI
// and host-name checking before the handshake. Errors other than operation_aborted become
// TransportClosed, chained to the original.
awaitable<std::unique_ptr<HttpConnection>> HttpConnection::open(const Url& url, std::optional<Seconds> limit) {
    auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_unique<Impl>();
    auto connect = [&]() -> awaitable<void> {
        asio::ip::tcp::resolver resolver(ex);
        auto endpoints = co_await resolver.async_resolve(url.host, url.port, use_awaitable);
        beast::tcp_stream stream(ex);
        co_await stream.async_connect(endpoints, use_awaitable);
        // Nagle's algorithm is turned off so a small request is sent at once rather than held back
        // while its answer is awaited.
        stream.socket().set_option(asio::ip::tcp::no_delay(true));
        if (!url.tls()) {
            impl->plain.emplace(std::move(stream));
            co_return;
        }
        impl->tls.emplace(std::move(stream), tls_context());
        // SNI must be set on the SSL object before the handshake starts.
        if (!SSL_set_tlsext_host_name(impl->tls->native_handle(), url.host.c_str()))
            throw support::ConnectionError("TLS setup failed");
        impl->tls->set_verify_callback(asio::ssl::host_name_verification(url.host));
        co_await impl->tls->async_handshake(asio::ssl::stream_base::client, use_awaitable);
    };
    try {
        co_await timed(connect(), limit, "connecting to the MCP server");
    } catch (const boost::system::system_error& e) {
        // operation_aborted passes through unchanged, so a cancellation is not reported as a
        // failure to connect.
        if (e.code() == asio::error::operation_aborted) throw;
        support::raise_from(TransportClosed(fmt::format("cannot connect to the MCP server: {}", e.code().message())),
                            std::current_exception());
    }
    co_return std::unique_ptr<HttpConnection>(new HttpConnection(std::move(impl)));
}

// broken is set first and cleared only once the head is parsed. Caller headers are set after the
// defaults and replace them. The Host header re-brackets IPv6 hosts and adds the port only when it
// is not the default: host "::1" on port 8443 over https gives "[::1]:8443".
awaitable<HttpResponseHead> HttpConnection::request(std::string_view method, const Url& url,
                                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                                    std::string body, std::optional<Seconds> limit) {
    Impl& im = *impl_;
    im.broken = true;
    http::request<http::string_body> req(http::string_to_verb(method), url.target, 11);
    const bool default_port = url.port == (url.tls() ? "443" : "80");
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    req.set(http::field::host, default_port ? host : host + ":" + url.port);
    req.set(http::field::user_agent, "vemo_tools-mcp");
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty() || method == "POST") req.body() = std::move(body);
    req.prepare_payload();
    // A fresh parser for each response. Beast's default body limit is lifted; read_all's `max`
    // bounds the body instead. The buffer_body makes the parser write body bytes into buffers
    // supplied by read_some().
    im.parser.emplace();
    im.parser->body_limit(boost::none);
    auto exchange = [&]() -> awaitable<void> {
        co_await im.on_stream([&](auto& s) { return http::async_write(s, req, use_awaitable); });
        // Only the head is read here; bytes of the body that arrived with it stay in buffer for
        // read_some().
        co_await im.on_stream([&](auto& s) { return http::async_read_header(s, im.buffer, *im.parser, use_awaitable); });
    };
    try {
        co_await timed(exchange(), limit, "HTTP request to the MCP server");
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        support::raise_from(TransportClosed(fmt::format("HTTP exchange with the MCP server failed: {}", e.code().message())),
                            std::current_exception());
    }
    HttpResponseHead head;
    const auto& msg = im.parser->get();
    head.status = static_cast<int>(msg.result_int());
    head.keep_alive = msg.keep_alive();
    // Names are lower-cased for header(); values are kept verbatim, and repeated fields each keep
    // their place.
    for (const auto& f : msg) head.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
    // "Text/Event-Stream; charset=utf-8" becomes "text/event-stream"; a missing header gives an
    // empty content_type.
    std::string ct = lower(std::string(msg[http::field::content_type]));
    head.content_type = ct.substr(0, ct.find(';'));
    while (!head.content_type.empty() && head.content_type.back() == ' ') head.content_type.pop_back();
    im.broken = false;
    co_return head;
}

// Returns none when no request was made or the body is already done. Each pass lends the parser a
// fresh 16384-byte chunk; afterwards body().size is the space left. If 100 bytes were written,
// size is 16284, so got is 100 and the chunk is cut to 100 bytes. A pass that consumed only
// framing, such as a chunk header, yields 0 and reads again.
awaitable<std::optional<std::string>> HttpConnection::read_some(std::optional<Seconds> limit) {
    Impl& im = *impl_;
    if (!im.parser || im.parser->is_done()) co_return std::nullopt;
    im.broken = true;
    std::string chunk(16384, '\0');
    for (;;) {
        im.parser->get().body().data = chunk.data();
        im.parser->get().body().size = chunk.size();
        auto [ec, n] = co_await timed(
            im.on_stream([&](auto& s) {
                return http::async_read_some(s, im.buffer, *im.parser, asio::as_tuple(use_awaitable));
            }),
            limit, "reading from the MCP server");
        // need_buffer only means the lent chunk filled up, which is a normal outcome here.
        if (ec == http::error::need_buffer) ec = {};
        // A cancelled read is rethrown as is; broken stays set, so the connection is not reused.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) throw TransportClosed(fmt::format("the MCP server's response was cut: {}", ec.message()));
        std::size_t got = chunk.size() - im.parser->get().body().size;
        if (got > 0) {
            chunk.resize(got);
            im.broken = false;
            co_return chunk;
        }
        if (im.parser->is_done()) {
            im.broken = false;
            co_return std::nullopt;
        }
    }
}

// Reads to the body's end even past `max`, discarding the excess, so the parser finishes the
// response. With max 10 and pieces of 6 and 8 bytes, 6 then 4 bytes are kept and the rest is
// dropped.
awaitable<std::string> HttpConnection::read_all(std::optional<Seconds> limit, std::size_t max) {
    std::string out;
    while (auto piece = co_await read_some(limit)) {
        if (out.size() < max) out.append(piece->substr(0, max - out.size()));
    }
    co_return out;
}

// True only when the last step succeeded, a whole response was read and the response allows
// keep-alive.
bool HttpConnection::reusable() const noexcept {
    return !impl_->broken && impl_->parser && impl_->parser->is_done() && impl_->parser->get().keep_alive();
}

// Lines end at CR, LF or CRLF. skip_lf_ survives between calls, so a CRLF split across two feeds
// ends only one line: "a\r" then "\nb" gives the line "a" and starts "b". An unfinished line waits
// in buf_.
void SseParser::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (skip_lf_) {
            skip_lf_ = false;
            if (c == '\n') continue;
        }
        if (c == '\r' || c == '\n') {
            skip_lf_ = c == '\r';
            line(buf_);
            buf_.clear();
        } else {
            buf_.push_back(c);
        }
    }
}

// A blank line closes the current event, which is queued only if it had a data field. "data: a",
// "data: b", "" gives data "a\nb" with event "message". Lines starting with ':' are comments. A
// field with no colon gets an empty value, and one leading space is removed from a value. Unknown
// fields are ignored but still count as started.
void SseParser::line(std::string_view l) {
    if (l.empty()) {
        if (data_seen_) events_.push_back(std::move(cur_));
        cur_ = SseEvent{};
        data_seen_ = false;
        have_fields_ = false;
        return;
    }
    if (l.front() == ':') return;
    auto colon = l.find(':');
    std::string_view field = l.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    have_fields_ = true;
    if (field == "data") {
        if (data_seen_) cur_.data.push_back('\n');
        cur_.data.append(value);
        data_seen_ = true;
    } else if (field == "event") {
        cur_.event = value.empty() ? "message" : std::string(value);
    } else if (field == "id") {
        cur_.id = std::string(value);
    }
}

// Callers check has_event() first: front() on an empty deque is undefined.
SseEvent SseParser::pop() {
    SseEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// A comment line alone does not count, since it returns before have_fields_ is set; an event
// holding only an "event" field does.
bool SseParser::mid_event() const noexcept { return !buf_.empty() || have_fields_; }

}  // namespace vemo_tools::sdk::mcp::detail
