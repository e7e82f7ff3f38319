/*
 * Implements a client for a remote sandbox service over HTTP: creating and killing sandboxes,
 * running shell commands through a streamed Connect process call, reading and writing files,
 * signing download URLs and running code through a newline-delimited JSON stream.
 * WireSandboxClient::create posts the creation request, checks the reply and builds one shared
 * Endpoint holding the config, tokens, URLs and optional user, which WireSandbox, WireCommands and
 * WireFilesystem all read afterwards. Streamed runs are parsed piece by piece by CommandCall or
 * ExecuteCall, which own the response stream, while run_step bounds each awaited step by the
 * caller's deadline and, for the response head, by the request timeout. The wire_detail functions
 * at the end expose the stream parsers, base64 decoding and the daemon version check to the rest
 * of the wire layer.
 */
#include "vemo_tools/sdk/e2b/wire_detail.hpp"

#include "vemo_core/logging.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/base64.hpp"
#include "vemo_tools/support/json.hpp"
#include "vemo_tools/support/text.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>

namespace vemo_tools::sdk::e2b {

namespace wire_detail_sandbox {

namespace asio = boost::asio;
using wire_detail::Config;
using wire_detail::Json;
using Clock = std::chrono::steady_clock;

// The template requested when the caller names none.
constexpr std::string_view default_template = "code-interpreter-v1";
// The daemon's port, used both in the per-sandbox host name and in the E2b-Sandbox-Port header.
constexpr std::string_view envd_port = "49983";
// The interpreter's port that serves /execute, named the same two ways as the daemon's.
constexpr std::string_view interpreter_port = "49999";
// Beyond this a single Connect message is refused: the daemon's messages are output chunks.
constexpr std::uint32_t max_envelope = 64u << 20;
// The user a daemon older than 0.4.0 is told on every call, as the official SDK tells it.
constexpr std::string_view default_user = "user";

// What every channel of one sandbox needs to reach it.
struct Endpoint {
    // The resolved configuration; create adds every token of this sandbox to its scrubber before
    // storing it here.
    Config config;
    // The id from the creation reply; create refuses an empty one, so it is never empty here.
    std::string id;
    std::string envd_url;         // RPC and /files
    std::string envd_direct_url;  // signed URLs
    std::string interpreter_url;  // /execute
    // Sent as X-Access-Token to daemon and interpreter, and used to sign download URLs; absent
    // when the creation reply named none.
    std::optional<support::SecretString> access_token;
    // Sent only to the interpreter, and only when non-empty.
    std::optional<support::SecretString> traffic_token;
    std::optional<std::string> user;  // named on every daemon call when set

    // The query parameter that names the user, or nothing.
    [[nodiscard]] std::string user_query(std::string_view separator) const {
        // With user "user" and separator "&" this gives "&username=user"; the separator lets
        // callers place it first ("?") or after another parameter ("&").
        return user ? std::string(separator) + "username=" + wire_detail::form_encode(*user) : std::string();
    }

    // Headers every daemon call carries: the sandbox id and port name the target, and the access
    // token is added only when the sandbox has one.
    void add_envd_headers(http::Headers& headers, std::string_view port) const {
        headers.add("E2b-Sandbox-Id", id);
        headers.add("E2b-Sandbox-Port", std::string(port));
        if (access_token) headers.add("X-Access-Token", access_token->reveal());
        headers.add("User-Agent", wire_detail::user_agent());
    }
};

// Domains whose daemon traffic create sends to the shared "sandbox." host instead of the
// per-sandbox host.
bool is_shared_host_domain(std::string_view domain) {
    return domain == "e2b.app" || domain == "e2b.dev" || domain == "e2b.pro" || domain == "e2b-staging.dev";
}

// A non-object, a missing member or a non-string value all give nothing, so each caller picks its
// own default.
std::optional<std::string> text_field(const Json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The service's answer body for an error (or what stands for one it could not read), shown to the
// caller without secrets.
std::string body_text(const http::Response& response, const Endpoint& endpoint) {
    // Text the client could not read takes precedence; otherwise an empty body falls back to the
    // status reason.
    if (response.unread) return wire_detail::scrub(*response.unread, endpoint.config);
    return wire_detail::scrub(response.body.empty() ? response.reason : response.body, endpoint.config);
}

// Maps a failed /files answer to the exception callers catch: 401 authentication, 429 rate limit,
// 502 time-out, 400/404/507 the bare message, any other status with its number in front, e.g.
// "500: message". Never returns.
[[noreturn]] void raise_files_error(const http::Response& response, const Endpoint& endpoint) {
    const std::string message = wire_detail::scrub(wire_detail::reply_message(response), endpoint.config);
    switch (response.status) {
        case 401: throw AuthenticationException(message);
        case 429: throw RateLimitException(message + ": The requests are being rate limited.");
        case 502:
            throw TimeoutException(message + ": This error is likely due to sandbox timeout. You can modify the "
                                             "sandbox timeout by passing 'timeout' when starting the sandbox.");
        case 400:
        case 404:
        case 507: throw SandboxException(message);
        default: throw SandboxException(fmt::format("{}: {}", response.status, message));
    }
}

// ---- Connect streams ------------------------------------------------------------------------------

// Splits a Connect response body into envelopes as it arrives.
class EnvelopeReader {
public:
    // The payload views the reader's buffer until the next feed().
    struct Envelope {
        // Bit 0x01 marks a compressed message, bit 0x02 the end-of-stream message.
        std::uint8_t flags;
        std::string_view payload;
    };

    // Consumed bytes are dropped only here, which is why earlier payload views end at feed(); a
    // run of next() calls never moves the buffer.
    void feed(std::string_view bytes) {
        if (offset_ > 0) {
            buffer_.erase(0, offset_);
            offset_ = 0;
        }
        buffer_.append(bytes);
    }

    std::optional<Envelope> next() {
        // Each envelope is a flags byte, a four-byte big-endian size, then the payload: header
        // bytes 02 00 00 00 0A announce a 10-byte end-of-stream message, 15 bytes in all.
        const std::size_t available = buffer_.size() - offset_;
        if (available < 5) return std::nullopt;
        const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
        const std::uint32_t size = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                                   (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]};
        // Checked on the header alone, before the payload arrives, so an oversized declaration
        // fails at once instead of the buffer growing toward it.
        if (size > max_envelope) {
            // A size, not a rate: the peer declared more than any message may hold.
            throw SandboxException(fmt::format("[resource_exhausted] a message of {} bytes exceeds the limit of {} bytes",
                                               size, max_envelope));
        }
        // A partial payload stays buffered and yields nothing; a later feed completes it.
        if (available - 5 < size) return std::nullopt;
        Envelope envelope{p[0], std::string_view(buffer_).substr(offset_ + 5, size)};
        // Moves past header and payload so the next call starts at the following envelope.
        offset_ += 5 + size;
        return envelope;
    }

    // True when every fed byte has been handed out; a body ending otherwise ended mid-envelope.
    [[nodiscard]] bool empty() const noexcept { return buffer_.size() == offset_; }

private:
    // Unconsumed bytes start at offset_; those before it were already returned and are dropped on
    // the next feed.
    std::string buffer_;
    std::size_t offset_ = 0;
};

// Output chunks arrive as base64 text; anything but a string decodes to empty.
std::string decode_bytes(const Json& value) {
    if (!value.is_string()) return {};
    return wire_detail::decode_rpc_bytes(value.get_ref<const std::string&>());
}

// The JSON text of a request; caller text that is not UTF-8 is refused before anything is sent.
std::string request_text(const Json& body, std::string_view what) {
    // try_dump gives nothing when the JSON cannot be serialised, such as caller text that is not
    // UTF-8, and the request is refused under the name `what`.
    auto text = wire_detail::try_dump(body);
    if (!text) throw SandboxException(fmt::format("the {} is not valid UTF-8", what));
    return std::move(*text);
}

// Looks up `name`, then `alt` only when `name` is absent, so "exitCode" wins over "exit_code" when
// both appear; a non-object gives null.
const Json* member(const Json& object, std::string_view name, std::string_view alt = {}) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    if (found == object.end() && !alt.empty()) found = object.find(alt);
    return found == object.end() ? nullptr : &*found;
}

// What a process stream yields, filled in by CommandCall::handle as events arrive.
struct ProcessOutcome {
    std::string stdout;
    std::string stderr;
    // Set once a stream's kept text passes the bound; that text is then released.
    bool stdout_over_bound = false;
    bool stderr_over_bound = false;
    // Set by the end event; run refuses an outcome without it.
    bool ended = false;
    int exit_code = 0;
    std::string error;
};

// One process.Process/Start call, read until its end-of-stream envelope.
struct CommandCall {
    // Supplies the HTTP client for open and the scrubber for error texts.
    std::shared_ptr<const Endpoint> endpoint;
    // Set by open; read_process_stream leaves it empty and feeds the reader directly.
    std::optional<http::ResponseStream> stream;
    EnvelopeReader reader;
    ProcessOutcome outcome;
    CommandOutputHandler on_stdout;
    CommandOutputHandler on_stderr;
    std::size_t max_kept_output = support::MAX_KEPT_OUTPUT_BYTES;
    std::size_t kept_stdout = 0;  // what each stream's kept text takes
    std::size_t kept_stderr = 0;
    // Set when the first event, which must be start, has been read.
    bool started = false;
    // Set by the end-of-stream envelope; run finishes the stream only when it is set.
    bool finished = false;

