/*
 * Builds the two HTTP transports of the MCP client and reads their options from JSON. The
 * streamable transport POSTs every message. A request's answer comes back either as one JSON body,
 * read at once into that request's inbox, or as an event stream kept in replies_ and read lazily
 * by receive_reply(). It echoes the session id the server hands out on later requests and may
 * DELETE the session on close. The SSE transport first GETs an event stream and waits for an
 * endpoint event on the same origin, then POSTs messages there and reads all incoming messages
 * from that one stream.
 */
#include "vemo_tools/sdk/mcp/http_transports.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/sdk/http/client.hpp"
#include "vemo_tools/sdk/mcp/sse_parser.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/sdk/mcp/log.hpp"
#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::sdk::mcp {
namespace {

// The transport's defaults are set first; each key then overrides one field after its type is
// checked. Any key the entry does not accept, including terminate_on_close for the SSE transport,
// is a TypeError naming the entry and the key. A missing url is also a TypeError.
HttpClientOptions options_from_json(const Json& config, std::string_view entry, Seconds timeout, Seconds read_timeout,
                                    bool streamable) {
    if (!config.is_object()) throw support::TypeError(fmt::format("{}() takes a mapping of options", entry));
    HttpClientOptions o;
    o.timeout = timeout;
    o.sse_read_timeout = read_timeout;
    bool have_url = false;
    // A JSON null means no time limit, so it maps to nullopt rather than zero.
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
            // A null headers value counts as no headers; otherwise every value must be text.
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

namespace asio = boost::asio;
namespace http = vemo_tools::sdk::http;
using asio::awaitable;

constexpr std::string_view kHttpLogger = "vemo_tools.sdk.mcp.http";

// Zero or negative durations mean no limit: 0 and -1 give nullopt, while 5 stays 5.
std::optional<Seconds> positive(std::optional<Seconds> s) {
    if (s && s->count() <= 0) return std::nullopt;
    return s;
}

[[noreturn]] void status_error(const http::ResponseHead& head) {
    throw http::HttpStatusError(head.status, head.reason);
}

// timeout bounds the connect and sse_read_timeout each read; both pass through positive() first.
http::Request make_request(std::string method, const http::Url& url, const HttpClientOptions& o) {
    http::Request r;
    r.method = std::move(method);
    r.url = url;
    for (const auto& [k, v] : o.headers) r.headers.set(k, v);
    r.options.connect_timeout = positive(o.timeout);
    r.options.read_timeout = positive(o.sse_read_timeout);
    return r;
}

// A reply sent as one JSON body: one message, bounded as an event or a line is.
awaitable<Json> read_message(http::ResponseStream& response) {
    // Two bounds apply. A Content-Length that parses whole as an unsigned number is checked before
    // any read; one that does not parse, such as "12abc", is ignored. Each chunk is then checked
    // before it is appended. The check subtracts from the limit rather than adding to body.size(),
    // which never exceeds the limit, so the sum cannot overflow. With the body at the limit minus
    // 10, an 11-byte chunk is refused.
    auto too_large = [] { return ProtocolError("a message of the MCP server exceeds the size limit"); };
    if (auto length = response.head().headers.get("content-length")) {
        std::uint64_t announced = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
        if (ec == std::errc() && end == length->data() + length->size() && announced > MAX_MESSAGE_SIZE)
            throw too_large();
    }
    detail::EventData body;
    while (const auto piece = co_await response.next_chunk()) {
        if (piece->size() > MAX_MESSAGE_SIZE - body.size()) throw too_large();
        body.append(*piece, MAX_MESSAGE_SIZE);
    }
    co_return detail::parse_message(body, body.padded());
}

// One event stream being read: its response and its framing.
struct EventStream {
    http::ResponseStream response;
    detail::SseParser parser;
    std::optional<std::int64_t> request_id;  // the request whose reply this stream carries
    bool interrupted = false;  // a read failed or was cancelled, which closed the response

    // The next event, or none when the stream has ended cleanly.
    awaitable<std::optional<detail::SseEvent>> next() {
        // Queued events are handed out before the interrupted check, so events already framed are
        // still delivered. interrupted is set before each read and cleared only after the chunk is
        // fed or the stream ends cleanly. A throw or cancellation during the await therefore
        // leaves it set, and later calls refuse to read.
        for (;;) {
            if (parser.has_event()) co_return parser.pop();
            if (interrupted) throw TransportClosed("the MCP server's event stream was interrupted by an earlier read");
            interrupted = true;
            bool broken = false;
            std::optional<std::string_view> piece;
            try {
                piece = co_await response.next_chunk();
            } catch (const http::StreamBroken&) {
                broken = true;
            } catch (const http::RemoteProtocolError&) {
                broken = true;
            }
            // A clean end while the parser holds half an event is treated like a broken stream;
            // other errors, such as timeouts or cancellation, propagate with interrupted still
            // set.
            if (broken || (!piece && parser.mid_event()))
                throw TransportClosed("the MCP server's event stream was cut mid-event");
            if (!piece) {
                interrupted = false;
                co_return std::nullopt;
            }
            parser.feed(*piece);  // an event past the bound ends the stream
            interrupted = false;
        }
    }
};

class StreamableHttpTransport final : public Transport {
public:
    StreamableHttpTransport(HttpClientOptions o, http::Url url) : opts_(std::move(o)), url_(std::move(url)) {}

    // The time limits are those of every request of the transport: `timeout` for the connect,
    // `sse_read_timeout` for each wait on the reply, whether it comes as one body or as events.
    awaitable<void> send(std::string message, std::optional<std::int64_t> request_id) override {
        // The session id is taken from every response, before the status check, and request()
        // sends it back on later requests. A 202 status, or a message that is not a request, has
        // its body discarded. Otherwise the media type, lower-cased and without parameters, picks
        // between reading one JSON body now into the inbox and keeping the event stream for
        // receive_reply().
        if (closed_) throw TransportClosed("the streamable HTTP transport is closed");
        http::Request req = request("POST");
        req.headers.set("Content-Type", "application/json");
        req.headers.set("Accept", "application/json, text/event-stream");
        req.body = std::move(message);
        http::ResponseStream response = co_await client_.stream(std::move(req));
        const auto& head = response.head();
        if (auto sid = head.headers.get("mcp-session-id")) session_id_ = std::string(*sid);
        if (head.status < 200 || head.status >= 300) status_error(head);
        if (head.status == 202 || !request_id) {
            // Nothing answers a notification or a reply; a body sent anyway is no message.
            if (head.status != 202) {
                log_debug(kHttpLogger, "Discarding the body of a reply to a notification", {{"status", head.status}});
            }
            response.finish();
            co_return;
        }
        std::string type(head.headers.get("content-type").value_or(""));
        for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        type = type.substr(0, type.find(';'));
        // operator[] creates the entry on first use; a later send with the same id adds to the
        // same entry.
        Reply& reply = replies_[*request_id];
        if (type == "application/json") {
            reply.inbox.push_back(co_await read_message(response));
        } else if (type == "text/event-stream") {
            // Nothing of the stream is read here; the response waits inside the shared EventStream
            // until receive_reply() pulls events.
            reply.stream = std::make_shared<EventStream>(EventStream{std::move(response), {}, request_id});
        } else {
            throw ProtocolError("the MCP server answered with an unexpected content type");
        }
    }

    // Each request's answer comes on the reply to its own POST.
    [[nodiscard]] bool replies_per_request() const noexcept override { return true; }

    awaitable<Json> receive_reply(std::int64_t id) override {
        // Inbox messages come first, then stream events. A stream that ends is dropped and the
        // loop goes round again, so once the inbox is empty and no stream is left, the reply has
        // no answer. Events not named "message" are skipped. Messages that are not the answer are
        // returned as they arrive; the one that detail::answers matches to id finishes and drops
        // the stream.
        for (;;) {
            if (closed_) throw TransportClosed("the streamable HTTP transport is closed");
            auto it = replies_.find(id);
            // The entry is gone once end_reply() or close() has removed it.
            if (it == replies_.end()) throw TransportClosed("the MCP server ended its reply without an answer");
            Reply& reply = it->second;
            if (!reply.inbox.empty()) {
                Json f = std::move(reply.inbox.front());
                reply.inbox.pop_front();
                co_return f;
            }
            if (!reply.stream) throw TransportClosed("the MCP server ended its reply without an answer");
            // Owned here as well: the stream outlives a read that end_reply() interrupts.
            std::shared_ptr<EventStream> stream = reply.stream;
            auto ev = co_await stream->next();
            if (!ev) {
                drop_stream(id);
                continue;
            }
            if (ev->event != "message") continue;
            Json msg = detail::parse_message(ev->data, ev->data.padded());
            stream->parser.recycle(std::move(ev->data));
            // The stream ends with the request's answer: release it then, not at close (its
            // connection once the body has ended, which the answer does not wait for).
            if (detail::answers(msg, id)) {
                stream->response.finish();
                drop_stream(id);
            }
            co_return msg;
        }
    }

    // Erasing drops the entry's reference to its stream; a read already in progress keeps its own
    // copy.
    void end_reply(std::int64_t id) noexcept override { replies_.erase(id); }

    // Keeps the entry and its inbox; only the stream reference is released.
    void drop_stream(std::int64_t id) {
        if (auto it = replies_.find(id); it != replies_.end()) it->second.stream.reset();
    }

    // The reply of the latest request.
    awaitable<Json> receive() override {
        // rbegin() is the entry with the largest id in the map's order.
        if (replies_.empty()) throw TransportClosed("the MCP server ended its reply without an answer");
        co_return co_await receive_reply(replies_.rbegin()->first);
    }

    awaitable<void> close() override {
        // Repeat calls do nothing. The replies are dropped before any await. A DELETE is sent only
        // when the server gave a session id and terminate_on_close is set, and it is bounded by
        // timeout. A cancellation is rethrown; any other failure is only logged, so close still
        // completes.
        if (closed_) co_return;
        closed_ = true;
        replies_.clear();
        if (!session_id_ || !opts_.terminate_on_close) co_return;
        std::exception_ptr failure;
        try {
            auto r = co_await support::with_optional_timeout(client_.request(request("DELETE")), positive(opts_.timeout));
            log_debug(kHttpLogger, "Session terminated", {{"status", r.status}});
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && support::is_cancellation(failure)) std::rethrow_exception(failure);
        if (failure) log_debug(kHttpLogger, "Session termination failed");
    }

    void set_protocol_version(std::string_view v) override { protocol_version_ = std::string(v); }
    [[nodiscard]] std::string_view kind() const noexcept override { return "streamable_http"; }

private:
    // The session and protocol-version headers are added only once they are known.
    http::Request request(std::string method) const {
        http::Request r = make_request(std::move(method), url_, opts_);
        if (session_id_) r.headers.set("mcp-session-id", *session_id_);
        if (protocol_version_) r.headers.set("mcp-protocol-version", *protocol_version_);
        return r;
    }

    HttpClientOptions opts_;
    http::Url url_;
    http::Client client_;
    std::optional<std::string> session_id_;
    std::optional<std::string> protocol_version_;
    // Per request id: inbox holds answers that came as whole JSON bodies, stream the event stream
    // still being read.
    struct Reply {
        std::deque<Json> inbox;
        std::shared_ptr<EventStream> stream;
    };
    std::map<std::int64_t, Reply> replies_;
    bool closed_ = false;
};

class SseTransport final : public Transport {
public:
    SseTransport(HttpClientOptions o, http::Url endpoint, EventStream stream, http::Client client)
        : opts_(std::move(o)), endpoint_(std::move(endpoint)), stream_(std::move(stream)), client_(std::move(client)) {}

    awaitable<void> send(std::string message, std::optional<std::int64_t> /*request_id*/) override {
        if (closed_) throw TransportClosed("the SSE transport is closed");
        // Answers could never arrive, and the server has dropped the session with the stream.
        if (stream_->interrupted) throw TransportClosed("the MCP server's event stream was interrupted by an earlier read");
        http::Request req = make_request("POST", endpoint_, opts_);
        req.headers.set("Content-Type", "application/json");
        req.body = std::move(message);
        // Only the status of the POST is checked; answers arrive through the event stream read by
        // receive().
        auto r = co_await support::with_optional_timeout(client_.request(std::move(req)), positive(opts_.timeout));
        if (r.status < 200 || r.status >= 300) status_error(r);
    }

    awaitable<Json> receive() override {
        for (;;) {
            // closed_ is checked first, so the reset stream_ is never dereferenced after close().
            if (closed_) throw TransportClosed("the SSE transport is closed");
            auto ev = co_await stream_->next();
            // This transport has no other channel, so the end of the stream is an error.
            if (!ev) throw TransportClosed("the MCP server closed its event stream");
            if (ev->event == "message") {
                Json msg = detail::parse_message(ev->data, ev->data.padded());
                stream_->parser.recycle(std::move(ev->data));
                co_return msg;
            }
            log_debug(kHttpLogger, "Ignoring event", {{"event", ev->event}});
        }
    }

    awaitable<void> close() override {
        // Resetting destroys the EventStream and its response; no termination request is sent, and
        // a second call is harmless.
        closed_ = true;
        stream_.reset();
        co_return;
    }

    [[nodiscard]] std::string_view kind() const noexcept override { return "sse"; }

private:
    HttpClientOptions opts_;
    http::Url endpoint_;
    std::optional<EventStream> stream_;
    http::Client client_;
    bool closed_ = false;
};

// Compares scheme, host and port exactly as the two http::Url values hold them.
bool same_origin(const http::Url& a, const http::Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

// The GET is bounded by timeout. The status must be 2xx and the content type must begin with
// "text/event-stream", compared case-sensitively. A missing header gives "", which fails the
// check. Events before the one named "endpoint" are discarded.
awaitable<std::unique_ptr<Transport>> sse_client(HttpClientOptions options) {
    http::Url url = http::Url::parse(options.url);
    http::Client client;
    http::Request req = make_request("GET", url, options);
    req.headers.set("Accept", "text/event-stream");
    req.headers.set("Cache-Control", "no-store");
    http::ResponseStream response =
        co_await support::with_optional_timeout(client.stream(std::move(req)), positive(options.timeout));
    const auto& head = response.head();
    if (head.status < 200 || head.status >= 300) status_error(head);
    if (head.headers.get("content-type").value_or("").substr(0, 17) != "text/event-stream")
        throw ProtocolError("the MCP server's SSE endpoint did not answer with an event stream");
    EventStream stream{std::move(response), {}, std::nullopt};
    for (;;) {
        auto ev = co_await stream.next();
        if (!ev) throw TransportClosed("the MCP server closed its event stream before naming its endpoint");
        if (ev->event != "endpoint") continue;
        // A relative reference such as "/messages?session_id=x" is resolved against the SSE URL
        // before the origin check.
        http::Url endpoint = http::Url::parse(detail::resolve_reference(url.to_string(), ev->data));
        if (!same_origin(endpoint, url))
            throw ProtocolError("the MCP server named a message endpoint on another origin; refusing to send there");
        log_debug(kHttpLogger, "SSE endpoint received");
        co_return std::make_unique<SseTransport>(std::move(options), std::move(endpoint), std::move(stream),
                                                 std::move(client));
    }
}

// Only the URL is parsed here, so a malformed URL fails now; no connection is made until the first
// send().
awaitable<std::unique_ptr<Transport>> streamablehttp_client(HttpClientOptions options) {
    http::Url url = http::Url::parse(options.url);
    co_return std::make_unique<StreamableHttpTransport>(std::move(options), std::move(url));
}

// SSE defaults; terminate_on_close is rejected for this transport.
HttpClientOptions sse_options_from_json(const Json& config) {
    return options_from_json(config, "sse_client", SSE_DEFAULT_TIMEOUT, SSE_DEFAULT_READ_TIMEOUT, false);
}

// Streamable HTTP defaults; terminate_on_close is accepted.
HttpClientOptions streamable_http_options_from_json(const Json& config) {
    return options_from_json(config, "streamablehttp_client", STREAMABLE_HTTP_DEFAULT_TIMEOUT,
                             STREAMABLE_HTTP_DEFAULT_READ_TIMEOUT, true);
}

}  // namespace vemo_tools::sdk::mcp
