#include "vemo_tools/sdk/mcp/http_transports.hpp"

#include <deque>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/sdk/mcp/http_conn.hpp"
#include "vemo_tools/sdk/mcp/log.hpp"
#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::sdk::mcp {
namespace {

HttpClientOptions options_from_json(const Json& config, std::string_view entry, Seconds timeout, Seconds read_timeout,
                                    bool streamable) {
    if (!config.is_object()) throw support::TypeError(fmt::format("{}() takes a mapping of options", entry));
    HttpClientOptions o;
    o.timeout = timeout;
    o.sse_read_timeout = read_timeout;
    bool have_url = false;
    auto seconds = [&](const Json& v, const std::string& key) -> std::optional<Seconds> {
        if (v.is_null()) return std::nullopt;
        if (!v.is_number()) throw support::TypeError(fmt::format("'{}' must be a number of seconds or null", key));
        return Seconds(v.get<double>());
    };
    for (const auto& [key, value] : config.items()) {
        if (key == "url") {
            if (!value.is_string()) throw support::TypeError("'url' must be text");
            o.url = value.get<std::string>();
            have_url = true;
        } else if (key == "headers") {
            if (value.is_null()) continue;
            if (!value.is_object()) throw support::TypeError("'headers' must be a mapping of texts");
            for (const auto& [name, v] : value.items()) {
                if (!v.is_string()) throw support::TypeError("'headers' must be a mapping of texts");
                o.headers.emplace_back(name, v.get<std::string>());
            }
        } else if (key == "timeout") {
            o.timeout = seconds(value, key);
        } else if (key == "sse_read_timeout") {
            o.sse_read_timeout = seconds(value, key);
        } else if (streamable && key == "terminate_on_close") {
            if (!value.is_boolean()) throw support::TypeError("'terminate_on_close' must be a boolean");
            o.terminate_on_close = value.get<bool>();
        } else {
            throw support::TypeError(fmt::format("{}() got an unexpected keyword argument '{}'", entry, key));
        }
    }
    if (!have_url) throw support::TypeError(fmt::format("{}() missing 1 required argument: 'url'", entry));
    return o;
}

using detail::HttpConnection;
using detail::HttpResponseHead;
using detail::SseParser;
using detail::Url;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace asio = boost::asio;
using asio::awaitable;

constexpr std::string_view kLogger = "vemo_tools.sdk.mcp.http";

[[noreturn]] void status_error(int status) {
    throw HttpStatusError(status, fmt::format("the MCP server answered HTTP {}", status));
}

// One event stream being read: its connection and its framing.
struct EventStream {
    std::unique_ptr<HttpConnection> conn;
    SseParser parser;

    // The next event, or none when the stream has ended cleanly.
    awaitable<std::optional<detail::SseEvent>> next(std::optional<Seconds> read_limit) {
        for (;;) {
            if (parser.has_event()) co_return parser.pop();
            auto piece = co_await conn->read_some(read_limit);
            if (!piece) {
                if (parser.mid_event()) throw TransportClosed("the MCP server's event stream was cut mid-event");
                co_return std::nullopt;
            }
            parser.feed(*piece);
        }
    }
};

// Keeps one idle keep-alive connection for the next request.
struct ConnectionPool {
    Url origin;
    std::unique_ptr<HttpConnection> idle;

    awaitable<std::unique_ptr<HttpConnection>> take(std::optional<Seconds> limit) {
        if (idle) co_return std::move(idle);
        co_return co_await HttpConnection::open(origin, limit);
    }
    void give_back(std::unique_ptr<HttpConnection> c) {
        if (c && c->reusable()) idle = std::move(c);
    }
};

class StreamableHttpTransport final : public Transport {
public:
    StreamableHttpTransport(HttpClientOptions o, Url url) : opts_(std::move(o)), url_(std::move(url)), pool_{url_, {}} {}

