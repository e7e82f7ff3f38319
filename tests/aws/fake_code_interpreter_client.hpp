#pragma once
// A scriptable in-process CodeInterpreterClient for the failure tables of the code that uses it.
// Each operation takes its outcomes from a queue (an empty queue gives a plain success); every call
// is recorded with its request, and every stream records whether it was closed.
//
//   auto fake = std::make_shared<aws_fake::FakeCodeInterpreterClient>();
//   fake->push_invoke({.events = {aws_fake::output("hi\n")}, .after_events = aws_fake::client_error(400, "ValidationException")});
//   fake->push_invoke({.error = aws_fake::connection_error()});

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vemo_tools/sdk/aws/agentcore.hpp"
#include "vemo_tools/sdk/aws/errors.hpp"

namespace aws_fake {

namespace aws = vemo_tools::sdk::aws;
namespace asio = boost::asio;

// ---- outcomes ----------------------------------------------------------------------------------

// The service answered `status` with error `code`.
inline std::exception_ptr client_error(int status, std::string code, std::string message = "scripted") {
    aws::ErrorDetail d;
    d.code = std::move(code);
    d.message = std::move(message);
    d.http_status = status;
    d.server_fault = status >= 500;
    return std::make_exception_ptr(aws::ClientError(std::move(d)));
}
// An exception message inside the stream (no HTTP status).
inline std::exception_ptr stream_exception(std::string code, std::string message = "scripted") {
    aws::ErrorDetail d;
    d.code = std::move(code);
    d.message = std::move(message);
    return std::make_exception_ptr(aws::ClientError(std::move(d)));
}
// No connection came about: the request was never sent.
inline std::exception_ptr connection_error() {
    return std::make_exception_ptr(aws::ConnectionError("scripted: could not connect to the AWS endpoint"));
}
// The exchange broke after the request may have been sent.
inline std::exception_ptr broken_stream() {
    return std::make_exception_ptr(aws::HttpClientError("scripted: the response stream broke before its end"));
}
inline std::exception_ptr corrupt_stream() {
    return std::make_exception_ptr(aws::EventStreamError("scripted: the message checksum does not match"));
}

// A result event with structured output.
inline aws::StreamEvent output(std::string stdout, std::string stderr = "", std::optional<bool> is_error = std::nullopt) {
    aws::CodeInterpreterResult r;
    r.content.push_back(aws::ContentBlock{.type = "text", .text = stdout});
    r.structured_content = aws::StructuredContent{.stdout = std::move(stdout), .stderr = std::move(stderr)};
    r.is_error = is_error;
    return aws::StreamEvent{.result = std::move(r)};
}
// A readFiles result with one embedded resource (a blob, or text).
inline aws::StreamEvent file_content(std::string uri, std::string bytes, bool as_text = false) {
    aws::ResourceContent res{.type = as_text ? "text" : "blob", .uri = std::move(uri)};
    if (as_text)
        res.text = std::move(bytes);
    else
        res.blob = std::move(bytes);
    aws::CodeInterpreterResult r;
    r.content.push_back(aws::ContentBlock{.type = "resource", .resource = std::move(res)});
    return aws::StreamEvent{.result = std::move(r)};
}

// One scripted invocation.
struct InvokeScript {
    // Thrown by the call itself (nothing streamed).
    std::exception_ptr error{};
    // The call never answers (until cancelled).
    bool hang = false;
    std::optional<std::string> session_id{};
    std::vector<aws::StreamEvent> events{};
    // Thrown by the stream after the events; none: the stream ends.
    std::exception_ptr after_events{};
    // The stream stops after the events and never ends (until cancelled or closed).
    bool hang_after_events = false;
    // Pause before each event.
    std::chrono::milliseconds event_delay{0};
};

// ---- the fake ----------------------------------------------------------------------------------

class FakeCodeInterpreterClient : public aws::CodeInterpreterClient {
public:
    struct Call {
        std::string operation;  // "start", "invoke", "stop", "close"
        std::string code_interpreter_identifier{};
        std::optional<std::string> session_id{};
        std::optional<std::string> name{};
        std::optional<int> session_timeout_seconds{};
        std::optional<nlohmann::json> arguments{};
    };
    struct StreamRecord {
        bool closed = false;
        std::size_t delivered = 0;
    };

    void push_start(std::variant<aws::StartSessionResponse, std::exception_ptr> outcome) {
        std::lock_guard l(mutex_);
        starts_.push_back(std::move(outcome));
    }
    void push_invoke(InvokeScript script) {
        std::lock_guard l(mutex_);
        invokes_.push_back(std::move(script));
    }
    void push_stop(std::variant<aws::StopSessionResponse, std::exception_ptr> outcome) {
        std::lock_guard l(mutex_);
        stops_.push_back(std::move(outcome));
    }
    // A start that never answers (until cancelled).
    void push_hanging_start() {
        std::lock_guard l(mutex_);
        starts_.emplace_back(std::in_place_index<1>);
    }

    // Handed to every answer to a run, as the wire client hands its own: what it knows is masked.
    vemo_tools::support::Scrubber scrubber;

    // Awaited by every start call before it answers (set before the first call): a test's
    // handshake with a start in flight.
    std::function<asio::awaitable<void>()> before_start_answer;

