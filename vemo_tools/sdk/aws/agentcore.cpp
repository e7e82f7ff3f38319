/*
 * Implements a code-interpreter client for the bedrock-agentcore REST-JSON service. WireClient
 * builds JSON bodies and paths to start, invoke and stop sessions, and sends them through one
 * ServiceCaller. An invoke's answer is an event stream: FirstMessageCheck wraps it in a
 * WireEventSource and reads the first event before the call returns. The source is then handed to
 * the response's EventStream. WireEventSource feeds chunks to an event-stream decoder and
 * interprets each message. It skips events that are not results, turns exception and error
 * messages into scrubbed ClientErrors, and parses result payloads with
 * parse_code_interpreter_result.
 */
#include "vemo_tools/sdk/aws/agentcore.hpp"

#include <stdexcept>
#include <utility>

#include "vemo_tools/sdk/aws/errors.hpp"
#include "vemo_tools/sdk/aws/event_stream.hpp"
#include "vemo_tools/sdk/aws/json_reply.hpp"
#include "vemo_tools/sdk/aws/service_call.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/base64.hpp"
#include "vemo_tools/support/json.hpp"

namespace vemo_tools::sdk::aws {

namespace asio = boost::asio;

namespace aws_agentcore_detail {

// Endpoint, signing name and protocol shared by every call that WireClient's caller sends.
constexpr detail::ServiceSpec kSpec{AGENTCORE_ENDPOINT, "bedrock-agentcore", detail::Protocol::rest_json};

// Every shape fault found while parsing a result goes through here, so callers meet a single
// EventStreamError type for them.
[[noreturn]] void malformed(const std::string& what) {
    throw EventStreamError("event stream: malformed result event (" + what + ")");
}

// An absent key and a null value both give nullopt. Only a present value of the wrong type throws.
std::optional<std::string> opt_string(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) malformed(std::string(key) + " is not a string");
    return it->get<std::string>();
}

// Same absent-or-null rule as opt_string; a present string is decoded from base64 into bytes.
std::optional<support::Bytes> opt_blob(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) malformed(std::string(key) + " is not a string");
    try {
        // Decoded from the parsed text itself: a file's base64 is not copied first.
        return support::base64_decode(it->get_ref<const std::string&>());
    } catch (const std::invalid_argument&) {
        // A base64 decoding failure is reported as the same malformed-result error as a type
        // mismatch.
        malformed(std::string(key) + " is not base64");
    }
}

// For an integral T a floating value such as 3.0 is refused, because is_number_integer is false
// for it. For double, any number is accepted.
template <class T>
std::optional<T> opt_number(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) malformed(std::string(key) + " is not a number");
    if constexpr (std::is_integral_v<T>) {
        if (!it->is_number_integer()) malformed(std::string(key) + " is not a whole number");
    }
    return it->get<T>();
}

// Strict handling makes dump throw type_error on invalid UTF-8. That is reported as
// invalid_argument while the call is still being built, before send.
std::string json_text(const nlohmann::ordered_json& body) {
    try {
        return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::type_error&) {
        throw std::invalid_argument("the request holds text that is not valid UTF-8");
    }
}

// Member names of the stream's exceptions, and the error names they stand for.
std::optional<std::string> exception_shape(std::string_view member) {
    // A listed member name becomes its shape by raising the first letter, e.g. throttlingException
    // gives ThrottlingException. The arithmetic holds because every listed name starts with a
    // lowercase ASCII letter.
    for (auto n : {"accessDeniedException", "conflictException", "internalServerException", "resourceNotFoundException",
                   "serviceQuotaExceededException", "throttlingException", "validationException"})
        if (member == n) {
            std::string shape(member);
            shape[0] = static_cast<char>(shape[0] - 'a' + 'A');
            return shape;
        }
    return std::nullopt;
}