    awaitable<void> send(std::string message) override {
        if (closed_) throw TransportClosed("the streamable HTTP transport is closed");
        Headers h = base_headers();
        h.emplace_back("Content-Type", "application/json");
        h.emplace_back("Accept", "application/json, text/event-stream");
        const bool reused = pool_.idle != nullptr;
        std::string again = reused ? message : std::string();
        auto conn = co_await pool_.take(opts_.timeout);
        HttpResponseHead head;
        bool retry = false;
        try {
            head = co_await conn->request("POST", url_, h, std::move(message), opts_.timeout);
        } catch (const TransportClosed&) {
            if (!reused) throw;
            retry = true;  // the server had closed the kept-alive connection
        }
        if (retry) {
            conn = co_await HttpConnection::open(url_, opts_.timeout);
            head = co_await conn->request("POST", url_, h, std::move(again), opts_.timeout);
        }
        if (auto sid = head.header("mcp-session-id")) session_id_ = *sid;
        if (head.status == 202) {
            co_await conn->read_all(opts_.timeout, 0);
            pool_.give_back(std::move(conn));
            co_return;
        }
        if (head.status < 200 || head.status >= 300) {
            co_await drain(std::move(conn));
            if (head.status == 404 && session_id_) throw HttpStatusError(404, "the MCP server's session has expired (HTTP 404)");
            status_error(head.status);
        }
        if (head.content_type == "application/json") {
            inbox_.push_back(co_await conn->read_all(opts_.timeout));
            pool_.give_back(std::move(conn));
        } else if (head.content_type == "text/event-stream") {
            streams_.push_back(EventStream{std::move(conn), {}});
        } else {
            throw ProtocolError("the MCP server answered with an unexpected content type");
        }
    }

    awaitable<std::string> receive() override {
        for (;;) {
            if (closed_) throw TransportClosed("the streamable HTTP transport is closed");
            if (!inbox_.empty()) {
                std::string f = std::move(inbox_.front());
                inbox_.pop_front();
                co_return f;
            }
            if (streams_.empty()) throw TransportClosed("the MCP server ended its reply without an answer");
            EventStream& s = streams_.back();
            auto ev = co_await s.next(opts_.sse_read_timeout);
            if (!ev) {
                pool_.give_back(std::move(s.conn));
                streams_.pop_back();
                continue;
            }
            if (ev->event == "message") co_return std::move(ev->data);
        }
    }

    awaitable<void> close() override {
        if (closed_) co_return;
        closed_ = true;
        streams_.clear();
        inbox_.clear();
        if (session_id_ && opts_.terminate_on_close) {
            try {
                auto conn = co_await pool_.take(opts_.timeout);
                auto head = co_await conn->request("DELETE", url_, base_headers(), {}, opts_.timeout);
                co_await conn->read_all(opts_.timeout, 0);
                log_debug(kLogger, "Session terminated", {{"status", head.status}});
            } catch (...) {
                if (support::is_cancellation(std::current_exception())) throw;
                log_debug(kLogger, "Session termination failed");
            }
        }
        pool_.idle.reset();
    }

    void set_protocol_version(std::string_view v) override { protocol_version_ = std::string(v); }
    [[nodiscard]] std::string_view kind() const noexcept override { return "streamable_http"; }

private:
    Headers base_headers() const {
        Headers h = opts_.headers;
        if (session_id_) h.emplace_back("mcp-session-id", *session_id_);
        if (protocol_version_) h.emplace_back("mcp-protocol-version", *protocol_version_);
        return h;
    }
    awaitable<void> drain(std::unique_ptr<HttpConnection> conn) {
        try {
            co_await conn->read_all(opts_.timeout, 0);
        } catch (...) {
            if (support::is_cancellation(std::current_exception())) throw;
        }
    }