    [[nodiscard]] std::vector<Call> calls() const {
        std::lock_guard l(mutex_);
        return calls_;
    }
    [[nodiscard]] std::size_t count(std::string_view operation) const {
        std::lock_guard l(mutex_);
        std::size_t n = 0;
        for (const auto& c : calls_) n += c.operation == operation;
        return n;
    }
    // One record per stream handed out, in order.
    [[nodiscard]] std::vector<std::shared_ptr<StreamRecord>> streams() const {
        std::lock_guard l(mutex_);
        return streams_;
    }

    asio::awaitable<aws::StartSessionResponse> start_code_interpreter_session(aws::StartSessionRequest request) override {
        std::variant<aws::StartSessionResponse, std::exception_ptr> outcome;
        {
            std::lock_guard l(mutex_);
            calls_.push_back({.operation = "start", .code_interpreter_identifier = request.code_interpreter_identifier,
                              .name = request.name, .session_timeout_seconds = request.session_timeout_seconds});
            if (starts_.empty()) {
                outcome = aws::StartSessionResponse{.code_interpreter_identifier = request.code_interpreter_identifier,
                                                    .session_id = "fake-session-" + std::to_string(++sessions_)};
            } else {
                outcome = std::move(starts_.front());
                starts_.pop_front();
            }
        }
        if (before_start_answer) co_await before_start_answer();
        if (auto* e = std::get_if<std::exception_ptr>(&outcome)) {
            if (!*e) co_await hang();
            std::rethrow_exception(*e);
        }
        co_return std::get<aws::StartSessionResponse>(std::move(outcome));
    }

    asio::awaitable<aws::InvokeResponse> invoke_code_interpreter(aws::InvokeRequest request) override {
        InvokeScript script;
        {
            std::lock_guard l(mutex_);
            calls_.push_back({.operation = "invoke", .code_interpreter_identifier = request.code_interpreter_identifier,
                              .session_id = request.session_id, .name = request.name, .arguments = request.arguments});
            if (!invokes_.empty()) {
                script = std::move(invokes_.front());
                invokes_.pop_front();
            }
        }
        if (script.hang) co_await hang();
        if (script.error) std::rethrow_exception(script.error);
        auto record = std::make_shared<StreamRecord>();
        {
            std::lock_guard l(mutex_);
            streams_.push_back(record);
        }
        aws::InvokeResponse response;
        response.session_id = script.session_id ? script.session_id : request.session_id;
        response.stream = aws::EventStream(std::make_unique<Source>(std::move(script), record));
        response.scrubber = scrubber;
        co_return response;
    }

    asio::awaitable<aws::StopSessionResponse> stop_code_interpreter_session(aws::StopSessionRequest request) override {
        std::variant<aws::StopSessionResponse, std::exception_ptr> outcome;
        {
            std::lock_guard l(mutex_);
            calls_.push_back({.operation = "stop", .code_interpreter_identifier = request.code_interpreter_identifier,
                              .session_id = request.session_id});
            if (stops_.empty()) {
                outcome = aws::StopSessionResponse{.code_interpreter_identifier = request.code_interpreter_identifier,
                                                   .session_id = request.session_id};
            } else {
                outcome = std::move(stops_.front());
                stops_.pop_front();
            }
        }
        if (auto* e = std::get_if<std::exception_ptr>(&outcome)) {
            if (!*e) co_await hang();
            std::rethrow_exception(*e);
        }
        co_return std::get<aws::StopSessionResponse>(std::move(outcome));
    }

    asio::awaitable<void> close() override {
        std::lock_guard l(mutex_);
        calls_.push_back({.operation = "close"});
        co_return;
    }

    // Waits until cancelled.
    static asio::awaitable<void> hang() {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await timer.async_wait(asio::use_awaitable);
    }

private:
    class Source final : public aws::EventSource {
    public:
        Source(InvokeScript script, std::shared_ptr<StreamRecord> record)
            : script_(std::move(script)), record_(std::move(record)) {}

        asio::awaitable<std::optional<aws::StreamEvent>> next() override {
            if (record_->closed) co_return std::nullopt;
            if (script_.event_delay.count() > 0) {
                asio::steady_timer t(co_await asio::this_coro::executor, script_.event_delay);
                co_await t.async_wait(asio::use_awaitable);
            }
            if (at_ < script_.events.size()) {
                ++record_->delivered;
                co_return script_.events[at_++];
            }
            if (script_.hang_after_events) co_await hang();
            if (script_.after_events) {
                auto e = std::exchange(script_.after_events, nullptr);
                std::rethrow_exception(e);
            }
            co_return std::nullopt;
        }
        void close() noexcept override { record_->closed = true; }

    private:
        InvokeScript script_;
        std::shared_ptr<StreamRecord> record_;
        std::size_t at_ = 0;
    };

    mutable std::mutex mutex_;
    std::deque<std::variant<aws::StartSessionResponse, std::exception_ptr>> starts_;
    std::deque<InvokeScript> invokes_;
    std::deque<std::variant<aws::StopSessionResponse, std::exception_ptr>> stops_;
    std::vector<Call> calls_;
    std::vector<std::shared_ptr<StreamRecord>> streams_;
    int sessions_ = 0;
};

}  // namespace aws_fake
