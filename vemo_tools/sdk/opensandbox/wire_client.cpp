/*
 * Implements the OpenSandbox interfaces over HTTP. A Transport holds the HTTP client, the resolved
 * connection settings and the scrubber for the lifecycle service, and an Execd binds it to one
 * sandbox's daemon: base URL, endpoint headers and a shared closed flag. Plain calls go lifecycle
 * or execd_call, then exchange, then send; transport failures become the layer's connection or
 * time-out kinds, and non-2xx answers go through raise_status. Streamed runs open a response
 * stream, feed its chunks to the event parser and build the record until the terminal event.
 * WireClient creates or attaches sandboxes (endpoint lookup, then health check, killing a new
 * sandbox that fails), and the blocking classes wrap the same coroutines with block_on.
 */
#include "vemo_tools/sdk/opensandbox/wire_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vemo_tools/sdk/opensandbox/wire_stream.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/clock.hpp"
#include "vemo_tools/support/json.hpp"
#include "vemo_tools/support/text.hpp"

namespace vemo_tools::sdk::opensandbox {

namespace asio = boost::asio;

namespace wire_client_detail {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Cap on how much of a failed streamed run's body is read to extract its code and message; the
// rest is not awaited.
constexpr std::size_t MAX_ERROR_BODY = 64 * 1024;

// True for an empty string too, since all_of over an empty range holds, so an empty command or
// code counts as blank.
bool is_all_space(std::string_view s) {
    return std::all_of(s.begin(), s.end(), support::is_ascii_space);
}

// Only 200..299 count as success, so a 3xx answer is treated as a failure status.
bool ok(int status) { return status >= 200 && status <= 299; }

// A whole number of a limit for the wire: none (no limit) from infinity up; NaN is refused.
std::optional<std::int64_t> wire_whole(double value, std::string_view what) {
    // NaN is tested first: every comparison below is false for NaN, so it would reach the cast,
    // which is undefined for it.
    if (std::isnan(value)) throw std::invalid_argument(fmt::format("{} must be a number of seconds", what));
    // 2^63 is exactly representable as a double, and the largest double below it fits in int64, so
    // anything that passes this test can be cast.
    constexpr double top = 9223372036854775808.0;  // 2^63, exact
    // Infinity and anything from 2^63 up mean no limit: callers then omit the field entirely. For
    // example, an infinite command timeout rounds to infinity and sends no "timeout".
    if (value >= top) return std::nullopt;
    // Huge negative values saturate to the int64 minimum; values in range are truncated toward
    // zero by the cast, so -2.7 becomes -2.
    if (value < -top) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// Percent-encodes one path segment; it is also used for query values (ids, filter values).
std::string enc(std::string_view v) { return http::encode_path_segment(v); }

// Everything a handle needs to reach the lifecycle service; immutable once made.
struct Transport {
    // Shared by every handle made from one configuration, through the shared_ptr<const Transport>
    // they hold.
    http::Client http;
    ResolvedConfig config;

    // Per-phase limits all take request_timeout, and the total limit is left unset here;
    // make_request sets it only for non-streamed requests.
    [[nodiscard]] http::Options options() const {
        http::Options o;
        o.connect_timeout = config.request_timeout;
        o.read_timeout = config.request_timeout;
        o.pool_timeout = config.request_timeout;
        o.timeout = std::nullopt;
        return o;
    }

    // The configured headers and the key, then `overrides` (endpoint headers win).
    [[nodiscard]] http::Headers headers(const HeaderList& overrides) const {
        http::Headers h;
        for (const auto& [name, value] : config.headers) h.add(name, value);
        // The key is added only when no configured header already has the key header's name, so an
        // explicitly configured header wins over api_key.
        if (config.api_key && !h.contains(API_KEY_HEADER)) h.add(std::string(API_KEY_HEADER), config.api_key->reveal());
        // set replaces any header of that name added above, so a sandbox endpoint's headers
        // override both configured headers and the key.
        for (const auto& [name, value] : overrides) h.set(name, value);
        return h;
    }

    // Every secret the calls send: the key, the credential headers' values, the configured
    // secrets, and what a call or a sandbox adds (a registry password, the credential headers of
    // its daemon's endpoint). Shared by the copies.
    support::Scrubber scrubber = {};

    // Masks every secret in a text that describes a failure.
    [[nodiscard]] std::string scrub(std::string text) const { return scrubber.scrub(std::move(text)); }
};

// The daemon of one sandbox.
struct Execd {
    // Shared with every channel of the sandbox, so they all reach the daemon with the same
    // settings and scrubber.
    std::shared_ptr<const Transport> transport;
    std::string sandbox_id;
    // make_execd strips trailing slashes before building this, so paths such as "/ping" append
    // directly.
    std::string base;  // "{scheme}://{endpoint}", no trailing slash
    // Sent as overrides on every daemon call; they may hold access tokens.
    HeaderList headers;
    // A pointer to an atomic lets a const Execd still be marked closed. The sandbox, its commands,
    // its files and the code client share one Execd, so a single close blocks them all.
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

void check_open(const std::atomic<bool>& closed) {
    // Checked before any request is built, so a closed handle sends nothing and fails with code
    // "CLOSED".
    if (closed.load()) throw SandboxException("The OpenSandbox handle is closed", "CLOSED");
}

// Turns a failure of the HTTP client into the layer's connection or time-out kind, caused by it.
// Other errors (cancellation included) pass unchanged.
[[noreturn]] void raise_transport(const std::exception_ptr& error, std::string_view fallback) {
    try {
        // Rethrowing dispatches on the error's type; an error of none of the three caught types
        // escapes this rethrow unchanged, which is how cancellation passes through.
        std::rethrow_exception(error);
    } catch (const support::TimeoutError& e) {
        // The message joins the call's fallback and the cause's text, for example "Run command
        // failed: <time-out text>", and raise_from chains the original error as cause.
        support::raise_from(SandboxTimeoutException(fmt::format("{}: {}", fallback, e.what())), error);
    } catch (const support::ConnectionError& e) {
        support::raise_from(SandboxConnectionException(fmt::format("{}: {}", fallback, e.what())), error);
    } catch (const http::HttpError& e) {
        // Any other HTTP client error, such as a malformed answer, is reported as a connection
        // failure.
        support::raise_from(SandboxConnectionException(fmt::format("{}: {}", fallback, e.what())), error);
    }
}

[[noreturn]] void raise_cut_stream(std::string_view fallback) {
    // A ReadError is made up as the cause so that a cut stream is chained like any other transport
    // failure.
    const auto cause =
        std::make_exception_ptr(http::ReadError("the response stream ended before its completion event"));
    support::raise_from(
        SandboxConnectionException(fmt::format("{}: the stream ended before its completion event", fallback)), cause);
}

std::optional<std::string> request_id(const http::ResponseHead& head) {
    // The header name is given in lower case; the lookup is left to http::Headers.
    if (auto v = head.headers.get("x-request-id")) return std::string(*v);
    return std::nullopt;
}

// Yields none for a non-object, a missing key or a non-string value, so "id": 42 counts as absent.
std::optional<std::string> string_at(const json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A non-2xx answer: code and message from {"code","message"} (or {"error":{...}}), else the fallback
// (followed by what stands for a body that could not be read).
[[noreturn]] void raise_status(const http::Response& answer, std::string_view fallback, const Transport& t,
                               bool creation) {
    const std::string_view body = answer.body;
    std::optional<std::string> code, message;
    if (answer.unread) message = fmt::format("{}: {}", fallback, *answer.unread);
    if (!body.empty()) {
        json parsed;
        // A body that is not JSON is ignored: parsed stays null, string_at gives none for both
        // fields, and the fallback text with "UNEXPECTED_RESPONSE" is used.
        try {
            parsed = wire::parse_json(body, fallback);
        } catch (const SandboxException&) {
        }
        code = string_at(parsed, "code");
        message = string_at(parsed, "message");
        // The nested {"error":{"code","message"}} form fills only what the top level lacked, so
        // top-level fields take precedence.
        if (parsed.is_object() && parsed.contains("error")) {
            if (!code) code = string_at(parsed["error"], "code");
            if (!message) message = string_at(parsed["error"], "message");
        }
    }
    // An empty or missing message falls back to the call's fallback. The text is scrubbed because
    // the service may echo a secret the request carried.
    std::string text = t.scrub(message && !message->empty() ? *message : std::string(fallback));
    // Without a code from the service, the error carries the layer's own "UNEXPECTED_RESPONSE".
    std::string error_code = code ? t.scrub(*code) : std::string("UNEXPECTED_RESPONSE");
    auto rid = request_id(answer);
    // Pool codes map to their own kinds only for sandbox creation; elsewhere they stay
    // SandboxApiException with the service's code.
    if (creation) {
        // Only the part after the last "::" is compared: "X::POOL_EMPTY" and "A::B::POOL_EMPTY"
        // both give "POOL_EMPTY" and a PoolEmptyException, which takes its kind's own code.
        const auto sep = error_code.rfind("::");
        const std::string_view bare =
            sep == std::string::npos ? std::string_view(error_code) : std::string_view(error_code).substr(sep + 2);
        if (bare == "POOL_EMPTY") throw PoolEmptyException(text, rid);
        if (bare == "POOL_NOT_RUNNING") throw PoolNotRunningException(text, rid);
        if (bare == "POOL_ACQUIRE_FAILED") throw PoolAcquireFailedException(text, rid);
        if (bare == "POOL_STATE_STORE_UNAVAILABLE" || bare == "POOL_STATE_STORE_CONTENTION")
            throw PoolStateStoreUnavailableException(text, rid);
    }
    // Every other failure keeps the HTTP status, the scrubbed code and the request id.
    throw SandboxApiException(text, answer.status, std::move(error_code), std::move(rid));
}

[[noreturn]] void bad_shape(std::string_view fallback) {
    // Used when a 2xx answer lacks a field the caller needs, or is not the expected JSON kind.
    throw SandboxException(fmt::format("{}: unexpected response shape", fallback), "UNEXPECTED_RESPONSE");
}

asio::awaitable<http::Response> send(std::shared_ptr<const Transport> t, http::Request request,
                                     std::string fallback) {
    // The error is captured and mapped after the handler. raise_transport never returns, so the
    // coroutine never falls off its end without a value.
    std::exception_ptr failure;
    try {
        co_return co_await t->http.request(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    raise_transport(failure, fallback);
}

// A file's download; a failure status keeps no body.
asio::awaitable<http::Response> fetch_file(std::shared_ptr<const Transport> t, http::Request request,
                                           std::string fallback) {
    std::exception_ptr failure;
    try {
        // Goes through the client's download path rather than request; what that path keeps of a
        // failure's body is up to the HTTP client.
        co_return co_await t->http.download(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    raise_transport(failure, fallback);
}

// One request's ingredients. creation enables the pool-code mapping of raise_status, and fallback
// prefixes every error text of the call.
struct Call {
    std::string method;
    std::string url;
    HeaderList overrides = {};
    std::optional<std::string> content_type = std::nullopt;
    std::string body = {};
    std::string fallback = {};
    bool creation = false;
};

// call is taken by non-const reference because its body is moved into the request; exchange still
// reads fallback and creation afterwards, which the move leaves intact.
http::Request make_request(const Transport& t, Call& call, bool stream) {
    http::Request r;
    r.method = call.method;
    r.url = http::Url::parse(call.url);
    r.headers = t.headers(call.overrides);
    // Set after the configured headers so a streamed call always asks for server-sent events,
    // whatever Accept was configured.
    if (stream) r.headers.set("Accept", "text/event-stream");
    if (call.content_type) r.headers.set("Content-Type", *call.content_type);
    r.body = std::move(call.body);
    // These per-phase limits come from request_timeout; bounded() may later combine them with a
    // caller's bound.
    r.options = t.options();
    // A whole reply arrives within the request limit, however slowly it dribbles; a stream is
    // bounded by its reader.
    if (!stream) r.options.timeout = t.config.request_timeout;
    return r;
}

// One exchange; a non-2xx answer throws. Returns the parsed body, or null when `want_body` is false.
asio::awaitable<json> exchange(std::shared_ptr<const Transport> t, Call call, bool want_body) {
    auto request = make_request(*t, call, false);
    const http::Response response = co_await send(t, std::move(request), call.fallback);
    // A failure status throws here, before any body parsing, so the caller only ever sees a 2xx
    // body.
    if (!ok(response.status)) raise_status(response, call.fallback, *t, call.creation);
    // Callers that ignore the reply (DELETE, ping, interrupt) get null JSON, so an empty 204
    // answer succeeds.
    if (!want_body) co_return json();
    // A 2xx answer with no body, where one is needed, is an unexpected shape rather than an empty
    // object.
    if (response.body.empty()) bad_shape(call.fallback);
    co_return wire::parse_json(response.body, call.fallback);
}

asio::awaitable<json> lifecycle(std::shared_ptr<const Transport> t, std::string method, std::string path,
                                std::optional<ojson> body, std::string fallback, bool want_body = true,
                                bool creation = false) {
    Call call;
    call.method = std::move(method);
    // base_url comes from the resolved configuration, and path already carries any query string.
    call.url = t->config.base_url + path;
    if (body) {
        // Content-Type is set only with a body, so GET and DELETE carry none.
        call.content_type = "application/json";
        call.body = body->dump();
    }
    call.fallback = std::move(fallback);
    call.creation = creation;
    co_return co_await exchange(t, std::move(call), want_body);
}

asio::awaitable<json> execd_call(std::shared_ptr<const Execd> x, std::string method, std::string path,
                                 std::optional<ojson> body, std::string fallback, bool want_body) {
    // The closed check comes first, so a closed sandbox's daemon calls fail before any request is
    // made.
    check_open(*x->closed);
    Call call;
    call.method = std::move(method);
    call.url = x->base + path;
    // The daemon's endpoint headers win over configured ones, as Transport::headers orders them.
    call.overrides = x->headers;
    if (body) {
        call.content_type = "application/json";
        call.body = body->dump();
    }
    call.fallback = std::move(fallback);
    // creation stays false: pool codes only come from sandbox creation on the lifecycle service.
    co_return co_await exchange(x->transport, std::move(call), want_body);
}

// The next piece of `stream`; a cancelled read also closes the stream, so its connection is never
// handed on half-read.
asio::awaitable<std::optional<std::string_view>> next_piece(const std::shared_ptr<http::ResponseStream>& stream,
                                                            std::string_view fallback) {
    std::exception_ptr failure;
    try {
        // Yields none when the body has ended.
        co_return co_await stream->next_chunk();
    } catch (...) {
        failure = std::current_exception();
    }
    // Only a cancelled read closes the stream here; other failures are mapped by raise_transport.
    if (support::is_cancellation(failure)) stream->close();
    raise_transport(failure, fallback);
}

// A streamed run: returns once its terminal event arrived; a stream that ends first is a
// connection failure, never a truncated record.
asio::awaitable<Execution> run_stream(std::shared_ptr<const Execd> x, std::string path, ojson body,
                                      std::string fallback, ExecutionHandlers handlers, bool command,
                                      bool background, std::size_t max_kept, http::Bound bound) {
    // Checked before the request is built, so a closed sandbox starts no run.
    check_open(*x->closed);
    Call call;
    call.method = "POST";
    call.url = x->base + path;
    call.overrides = x->headers;
    call.content_type = "application/json";
    call.body = body.dump();
    // stream = true adds the event-stream Accept header and leaves the total time limit unset.
    auto request = make_request(*x->transport, call, true);
    // A run may be silent for long: its limits are the caller's and the connection's, as the
    // reference SDK streams (no idle or total limit).
    request.options = http::bounded(request.options, bound);

    std::shared_ptr<http::ResponseStream> stream;
    std::exception_ptr failure;
    try {
        // Opening the stream awaits the response head; the body is read chunk by chunk below.
        stream = std::make_shared<http::ResponseStream>(co_await x->transport->http.stream(std::move(request)));
    } catch (...) {
        failure = std::current_exception();
    }
    // A connect or head failure becomes the layer's connection or time-out kind.
    if (failure) raise_transport(failure, fallback);

    if (!ok(stream->head().status)) {
        // Its status stands however its body arrives; a cancellation closes the stream.
        auto read = http::read_response(std::move(*stream), MAX_ERROR_BODY);
        const http::Response answer = co_await std::move(read);
        // creation is false: a run never maps pool codes.
        raise_status(answer, fallback, *x->transport, false);
    }

    // The parser splits chunks into event lines and hands each parsed JSON event to the sink; the
    // builder turns the events into the record and calls the handlers.
    wire::EventLineParser parser;
    // Error texts from malformed events are masked with the same secrets as every other failure.
    parser.mask_errors(x->transport->scrubber);
    wire::ExecutionBuilder builder(std::move(handlers), command, background);
    // Caps the kept messages per stream; the handlers still receive every message.
    builder.bound_output(max_kept);
    builder.mask_errors([x](std::string text) { return x->transport->scrub(std::move(text)); });
    // Returns false once the terminal event has been applied, reporting that no further events are
    // wanted.
    const wire::EventLineParser::Sink on_event = [&builder](json&& e) {
        builder.apply(std::move(e));
        return !builder.done();
    };
    while (!builder.done()) {
        const auto chunk = co_await next_piece(stream, fallback);
        if (!chunk) {
            // At the end of the body, finish flushes a last event line that had no trailing
            // newline; it may still complete the builder.
            parser.finish(on_event);
            break;
        }
        parser.feed(*chunk, on_event);
    }
    // The terminal event is the last that counts, not the end of the body: the connection serves
    // the next call once that has been read too, which the result does not wait for.
    stream->finish();
    // A body that ended without the terminal event is a connection failure, never a truncated
    // record.
    if (!builder.done()) raise_cut_stream(fallback);
    // Moves the finished record out of the builder.
    co_return builder.take();
}

Status parse_status(const json& j, std::string_view fallback) {
    Status s;
    // A status that is not an object yields an empty state; a missing state is "" too.
    if (!j.is_object()) return s;
    s.state = string_at(j, "state").value_or("");
    s.reason = string_at(j, "reason");
    s.message = string_at(j, "message");
    // A missing lastTransitionAt leaves none; one present but unparsable fails the whole answer as
    // UNEXPECTED_RESPONSE.
    if (auto t = string_at(j, "lastTransitionAt")) {
        try {
            s.last_transition_at = parse_time(*t);
        } catch (const std::invalid_argument&) {
            throw SandboxException(fmt::format("{}: invalid lastTransitionAt", fallback), "UNEXPECTED_RESPONSE");
        }
    }
    return s;
}

TimePoint required_time(const json& j, const char* key, std::string_view fallback) {
    auto t = string_at(j, key);
    // A missing or non-string field reads "<fallback>: missing createdAt" for that key.
    if (!t) throw SandboxException(fmt::format("{}: missing {}", fallback, key), "UNEXPECTED_RESPONSE");
    try {
        return parse_time(*t);
    } catch (const std::invalid_argument&) {
        throw SandboxException(fmt::format("{}: invalid {}", fallback, key), "UNEXPECTED_RESPONSE");
    }
}

std::optional<TimePoint> optional_time(const json& j, const char* key, std::string_view fallback) {
    // Absent or non-string means none, but a string that does not parse still throws through
    // required_time.
    if (!string_at(j, key)) return std::nullopt;
    return required_time(j, key, fallback);
}

ojson object_at(const json& j, const char* key) {
    // Anything other than an object, null included, becomes an empty object.
    const auto it = j.find(key);
    if (it == j.end() || !it->is_object()) return ojson::object();
    // Not ojson::parse: its insertion is quadratic in the members of an object.
    return support::parse_json<ojson>(it->dump());
}

SnapshotInfo parse_snapshot(const json& j, std::string_view fallback) {
    if (!j.is_object()) bad_shape(fallback);
    SnapshotInfo s;
    auto id = string_at(j, "id");
    // A missing or empty id makes the whole snapshot unusable, so the answer is refused.
    if (!id || id->empty()) bad_shape(fallback);
    s.id = *id;
    // sandboxId is optional on the wire and becomes "" when absent.
    s.sandbox_id = string_at(j, "sandboxId").value_or("");
    s.name = string_at(j, "name");
    // Only an object status is parsed; otherwise status stays none.
    if (j.contains("status") && j["status"].is_object()) s.status = parse_status(j["status"], fallback);
    s.created_at = required_time(j, "createdAt", fallback);
    return s;
}

SandboxInfo parse_sandbox(const json& j, std::string_view fallback) {
    if (!j.is_object()) bad_shape(fallback);
    SandboxInfo s;
    auto id = string_at(j, "id");
    if (!id || id->empty()) bad_shape(fallback);
    s.id = *id;
    // The image is reported as an object, and only its "uri" string is kept.
    if (j.contains("image") && j["image"].is_object()) s.image = string_at(j["image"], "uri");
    s.snapshot_id = string_at(j, "snapshotId");
    // Any present status is passed on; parse_status turns a non-object into an empty state.
    if (j.contains("status")) s.status = parse_status(j["status"], fallback);
    s.metadata = object_at(j, "metadata");
    s.extensions = object_at(j, "extensions");
    // Non-string entrypoint words are skipped rather than refused.
    if (auto it = j.find("entrypoint"); it != j.end() && it->is_array())
        for (const auto& w : *it)
            if (w.is_string()) s.entrypoint.push_back(w.get<std::string>());
    s.expires_at = optional_time(j, "expiresAt", fallback);
    // createdAt is mandatory, so an answer without it fails as UNEXPECTED_RESPONSE.
    s.created_at = required_time(j, "createdAt", fallback);
    return s;
}

asio::awaitable<Endpoint> lookup_endpoint(std::shared_ptr<const Transport> t, std::string id, int port) {
    const std::string fallback = "Get sandbox endpoint failed";
    // For example, id "sbx1" and port 44772 without the server proxy give
    // "/sandboxes/sbx1/endpoints/44772?use_server_proxy=false".
    std::string path = fmt::format("/sandboxes/{}/endpoints/{}?use_server_proxy={}", enc(id), port,
                                   t->config.use_server_proxy ? "true" : "false");
    const auto j = co_await lifecycle(t, "GET", std::move(path), std::nullopt, fallback);
    auto endpoint = string_at(j, "endpoint");
    // A missing or empty endpoint leaves nothing to connect to, so the answer is refused.
    if (!endpoint || endpoint->empty()) bad_shape(fallback);
    Endpoint e{*endpoint, {}};
    // Only string header values are kept; other values are dropped silently.
    if (auto it = j.find("headers"); it != j.end() && it->is_object())
        for (const auto& [name, value] : it->items())
            if (value.is_string()) e.headers.emplace_back(name, value.get<std::string>());
    co_return e;
}

std::shared_ptr<const Execd> make_execd(std::shared_ptr<const Transport> t, std::string id, Endpoint e) {
    auto x = std::make_shared<Execd>();
    std::string endpoint = std::move(e.endpoint);
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    x->base = t->config.scheme + "://" + endpoint;
    warn_if_key_in_clear(t->config, endpoint_host(endpoint));
    // The daemon's credential headers are secrets of every failure text of the sandbox.
    support::Scrubber learns = t->scrubber;
    // Only headers that is_credential_header accepts are treated as secrets; other endpoint
    // headers stay readable in error texts.
    for (const auto& [name, value] : e.headers)
        if (support::is_credential_header(name)) learns.add(value);
    x->headers = std::move(e.headers);
    x->sandbox_id = std::move(id);
    x->transport = std::move(t);
    return x;
}

asio::awaitable<void> ping(std::shared_ptr<const Execd> x) {
    // want_body is false: any 2xx counts as alive, whatever the body.
    co_await execd_call(x, "GET", "/ping", std::nullopt, "Execd ping failed", false);
}

asio::awaitable<void> wait_until_ready(std::shared_ptr<const Execd> x, support::Seconds ready_timeout,
                                       support::Seconds interval, std::string what) {
    // Each ping within what is left of `ready_timeout`, none begun past it (infinity: none).
    const support::Deadline deadline(ready_timeout);
    int attempts = 0;
    std::string last_error;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // The first ping always runs, even with a ready time-out of zero; only after a failed
        // attempt does a passed deadline end the wait.
        if (attempts > 0 && deadline.passed()) {
            throw SandboxReadyTimeoutException(fmt::format(
                "{} health check timed out after {}s ({} attempts). Last health check error: {}", what,
                ready_timeout.count(), attempts, last_error));
        }
        ++attempts;
        std::exception_ptr failure;
        try {
            // within() bounds this ping by what is left of the deadline, so a slow answer cannot
            // push the wait past it.
            co_await support::within(ping(x), deadline);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        // Cancellation ends the wait at once; any other failure is recorded and retried.
        if (support::is_cancellation(failure)) std::rethrow_exception(failure);
        // Keeps the scrubbed text of the latest failure for the time-out message; a failure that
        // is not an std::exception leaves the previous text.
        if (const auto* e = support::exception_object(failure)) last_error = x->transport->scrub(e->what());
        // The pause is clipped to the deadline. With ready_timeout 1 s and interval 0.2 s, about
        // five pings run before the next loop reports the time-out.
        asio::steady_timer timer(executor, std::min(support::deadline_after(interval), deadline.at()));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> delete_sandbox(std::shared_ptr<const Transport> t, std::string id) {
    std::string path = "/sandboxes/" + enc(id);
    // The reply body is not read; any 2xx means the sandbox was deleted.
    co_await lifecycle(t, "DELETE", std::move(path), std::nullopt, "Delete sandbox failed", false);
}

std::shared_ptr<const Transport> make_transport(const http::Client& http, const ConnectionConfig& config) {
    // Each call builds its own Transport from the given configuration; handles made from it share
    // it.
    auto t = std::make_shared<Transport>(Transport{http, resolve(config)});
    // The API key, credential-header values and configured secrets are all registered, so scrub
    // masks them in every failure text of these handles.
    if (t->config.api_key) t->scrubber.add(t->config.api_key->reveal());
    for (const auto& h : t->config.headers)
        if (support::is_credential_header(h.first)) t->scrubber.add(h.second);
    for (const auto& s : t->config.secrets) t->scrubber.add(s.reveal());
    return t;
}

ojson env_object(const ojson& value, std::string_view what) {
    // Shared by every field that must be an object of strings: {"cpu":"1"} passes, while {"cpu":1}
    // or an array throws invalid_argument naming the field.
    if (!value.is_object()) throw std::invalid_argument(fmt::format("{} must be an object of strings", what));
    for (const auto& [k, v] : value.items())
        if (!v.is_string()) throw std::invalid_argument(fmt::format("{} must be an object of strings", what));
    return value;
}

// ---- Handles ----------------------------------------------------------------------------------------

class WireCommands final : public Commands {
public:
    explicit WireCommands(std::shared_ptr<const Execd> x) : x_(std::move(x)) {}

    asio::awaitable<Execution> run(std::string command, RunCommandOptions options) override {
        // Blank commands are refused before any request, including the closed check in run_stream.
        if (is_all_space(command)) throw std::invalid_argument("command cannot be empty");
        ojson body{{"command", command}};
        if (options.working_directory) body["cwd"] = *options.working_directory;
        // background is always sent, false included.
        body["background"] = options.background;
        if (options.timeout) {
            // Seconds become whole milliseconds, rounded: 2.5 s gives 2500 and 0.0004 s gives 0.
            // An infinite timeout yields none and omits the field, so the daemon sets no limit.
            if (auto ms = wire_whole(std::round(options.timeout->count() * 1000), "command timeout")) body["timeout"] = *ms;
        }
        // envs is validated and copied; a non-string value throws before anything is sent.
        if (options.envs) body["envs"] = env_object(*options.envs, "envs");
        // command = true and the background flag tell the builder how to finish the record, such
        // as its exit_code.
        co_return co_await run_stream(x_, "/command", std::move(body), "Run command failed",
                                      std::move(options.handlers), true, options.background, options.max_kept_output,
                                      options.bound);
    }

    asio::awaitable<void> interrupt(std::string execution_id) override {
        // The id is percent-encoded into the query; the closed check happens in execd_call.
        std::string path = "/command?id=" + enc(execution_id);
        co_await execd_call(x_, "DELETE", std::move(path), std::nullopt, "Interrupt command failed", false);
    }

private:
    std::shared_ptr<const Execd> x_;
};

std::string form_quote(std::string_view v) {
    std::string out;
    for (char c : v) {
        // Quote, CR and LF are escaped so a file name cannot end the quoted filename parameter or
        // its header line: a"b.txt becomes a%22b.txt.
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

std::string make_boundary() {
    // One generator per thread, seeded once from random_device, so concurrent uploads share no
    // generator state.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // Produces the prefix followed by 32 hex digits; upload_one redraws it if the file content
    // contains it.
    return fmt::format("opensandbox_{:016x}{:016x}", rng(), rng());
}

class WireFiles final : public Filesystem {
public:
    explicit WireFiles(std::shared_ptr<const Execd> x) : x_(std::move(x)) {}

// GCC 12 reports a mismatched new/delete in Asio's coroutine frame allocator for this frame; both
// sides are Asio's own allocation, so the report is spurious.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    // One request per file, in order, as the reference SDK sends them.
    asio::awaitable<void> write_files(std::vector<WriteEntry> entries, TransferOptions options) override {
        // The closed check and every path check come before the first upload, so an empty path
        // sends nothing. Uploads then run one at a time, and a failure midway leaves the earlier
        // files written.
        check_open(*x_->closed);
        for (const auto& e : entries)
            if (e.path.empty()) throw std::invalid_argument("a file to write needs a path");
        // Entries are moved into upload_one so each file's bytes are released once it has been
        // sent.
        for (auto& e : entries) co_await upload_one(std::move(e), options);
    }
#pragma GCC diagnostic pop

    asio::awaitable<support::Bytes> read_bytes(std::string path, TransferOptions options) override {
        check_open(*x_->closed);
        Call call;
        call.method = "GET";
        call.url = x_->base + "/files/download?path=" + enc(path);
        call.overrides = x_->headers;
        call.fallback = "Download failed";
        auto request = make_request(*x_->transport, call, false);
        // The whole file is read into memory, with no size cap.
        request.max_body_size = http::no_body_limit;
        // A transfer bound lets a large download run as long as bytes keep moving.
        request.options = http::bounded(request.options, options.bound);
        http::Response response = co_await fetch_file(x_->transport, std::move(request), call.fallback);
        if (!ok(response.status))
            throw SandboxApiException("Download failed", response.status, "UNEXPECTED_RESPONSE", request_id(response));
        co_return std::move(response.body);
    }

    asio::awaitable<void> create_directories(std::vector<WriteEntry> entries) override {
        // An empty list returns before any request is made.
        if (entries.empty()) co_return;
        ojson body = ojson::object();
        for (const auto& e : entries) {
            if (e.path.empty()) throw std::invalid_argument("a directory to create needs a path");
            // The mode is sent as the number of its octal digits, 755 by default, as WriteEntry
            // describes.
            ojson perm{{"mode", e.mode.value_or(755)}};
            if (e.owner) perm["owner"] = *e.owner;
            if (e.group) perm["group"] = *e.group;
            // The body is keyed by path, so a repeated path keeps only its last entry's
            // permissions.
            body[e.path] = std::move(perm);
        }
        co_await execd_call(x_, "POST", "/directories", std::move(body), "Create directories failed", false);
    }

private:
    asio::awaitable<void> upload_one(WriteEntry e, TransferOptions options) {
        check_open(*x_->closed);
        std::string boundary = make_boundary();
        while (e.data.find(boundary) != std::string::npos) boundary = make_boundary();
        ojson meta{{"path", e.path}};
        if (e.owner) meta["owner"] = *e.owner;
        if (e.group) meta["group"] = *e.group;
        if (e.mode) meta["mode"] = *e.mode;
        const auto slash = e.path.rfind('/');
        // The part's filename is the last path segment: "/tmp/a/b.txt" gives "b.txt", and a path
        // without a slash is used whole.
        const std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
        std::string body = fmt::format(
            "--{}\r\nContent-Disposition: form-data; name=\"metadata\"; filename=\"metadata\"\r\n"
            "Content-Type: application/json\r\n\r\n{}\r\n"
            "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n",
            boundary, meta.dump(), boundary, form_quote(name));
        // The reserve adds the data plus the trailer "\r\n--" + boundary + "--\r\n", which is
        // exactly boundary.size() + 8 bytes.
        body.reserve(body.size() + e.data.size() + boundary.size() + 8);
        body += e.data;
        // Swapping in an empty buffer frees the data now that it has been copied into the body, so
        // the file is not held twice during the request.
        support::Bytes().swap(e.data);
        body += fmt::format("\r\n--{}--\r\n", boundary);

        Call call;
        call.method = "POST";
        call.url = x_->base + "/files/upload";
        call.overrides = x_->headers;
        call.content_type = "multipart/form-data; boundary=" + boundary;
        call.body = std::move(body);
        call.fallback = "Upload failed";
        auto request = make_request(*x_->transport, call, false);
        request.options = http::bounded(request.options, options.bound);
        const http::Response response = co_await send(x_->transport, std::move(request), call.fallback);
        // The message carries the HTTP status, since the body is not parsed.
        if (!ok(response.status))
            throw SandboxApiException(fmt::format("Upload failed (status={})", response.status), response.status,
                                      "UNEXPECTED_RESPONSE", request_id(response));
    }

    std::shared_ptr<const Execd> x_;
};

class WireSandbox final : public Sandbox {
public:
    // Commands and files share this sandbox's single Execd and so also its closed flag.
    explicit WireSandbox(std::shared_ptr<const Execd> x)
        : x_(std::move(x)), commands_(std::make_shared<WireCommands>(x_)), files_(std::make_shared<WireFiles>(x_)) {}

    const std::string& id() const noexcept override { return x_->sandbox_id; }
    std::shared_ptr<Commands> commands() override { return commands_; }
    std::shared_ptr<Filesystem> files() override { return files_; }
    // Gives the code interpreter and the blocking wrapper access to the daemon binding.
    [[nodiscard]] const std::shared_ptr<const Execd>& execd() const noexcept { return x_; }

    asio::awaitable<SandboxInfo> get_info() override {
        check_open(*x_->closed);
        const std::string fallback = "Get sandbox failed";
        std::string path = "/sandboxes/" + enc(id());
        const auto j = co_await lifecycle(x_->transport, "GET", std::move(path), std::nullopt, fallback);
        // The lifecycle service is asked by id; a failure status or bad shape throws rather than
        // returning a partial record.
        co_return parse_sandbox(j, fallback);
    }

    asio::awaitable<Endpoint> get_endpoint(int port) override {
        check_open(*x_->closed);
        co_return co_await lookup_endpoint(x_->transport, id(), port);
    }

    asio::awaitable<void> kill() override {
        check_open(*x_->closed);
        co_await delete_sandbox(x_->transport, id());
    }

    asio::awaitable<void> close() override {
        // Only marks the handle closed, with no request, so the sandbox keeps running; every
        // channel that shares the Execd then fails its next call.
        x_->closed->store(true);
        co_return;
    }

    asio::awaitable<std::optional<TimePoint>> renew(support::Seconds timeout) override {
        check_open(*x_->closed);
        const std::string fallback = "Renew sandbox expiration failed";
        // Written as !(count > 0) so zero, negatives and NaN are all refused.
        if (!(timeout.count() > 0)) throw std::invalid_argument("the renewal must be a positive number of seconds");
        // Beyond some 3,000 years the date would leave the four-digit years: saturate there.
        const double seconds = std::min(timeout.count(), 1e11);
        // The current time floored to microseconds plus the renewal rounded up to whole
        // microseconds: 1.5 µs counts as 2 µs. format_time then sends milliseconds only.
        const TimePoint until = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) +
                                std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e6)));
        ojson body{{"expiresAt", format_time(until)}};
        std::string path = "/sandboxes/" + enc(id()) + "/renew-expiration";
        const auto j = co_await lifecycle(x_->transport, "POST", std::move(path), std::move(body), fallback);
        // The reply must be an object; its expiresAt is optional, and when absent the result is
        // none.
        if (!j.is_object()) bad_shape(fallback);
        co_return optional_time(j, "expiresAt", fallback);
    }

private:
    std::shared_ptr<const Execd> x_;
    std::shared_ptr<WireCommands> commands_;
    std::shared_ptr<WireFiles> files_;
};

class WireCodes final : public Codes {
public:
    explicit WireCodes(std::shared_ptr<const Execd> x) : x_(std::move(x)) {}

    asio::awaitable<CodeContext> create_context(std::string language) override {
        const std::string fallback = "Create code context failed";
        ojson body{{"language", language}};
        // Daemon call with want_body true, so an empty reply fails as an unexpected shape.
        const auto j = co_await execd_call(x_, "POST", "/code/context", std::move(body), fallback, true);
        auto lang = string_at(j, "language");
        if (!lang || lang->empty()) throw SandboxException(fallback + ": missing language", "UNEXPECTED_RESPONSE");
        // The reply must name its language; the id may be absent, which means the default context.
        co_return CodeContext{string_at(j, "id"), *lang};
    }

    asio::awaitable<Execution> run(std::string code, RunCodeOptions options) override {
        if (is_all_space(code)) throw InvalidArgumentException("Code cannot be empty");
        ojson context = ojson::object();
        // A given context supplies both its id and its own language, and options.language is then
        // not sent; without one, the language's default context is named by language alone.
        if (options.context) {
            if (options.context->id) context["id"] = *options.context->id;
            context["language"] = options.context->language;
        } else {
            context["language"] = options.language;
        }
        ojson body{{"code", code}, {"context", std::move(context)}};
        // Code runs are neither commands nor background runs.
        co_return co_await run_stream(x_, "/code", std::move(body), "Run code failed", std::move(options.handlers),
                                      false, false, options.max_kept_output, options.bound);
    }

    asio::awaitable<void> interrupt(std::string execution_id) override {
        // A blank id is refused before the closed check and before any request.
        if (is_all_space(execution_id))
            throw InvalidArgumentException("Execution id cannot be empty");
        std::string path = "/code?id=" + enc(execution_id);
        co_await execd_call(x_, "DELETE", std::move(path), std::nullopt, "Interrupt code failed", false);
    }

private:
    std::shared_ptr<const Execd> x_;
};

class WireCodeInterpreter final : public CodeInterpreter {
public:
    WireCodeInterpreter(std::shared_ptr<Sandbox> sandbox, std::shared_ptr<const Execd> x)
        : sandbox_(std::move(sandbox)), codes_(std::make_shared<WireCodes>(std::move(x))) {}
    std::shared_ptr<Codes> codes() override { return codes_; }
    std::shared_ptr<Sandbox> sandbox() override { return sandbox_; }

private:
    std::shared_ptr<Sandbox> sandbox_;
    std::shared_ptr<WireCodes> codes_;
};

ojson create_body(const SandboxCreateOptions& o) {
    ojson body = ojson::object();
    // An image wins only when its reference is non-empty; otherwise snapshot_id must be set, which
    // create_sandbox checks before calling this.
    if (o.image && !o.image->image.empty()) {
        ojson image{{"uri", o.image->image}};
        if (o.image->auth) {
            // The registry password is placed in clear in the request body; failure texts never
            // include the body.
            image["auth"] = ojson{{"username", o.image->auth->username}, {"password", o.image->auth->password.reveal()}};
        }
        body["image"] = std::move(image);
    } else {
        body["snapshotId"] = *o.snapshot_id;
    }
    body["entrypoint"] = o.entrypoint;
    // The default resource {"cpu":"1","memory":"2Gi"} passes; any non-string limit throws
    // invalid_argument before sending.
    body["resourceLimits"] = env_object(o.resource, "resource");
    if (o.resource_requests) body["resourceRequests"] = env_object(*o.resource_requests, "resource_requests");
    // secureAccess is always sent as false.
    body["secureAccess"] = false;
    body["env"] = env_object(o.env, "env");
    body["metadata"] = env_object(o.metadata, "metadata");
    body["extensions"] = env_object(o.extensions, "extensions");
    if (o.timeout) {  // omitted: the sandbox never expires
        // Whole seconds, rounded down: 600.9 s sends 600. An infinite timeout omits the field,
        // just like no timeout.
        if (auto seconds = wire_whole(std::floor(o.timeout->count()), "sandbox timeout")) body["timeout"] = *seconds;
    }
    if (!o.extra.is_object()) throw std::invalid_argument("extra must be an object");
    // extra is applied last, so its keys overwrite any field set above, for example extra
    // {"secureAccess": true}.
    for (const auto& [k, v] : o.extra.items()) body[k] = v;
    return body;
}

std::string ready_subject(const std::string& id, const Transport& t) {
    // The health-check subject names the host and proxy mode so a time-out says where the daemon
    // was sought.
    return fmt::format("Sandbox {} (domain={}, useServerProxy={})", id, t.config.host,
                       t.config.use_server_proxy ? "true" : "false");
}

class WireClient final : public Client {
public:
    explicit WireClient(http::Client http) : http_(std::move(http)) {}

    asio::awaitable<std::shared_ptr<Sandbox>> create_sandbox(SandboxCreateOptions o) override {
        const bool has_image = o.image && !o.image->image.empty();
        const bool has_snapshot = o.snapshot_id && !o.snapshot_id->empty();
        // Both set or neither set is refused before any request; an empty string counts as not
        // set.
        if (has_image == has_snapshot) throw std::invalid_argument("Exactly one of image or snapshotId must be provided");
        auto t = make_transport(http_, o.connection_config);
        // The password is added to the scrubber's secrets before the create is sent.
        if (o.image && o.image->auth) {
            support::Scrubber learns = t->scrubber;
            learns.add(o.image->auth->password.reveal());
        }
        const ojson body = create_body(o);
        const std::string fallback = "Create sandbox failed";
        // creation = true lets raise_status turn pool codes into the pool exception kinds.
        const auto j = co_await lifecycle(t, "POST", "/sandboxes", body, fallback, true, true);
        auto id = string_at(j, "id");
        if (!id || id->empty()) bad_shape(fallback);

        std::shared_ptr<Sandbox> sandbox;
        std::exception_ptr failure;
        try {
            // Endpoint lookup and health check; either failing leaves a sandbox that exists on the
            // service.
            sandbox = co_await attach(t, *id, o.ready_timeout, o.skip_health_check, o.health_check_polling_interval);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A sandbox that exists but cannot serve is killed; the first failure is what the caller sees.
            co_await asio::this_coro::reset_cancellation_state();
            auto cleanup = delete_sandbox(t, *id);
            try {
                co_await support::shielded(std::move(cleanup));
            } catch (...) {
            }
            // The original failure, cancellation included, is rethrown after the delete attempt.
            std::rethrow_exception(failure);
        }
        co_return sandbox;
    }

    asio::awaitable<std::shared_ptr<Sandbox>> connect_sandbox(std::string sandbox_id, SandboxConnectOptions o) override {
        // An empty id is refused before a transport is built; a failed attach deletes nothing,
        // since this call did not create the sandbox.
        if (sandbox_id.empty()) throw std::invalid_argument("sandbox_id must not be empty");
        auto t = make_transport(http_, o.connection_config);
        co_return co_await attach(t, std::move(sandbox_id), o.ready_timeout, o.skip_health_check,
                                  o.health_check_polling_interval);
    }

    asio::awaitable<std::shared_ptr<CodeInterpreter>> create_code_interpreter(
        std::shared_ptr<Sandbox> sandbox, CodeInterpreterCreateOptions o) override {
        // Only this client's sandboxes carry an Execd, so any other implementation is refused.
        auto wire = std::dynamic_pointer_cast<WireSandbox>(sandbox);
        if (!wire) throw std::invalid_argument("the code interpreter needs a sandbox made by the wire client");
        if (!o.skip_health_check) {
            std::string subject = "Code interpreter " + wire->id();
            // The daemon is health-checked again under its own subject before the code client is
            // handed out.
            co_await wait_until_ready(wire->execd(), o.ready_timeout, o.health_check_polling_interval,
                                      std::move(subject));
        }
        // The interpreter keeps the original handle and shares its Execd.
        co_return std::make_shared<WireCodeInterpreter>(sandbox, wire->execd());
    }

private:
    asio::awaitable<std::shared_ptr<Sandbox>> attach(std::shared_ptr<const Transport> t, std::string id,
                                                     support::Seconds ready_timeout, bool skip_health_check,
                                                     support::Seconds interval) {
        // Every sandbox is reached through the execution daemon's port.
        auto endpoint = co_await lookup_endpoint(t, id, EXECD_PORT);
        auto x = make_execd(t, id, std::move(endpoint));
        if (!skip_health_check) {
            std::string subject = ready_subject(id, *t);
            // Skipping the health check returns the handle without waiting; the sandbox may still
            // be starting.
            co_await wait_until_ready(x, ready_timeout, interval, std::move(subject));
        }
        co_return std::make_shared<WireSandbox>(std::move(x));
    }

    http::Client http_;
};

// ---- Blocking side ------------------------------------------------------------------------------------

asio::awaitable<SnapshotInfo> create_snapshot(std::shared_ptr<const Transport> t, std::string sandbox_id,
                                              std::optional<std::string> name) {
    const std::string fallback = "Create snapshot failed";
    ojson body = ojson::object();
    // Without a name the body is an empty JSON object, so a body is always sent.
    if (name) body["name"] = *name;
    std::string path = "/sandboxes/" + enc(sandbox_id) + "/snapshots";
    // Goes straight to the lifecycle service, which does not check any closed flag.
    const auto j = co_await lifecycle(t, "POST", std::move(path), std::move(body), fallback);
    co_return parse_snapshot(j, fallback);
}

class WireCommandsSync final : public CommandsSync {
public:
    explicit WireCommandsSync(std::shared_ptr<Commands> c) : c_(std::move(c)) {}
    Execution run(const std::string& command, const RunCommandOptions& options) override {
        // Blocks the calling thread until the coroutine finishes; command and options are copied
        // into it.
        return support::block_on(c_->run(command, options));
    }

private:
    std::shared_ptr<Commands> c_;
};

class WireSandboxSync final : public SandboxSync {
public:
    explicit WireSandboxSync(std::shared_ptr<WireSandbox> s)
        : s_(std::move(s)), commands_(std::make_shared<WireCommandsSync>(s_->commands())) {}
    const std::string& id() const noexcept override { return s_->id(); }
    std::shared_ptr<CommandsSync> commands() override { return commands_; }
    SandboxInfo get_info() override { return support::block_on(s_->get_info()); }
    SnapshotInfo create_snapshot(const std::optional<std::string>& name) override {
        // create_snapshot bypasses the sandbox's methods, so the closed flag is checked here
        // explicitly.
        check_open(*s_->execd()->closed);
        return support::block_on(wire_client_detail::create_snapshot(s_->execd()->transport, s_->id(), name));
    }
    void kill() override { support::block_on(s_->kill()); }
    void close() override { support::block_on(s_->close()); }

private:
    std::shared_ptr<WireSandbox> s_;
    std::shared_ptr<WireCommandsSync> commands_;
};

class WireManagerSync final : public SandboxManagerSync {
public:
    // The manager has its own closed flag, separate from any sandbox's.
    explicit WireManagerSync(std::shared_ptr<const Transport> t) : t_(std::move(t)) {}

    PagedSnapshotInfos list_snapshots(const SnapshotFilter& filter) override {
        check_open(closed_);
        std::string query;
        const auto add = [&query](std::string_view key, std::string_view value) {
            // The first parameter opens the query with '?', later ones join with '&': sandbox
            // "s1", states Ready and Failed, page 2 give
            // "?sandboxId=s1&state=Ready&state=Failed&page=2".
            query += query.empty() ? '?' : '&';
            query += key;
            query += '=';
            query += enc(value);
        };
        // An empty sandbox id is left out, but a name is sent even when empty.
        if (filter.sandbox_id && !filter.sandbox_id->empty()) add("sandboxId", *filter.sandbox_id);
        if (filter.name) add("name", *filter.name);
        // Each state is its own repeated "state" parameter.
        for (const auto& s : filter.states) add("state", s);
        if (filter.page) add("page", std::to_string(*filter.page));
        if (filter.page_size) add("pageSize", std::to_string(*filter.page_size));
        return support::block_on(list(t_, "/snapshots" + query));
    }

    SnapshotInfo get_snapshot(const std::string& snapshot_id) override {
        check_open(closed_);
        return support::block_on(get(t_, snapshot_id));
    }

    SnapshotInfo create_snapshot(const std::string& sandbox_id, const std::optional<std::string>& name) override {
        check_open(closed_);
        return support::block_on(wire_client_detail::create_snapshot(t_, sandbox_id, name));
    }

    void delete_snapshot(const std::string& snapshot_id) override {
        check_open(closed_);
        // The reply body is not read; any 2xx means the snapshot was deleted.
        support::block_on(lifecycle(t_, "DELETE", "/snapshots/" + enc(snapshot_id), std::nullopt, "Delete snapshot failed",
                           false));
    }

    void close() override { closed_.store(true); }

private:
    static asio::awaitable<PagedSnapshotInfos> list(std::shared_ptr<const Transport> t, std::string path) {
        const std::string fallback = "List snapshots failed";
        const auto j = co_await lifecycle(t, "GET", std::move(path), std::nullopt, fallback);
        // The reply must hold an "items" array; without one the whole answer is refused.
        if (!j.is_object() || !j.contains("items") || !j["items"].is_array()) bad_shape(fallback);
        PagedSnapshotInfos out;
        // Each item is parsed strictly, so one malformed snapshot fails the whole page.
        for (const auto& item : j["items"]) out.items.push_back(parse_snapshot(item, fallback));
        if (auto it = j.find("pagination"); it != j.end() && it->is_object()) {
            PaginationInfo p;
            // The fallback's type picks the type read: num("page", 1) reads an int and
            // num("totalItems", std::int64_t{0}) an int64. A missing or non-integer field gives
            // the fallback.
            const auto num = [&](const char* key, auto fallback_value) {
                const auto f = it->find(key);
                return f != it->end() && f->is_number_integer() ? f->template get<decltype(fallback_value)>()
                                                                : fallback_value;
            };
            p.page = num("page", 1);
            p.page_size = num("pageSize", 0);
            p.total_items = num("totalItems", std::int64_t{0});
            p.total_pages = num("totalPages", 0);
            const auto next = it->find("hasNextPage");
            // Only a boolean true counts; a missing or non-boolean field means no next page.
            p.has_next_page = next != it->end() && next->is_boolean() && next->get<bool>();
            out.pagination = p;
        }
        co_return out;
    }

    static asio::awaitable<SnapshotInfo> get(std::shared_ptr<const Transport> t, std::string id) {
        const std::string fallback = "Get snapshot failed";
        std::string path = "/snapshots/" + enc(id);
        const auto j = co_await lifecycle(t, "GET", std::move(path), std::nullopt, fallback);
        co_return parse_snapshot(j, fallback);
    }

    std::shared_ptr<const Transport> t_;
    std::atomic<bool> closed_{false};
};

class WireClientSync final : public ClientSync {
public:
    // http_ builds managers' transports and async_ does the creation; both use the same HTTP
    // client.
    explicit WireClientSync(http::Client http) : http_(http), async_(std::move(http)) {}

    std::shared_ptr<SandboxSync> create_sandbox(const SandboxCreateOptions& options) override {
        // The static cast holds because async_ is a WireClient, whose attach always returns a
        // WireSandbox.
        auto sandbox = std::static_pointer_cast<WireSandbox>(support::block_on(create_started(options)));
        return std::make_shared<WireSandboxSync>(std::move(sandbox));
    }

    std::shared_ptr<SandboxManagerSync> create_manager(const ConnectionConfigSync& connection_config) override {
        return std::make_shared<WireManagerSync>(make_transport(http_, connection_config));
    }

private:
    // A blocking create returns a sandbox that commands can reach at once: one the health check
    // skipped waits within `ready_timeout` until it runs, or is killed.
    asio::awaitable<std::shared_ptr<Sandbox>> create_started(SandboxCreateOptions o) {
        // The asynchronous create already waits for the daemon unless the health check is skipped,
        // so a checked sandbox is ready here.
        auto sandbox = co_await async_.create_sandbox(o);
        if (!o.skip_health_check) co_return sandbox;
        std::exception_ptr failure;
        try {
            // With the check skipped, the blocking create still waits until the sandbox reports
            // "Running".
            co_await wait_until_running(sandbox, o.ready_timeout, o.health_check_polling_interval);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return sandbox;
        try {
            // A sandbox that never starts is killed; a failed kill is ignored so the waiting error
            // is what propagates.
            co_await sandbox->kill();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }

    http::Client http_;
    WireClient async_;
};

}  // namespace wire_client_detail

http::Client default_http_client() {
    // One function-local static client, built on the first call and returned from every call.
    static const http::Client client;
    return client;
}

std::shared_ptr<Client> make_wire_client(http::Client http) {
    // The asynchronous client over the given HTTP client.
    return std::make_shared<wire_client_detail::WireClient>(std::move(http));
}

std::shared_ptr<ClientSync> make_wire_client_sync(http::Client http) {
    // The blocking client, which runs the same wire coroutines through block_on.
    return std::make_shared<wire_client_detail::WireClientSync>(std::move(http));
}

}  // namespace vemo_tools::sdk::opensandbox