    // Keeps `piece` in the stream's text while it fits the bound, then hands it over.
    void output(bool is_err, const Json& encoded) {
        // Decoded before the bound is checked so the handler gets the piece whether or not it is
        // kept.
        const std::string piece = decode_bytes(encoded);
        std::string& text = is_err ? outcome.stderr : outcome.stdout;
        // keep_within charges the piece against the stream's running total and sets its over-bound
        // flag when it no longer fits.
        if (support::keep_within(is_err ? kept_stderr : kept_stdout,
                                     is_err ? outcome.stderr_over_bound : outcome.stdout_over_bound, piece.size(),
                                     max_kept_output)) {
            text += piece;
        } else {
            // Swapping with an empty string releases the storage, not just the contents.
            std::string().swap(text);
        }
        const CommandOutputHandler& handler = is_err ? on_stderr : on_stdout;
        // Handlers see every piece, including those the bound drops.
        if (handler) handler(piece);
    }

    // Handles one envelope; true once the end-of-stream envelope was seen.
    void handle(EnvelopeReader::Envelope envelope) {
        // The request headers negotiate no compression, so a compressed message is a protocol
        // error.
        if ((envelope.flags & 0x01) != 0) {
            wire_detail::raise_connect_error("internal", "[internal] received a compressed message");
        }
        // A payload that is not JSON becomes the null `none`, which each branch below rejects in
        // its own words.
        const std::optional<Json> parsed = wire_detail::try_parse(envelope.payload);
        static const Json none;
        const Json& message = parsed ? *parsed : none;
        // The end-of-stream message must be an object; an error object inside it becomes a Connect
        // error with scrubbed code and message, and without one the stream ended cleanly.
        if ((envelope.flags & 0x02) != 0) {
            if (!parsed || !message.is_object()) {
                wire_detail::raise_connect_error("unknown", "[unknown] invalid end-of-stream message");
            }
            // Set before any error is raised, so run still finishes the stream when the daemon
            // reports an error.
            finished = true;
            if (const Json* error = member(message, "error"); error != nullptr && error->is_object()) {
                const std::string code = text_field(*error, "code").value_or("unknown");
                const std::string text = wire_detail::scrub(text_field(*error, "message").value_or(""), endpoint->config);
                wire_detail::raise_connect_error(
                    code, fmt::format("[{}] {}", wire_detail::scrub(code, endpoint->config), text));
            }
            return;
        }
        if (!message.is_object()) wire_detail::raise_connect_error("internal", "[internal] invalid message");
        const Json* event = member(message, "event");
        // Messages without an event object carry nothing to act on and are skipped.
        if (event == nullptr || !event->is_object()) return;
        // The first event must be start; any other first event means the process did not start.
        if (!started) {
            if (member(*event, "start") == nullptr) throw SandboxException("Expected start event");
            started = true;
            return;
        }
        // A data event may hold stdout, stderr or both, handled in that order.
        if (const Json* data = member(*event, "data"); data != nullptr) {
            if (const Json* out = member(*data, "stdout")) output(false, *out);
            if (const Json* err = member(*data, "stderr")) output(true, *err);
            return;
        }
        // The exit code stays zero when absent or not an integer; the error text is scrubbed
        // before it is kept.
        if (const Json* end = member(*event, "end"); end != nullptr) {
            outcome.ended = true;
            if (const Json* code = member(*end, "exitCode", "exit_code"); code != nullptr && code->is_number_integer()) {
                outcome.exit_code = code->get<int>();
            }
            if (const Json* error = member(*end, "error"); error != nullptr && error->is_string()) {
                outcome.error = endpoint->config.scrubber.scrub(error->get<std::string>());
            }
        }
    }

    // Handles the whole envelopes received so far; true once `until_started` is met (the start
    // event) or the stream has finished.
    bool take(bool until_started) {
        // Stops at the first envelope that meets the goal, leaving later whole envelopes buffered
        // for the next call.
        while (auto envelope = reader.next()) {
            handle(*envelope);
            if (finished) return true;
            if (until_started && started) return true;
        }
        return false;
    }