// The event a message stands for: none for a message to skip; an exception or error message throws.
std::optional<StreamEvent> interpret(event_stream::Message& m, const support::Scrubber& scrubber) {
    // A message without :message-type is a stream fault, not something to skip.
    const auto type = m.string_header(":message-type");
    if (!type) throw EventStreamError("event stream: a message has no :message-type header");
    if (*type == "event") {
        // Events other than result, including ones with no :event-type, are skipped before their
        // payload is parsed.
        if (m.string_header(":event-type") != "result") return std::nullopt;
        const bool padded = m.payload.capacity() - m.payload.size() >= support::JSON_PADDING;
        nlohmann::json payload =
            m.payload.empty() ? nlohmann::json::object() : detail::parse_json_reply(m.payload, padded);
        // A file's bytes are decoded from the parsed value: the raw payload goes first.
        std::string().swap(m.payload);
        // is_discarded covers a parse that failed without throwing. A parsed array or scalar is
        // refused too.
        if (payload.is_discarded() || !payload.is_object()) malformed("the payload is not a JSON object");
        return StreamEvent{.result = parse_code_interpreter_result(payload)};
    }
    if (*type == "exception") {
        // A missing :exception-type leaves the member empty, which the code below turns into
        // "Unknown".
        const std::string member(m.string_header(":exception-type").value_or(""));
        const nlohmann::json payload = detail::parse_json_reply(m.payload);
        ErrorDetail d;
        const auto shape = exception_shape(member);
        // Listed members map to their shape. Any other non-empty name is kept as sent. Either way
        // the code passes through the scrubber.
        d.code = scrubber.scrub(shape ? *shape : (member.empty() ? "Unknown" : member));
        d.message = scrubber.scrub(detail::string_member(payload, "message").value_or("UnknownError"));
        // A code that known_server_fault gives no answer for is treated as a client fault.
        d.server_fault = detail::known_server_fault(d.code).value_or(false);
        if (payload.is_object()) {
            // Every payload member other than message is kept as scrubbed JSON text. The replace
            // handler lets invalid UTF-8 through as U+FFFD instead of failing the dump.
            nlohmann::json extra = nlohmann::json::object();
            for (auto it = payload.begin(); it != payload.end(); ++it)
                if (it.key() != "message") extra[it.key()] = *it;
            if (!extra.empty()) {
                d.extra_json = scrubber.scrub(extra.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            }
        }
        throw ClientError(std::move(d));
    }
    if (*type == "error") {
        ErrorDetail d;
        // Error messages carry their code and message in headers rather than in the payload, with
        // "Unknown" and "UnknownError" when absent.
        d.code = scrubber.scrub(std::string(m.string_header(":error-code").value_or("Unknown")));
        d.message = scrubber.scrub(std::string(m.string_header(":error-message").value_or("UnknownError")));
        throw ClientError(std::move(d));
    }
    // Any other :message-type value fails the stream.
    throw EventStreamError("event stream: unknown :message-type");
}

// Whether a time limit ended the stream (and which, as the HTTP client's error names it) or the
// connection broke.
std::string stream_failure_text(const std::exception_ptr& failure) {
    // Only a TimeoutError gets the time-limit text, with its own message appended. Every other
    // failure reads as a broken connection.
    try {
        std::rethrow_exception(failure);
    } catch (const support::TimeoutError& e) {
        return std::string("the response stream reached a time limit before its end: ") + e.what();
    } catch (...) {
    }
    return "the response stream broke before its end";
}

// Event source over an invoke's HTTP response. stream_ is emptied at the body's end, on close and
// on finish, after which read_event returns nullopt. The decoder may hold several buffered
// messages between chunk reads.
class WireEventSource final : public EventSource {
public:
    WireEventSource(http::ResponseStream stream, support::Scrubber scrubber)
        : stream_(std::move(stream)), scrubber_(std::move(scrubber)) {}

    asio::awaitable<std::optional<StreamEvent>> next() override {
        // A failure kept from the first read is thrown once and cleared. Every failing read closes
        // the stream before throwing, so a later call returns nullopt.
        if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
        if (first_) {
            // The first event is handed out once. first_ is reset explicitly because moving from
            // an optional leaves it engaged.
            std::optional<StreamEvent> e = std::move(first_);
            first_.reset();
            co_return e;
        }
        co_return co_await read_event();
    }

    // close and finish differ only in what they ask of the response stream. Both drop a kept event
    // or failure, and either can be repeated since stream_ is checked first.
    void close() noexcept override {
        first_.reset();
        pending_ = nullptr;
        if (stream_) stream_->close();
        stream_.reset();
    }

    void finish() noexcept override {
        first_.reset();
        pending_ = nullptr;
        if (stream_) stream_->finish();
        stream_.reset();
    }

    // Reads the next event off the wire (used once before the call returns, then by next()).
    asio::awaitable<std::optional<StreamEvent>> read_event() {
        // Loops until a message yields an event, the body ends, or a failure is thrown. Skipped
        // messages and fed chunks go round again.
        for (;;) {
            if (!stream_) co_return std::nullopt;
            std::exception_ptr failure;
            std::optional<StreamEvent> event;
            bool got_message = false;
            try {
                // Messages already buffered in the decoder are drained before another chunk is
                // read from the wire.
                if (auto m = decoder_.next()) {
                    got_message = true;
                    // A result's output and files come back as sent; only the texts of an
                    // exception or error message are masked.
                    event = interpret(*m, scrubber_);
                }
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // Decoding or interpreting failed: the stream is closed before rethrowing, so the
                // source reads as ended afterwards.
                close();
                std::rethrow_exception(failure);
            }
            if (event) co_return event;
            // A skipped message may be followed by another one already buffered, so the decoder is
            // tried again before reading.
            if (got_message) continue;

            std::optional<std::string_view> chunk;
            try {
                chunk = co_await stream_->next_chunk();
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                close();
                (void)support::ordinary_error(failure);
                // A failed chunk read becomes an HttpClientError that carries the original failure
                // as its cause.
                throw support::with_cause(HttpClientError(stream_failure_text(failure)), failure);
            }
            if (!chunk) {
                // End of body: stream_ is released before decoder_.finish() is told no more bytes
                // follow, and nullopt marks the stream's end.
                stream_.reset();
                decoder_.finish();
                co_return std::nullopt;
            }
            decoder_.feed(*chunk);
        }
    }

    void keep_first(std::optional<StreamEvent> e) { first_ = std::move(e); }
    // A failure met while reading the first event, thrown by the first next().
    void keep_failure(std::exception_ptr failure) { pending_ = std::move(failure); }

private:
    std::optional<http::ResponseStream> stream_;
    event_stream::Decoder decoder_;
    std::optional<StreamEvent> first_;
    std::exception_ptr pending_;
    support::Scrubber scrubber_;
};

// Reads the first message before the call returns, as the official SDKs do, so that an
// exception the service sent first is the call's failure. A corrupt or malformed first message,
// or a connection broken before it, belongs to the stream: its first next() throws it.
class FirstMessageCheck final : public detail::ReplyCheck {
public:
    explicit FirstMessageCheck(support::Scrubber scrubber) : scrubber_(std::move(scrubber)) {}

    asio::awaitable<std::exception_ptr> check(detail::Reply& reply) override {
        // The reply's stream moves into the source and the reply's optional is emptied, leaving
        // the source its only holder.
        auto source = std::make_unique<WireEventSource>(std::move(*reply.stream), scrubber_);
        reply.stream.reset();
        std::exception_ptr failure;
        try {
            auto first = co_await source->read_event();
            source->keep_first(std::move(first));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const std::exception& error = support::ordinary_error(failure);
            // Only a ClientError, raised from an exception or error message, is returned as the
            // call's failure. Anything else is kept for the stream's first next().
            if (dynamic_cast<const ClientError*>(&error)) co_return failure;
            source->keep_failure(std::move(failure));
        }
        // source_ is set on every path that does not return a failure, including one holding a
        // kept failure. invoke_code_interpreter moves it out after send.
        source_ = std::move(source);
        co_return nullptr;
    }
    std::unique_ptr<WireEventSource> source_;
    support::Scrubber scrubber_;
};

std::optional<std::chrono::system_clock::time_point> reply_time(const nlohmann::json& j, const char* key) {
    auto s = detail::string_member(j, key);
    // A missing member gives nullopt. A present one that parse_rfc3339 rejects throws AwsError.
    if (!s) return std::nullopt;
    auto t = parse_rfc3339(*s);
    if (!t) throw AwsError(std::string("the service's reply has a malformed ") + key);
    return t;
}

nlohmann::json reply_object(const detail::Reply& reply) {
    nlohmann::json j = detail::parse_json_reply(reply.body);
    // A body that fails to parse, or parses to a non-object, throws AwsError.
    if (j.is_discarded() || !j.is_object()) throw AwsError("the service's reply is not a JSON object");
    return j;
}

std::string required(const nlohmann::json& j, const char* key) {
    auto s = detail::string_member(j, key);
    if (!s) throw AwsError(std::string("the service's reply lacks ") + key);
    return *s;
}

class WireClient final : public CodeInterpreterClient {
public:
    explicit WireClient(ClientConfig config) : caller_(std::move(config), kSpec) {}

    asio::awaitable<StartSessionResponse> start_code_interpreter_session(StartSessionRequest request) override {
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        // Optional fields are sent only when set. A missing clientToken is replaced by a fresh
        // uuid4, fixed in the body before sending, so any resend of this call carries the same
        // token.
        if (request.name) body["name"] = *request.name;
        if (request.session_timeout_seconds) body["sessionTimeoutSeconds"] = *request.session_timeout_seconds;
        body["clientToken"] = request.client_token.value_or(detail::uuid4());
        detail::Call call{.method = "PUT",
                          .path = "/code-interpreters/" + http::encode_path_segment(request.code_interpreter_identifier) +
                                  "/sessions/start",
                          .headers = {{"content-type", "application/json"}},
                          .body = json_text(body),
                          .idempotent = true};
        const detail::Reply reply = co_await caller_.send(std::move(call));
        const nlohmann::json j = reply_object(reply);
        // Both identifiers must be in the reply; createdAt may be absent.
        co_return StartSessionResponse{.code_interpreter_identifier = required(j, "codeInterpreterIdentifier"),
                                       .session_id = required(j, "sessionId"),
                                       .created_at = reply_time(j, "createdAt"),
                                       .request_id = reply.request_id};
    }

    asio::awaitable<InvokeResponse> invoke_code_interpreter(InvokeRequest request) override {
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        body["name"] = request.name;
        if (request.arguments) body["arguments"] = *request.arguments;
        // Invoke is marked non-idempotent and streamed, and the request's bound is passed through
        // unchanged.
        detail::Call call{.method = "POST",
                          .path = "/code-interpreters/" + http::encode_path_segment(request.code_interpreter_identifier) +
                                  "/tools/invoke",
                          .headers = {{"content-type", "application/json"}},
                          .body = json_text(body),
                          .idempotent = false,
                          .stream = true,
                          .bound = request.bound};
        // The session id travels in a header rather than the body, and only when the request gives
        // one.
        if (request.session_id) call.headers.set("x-amzn-code-interpreter-session-id", *request.session_id);
        // first lives on this coroutine frame and is passed by pointer, so it outlives send; its
        // source is taken afterwards.
        FirstMessageCheck first(caller_.scrubber());
        detail::Reply reply = co_await caller_.send(std::move(call), &first);
        InvokeResponse out;
        // The session id the service echoes is copied when present; otherwise out.session_id stays
        // unset.
        if (auto s = reply.head.headers.get("x-amzn-code-interpreter-session-id")) out.session_id = std::string(*s);
        out.request_id = reply.request_id;
        out.stream = EventStream(std::move(first.source_));
        out.scrubber = caller_.scrubber();
        co_return out;
    }

    asio::awaitable<StopSessionResponse> stop_code_interpreter_session(StopSessionRequest request) override {
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        body["clientToken"] = request.client_token.value_or(detail::uuid4());
        detail::Call call{.method = "PUT",
                          .path = "/code-interpreters/" + http::encode_path_segment(request.code_interpreter_identifier) +
                                  "/sessions/stop?sessionId=" + uri_escape(request.session_id),
                          .headers = {{"content-type", "application/json"}},
                          .body = json_text(body),
                          .idempotent = true};
        const detail::Reply reply = co_await caller_.send(std::move(call));
        const nlohmann::json j = reply_object(reply);
        co_return StopSessionResponse{.code_interpreter_identifier = required(j, "codeInterpreterIdentifier"),
                                      .session_id = required(j, "sessionId"),
                                      .last_updated_at = reply_time(j, "lastUpdatedAt"),
                                      .request_id = reply.request_id};
    }

    asio::awaitable<void> close() override {
        // Closing the caller completes at once; the coroutine exists only to match the interface.
        caller_.close();
        co_return;
    }

private:
    detail::ServiceCaller caller_;
};

}  // namespace aws_agentcore_detail