    HttpClientOptions opts_;
    Url url_;
    ConnectionPool pool_;
    std::optional<std::string> session_id_;
    std::optional<std::string> protocol_version_;
    std::deque<std::string> inbox_;
    std::vector<EventStream> streams_;
    bool closed_ = false;
};

class SseTransport final : public Transport {
public:
    SseTransport(HttpClientOptions o, Url url, Url endpoint, EventStream stream)
        : opts_(std::move(o)), url_(std::move(url)), endpoint_(std::move(endpoint)), stream_(std::move(stream)),
          pool_{endpoint_, {}} {}

    awaitable<void> send(std::string message) override {
        if (closed_) throw TransportClosed("the SSE transport is closed");
        Headers h = opts_.headers;
        h.emplace_back("Content-Type", "application/json");
        auto conn = co_await pool_.take(opts_.timeout);
        auto head = co_await conn->request("POST", endpoint_, h, std::move(message), opts_.timeout);
        co_await conn->read_all(opts_.timeout, 0);
        if (head.status < 200 || head.status >= 300) status_error(head.status);
        pool_.give_back(std::move(conn));
    }

    awaitable<std::string> receive() override {
        for (;;) {
            if (closed_) throw TransportClosed("the SSE transport is closed");
            auto ev = co_await stream_.next(opts_.sse_read_timeout);
            if (!ev) throw TransportClosed("the MCP server closed its event stream");
            if (ev->event == "message") co_return std::move(ev->data);
            log_debug(kLogger, "Ignoring event", {{"event", ev->event}});
        }
    }

    awaitable<void> close() override {
        closed_ = true;
        stream_.conn.reset();
        pool_.idle.reset();
        co_return;
    }

    [[nodiscard]] std::string_view kind() const noexcept override { return "sse"; }

private:
    HttpClientOptions opts_;
    Url url_;
    Url endpoint_;
    EventStream stream_;
    ConnectionPool pool_;
    bool closed_ = false;
};

}  // namespace

awaitable<std::unique_ptr<Transport>> sse_client(HttpClientOptions options) {
    Url url = detail::parse_url(options.url);
    auto conn = co_await HttpConnection::open(url, options.timeout);
    Headers h = options.headers;
    h.emplace_back("Accept", "text/event-stream");
    h.emplace_back("Cache-Control", "no-store");
    auto head = co_await conn->request("GET", url, h, {}, options.timeout);
    if (head.status < 200 || head.status >= 300) status_error(head.status);
    if (head.content_type != "text/event-stream")
        throw ProtocolError("the MCP server's SSE endpoint did not answer with an event stream");
    EventStream stream{std::move(conn), {}};
    for (;;) {
        auto ev = co_await stream.next(options.sse_read_timeout);
        if (!ev) throw TransportClosed("the MCP server closed its event stream before naming its endpoint");
        if (ev->event != "endpoint") continue;
        Url endpoint = detail::resolve_url(url, ev->data);
        if (!endpoint.same_origin(url))
            throw ProtocolError("the MCP server named a message endpoint on another origin; refusing to send there");
        log_debug(kLogger, "SSE endpoint received");
        co_return std::make_unique<SseTransport>(std::move(options), std::move(url), std::move(endpoint),
                                                 std::move(stream));
    }
}

awaitable<std::unique_ptr<Transport>> streamablehttp_client(HttpClientOptions options) {
    Url url = detail::parse_url(options.url);
    co_return std::make_unique<StreamableHttpTransport>(std::move(options), std::move(url));
}

HttpClientOptions sse_options_from_json(const Json& config) {
    return options_from_json(config, "sse_client", SSE_DEFAULT_TIMEOUT, SSE_DEFAULT_READ_TIMEOUT, false);
}

HttpClientOptions streamable_http_options_from_json(const Json& config) {
    return options_from_json(config, "streamablehttp_client", STREAMABLE_HTTP_DEFAULT_TIMEOUT,
                             STREAMABLE_HTTP_DEFAULT_READ_TIMEOUT, true);
}

}  // namespace vemo_tools::sdk::mcp