    // The body ended before its end-of-stream envelope.
    [[noreturn]] void ended_early() const {
        // Leftover bytes mean the body was cut inside an envelope; none means it simply lacked the
        // end-of-stream envelope.
        if (!reader.empty()) {
            wire_detail::raise_connect_error("invalid_argument", "[invalid_argument] protocol error: incomplete envelope");
        }
        wire_detail::raise_connect_error("unknown", "[unknown] missing EndStreamResponse");
    }

    // Reads until `until_started` is met (the start event) or the stream ends.
    asio::awaitable<void> read(bool until_started) {
        // Buffered envelopes are handled before reading more, so output that arrived in the same
        // chunk as the start event is not lost between open and the second read.
        while (!take(until_started)) {
            const auto piece = co_await stream->next_chunk();
            if (!piece) ended_early();
            reader.feed(*piece);
        }
    }

    asio::awaitable<void> open(http::Request request) {
        stream.emplace(co_await endpoint->config.client.stream(std::move(request)));
        const auto& head = stream->head();
        // A non-200 head maps to a Connect code, and "unavailable" is reported as a sandbox that
        // has stopped.
        if (head.status != 200) {
            const std::string code = wire_detail::connect_code_for_status(head.status);
            if (code == "unavailable") throw SandboxException("Sandbox is probably not running anymore");
            wire_detail::raise_connect_error(code, fmt::format("[{}] HTTP {}", code, head.status));
        }
        const auto type = head.headers.get("Content-Type");
        if (!type) wire_detail::raise_connect_error("unknown", "[unknown] missing content type");
        // rfind at position 0 is a prefix test, so parameters after the media type still pass.
        if (type->rfind("application/connect+json", 0) != 0) {
            wire_detail::raise_connect_error("internal", "[internal] unexpected content type");
        }
        // Reads only up to the start event; the rest of the stream is left for run's second read.
        co_await read(true);
        // Reached when the stream finished cleanly without any start event.
        if (!started) throw SandboxException("Sandbox is probably not running anymore");
    }
};

// What E2B says when a limit ends a run, code or a command: the caller's, or the request limit that
// bounds its response head.
struct RunTimeouts {
    // Message used when the caller's deadline had passed.
    const char* run;
    // Message used when a request limit fired while the deadline still held.
    const char* request;
};

// The caller's limit (zero or less: none) as the deadline of a run, taken when the call begins.
support::Deadline run_deadline(support::Seconds limit) {
    // Zero or negative means no limit: 0 s gives an unbounded deadline, 30 s one that passes 30 s
    // after this call.
    return support::Deadline(limit.count() > 0 ? std::optional(limit) : std::nullopt);
}

// The request limit of a run's response head (zero or less: none).
std::optional<support::Seconds> head_limit(support::Seconds request_timeout) {
    return request_timeout.count() > 0 ? std::optional(request_timeout) : std::nullopt;
}

// One step of a run awaited within the call's deadline and, where given, `request_limit` as well:
// every wait ends within what is left of the caller's limit whatever came before. A step the
// deadline ends is the run's time-out; one the request limit, or a time limit of the HTTP
// client's, ends while the deadline holds is the request's.
template <class T>
asio::awaitable<T> run_step(asio::awaitable<T> op, support::Deadline deadline, RunTimeouts texts,
                            std::optional<support::Seconds> request_limit = std::nullopt) {
    // Only time-outs are caught; the original is kept so raise_from gets it along with the message
    // chosen below.
    std::exception_ptr failure;
    try {
        // Without a request limit the step is bounded by the deadline alone.
        if (!request_limit) co_return co_await support::within(std::move(op), deadline);
        // The request limit wraps the step and the deadline wraps both, so whichever ends first
        // stops it.
        auto limited = support::with_timeout(std::move(op), *request_limit);
        co_return co_await support::within(std::move(limited), deadline);
    } catch (const support::TimeoutError&) {
        failure = std::current_exception();
    }
    // deadline.passed() picks the text: a 10 s run whose head stalls past 10 s gets the run text,
    // while a 60 s run whose head hits a 30 s request limit gets the request text.
    support::raise_from(TimeoutException(deadline.passed() ? texts.run : texts.request), failure);
}

class WireCommands final : public Commands {
public:
    explicit WireCommands(std::shared_ptr<const Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

    asio::awaitable<CommandResult> run(std::string cmd, CommandRunOptions options) override {
        // The command runs through /bin/bash -l -c, a login shell, with the whole command as one
        // argument.
        Json process = {{"cmd", "/bin/bash"}, {"args", Json::array({"-l", "-c", cmd})}};
        // Only a non-empty object of environment variables is sent.
        if (options.envs && options.envs->is_object() && !options.envs->empty()) {
            process["envs"] = Json(*options.envs);
        }
        const std::string payload = request_text(Json{{"process", std::move(process)}, {"stdin", false}}, "command");
        // The body is one Connect envelope framed by hand: flags 0 (neither compressed nor
        // end-of-stream) then the big-endian size, e.g. a 300-byte payload is preceded by 00 00 00
        // 01 2C.
        const auto size = static_cast<std::uint32_t>(payload.size());
        std::string body;
        body.reserve(payload.size() + 5);
        body += '\0';
        body += static_cast<char>((size >> 24) & 0xFF);
        body += static_cast<char>((size >> 16) & 0xFF);
        body += static_cast<char>((size >> 8) & 0xFF);
        body += static_cast<char>(size & 0xFF);
        body += payload;

        // A timeout of zero or less means no limit, and then no Connect-Timeout-Ms header is sent.
        const bool limited = options.timeout.count() > 0;
        http::Request request;
        request.method = "POST";
        request.url = http::Url::parse(endpoint_->envd_url + "/process.Process/Start");
        request.headers.add("Content-Type", "application/connect+json");
        request.headers.add("Connect-Protocol-Version", "1");
        if (limited) {
            // Rounded up to whole milliseconds: 2.5 s gives 2500 and 0.0004 s gives 1, so a tiny
            // limit never becomes zero.
            const auto ms = static_cast<std::int64_t>(std::ceil(options.timeout.count() * 1000.0));
            request.headers.add("Connect-Timeout-Ms", std::to_string(ms));
        }
        request.headers.add("Keepalive-Ping-Interval", "50");
        endpoint_->add_envd_headers(request.headers, envd_port);
        // Basic credentials with the user name and an empty password, sent only when the daemon
        // needs the default user.
        if (endpoint_->user) request.headers.add("Authorization", "Basic " + support::base64_encode(*endpoint_->user + ":"));
        request.body = std::move(body);
        const auto request_timeout = endpoint_->config.request_timeout;
        // Taken before opening, so time spent opening counts against the caller's limit.
        const support::Deadline deadline = run_deadline(options.timeout);
        // A quiet command is not a broken one: the caller's limit or none.
        request.options = http::bounded(request_timeout, http::run_bound(deadline));

        // Held by pointer; open and read are member coroutines working on its state.
        auto call = std::make_shared<CommandCall>();
        call->endpoint = endpoint_;
        call->on_stdout = std::move(options.on_stdout);
        call->on_stderr = std::move(options.on_stderr);
        call->max_kept_output = options.max_kept_output;
        constexpr RunTimeouts timed_out{.run = "[deadline_exceeded] the operation timed out",
                                        .request = "[canceled] Request handshake timed out"};
        // Opening is bounded by the request limit as well as the deadline, since it ends once the
        // start event has arrived.
        co_await run_step(call->open(std::move(request)), deadline, timed_out, head_limit(request_timeout));
        // A read failure is held until the stream's state has been settled below.
        std::exception_ptr failure;
        try {
            co_await run_step(call->read(false), deadline, timed_out);
            // Output that arrived in time and was still being read when the limit passed: the limit holds.
            if (deadline.passed()) throw TimeoutException(timed_out.run);
        } catch (...) {
            failure = std::current_exception();
        }
        // The end-of-stream envelope (with an error or none) is the last message, not the end of
        // the body: the connection serves the next call once that has been read too, which the
        // result does not wait for.
        if (call->finished) call->stream->finish();
        // Rethrown only after a finished stream was released.
        if (failure) std::rethrow_exception(failure);

        ProcessOutcome& outcome = call->outcome;
        // A stream that finished without an end event has no exit code to report.
        if (!outcome.ended) throw SandboxException("Process exited without a result");
        // A nonzero exit fails the call but still hands over both outputs and their over-bound
        // flags.
        if (outcome.exit_code != 0) {
            // Copied because outcome.error is moved into the detail within the same expression.
            const std::string message = outcome.error;
            throw CommandExitException(message, CommandExitDetail{.exit_code = outcome.exit_code,
                                                                  .stdout = std::move(outcome.stdout),
                                                                  .stderr = std::move(outcome.stderr),
                                                                  .error = std::move(outcome.error),
                                                                  .stdout_over_bound = outcome.stdout_over_bound,
                                                                  .stderr_over_bound = outcome.stderr_over_bound});
        }
        co_return CommandResult{.stdout = std::move(outcome.stdout),
                                .stderr = std::move(outcome.stderr),
                                .exit_code = 0,
                                .stdout_over_bound = outcome.stdout_over_bound,
                                .stderr_over_bound = outcome.stderr_over_bound};
    }

private:
    std::shared_ptr<const Endpoint> endpoint_;
};

// ---- Files ------------------------------------------------------------------------------------------

class WireFilesystem final : public Filesystem {
public:
    explicit WireFilesystem(std::shared_ptr<const Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

    asio::awaitable<support::Bytes> read(std::string path, ReadOptions options) override {
        http::Request request;
        request.method = "GET";
        // The path goes in the query, followed by the user when the daemon needs one.
        request.url = http::Url::parse(endpoint_->envd_url + "/files?path=" + wire_detail::form_encode(path) +
                                       endpoint_->user_query("&"));
        endpoint_->add_envd_headers(request.headers, envd_port);
        // A per-call request timeout overrides the configured one.
        request.options = http::bounded(options.request_timeout.value_or(endpoint_->config.request_timeout), options.bound);
        // The file is as long as it is; an error answer is bounded as every other answer.
        request.max_body_size = http::no_body_limit;
        // The file body is unlimited, while download gets the default limit for an error answer's
        // body.
        http::Response response =
            co_await endpoint_->config.client.download(std::move(request), http::default_max_body_size);
        if (response.status != 200) raise_files_error(response, *endpoint_);
        co_return std::move(response.body);
    }

    asio::awaitable<std::vector<WriteInfo>> write_files(std::vector<WriteEntry> entries, WriteOptions options) override {
        // Nothing to write sends no request.
        if (entries.empty()) co_return std::vector<WriteInfo>{};
        const std::string boundary = make_boundary();
        std::size_t size = 0;
        // Reserve estimate: each part's fixed header lines are counted as 160 bytes beyond its
        // path and data.
        for (const auto& entry : entries) size += entry.path.size() + entry.data.size() + 160;
        std::string body;
        body.reserve(size + boundary.size() + 8);
        for (const auto& entry : entries) {
            // The path is written inside a quoted header value, so a quote or line break would end
            // that value or header early.
            if (entry.path.find_first_of("\"\r\n") != std::string::npos) {
                throw std::invalid_argument("a file path must not contain quotes or line breaks");
            }
            body.append("--").append(boundary).append("\r\n");
            body.append("Content-Disposition: form-data; name=\"file\"; filename=\"").append(entry.path).append("\"\r\n");
            body.append("Content-Type: application/octet-stream\r\n\r\n");
            body.append(entry.data);
            body.append("\r\n");
        }
        // The closing delimiter adds "--" after the boundary to end the form.
        body.append("--").append(boundary).append("--\r\n");

        std::string target = endpoint_->envd_url + "/files";
        // A single file also names its path in the query; several files rely on each part's
        // filename.
        if (entries.size() == 1) {
            target += "?path=" + wire_detail::form_encode(entries.front().path) + endpoint_->user_query("&");
        } else {
            target += endpoint_->user_query("?");
        }
        http::Request request;
        request.method = "POST";
        request.url = http::Url::parse(target);
        request.headers.add("Content-Type", "multipart/form-data; boundary=" + boundary);
        endpoint_->add_envd_headers(request.headers, envd_port);
        request.body = std::move(body);
        request.options = http::bounded(endpoint_->config.request_timeout, options.bound);
        const http::Response response = co_await endpoint_->config.client.request(std::move(request));
        if (response.status != 200) raise_files_error(response, *endpoint_);
        const Json reply = wire_detail::parse_reply(response.body, "file write");
        // The reply must be a non-empty array; each item's path and name become empty when absent.
        if (!reply.is_array() || reply.empty()) {
            throw http::RemoteProtocolError("the file write reply is not a list of written files");
        }
        std::vector<WriteInfo> written;
        written.reserve(reply.size());
        for (const auto& item : reply) {
            written.push_back({.path = text_field(item, "path").value_or(""), .name = text_field(item, "name").value_or("")});
        }
        co_return written;
    }

private:
    // Gives 32 hex digits from two 64-bit draws; the generator is per thread and seeded once, so
    // threads never share its state.
    static std::string make_boundary() {
        thread_local std::mt19937_64 random{std::random_device{}()};
        return fmt::format("----vemo-e2b-{:016x}{:016x}", random(), random());
    }

    std::shared_ptr<const Endpoint> endpoint_;
};

// ---- Code runs ----------------------------------------------------------------------------------------

const vemo_core::Logger& sandbox_logger() {
    // Created on first use; a function-local static is initialised once even with concurrent first
    // calls.
    static const vemo_core::Logger logger = vemo_core::LoggerManager().get_logger("vemo_tools.sdk.e2b.sandbox");
    return logger;
}

// Reads the /execute NDJSON stream, handing each output line over as it arrives.
struct ExecuteCall {
    std::shared_ptr<const Endpoint> endpoint;
    std::optional<http::ResponseStream> stream;
    // The caller's options, holding the output handlers and the kept-output bound.
    RunCodeOptions options;
    // The result built from the stream; its logs are created at the first output event.
    Execution execution;
    // The bound on the texts one line may keep, shared among them by share_texts.
    std::size_t max_line = support::MAX_EVENT_BYTES;
    // The line being read. Every line is read as it streams, whatever its length: a run reads
    // nothing of an event but its type and texts, so what else it holds is only checked, never kept.
    std::optional<wire_detail::LineReader> reading;
    std::size_t kept_stdout = 0;  // what each stream's kept lines take
    std::size_t kept_stderr = 0;