asio::awaitable<std::optional<StreamEvent>> EventStream::next() {
    // A stream without a source reads as already ended.
    if (!source_) co_return std::nullopt;
    co_return co_await source_->next();
}

void EventStream::close() noexcept {
    if (source_) source_->close();
}

void EventStream::finish() noexcept {
    if (source_) source_->finish();
}

// A source that does not override finish falls back to close.
void EventSource::finish() noexcept { close(); }

std::shared_ptr<CodeInterpreterClient> make_code_interpreter_client(ClientConfig config) {
    return std::make_shared<aws_agentcore_detail::WireClient>(std::move(config));
}

// Parses one result payload, lenient about absence and strict about type. Each absent or null
// member is skipped, while a present member of the wrong type throws through malformed. Blocks
// keep the order of the content array.
CodeInterpreterResult parse_code_interpreter_result(const nlohmann::json& payload) {
    namespace d = aws_agentcore_detail;
    if (!payload.is_object()) d::malformed("not an object");
    CodeInterpreterResult r;
    if (auto it = payload.find("content"); it != payload.end() && !it->is_null()) {
        if (!it->is_array()) d::malformed("content is not a list");
        for (const auto& b : *it) {
            if (!b.is_object()) d::malformed("a content block is not an object");
            ContentBlock c;
            // A block without a type gets an empty string rather than staying unset.
            c.type = d::opt_string(b, "type").value_or("");
            c.text = d::opt_string(b, "text");
            c.data = d::opt_blob(b, "data");
            c.mime_type = d::opt_string(b, "mimeType");
            c.uri = d::opt_string(b, "uri");
            c.name = d::opt_string(b, "name");
            c.description = d::opt_string(b, "description");
            c.size = d::opt_number<std::int64_t>(b, "size");
            // A nested resource follows the same rules, with its blob decoded from base64 like a
            // block's data.
            if (auto res = b.find("resource"); res != b.end() && !res->is_null()) {
                if (!res->is_object()) d::malformed("resource is not an object");
                ResourceContent rc;
                rc.type = d::opt_string(*res, "type").value_or("");
                rc.uri = d::opt_string(*res, "uri");
                rc.mime_type = d::opt_string(*res, "mimeType");
                rc.text = d::opt_string(*res, "text");
                rc.blob = d::opt_blob(*res, "blob");
                c.resource = std::move(rc);
            }
            r.content.push_back(std::move(c));
        }
    }
    if (auto it = payload.find("structuredContent"); it != payload.end() && !it->is_null()) {
        if (!it->is_object()) d::malformed("structuredContent is not an object");
        StructuredContent s;
        s.task_id = d::opt_string(*it, "taskId");
        s.task_status = d::opt_string(*it, "taskStatus");
        s.stdout = d::opt_string(*it, "stdout");
        s.stderr = d::opt_string(*it, "stderr");
        // exitCode must be a whole number; executionTime may be any number.
        s.exit_code = d::opt_number<int>(*it, "exitCode");
        s.execution_time = d::opt_number<double>(*it, "executionTime");
        r.structured_content = std::move(s);
    }
    // When isError is absent or null, r.is_error keeps the value CodeInterpreterResult starts
    // with.
    if (auto it = payload.find("isError"); it != payload.end() && !it->is_null()) {
        if (!it->is_boolean()) d::malformed("isError is not a boolean");
        r.is_error = it->get<bool>();
    }
    return r;
}

}  // namespace vemo_tools::sdk::aws