    // Keeps `value` in the stream's record while `cost` fits the bound; past it the record lets go.
    void keep(bool is_err, const std::optional<std::string>& value, std::size_t cost) {
        // output() has created the logs before calling this.
        auto& logs = *execution.logs;
        auto& over = is_err ? logs.stderr_over_bound : logs.stdout_over_bound;
        // Once over the bound, later lines are neither counted nor kept.
        if (over) return;
        auto& log = is_err ? logs.stderr : logs.stdout;
        // Each line costs its sent text size plus one string object, so many short lines also
        // exhaust the bound.
        if (!support::keep_within(is_err ? kept_stderr : kept_stdout, over, cost + sizeof(std::string),
                                  options.max_kept_output)) {
            // Swapping with an empty vector releases the kept lines' storage.
            std::vector<std::string>().swap(log);
            return;
        }
        // A line whose text was absent is kept as empty.
        log.push_back(value.value_or(""));
    }

    // One output message: kept, then handed over. `text_bytes`: what its text held as sent, which
    // the record's bound counts even when the message was cut.
    void output(bool is_err, std::optional<std::string> value, std::size_t text_bytes) {
        // Created lazily, so a run with no output events returns no logs at all.
        if (!execution.logs) execution.logs.emplace();
        keep(is_err, value, text_bytes);
        const OutputHandler& handler = is_err ? options.on_stderr : options.on_stdout;
        // The handler gets every line, kept or not.
        if (handler) handler(OutputMessage{.line = std::move(value), .error = is_err});
    }

    // A line has ended: its event, the texts a run reads of it sharing the bound (the error's
    // masked, their texts keeping room before the bound to mask a secret it cuts); the text it cut
    // last ends with a line that says what was dropped.
    void line_ended() {
        using Reader = wire_detail::LineReader;
        // The event is taken and the reader dropped first, so the next byte starts a new line.
        Reader::Event event = reading->finish();
        reading.reset();
        // Blank lines carry no event.
        if (event.blank) return;
        const std::string type = event.type.value_or("");
        const bool output_event = type == "stdout" || type == "stderr";
        // Only stdout, stderr and error events matter to a run; any other type is dropped once
        // read.
        if (!output_event && type != "error") return;
        // Texts of another kind of event take no share of the bound.
        for (std::size_t i = 0; i < Reader::MEMBER_COUNT; ++i) {
            // Output events keep only their text member; error events keep every member but text.
            if (output_event != (i == Reader::TEXT)) event.members[i].reset();
        }
        // Bytes the text held as sent, counted even when the reader cut it.
        const std::size_t text_bytes = event.members[Reader::TEXT] ? event.members[Reader::TEXT]->seen : 0;
        // Only error texts go through the scrubber; output text is passed on as it came.
        auto shared = support::share_texts(event.members, max_line, output_event ? nullptr : &endpoint->config.scrubber);
        auto& texts = shared.texts;
        // When the shared bound cut a text, the last one cut gets the closing line and a warning
        // is logged.
        if (shared.last_cut) {
            support::end_cut_text(*texts[*shared.last_cut], event.line_bytes, shared.lost, max_line);
            sandbox_logger().warning(
                support::event_cut_message(type, shared.kept, shared.lost, event.line_bytes, max_line));
        }
        if (output_event) {
            output(type == "stderr", std::move(texts[Reader::TEXT]), text_bytes);
        } else {
            // A later error event replaces any error recorded earlier in the run.
            execution.error = ExecutionError{.name = std::move(texts[Reader::NAME]),
                                             .value = std::move(texts[Reader::VALUE]),
                                             .traceback = std::move(texts[Reader::TRACEBACK])};
        }
    }

    void feed(std::string_view chunk) {
        // A chunk may hold several lines or part of one: chunks "a\nb" and "c\n" end line "a",
        // then feed "b" and "c" into one reader that ends as "bc".
        while (!chunk.empty()) {
            const auto newline = chunk.find('\n');
            // Each line gets a fresh reader, given max_line and the scrubber's reach.
            if (!reading) reading.emplace(max_line, endpoint->config.scrubber.reach());
            // Only the part before the newline is fed; with no newline the whole chunk is.
            reading->feed(chunk.substr(0, newline));
            if (newline == std::string_view::npos) return;
            chunk.remove_prefix(newline + 1);
            line_ended();
        }
    }

    // The body has ended: its last line may lack a line break.
    void finish() {
        // Ends the unterminated last line, if any bytes of it were fed.
        if (reading) line_ended();
    }

    asio::awaitable<void> read_body() {
        while (const auto piece = co_await stream->next_chunk()) feed(*piece);
        finish();
    }

    asio::awaitable<void> open(http::Request request) {
        // Only the head is awaited; run_code checks the status itself.
        stream.emplace(co_await endpoint->config.client.stream(std::move(request)));
    }
};

class WireSandbox final : public AsyncSandbox {
public:
    // All three views share one endpoint, so they see the same tokens, URLs and user.
    explicit WireSandbox(std::shared_ptr<const Endpoint> endpoint)
        : endpoint_(std::move(endpoint)),
          files_(std::make_shared<WireFilesystem>(endpoint_)),
          commands_(std::make_shared<WireCommands>(endpoint_)) {}

    [[nodiscard]] std::shared_ptr<Filesystem> files() const override { return files_; }
    [[nodiscard]] std::shared_ptr<Commands> commands() const override { return commands_; }
    [[nodiscard]] std::optional<std::string> sandbox_id() const override { return endpoint_->id; }
    // This client supports changing a sandbox's time-out and signed download URLs.
    [[nodiscard]] bool has_set_timeout() const override { return true; }
    [[nodiscard]] bool has_download_url() const override { return true; }

    asio::awaitable<void> kill() override {
        // The id is path-encoded so whatever it holds stays one path segment.
        wire_detail::ApiCall call{.method = "DELETE", .path = "/sandboxes/" + http::encode_path_segment(endpoint_->id)};
        const http::Response response = co_await wire_detail::api_request(endpoint_->config, std::move(call));
        if (response.status >= 200 && response.status < 300) co_return;
        // Not found: the sandbox is gone already, which is what a kill asks for.
        if (response.status == 404) co_return;
        // Some answers report not-found through a JSON body's code instead of the status; those
        // count as gone too.
        if (const auto reply = wire_detail::try_parse(response.body);
            reply && reply->is_object() && reply->value("code", Json()) == Json(404)) {
            co_return;
        }
        wire_detail::raise_api_error(response, wire_detail::Surface::sandbox, endpoint_->config);
    }

    asio::awaitable<void> set_timeout(std::int64_t seconds) override {
        wire_detail::ApiCall call{.method = "POST",
                                  .path = "/sandboxes/" + http::encode_path_segment(endpoint_->id) + "/timeout",
                                  .body = Json{{"timeout", seconds}}};
        const http::Response response = co_await wire_detail::api_request(endpoint_->config, std::move(call));
        if (response.status >= 200 && response.status < 300) co_return;
        // A not-found in the body's code names the sandbox; every other failure, a bare 404 status
        // included, goes to raise_api_error.
        if (const auto reply = wire_detail::try_parse(response.body);
            reply && reply->is_object() && reply->value("code", Json()) == Json(404)) {
            throw SandboxException(fmt::format("Sandbox {} not found", endpoint_->id));
        }
        wire_detail::raise_api_error(response, wire_detail::Surface::sandbox, endpoint_->config);
    }

    asio::awaitable<std::string> download_url(std::string path) override {
        // Each parameter is built with a leading "&" and the first turned into "?": user "user"
        // and path "/a" give "?username=user&path=..."; with no user, path or token the URL has no
        // query.
        std::string query = endpoint_->user_query("&");
        if (!path.empty()) query += "&path=" + wire_detail::form_encode(path);
        if (endpoint_->access_token) {
            // The signature covers the path, the "read" operation, the user (empty when none) and
            // the access token, and is added only when the sandbox has a token.
            query += "&signature=" + wire_detail::form_encode(file_url_signature(
                                         path, "read", endpoint_->user.value_or(""), endpoint_->access_token->reveal()));
        }
        if (!query.empty()) query[0] = '?';
        co_return endpoint_->envd_direct_url + "/files" + query;
    }

    // Downloads reuse the configured HTTP client.
    [[nodiscard]] std::optional<http::Client> download_client() const override { return endpoint_->config.client; }
    [[nodiscard]] support::Seconds request_timeout() const override { return endpoint_->config.request_timeout; }

    asio::awaitable<Execution> run_code(std::string code, RunCodeOptions options) override {
        // The same rule for environment variables as commands, under the interpreter's key
        // env_vars.
        Json body = {{"code", std::move(code)}, {"language", options.language}};
        if (options.envs && options.envs->is_object() && !options.envs->empty()) {
            body["env_vars"] = Json(*options.envs);
        }
        http::Request request;
        request.method = "POST";
        request.url = http::Url::parse(endpoint_->interpreter_url + "/execute");
        request.headers.add("Content-Type", "application/json");
        // Headers are set by hand instead of add_envd_headers because this call names the
        // interpreter port and may carry the traffic token.
        request.headers.add("E2b-Sandbox-Id", endpoint_->id);
        request.headers.add("E2b-Sandbox-Port", std::string(interpreter_port));
        // An empty traffic token is not sent.
        if (endpoint_->traffic_token && !endpoint_->traffic_token->reveal().empty()) {
            request.headers.add("E2B-Traffic-Access-Token", endpoint_->traffic_token->reveal());
        }
        if (endpoint_->access_token) request.headers.add("X-Access-Token", endpoint_->access_token->reveal());
        request.headers.add("User-Agent", wire_detail::user_agent());
        request.body = request_text(body, "code run");
        const auto request_timeout = endpoint_->config.request_timeout;
        // Taken before opening, so opening counts against the caller's limit.
        const support::Deadline deadline = run_deadline(options.timeout);
        // Code may compute quietly for long: the caller's limit or none.
        request.options = http::bounded(request_timeout, http::run_bound(deadline));

        auto call = std::make_shared<ExecuteCall>();
        call->endpoint = endpoint_;
        // The options move into the call, whose handlers run while the body streams.
        call->options = std::move(options);

        constexpr RunTimeouts timed_out{
            .run = "Execution timed out — the 'timeout' option can be used to increase this timeout",
            .request = "Request timed out — the 'request_timeout' option can be used to increase this timeout"};
        // Only the head is awaited under both limits; its status is checked next.
        co_await run_step(call->open(std::move(request)), deadline, timed_out, head_limit(request_timeout));
        const int status = call->stream->head().status;
        if (status < 200 || status >= 300) {
            // Statuses other than 502 and 404 fail with the head's reason alone, without reading
            // the body.
            if (status != 502 && status != 404) {
                const auto& head = call->stream->head();
                throw SandboxException(fmt::format("{} {}", status, wire_detail::scrub(head.reason, endpoint_->config)));
            }
            // Its text, within what is left of the caller's limit; a body that limit ends, or that
            // the library cannot read, keeps the status all the same.
            auto answer = http::read_response(std::move(*call->stream));
            // Bounded by the deadline only.
            const http::Response response = co_await run_step(std::move(answer), deadline, timed_out);
            // A 502 is reported as a time-out with the body's text in front.
            if (status == 502) {
                throw TimeoutException(body_text(response, *endpoint_) +
                                       ": This error is likely due to sandbox timeout. You can modify the sandbox "
                                       "timeout by passing 'timeout' when starting the sandbox.");
            }
            throw SandboxException(body_text(response, *endpoint_));
        }
        // The body is read to its end under the deadline alone, since code may stay quiet for
        // long.
        co_await run_step(call->read_body(), deadline, timed_out);
        // Output that arrived in time and was still being read when the limit passed: the limit holds.
        if (deadline.passed()) throw TimeoutException(timed_out.run);
        co_return std::move(call->execution);
    }

private:
    std::shared_ptr<const Endpoint> endpoint_;
    std::shared_ptr<WireFilesystem> files_;
    std::shared_ptr<WireCommands> commands_;
};

// "https://<authority>", refused unless the service's id and domain make exactly that authority (the
// default port spelled out names the same host): a stray "/", "#" or blank would send the sandbox's
// token elsewhere or fail at every later call.
std::string host_url(const std::string& authority) {
    std::string url = "https://" + authority;
    std::string lowered = authority;
    // The input is compared lowercased against the parsed authority.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool same = false;
    try {
        const http::Url parsed = http::Url::parse(url);
        const std::string made = parsed.authority();
        same = (made == lowered || made + ":443" == lowered) && parsed.target == "/" &&
               url.find_first_of("/?#", 8) == std::string::npos;
    } catch (const std::invalid_argument&) {
        // A parse failure is a refusal too.
        same = false;
    }
    if (!same) throw http::RemoteProtocolError("the sandbox creation reply names a sandbox or domain that makes no host");
    return url;
}

// Null counts as absent; any other non-string value is the caller's error.
std::optional<std::string> extra_text(const nlohmann::ordered_json& extra, const char* name) {
    const auto found = extra.find(name);
    if (found == extra.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw std::invalid_argument(fmt::format("{} must be a string", name));
    return found->get<std::string>();
}

// Copies an object whose values are all strings into a Json object; any other shape throws, naming
// the option.
Json string_map(const nlohmann::ordered_json& value, const char* name) {
    if (!value.is_object()) throw std::invalid_argument(fmt::format("{} must be an object of strings", name));
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
        if (!item.is_string()) throw std::invalid_argument(fmt::format("{} must be an object of strings", name));
        out[key] = item.get<std::string>();
    }
    return out;
}

// Kills a sandbox whose creation reply was refused; a failed kill leaves it to its lifetime.
asio::awaitable<void> kill_refused(std::shared_ptr<WireSandbox> sandbox) {
    // A failed kill is logged, not thrown, so the refusal that caused it stays what the caller
    // sees.
    std::exception_ptr failure;
    try {
        co_await sandbox->kill();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::exception& error = support::ordinary_error(failure);
        sandbox_logger().warning(fmt::format("Failed to kill E2B sandbox {} after refusing its creation reply: {}",
                                   sandbox->sandbox_id().value_or(""), error.what()));
    }
}

class WireSandboxClient final : public SandboxClient {
public:
    explicit WireSandboxClient(WireOptions options) : options_(std::move(options)) {}

    asio::awaitable<std::shared_ptr<AsyncSandbox>> create(SandboxCreateOptions options) override {
        static constexpr std::array<std::string_view, 6> known{"envs",    "metadata",    "allow_internet_access",
                                                               "api_url", "sandbox_url", "request_timeout"};
        // A non-object extra is treated as empty.
        const nlohmann::ordered_json& extra = options.extra.is_object() ? options.extra : nlohmann::ordered_json::object();
        // Any key outside the six known is refused before any request is made.
        for (const auto& [key, value] : extra.items()) {
            if (std::find(known.begin(), known.end(), key) == known.end()) {
                throw std::invalid_argument(fmt::format("unknown E2B create option \"{}\"", key));
            }
        }
        wire_detail::ConfigOverrides overrides{.api_key = options.api_key,
                                               .domain = options.domain,
                                               .api_url = extra_text(extra, "api_url"),
                                               .sandbox_url = extra_text(extra, "sandbox_url")};
        // Any JSON number is accepted, read as seconds; null leaves the configured value.
        if (const auto found = extra.find("request_timeout"); found != extra.end() && !found->is_null()) {
            if (!found->is_number()) throw std::invalid_argument("request_timeout must be a number of seconds");
            overrides.request_timeout = support::Seconds(found->get<double>());
        }
        Config config = wire_detail::resolve(options_, overrides);

        // The template defaults to default_template; the timeout is sent as the caller gave it.
        Json body = {{"templateID", options.template_.value_or(std::string(default_template))},
                     {"timeout", options.timeout}};
        if (const auto found = extra.find("envs"); found != extra.end() && !found->is_null()) {
            body["envVars"] = string_map(*found, "envs");
        }
        if (const auto found = extra.find("metadata"); found != extra.end() && !found->is_null()) {
            body["metadata"] = string_map(*found, "metadata");
        }
        if (const auto found = extra.find("allow_internet_access"); found != extra.end() && !found->is_null()) {
            if (!found->is_boolean()) throw std::invalid_argument("allow_internet_access must be a boolean");
            body["allow_internet_access"] = found->get<bool>();
        }
        (void)request_text(body, "sandbox creation request");
        wire_detail::ApiCall call{.method = "POST", .path = "/v2/sandboxes", .body = std::move(body)};
        const http::Response response = co_await wire_detail::api_request(config, std::move(call));
        if (response.status < 200 || response.status >= 300) {
            wire_detail::raise_api_error(response, wire_detail::Surface::sandbox, config);
        }
        const Json reply = wire_detail::parse_reply(response.body, "sandbox creation");
        const auto id = text_field(reply, "sandboxID");
        // A reply without a usable id leaves nothing to address or roll back, so it is refused
        // outright.
        if (!id || id->empty()) throw http::RemoteProtocolError("the sandbox creation reply has no sandboxID");

        auto endpoint = std::make_shared<Endpoint>();
        // The reply's domain wins; absent or empty falls back to the configured one.
        const std::string domain = [&] {
            auto given = text_field(reply, "domain");
            return given && !given->empty() ? *given : config.domain;
        }();
        // Every failure text of the sandbox, its teardown included, masks its tokens with the key.
        if (auto token = text_field(reply, "envdAccessToken")) {
            // Added to the config's scrubber before the config moves into the endpoint, so every
            // later error text of this sandbox masks it.
            config.scrubber.add(*token);
            endpoint->access_token = support::SecretString(*token);
        }
        if (auto token = text_field(reply, "trafficAccessToken")) {
            config.scrubber.add(*token);
            endpoint->traffic_token = support::SecretString(*token);
        }
        // Only a version that envd_needs_default_user reads as older than 0.4.0 makes every daemon
        // call name the default user; no version means no user.
        if (const auto version = text_field(reply, "envdVersion");
            version && wire_detail::envd_needs_default_user(*version)) {
            endpoint->user = std::string(default_user);
        }
        endpoint->id = *id;
        endpoint->config = std::move(config);
        std::exception_ptr refused;
        try {
            // A configured sandbox_url serves all three roles and skips the host checks.
            if (endpoint->config.sandbox_url) {
                endpoint->envd_url = endpoint->envd_direct_url = endpoint->interpreter_url = *endpoint->config.sandbox_url;
            } else {
                // Per-sandbox hosts are port-id.domain, e.g. "49983-abc.example.org".
                endpoint->envd_direct_url = host_url(fmt::format("{}-{}.{}", envd_port, *id, domain));
                // Shared domains send daemon RPC and /files through "sandbox." + domain, naming
                // the sandbox by the E2b-Sandbox-Id and E2b-Sandbox-Port headers, while signed
                // URLs keep the per-sandbox host.
                endpoint->envd_url =
                    is_shared_host_domain(domain) ? host_url("sandbox." + domain) : endpoint->envd_direct_url;
                endpoint->interpreter_url = host_url(fmt::format("{}-{}.{}", interpreter_port, *id, domain));
            }
        } catch (...) {
            refused = std::current_exception();
        }
        if (refused) {
            // The service made the sandbox all the same: kill it by its id, whatever the caller does
            // meanwhile, as every failed creation is rolled back. The refusal is what the caller sees.
            co_await asio::this_coro::reset_cancellation_state();
            auto rollback = kill_refused(std::make_shared<WireSandbox>(std::move(endpoint)));
            try {
                co_await support::shielded(std::move(rollback));
            } catch (...) {
            }
            // The host refusal is what the caller receives, after the rollback.
            std::rethrow_exception(refused);
        }
        co_return std::make_shared<WireSandbox>(std::move(endpoint));
    }

private:
    WireOptions options_;
};

}  // namespace wire_detail_sandbox

std::optional<std::string> wire_detail::try_dump(const Json& body) {
    // The library's dump throws type_error for strings that are not valid UTF-8, which becomes
    // nothing here.
    try {
        return body.dump();
    } catch (const Json::type_error&) {
        return std::nullopt;
    }
}

// Accepts standard and URL-safe base64 alike, padded or not, skipping whitespace. For "TWE=": T=19
// starts a group; W=22 makes 1238 and emits 1238>>4 = 77; E=4 makes 79236 and emits
// (79236>>2)&0xFF = 97; "=" resets the count, leaving two bytes.
std::string wire_detail::decode_rpc_bytes(std::string_view text) {
    std::string out;
    // Three bytes per four characters, plus room for a short final group.
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    int count = 0;
    for (const char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+' || c == '-') {
            value = 62;
        } else if (c == '/' || c == '_') {
            value = 63;
        } else if (c == '=') {
            count = 0;  // padding ends a group wherever it stands
            continue;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        } else {
            wire_detail::raise_connect_error("invalid_argument", "[invalid_argument] invalid base64 string");
        }
        // Older bits shift out of the 32-bit group harmlessly, since each byte is masked from the
        // low bits, so the group is never cleared.
        group = (group << 6) | static_cast<std::uint32_t>(value);
        // Each character after the first of a group completes one more byte.
        if (count > 0) out += static_cast<char>((group >> (2 * (3 - count))) & 0xFF);
        count = (count + 1) % 4;
    }
    // One leftover character carries 6 bits, less than a byte, so it is refused; two or three
    // leftover characters have already emitted their bytes.
    if (count == 1) wire_detail::raise_connect_error("invalid_argument", "[invalid_argument] invalid base64 string");
    return out;
}

bool wire_detail::envd_needs_default_user(std::string_view version) noexcept {
    // A leading v or V is ignored.
    if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
    std::array<unsigned long, 3> parts{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            // Missing minor or patch parts stay zero, so "0.4" reads as 0.4.0.
            if (at == version.size() || version[at] != '.') break;
            ++at;
        }
        const auto* begin = version.data() + at;
        const auto [end, ec] = std::from_chars(begin, version.data() + version.size(), parts[i]);
        if (ec != std::errc()) return false;  // unreadable: a current daemon
        at += static_cast<std::size_t>(end - begin);
    }
    // A '-' after the numbers marks a prerelease, which sorts before its release: "0.4.0-rc1"
    // still needs the user.
    const bool prerelease = at < version.size() && version[at] == '-';
    // Anything after the numbers but a '-' or '+' makes the version unreadable and read as
    // current: "0.4.0x" gives false, while "0.3.9+b" gives true.
    if (at < version.size() && !prerelease && version[at] != '+') return false;
    const std::array<unsigned long, 3> first_with_users{0, 4, 0};
    // Arrays compare lexicographically: {0,3,9} < {0,4,0}, so 0.3.9 needs the user and 0.4.0 or
    // 1.0.0 does not.
    return parts < first_with_users || (parts == first_with_users && prerelease);
}

namespace wire_detail {

// Parses a whole process body fed in slices of `piece` bytes (at least 1) with an empty endpoint,
// so envelopes split across feeds are exercised; the outcome is returned without the exit-code and
// end checks that run applies.
CommandResult read_process_stream(std::string_view body, std::size_t piece, CommandRunOptions options) {
    wire_detail_sandbox::CommandCall call;
    call.endpoint = std::make_shared<const wire_detail_sandbox::Endpoint>();
    call.on_stdout = std::move(options.on_stdout);
    call.on_stderr = std::move(options.on_stderr);
    call.max_kept_output = options.max_kept_output;
    piece = std::max<std::size_t>(piece, 1);
    for (std::size_t at = 0;; at += piece) {
        // take runs before each feed, so the body stops at a whole end-of-stream envelope even
        // when bytes remain after it.
        if (call.take(false)) {
            auto& outcome = call.outcome;
            return {.stdout = std::move(outcome.stdout),
                    .stderr = std::move(outcome.stderr),
                    .exit_code = outcome.exit_code,
                    .stdout_over_bound = outcome.stdout_over_bound,
                    .stderr_over_bound = outcome.stderr_over_bound};
        }
        // Every byte has been fed and still no end-of-stream envelope arrived.
        if (at >= body.size()) call.ended_early();
        call.reader.feed(body.substr(at, piece));
    }
}

// Parses a whole /execute body fed in slices of `piece` bytes (at least 1), with the given line
// bound and scrubber, and returns the execution as built.
Execution read_execute_stream(std::string_view body, std::size_t piece, RunCodeOptions options, std::size_t max_line,
                              const support::Scrubber& scrubber) {
    wire_detail_sandbox::ExecuteCall call;
    auto endpoint = std::make_shared<wire_detail_sandbox::Endpoint>();
    endpoint->config.scrubber = scrubber;
    call.endpoint = std::move(endpoint);
    call.options = std::move(options);
    call.max_line = max_line;
    piece = std::max<std::size_t>(piece, 1);
    // Slices that split lines exercise the partial-line path of feed.
    for (std::size_t at = 0; at < body.size(); at += piece) call.feed(body.substr(at, piece));
    call.finish();
    return std::move(call.execution);
}

}  // namespace wire_detail

// The entry point for building a client; every sandbox it creates shares nothing with others but
// these options.
std::shared_ptr<SandboxClient> make_wire_sandbox_client(WireOptions options) {
    return std::make_shared<wire_detail_sandbox::WireSandboxClient>(std::move(options));
}

}  // namespace vemo_tools::sdk::e2b
