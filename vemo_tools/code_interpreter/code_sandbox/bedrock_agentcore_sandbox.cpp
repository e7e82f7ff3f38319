#include "vemo_tools/code_interpreter/code_sandbox/bedrock_agentcore_sandbox.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"
#include "vemo_tools/code_interpreter/observability.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/text.hpp"
#include "vemo_tools/support/utf8.hpp"

#ifndef VEMO_TOOLS_WITH_BEDROCK
#define VEMO_TOOLS_WITH_BEDROCK 1
#endif

#if VEMO_TOOLS_WITH_BEDROCK
#include "vemo_tools/sdk/aws/agentcore.hpp"
#include "vemo_tools/sdk/aws/errors.hpp"
#include "vemo_tools/sdk/aws/session.hpp"
#include "vemo_tools/support/base64.hpp"
#endif

namespace vemo_tools::code_interpreter::code_sandbox {

namespace asio = boost::asio;
using sdk::otel::TraceContext;

namespace bedrock_agentcore_sandbox_detail {

const vemo_core::Logger& logger() {
    static const vemo_core::Logger instance =
        vemo_core::LoggerManager().get_logger("vemo_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox");
    return instance;
}

// The label of this backend's spans and of its uploads.
constexpr std::string_view BEDROCK_BACKEND = "bedrock";

SpanAttributes backend_attr() { return {{SpanAttr::BACKEND, std::string(BEDROCK_BACKEND)}}; }

#if VEMO_TOOLS_WITH_BEDROCK

// The parent handed to the package install's own run: the creation span under another identity,
// so that the start can tell its nested run from concurrent callers, with tracing on or off.
class InstallParentSpan final : public sdk::otel::Span {
public:
    explicit InstallParentSpan(TraceContext create) : create_(std::move(create)) {}
    [[nodiscard]] bool is_recording() const noexcept override { return create_.is_recording(); }
    [[nodiscard]] sdk::otel::SpanContext context() const noexcept override { return create_.span_context(); }
    void set_attribute(std::string_view key, sdk::otel::AttributeValue value) override {
        if (auto* span = create_.span()) span->set_attribute(key, std::move(value));
    }
    void set_status(sdk::otel::Status status, std::string_view description) override {
        if (auto* span = create_.span()) span->set_status(status, description);
    }
    void end() noexcept override {}

protected:
    void add_exception_event(std::string_view, std::string_view) override {}

private:
    TraceContext create_;
};

// Explicit keys were given by halves: the first session start fails, as with any bad credentials.
class HalfKeyPair final : public sdk::aws::CredentialsProvider {
public:
    asio::awaitable<sdk::aws::Credentials> credentials() override {
        throw sdk::aws::CredentialsError("only one of aws_access_key_id and aws_secret_access_key was given");
        co_return sdk::aws::Credentials{};
    }
};

std::shared_ptr<sdk::aws::Session> make_session(const BedrockAgentCoreSandboxOptions& options) {
    sdk::aws::ClientConfig config;
    config.region = options.region;
    std::optional<std::string> token;
    const nlohmann::ordered_json& kwargs = options.aioboto3_session_kwargs;
    if (!kwargs.is_null() && !kwargs.is_object()) throw support::TypeError("aioboto3_session_kwargs must be a mapping");
    if (kwargs.is_object()) {
        for (const auto& [key, value] : kwargs.items()) {
            if (key == "aws_access_key_id" || key == "aws_secret_access_key" || key == "region_name") {
                throw support::TypeError(
                    fmt::format("Session() got multiple values for keyword argument {}", support::py_repr(support::to_valid_utf8(key))));
            }
            if (key != "profile_name" && key != "aws_session_token") {
                throw support::TypeError(fmt::format("Session() got an unexpected keyword argument {}",
                                                     support::py_repr(support::to_valid_utf8(key))));
            }
            if (value.is_null()) continue;
            if (!value.is_string()) throw support::TypeError(key + " must be a text");
            if (key == "profile_name") {
                config.profile = value.get<std::string>();
            } else {
                token = value.get<std::string>();
            }
        }
    }
    if (options.aws_access_key_id && options.aws_secret_access_key) {
        sdk::aws::Credentials keys{.access_key_id = *options.aws_access_key_id,
                                   .secret_access_key = *options.aws_secret_access_key};
        if (token) keys.session_token = support::SecretString(*token);
        config.credentials = std::move(keys);
    } else if (options.aws_access_key_id || options.aws_secret_access_key) {
        config.credentials_provider = std::make_shared<HalfKeyPair>();
    }
    return std::make_shared<sdk::aws::Session>(std::move(config));
}

// The last line of a traceback that names an error, stripped; empty when none does.
std::string error_line(std::string_view stderr_text) {
    const std::string_view text = support::strip(stderr_text);
    std::size_t end = text.size();
    while (true) {
        const std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
        const std::string_view line = text.substr(begin, end - begin);
        if (line.find("Error") != std::string_view::npos || line.find("Exception") != std::string_view::npos)
            return std::string(support::strip(line));
        if (newline == std::string_view::npos) return {};
        end = newline;
    }
}

// Any of the structured content's members set.
bool counts(const sdk::aws::StructuredContent& content) {
    return content.task_id || content.task_status || content.stdout || content.stderr || content.exit_code ||
           content.execution_time;
}

// A result as a mapping display, for the per-file errors of an upload. Its texts are masked as the
// service wrote them, before the display escapes them.
std::string render_result(const sdk::aws::CodeInterpreterResult& result, const support::Scrubber& scrubber) {
    auto text = [&](const std::string& s) { return nlohmann::ordered_json(support::to_valid_utf8(scrubber.scrub(s))); };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    nlohmann::ordered_json content = nlohmann::ordered_json::array();
    for (const auto& item : result.content) {
        nlohmann::ordered_json shown = nlohmann::ordered_json::object();
        shown["type"] = text(item.type);
        if (item.text) shown["text"] = text(*item.text);
        if (item.data) shown["data"] = text(*item.data);
        if (item.mime_type) shown["mimeType"] = text(*item.mime_type);
        if (item.uri) shown["uri"] = text(*item.uri);
        if (item.name) shown["name"] = text(*item.name);
        if (item.description) shown["description"] = text(*item.description);
        if (item.size) shown["size"] = *item.size;
        if (item.resource) {
            nlohmann::ordered_json resource = nlohmann::ordered_json::object();
            resource["type"] = text(item.resource->type);
            if (item.resource->uri) resource["uri"] = text(*item.resource->uri);
            if (item.resource->mime_type) resource["mimeType"] = text(*item.resource->mime_type);
            if (item.resource->text) resource["text"] = text(*item.resource->text);
            if (item.resource->blob) resource["blob"] = text(*item.resource->blob);
            shown["resource"] = std::move(resource);
        }
        content.push_back(std::move(shown));
    }
    out["content"] = std::move(content);
    if (result.structured_content) {
        const auto& sc = *result.structured_content;
        nlohmann::ordered_json structured = nlohmann::ordered_json::object();
        if (sc.task_id) structured["taskId"] = text(*sc.task_id);
        if (sc.task_status) structured["taskStatus"] = text(*sc.task_status);
        if (sc.stdout) structured["stdout"] = text(*sc.stdout);
        if (sc.stderr) structured["stderr"] = text(*sc.stderr);
        if (sc.exit_code) structured["exitCode"] = *sc.exit_code;
        if (sc.execution_time) structured["executionTime"] = *sc.execution_time;
        out["structuredContent"] = std::move(structured);
    }
    if (result.is_error) out["isError"] = *result.is_error;
    return support::py_repr(out);
}

#endif  // VEMO_TOOLS_WITH_BEDROCK

}  // namespace bedrock_agentcore_sandbox_detail

#if VEMO_TOOLS_WITH_BEDROCK

namespace bedrock_agentcore_sandbox_detail {

// The session start in flight, shared by the calls that wait for it. It goes through two steps:
// the exchange with the service, which each caller's limit covers, then the package install, the
// session's setup, which no caller's limit covers or pays for.
struct StartGate {
    enum class Step { exchange, install, done };

    // The install run's parent; set (under the sandbox's state mutex) before the install.
    std::shared_ptr<sdk::otel::Span> install_parent;
    // The sandbox's terminate count when the start began: a terminate since then ends the start.
    std::uint64_t terminations = 0;

    // The session exists: its install begins.
    void installing() { advance(Step::install, nullptr); }
    void complete(std::exception_ptr failure) { advance(Step::done, std::move(failure)); }
    [[nodiscard]] std::exception_ptr outcome() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    // When the install began; none before.
    [[nodiscard]] std::optional<support::SteadyClock::time_point> install_began() const {
        std::lock_guard lock(mutex_);
        return install_began_;
    }
    // Returns once the start has reached `step`; operation_aborted when the waiter is cancelled first.
    static asio::awaitable<void> wait(std::shared_ptr<StartGate> gate, Step step) {
        auto event = std::make_shared<support::detail::Event>();
        bool reached = false;
        {
            std::lock_guard lock(gate->mutex_);
            reached = gate->step_ >= step;
            if (!reached) gate->waiters_.emplace_back(step, event);
        }
        if (reached) event->set();
        co_await support::detail::Event::wait(std::move(event));
    }

private:
    void advance(Step to, std::exception_ptr failure) {
        std::vector<std::shared_ptr<support::detail::Event>> woken;
        {
            std::lock_guard lock(mutex_);
            if (step_ >= to) return;
            step_ = to;
            if (to == Step::install) install_began_ = support::SteadyClock::now();
            if (to == Step::done) failure_ = std::move(failure);
            auto waiting = std::stable_partition(waiters_.begin(), waiters_.end(),
                                                 [to](const auto& waiter) { return waiter.first > to; });
            for (auto it = waiting; it != waiters_.end(); ++it) woken.push_back(std::move(it->second));
            waiters_.erase(waiting, waiters_.end());
        }
        for (const auto& event : woken) event->set();
    }

    mutable std::mutex mutex_;
    Step step_ = Step::exchange;
    std::optional<support::SteadyClock::time_point> install_began_;
    std::exception_ptr failure_;
    std::vector<std::pair<Step, std::shared_ptr<support::detail::Event>>> waiters_;
};

std::exception_ptr cancelled() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

// Ends the start for its waiters however the starter leaves, a destroyed frame included.
class StartRelease {
public:
    explicit StartRelease(std::function<void(std::exception_ptr)> release) : release_(std::move(release)) {}
    ~StartRelease() {
        if (release_) release_(cancelled());
    }
    StartRelease(const StartRelease&) = delete;
    StartRelease& operator=(const StartRelease&) = delete;
    void finish(std::exception_ptr failure) {
        auto release = std::exchange(release_, nullptr);
        if (release) release(std::move(failure));
    }

private:
    std::function<void(std::exception_ptr)> release_;
};

std::runtime_error terminated_while_starting() {
    return std::runtime_error("the sandbox was terminated while its session was starting");
}

// Logs a failed session start (cancellation aside) and gives the failure's text.
std::string log_start_failure(const std::exception_ptr& failure) {
    if (support::is_cancellation(failure)) return {};
    std::string text = support::exception_object(failure)->what();
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["error_code"] = to_string(Stage::SESSION_START);
    logger().error("Failed to start Bedrock session: " + text, std::move(fields), failure);
    return text;
}

// Whether the call's limit ended the session start it made (a failed start caused by the limit's
// time-out) or its wait for another call's start (the time-out itself): the code was never sent.
bool ended_by_limit(const support::Deadline& deadline, const std::exception_ptr& failure) {
    if (!deadline.passed()) return false;
    const std::exception* error = support::exception_object(failure);
    if (const auto* start = dynamic_cast<const SandboxStartError*>(error)) error = support::exception_object(start->cause());
    return dynamic_cast<const support::TimeoutError*>(error) != nullptr;
}

// The limit ended a call that only waited for another call's start, which goes on: a time-out of
// this call, not a failed start.
[[noreturn]] void raise_start_awaited(const std::exception_ptr& timeout) {
    const std::string text = fmt::format(fmt::runtime(BedrockAgentCoreSandboxErrorMessage::SESSION_START_AWAITED),
                                         support::exception_object(timeout)->what());
    logger().warning(text);
    support::raise_from(support::TimeoutError(text), timeout);
}

[[noreturn]] void raise_start_failure(const std::exception_ptr& failure, const std::string& text) {
    support::raise_from(
        SandboxStartError(fmt::format(fmt::runtime(BedrockAgentCoreSandboxErrorMessage::SESSION_START_FAILED), text),
                          {.stage = Stage::SESSION_START}),
        failure);
}

}  // namespace bedrock_agentcore_sandbox_detail

namespace {
namespace detail_ns = bedrock_agentcore_sandbox_detail;
}

// ---- Construction and the lazy start ----------------------------------------------------------

BedrockAgentCoreSandbox::BedrockAgentCoreSandbox(Options options)
    : CodeInterpreterSandbox({.language = options.language, .additional_packages = options.additional_packages}),
      region(options.region),
      client_factory_(std::move(options.client_factory)) {
    std::string lowered = language;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered != to_string(Language::PYTHON)) {
        throw std::invalid_argument(
            fmt::format(fmt::runtime(BedrockAgentCoreSandboxErrorMessage::UNSUPPORTED_LANGUAGE), language));
    }
    ResolveSandboxTimeoutOptions lifetime;
    lifetime.legacy_timeout = options.session_timeout;
    session_timeout = resolve_sandbox_timeout(options.sandbox_timeout, std::move(lifetime));
    _warn_if_session_outlived_by_install();
    aioboto3_session = detail_ns::make_session(options);
    detail_ns::logger().info("BedrockAgentCoreSandbox initialized in region " + region + " (lazy start)");
}

BedrockAgentCoreSandbox::~BedrockAgentCoreSandbox() = default;

std::string_view BedrockAgentCoreSandbox::_backend() const { return detail_ns::BEDROCK_BACKEND; }

std::optional<std::string_view> BedrockAgentCoreSandbox::_default_upload_dir() const { return std::nullopt; }

void BedrockAgentCoreSandbox::_warn_if_session_outlived_by_install() const {
    if (additional_packages.empty() || session_timeout >= DEFAULT_INSTALL_TIMEOUT) return;
    std::vector<std::string> shown;
    shown.reserve(additional_packages.size());
    for (const auto& package : additional_packages) shown.push_back(support::to_valid_utf8(package));
    detail_ns::logger().warning(fmt::format(
        "sandbox_timeout={}s is below the {}s install budget, so installing {} may outlive the session. "
        "Pass sandbox_timeout={} or higher when using additional_packages.",
        session_timeout, DEFAULT_INSTALL_TIMEOUT, support::py_repr(shown), DEFAULT_SANDBOX_TIMEOUT));
}

BedrockAgentCoreSandbox::SessionState BedrockAgentCoreSandbox::_state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

bool BedrockAgentCoreSandbox::_started() const {
    std::lock_guard lock(state_mutex_);
    return state_.is_started;
}

std::shared_ptr<sdk::aws::CodeInterpreterClient> BedrockAgentCoreSandbox::_make_client() const {
    if (client_factory_) return client_factory_();
    return aioboto3_session->code_interpreter_client();
}

asio::awaitable<void> BedrockAgentCoreSandbox::_ensure_started(const sdk::otel::Span* caller, TraceContext span,
                                                               support::Deadline& deadline) {
    using Step = detail_ns::StartGate::Step;
    while (true) {
        std::shared_ptr<detail_ns::StartGate> gate;
        bool ready = false;
        bool starter = false;
        {
            std::lock_guard lock(state_mutex_);
            if (start_gate_) {
                // The install's own run goes on inside the start it belongs to (after a terminate
                // it finds no session and fails; waiting here would wait for itself).
                ready = caller != nullptr && caller == start_gate_->install_parent.get();
                gate = start_gate_;
            } else if (state_.is_started) {
                ready = true;
            } else {
                start_gate_ = gate = std::make_shared<detail_ns::StartGate>();
                gate->terminations = terminations_;
                starter = true;
            }
        }
        if (ready) co_return;
        if (!starter) {
            // The start's exchange counts against this call's limit, the install does not.
            std::exception_ptr cut;
            try {
                co_await support::within(detail_ns::StartGate::wait(gate, Step::install), deadline);
            } catch (...) {
                cut = std::current_exception();
            }
            if (cut && detail_ns::ended_by_limit(deadline, cut)) detail_ns::raise_start_awaited(cut);
            if (cut) std::rethrow_exception(cut);
            const auto installing = support::SteadyClock::now();
            co_await detail_ns::StartGate::wait(gate, Step::done);
            deadline.leave_out(support::SteadyClock::now() - installing);
            const std::exception_ptr outcome = gate->outcome();
            // A cancelled start, or one its caller's limit ended, was that caller's business: this
            // call starts again.
            if (outcome && !support::is_cancellation(outcome)) std::rethrow_exception(outcome);
            if (outcome) continue;
            co_return;
        }

        detail_ns::StartRelease release([this, gate](std::exception_ptr failure) {
            {
                std::lock_guard lock(state_mutex_);
                if (start_gate_ == gate) start_gate_.reset();
            }
            gate->complete(std::move(failure));
        });
        std::exception_ptr failure;
        try {
            co_await _start_session(span, deadline);
        } catch (...) {
            failure = std::current_exception();
        }
        // To the calls waiting for it, a start this call's limit ended is a cancelled one.
        release.finish(failure && detail_ns::ended_by_limit(deadline, failure) ? detail_ns::cancelled() : failure);
        if (failure) std::rethrow_exception(failure);
        if (const auto began = gate->install_began()) deadline.leave_out(support::SteadyClock::now() - *began);
        co_return;
    }
}

asio::awaitable<void> BedrockAgentCoreSandbox::_start_session(TraceContext parent, support::Deadline deadline) {
    auto op = [this, deadline](TraceContext span) { return _start_in_span(std::move(span), deadline); };
    return traced(SpanName::CREATE, detail_ns::backend_attr(), std::move(parent), std::move(op));
}

asio::awaitable<void> BedrockAgentCoreSandbox::_start_in_span(TraceContext span, support::Deadline deadline) {
    std::exception_ptr failure;
    std::uint64_t terminations = 0;
    try {
        std::shared_ptr<sdk::aws::CodeInterpreterClient> context = _make_client();
        bool terminated = false;
        {
            std::lock_guard lock(state_mutex_);
            terminations = start_gate_ ? start_gate_->terminations : terminations_;
            terminated = terminations_ != terminations;
            // Opening the client does no I/O in the AWS layer: the opened client is the handle itself.
            if (!terminated) state_.client_context = state_.client = context;
        }
        if (terminated) throw detail_ns::terminated_while_starting();
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        sdk::aws::StartSessionRequest request;
        request.code_interpreter_identifier = std::string(BedrockClientConfig::CODE_INTERPRETER_ID);
        request.name = fmt::format("{}{}", BedrockClientConfig::SESSION_NAME_PREFIX, now.count());
        request.session_timeout_seconds = static_cast<int>(std::min<std::int64_t>(session_timeout, INT_MAX));
        // The caller's limit ends the exchange as any failure of the start: logged, rolled back.
        const sdk::aws::StartSessionResponse response =
            co_await support::within(context->start_code_interpreter_session(std::move(request)), deadline);
        if (response.session_id.empty()) throw std::out_of_range(support::py_repr(BedrockAgentCoreSandboxField::SESSION_ID));
        {
            std::lock_guard lock(state_mutex_);
            terminated = terminations_ != terminations;
            if (!terminated) {
                state_.session_id = response.session_id;
                state_.is_started = true;
            }
        }
        if (terminated) {
            // The terminate closed this start's client before the session existed: the rollback
            // stops the session through a fresh client.
            std::shared_ptr<sdk::aws::CodeInterpreterClient> fresh = _make_client();
            {
                std::lock_guard lock(state_mutex_);
                state_ = SessionState{.client_context = fresh, .client = fresh, .session_id = response.session_id};
            }
            throw detail_ns::terminated_while_starting();
        }
        set_current_span_attributes(span, {{SpanAttr::SANDBOX_ID, response.session_id}});
        detail_ns::logger().info(
            fmt::format("Started Bedrock session {} with {}s timeout", response.session_id, session_timeout));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (support::exception_object(failure) == nullptr) std::rethrow_exception(failure);
        const std::string text = detail_ns::log_start_failure(failure);
        // A cancelled coroutine could not even start the rollback: clear the state first.
        co_await asio::this_coro::reset_cancellation_state();
        co_await _rollback();
        if (support::is_cancellation(failure)) std::rethrow_exception(failure);
        detail_ns::raise_start_failure(failure, text);
    }

    // The install is the session's setup: its own limit bounds it, not the caller's.
    auto install_parent = std::make_shared<detail_ns::InstallParentSpan>(span);
    std::shared_ptr<detail_ns::StartGate> gate;
    {
        std::lock_guard lock(state_mutex_);
        gate = start_gate_;
        if (gate) gate->install_parent = install_parent;
    }
    if (gate) gate->installing();
    try {
        TraceContext install_trace(install_parent);
        co_await _install_additional_packages(std::move(install_trace));
    } catch (...) {
        failure = std::current_exception();
    }
    // A terminate during the install has stopped the session itself: no second teardown.
    const bool terminated = _terminated_since(terminations);
    if (failure) {
        if (support::exception_object(failure) == nullptr) std::rethrow_exception(failure);
        if (!terminated) {
            co_await asio::this_coro::reset_cancellation_state();
            co_await _rollback();
        }
        std::rethrow_exception(failure);
    }
    if (terminated) {
        failure = std::make_exception_ptr(detail_ns::terminated_while_starting());
        detail_ns::raise_start_failure(failure, detail_ns::log_start_failure(failure));
    }
}

bool BedrockAgentCoreSandbox::_terminated_since(std::uint64_t terminations) const {
    std::lock_guard lock(state_mutex_);
    return terminations_ != terminations;
}

asio::awaitable<void> BedrockAgentCoreSandbox::_rollback() {
    {
        // Later runs start a new session even while a slow teardown of this one goes on.
        std::lock_guard lock(state_mutex_);
        state_.is_started = false;
    }
    // The teardown may outlive this call: it keeps the object alive when it is shared.
    std::shared_ptr<BaseSandbox> keep = weak_from_this().lock();
    auto teardown = [](std::shared_ptr<BaseSandbox>, BedrockAgentCoreSandbox* self) -> asio::awaitable<void> {
        co_await self->terminate();
    }(std::move(keep), this);
    co_await BaseSandbox::_shielded_rollback(std::move(teardown));
}

// ---- Code execution -----------------------------------------------------------------------------

asio::awaitable<ExecutionResult> BedrockAgentCoreSandbox::execute_code(std::string code, ExecuteCodeOptions options) {
    TraceContext parent = options.trace;
    auto op = [this, code = std::move(code), options = std::move(options)](TraceContext span) mutable {
        return _execute_in_span(std::move(code), std::move(options), std::move(span));
    };
    return traced(SpanName::EXECUTE_CODE, detail_ns::backend_attr(), std::move(parent), std::move(op));
}

asio::awaitable<ExecutionResult> BedrockAgentCoreSandbox::_execute_in_span(std::string code,
                                                                           ExecuteCodeOptions options,
                                                                           TraceContext span) {
    const std::optional<support::Seconds> limit = resolve_timeout(options.timeout);
    // The session start's exchange, the upload and the run share the caller's limit; a package
    // install the start makes is left out of it.
    support::Deadline deadline(limit);
    std::exception_ptr failure;
    try {
        co_await _ensure_started(options.trace.span(), span, deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only the limit becomes a result (logged where it struck): the code was never sent.
        if (!detail_ns::ended_by_limit(deadline, failure)) std::rethrow_exception(failure);
        RunReport cut(std::move(span), std::move(code), _state().session_id);
        co_return cut.failed(ExecutionStatus::ERROR, support::exception_object(failure)->what());
    }
    const SessionState session = _state();
    RunReport report(std::move(span), std::move(code), session.session_id);
    // Torn down since the start: nothing is sent.
    if (!session.client || !session.session_id) {
        co_return report.failed(ExecutionStatus::ERROR, std::string(BedrockAgentCoreSandboxErrorMessage::SESSION_NOT_STARTED));
    }

    // Preparation. A failed upload is an "error" result; the code is not sent.
    try {
        if (!options.files.empty()) co_await _upload_files(options.files, options.upload_dir, report.span(), deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::exception& error = support::ordinary_error(failure);
        detail_ns::logger().error(std::string("Upload before execution failed: ") + error.what());
        co_return report.failed(ExecutionStatus::ERROR, error.what());
    }

    // The run. The limit covers the call and the reading of its stream, which may stay silent or
    // dribble; without a limit the run is awaited to its end, however long the service keeps silent
    // (it hands the output over when the run has finished).
    nlohmann::json arguments = nlohmann::json::object();
    arguments[std::string(BedrockAgentCoreSandboxField::LANGUAGE)] = language;
    arguments[std::string(BedrockAgentCoreSandboxField::CODE)] = report.code();
    sdk::aws::InvokeRequest request{.code_interpreter_identifier = std::string(BedrockClientConfig::CODE_INTERPRETER_ID),
                                    .session_id = session.session_id,
                                    .name = std::string(BedrockAgentCoreSandboxOperation::EXECUTE_CODE),
                                    .arguments = std::move(arguments),
                                    .bound = sdk::http::run_bound(limit.has_value())};
    BedrockParsedExecution parsed;
    try {
        auto run = [](std::shared_ptr<sdk::aws::CodeInterpreterClient> client,
                      sdk::aws::InvokeRequest sent) -> asio::awaitable<BedrockParsedExecution> {
            sdk::aws::InvokeResponse response = co_await client->invoke_code_interpreter(std::move(sent));
            co_return co_await _parse_execution_response(response);
        };
        parsed = co_await support::within(run(session.client, std::move(request)), deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // A failure after the request went out leaves open whether the code ran.
        if (parsed.stream_failure) {
            co_return _transport_failure_result(parsed.stream_failure, report, std::move(parsed.stdout),
                                                std::move(parsed.stderr), true);
        }
        const ExecutionStatus status = parsed.error.empty() ? ExecutionStatus::SUCCESS : ExecutionStatus::ERROR;
        co_return report.result(status,
                                {.stdout = std::move(parsed.stdout), .stderr = std::move(parsed.stderr), .error = std::move(parsed.error)});
    }

    const std::exception& error = support::ordinary_error(failure);
    if (support::is_timeout_error(error)) {
        detail_ns::logger().warning(fmt::format("Code execution exceeded timeout of {}s", limit_text(limit)));
        co_return report.failed(ExecutionStatus::TIMEOUT,
                                fmt::format(fmt::runtime(BedrockAgentCoreSandboxErrorMessage::EXECUTION_TIMEOUT),
                                            limit_text(limit)));
    }
    if (const auto* answered = dynamic_cast<const sdk::aws::ClientError*>(&error)) {
        if (_is_refusal(*answered)) {
            detail_ns::logger().error(std::string("Code execution rejected: ") + error.what());
            co_return report.result(ExecutionStatus::ERROR,
                                    {.error = error.what(), .failure = FailureDetail(qualified_type(failure), true)});
        }
        detail_ns::logger().error(std::string("Code execution failed server-side: ") + error.what());
        co_return _transport_failure_result(failure, report);
    }
    detail_ns::logger().error(std::string("Code execution failed: ") + error.what());
    co_return _transport_failure_result(failure, report);
}

ExecutionResult BedrockAgentCoreSandbox::_transport_failure_result(const std::exception_ptr& error, RunReport& report,
                                                                   std::string stdout, std::string stderr,
                                                                   bool after_sending) {
    const std::exception* failure = support::exception_object(error);
    const bool retry_safe = !after_sending && dynamic_cast<const sdk::aws::ConnectionError*>(failure) != nullptr;
    return report.result(retry_safe ? ExecutionStatus::ERROR : ExecutionStatus::UNKNOWN,
                         {.stdout = std::move(stdout),
                          .stderr = std::move(stderr),
                          .error = failure ? std::string(failure->what()) : std::string(),
                          .failure = FailureDetail(qualified_type(error), retry_safe)});
}

bool BedrockAgentCoreSandbox::_is_refusal(const sdk::aws::ClientError& error) noexcept {
    const std::optional<int> status = error.http_status();
    return status && *status >= 400 && *status < 500;
}

asio::awaitable<BedrockParsedExecution> BedrockAgentCoreSandbox::_parse_execution_response(
    sdk::aws::InvokeResponse& response) {
    BedrockParsedExecution out;
    std::exception_ptr failure;
    try {
        while (std::optional<sdk::aws::StreamEvent> event = co_await response.stream.next()) {
            if (!event->result) continue;
            const sdk::aws::CodeInterpreterResult& result = *event->result;
            if (!result.structured_content || !detail_ns::counts(*result.structured_content)) continue;
            out.stdout = result.structured_content->stdout.value_or("");
            out.stderr = result.structured_content->stderr.value_or("");
            if (!result.is_error.value_or(false)) continue;
            std::string line = detail_ns::error_line(out.stderr);
            if (!line.empty()) {
                out.error = response.scrubber.scrub(std::move(line));
            } else if (out.error.empty()) {
                // A flagged run is never a success, whatever its stderr holds.
                out.error = std::string(BedrockAgentCoreSandboxErrorMessage::EXECUTION_FAILED);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::exception& error = support::ordinary_error(failure);
        detail_ns::logger().error(std::string("Error parsing execution response: ") + error.what());
        out.error.clear();
        out.stream_failure = failure;
    }
    co_return out;
}

// ---- Commands -----------------------------------------------------------------------------------

std::string BedrockAgentCoreSandbox::_command_script(std::string_view cmd, const std::optional<nlohmann::ordered_json>& env) {
    std::string script;
    if (env && env->is_object() && !env->empty()) {
        script += "import os\n";
        for (const auto& [key, value] : env->items()) {
            script += "os.environ[" + support::py_repr(key) + "] = " + support::py_repr(value.get_ref<const std::string&>()) + "\n";
        }
    }
    script += "import subprocess\n";
    script += "_r = subprocess.run(" + support::py_repr(cmd) + ", shell=True, capture_output=True, text=True)\n";
    script += "print(_r.stdout, end='')\n";
    script += "import sys; sys.stderr.write(_r.stderr); sys.exit(_r.returncode)\n";
    return script;
}

asio::awaitable<ExecutionResult> BedrockAgentCoreSandbox::execute_command(std::string cmd, ExecuteCommandOptions options) {
    TraceContext parent = options.trace;
    auto op = [this, cmd = std::move(cmd), options = std::move(options)](TraceContext span) mutable {
        return _command_in_span(std::move(cmd), std::move(options), std::move(span));
    };
    return traced(SpanName::EXECUTE_COMMAND, detail_ns::backend_attr(), std::move(parent), std::move(op));
}

asio::awaitable<ExecutionResult> BedrockAgentCoreSandbox::_command_in_span(std::string cmd, ExecuteCommandOptions options,
                                                                           TraceContext span) {
    // Preparation. A failure is an "error" result; nothing runs.
    std::string script;
    std::exception_ptr failure;
    try {
        check_env(options.env);
        script = _command_script(cmd, options.env);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        RunReport report(span, std::move(cmd), sandbox_id());
        co_return report.failed(ExecutionStatus::ERROR, support::ordinary_error(failure).what());
    }

    ExecuteCodeOptions run;
    run.timeout = options.timeout;
    run.trace = span;
    ExecutionResult result = co_await execute_code(std::move(script), std::move(run));
    set_current_span_attributes(span, {{SpanAttr::SANDBOX_ID, optional_attribute(sandbox_id())},
                                       {SpanAttr::STATUS, std::string(value(result.status))}});
    co_return result;
}

// ---- Lease, identity, teardown ------------------------------------------------------------------

asio::awaitable<void> BedrockAgentCoreSandbox::set_timeout(std::int64_t seconds) {
    detail_ns::logger().warning(fmt::format(
        "set_timeout({}) has no effect on BedrockAgentCoreSandbox. Pass session_timeout to __init__ instead.", seconds));
    co_return;
}

std::optional<std::string> BedrockAgentCoreSandbox::sandbox_id() const {
    std::lock_guard lock(state_mutex_);
    return state_.session_id;
}

asio::awaitable<void> BedrockAgentCoreSandbox::terminate(TerminateOptions options) {
    return terminate(std::move(options), TraceContext());
}

asio::awaitable<void> BedrockAgentCoreSandbox::terminate(TerminateOptions options, TraceContext trace) {
    auto op = [this, options](TraceContext span) { return _terminate_in_span(options, std::move(span)); };
    return traced(SpanName::TERMINATE, detail_ns::backend_attr(), std::move(trace), std::move(op));
}

asio::awaitable<void> BedrockAgentCoreSandbox::_terminate_in_span(TerminateOptions options, TraceContext span) {
    if (!(options.timeout.count() > 0)) throw std::invalid_argument("`timeout` must be positive");
    // The handles of the session this call ends; a newer session started meanwhile is left alone.
    // A start in flight sees the count change and ends itself.
    SessionState session;
    {
        std::lock_guard lock(state_mutex_);
        ++terminations_;
        session = state_;
    }
    if (!session.client_context) co_return;
    set_current_span_attributes(span, {{SpanAttr::SANDBOX_ID, optional_attribute(session.session_id)}});

    std::exception_ptr cancelled;
    if (session.client && session.session_id && !session.session_id->empty()) {
        std::exception_ptr failure;
        try {
            sdk::aws::StopSessionRequest request{
                .code_interpreter_identifier = std::string(BedrockClientConfig::CODE_INTERPRETER_ID),
                .session_id = *session.session_id};
            const std::optional<support::Seconds> limit =
                std::isfinite(options.timeout.count()) ? std::optional(options.timeout) : std::nullopt;
            (void)co_await support::with_optional_timeout(session.client->stop_code_interpreter_session(std::move(request)),
                                                          limit);
            detail_ns::logger().info("Stopped Bedrock session " + *session.session_id);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && support::is_cancellation(failure)) {
            cancelled = failure;
        } else if (failure) {
            const std::exception& error = support::ordinary_error(failure);
            nlohmann::ordered_json fields = nlohmann::ordered_json::object();
            fields["error_code"] = to_string(Stage::TERMINATE);
            detail_ns::logger().warning(
                fmt::format(fmt::runtime(BedrockAgentCoreSandboxErrorMessage::SESSION_STOP_FAILED), error.what()),
                std::move(fields));
        }
    }
    // The client is closed however the stop ended; a cancelled stop propagates afterwards.
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();
    std::exception_ptr close_failure;
    try {
        co_await session.client_context->close();
    } catch (...) {
        close_failure = std::current_exception();
    }
    if (close_failure) {
        const std::exception& error = support::ordinary_error(close_failure);
        detail_ns::logger().warning(std::string("Error closing client context: ") + error.what());
    }
    {
        std::lock_guard lock(state_mutex_);
        if (state_.client_context == session.client_context) state_ = SessionState{};
    }
    if (cancelled) std::rethrow_exception(cancelled);
}

// ---- Files --------------------------------------------------------------------------------------

asio::awaitable<void> BedrockAgentCoreSandbox::_write_files(std::vector<UploadEntry> entries, bool caller_bounded) {
    const SessionState session = _state();
    if (!session.client || !session.session_id) {
        throw SandboxNotInitializedError(std::string(BedrockAgentCoreSandboxErrorMessage::SESSION_NOT_STARTED));
    }
    nlohmann::json content = nlohmann::json::array();
    for (const auto& entry : entries) {
        nlohmann::json item = nlohmann::json::object();
        item[std::string(BedrockAgentCoreSandboxField::PATH)] = entry.path;
        // The service takes binary values as base64 text.
        item[std::string(BedrockAgentCoreSandboxField::BLOB)] = support::base64_encode(entry.data);
        content.push_back(std::move(item));
    }
    nlohmann::json arguments = nlohmann::json::object();
    arguments[std::string(BedrockAgentCoreSandboxField::CONTENT)] = std::move(content);
    sdk::aws::InvokeRequest request{.code_interpreter_identifier = std::string(BedrockClientConfig::CODE_INTERPRETER_ID),
                                    .session_id = session.session_id,
                                    .name = std::string(BedrockAgentCoreSandboxOperation::WRITE_FILES),
                                    .arguments = std::move(arguments),
                                    .bound = sdk::http::transfer_bound(caller_bounded)};
    sdk::aws::InvokeResponse response = co_await session.client->invoke_code_interpreter(std::move(request));
    std::vector<std::string> errors;
    while (std::optional<sdk::aws::StreamEvent> event = co_await response.stream.next()) {
        if (event->result && event->result->is_error.value_or(false)) {
            errors.push_back(detail_ns::render_result(*event->result, response.scrubber));
        }
    }
    if (!errors.empty()) {
        std::string message;
        for (std::size_t i = 0; i < errors.size(); ++i) message += (i ? "; " : "") + errors[i];
        throw SandboxExecutionError(message, {.stage = Stage::EXECUTION});
    }
}

asio::awaitable<std::optional<support::Bytes>> BedrockAgentCoreSandbox::download_file(std::string file_path,
                                                                                      DownloadOptions options) {
    return download_file(std::move(file_path), std::move(options), TraceContext());
}

asio::awaitable<std::optional<support::Bytes>> BedrockAgentCoreSandbox::download_file(std::string file_path,
                                                                                      DownloadOptions options,
                                                                                      TraceContext trace) {
    auto op = [this, file_path = std::move(file_path), options](TraceContext span) mutable {
        return _download_in_span(std::move(file_path), options, std::move(span));
    };
    return traced(SpanName::DOWNLOAD, detail_ns::backend_attr(), std::move(trace), std::move(op));
}

asio::awaitable<std::optional<support::Bytes>> BedrockAgentCoreSandbox::_download_in_span(std::string file_path,
                                                                                          DownloadOptions options,
                                                                                          TraceContext span) {
    if (!_started()) {
        throw SandboxNotInitializedError(std::string(BedrockAgentCoreSandboxErrorMessage::SESSION_NOT_STARTED));
    }
    set_current_span_attributes(span, {{SpanAttr::SANDBOX_ID, optional_attribute(sandbox_id())},
                                       {SpanAttr::FILE_PATH, sdk::otel::AttributeValue(file_path)}});
    const std::optional<support::Seconds> budget =
        resolve_timeout(options.timeout, support::Seconds(DEFAULT_DOWNLOAD_TIMEOUT));

    auto read = _read_file(file_path, budget.has_value());
    // The read may refer to `file_path`: it stays here while the read runs.
    co_return co_await _finish_download(std::move(read), file_path, budget, std::move(span), detail_ns::logger(),
                                        true);
}

asio::awaitable<std::optional<support::Bytes>> BedrockAgentCoreSandbox::_read_file(std::string file_path,
                                                                                  bool caller_bounded) {
    const SessionState session = _state();
    if (!session.client || !session.session_id) {
        throw SandboxNotInitializedError(std::string(BedrockAgentCoreSandboxErrorMessage::SESSION_NOT_STARTED));
    }
    nlohmann::json arguments = nlohmann::json::object();
    arguments[std::string(BedrockAgentCoreSandboxField::PATHS)] = nlohmann::json::array({std::move(file_path)});
    sdk::aws::InvokeRequest request{.code_interpreter_identifier = std::string(BedrockClientConfig::CODE_INTERPRETER_ID),
                                    .session_id = session.session_id,
                                    .name = std::string(BedrockAgentCoreSandboxOperation::READ_FILES),
                                    .arguments = std::move(arguments),
                                    .bound = sdk::http::transfer_bound(caller_bounded)};
    sdk::aws::InvokeResponse response = co_await session.client->invoke_code_interpreter(std::move(request));
    std::optional<support::Bytes> content;
    std::exception_ptr failure;
    try {
        content = co_await _parse_file_response(response);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        response.stream.close();  // nothing more of it is read
        std::rethrow_exception(failure);
    }
    co_await _close_stream(response);
    co_return content;
}

// The rest of the stream is read to its end where that comes soon, apart from the caller, which
// does not wait for it: the connection serves the next call.
asio::awaitable<void> BedrockAgentCoreSandbox::_close_stream(sdk::aws::InvokeResponse& response) {
    response.stream.finish();
    co_return;
}

// The extractors move the bytes out of the event, which is dropped once a file is found.
std::optional<support::Bytes> BedrockAgentCoreSandbox::_extract_image_data(sdk::aws::ContentBlock& item) {
    if (item.type != to_string(BedrockAgentCoreSandboxContentType::IMAGE)) return std::nullopt;
    return std::move(item.data);
}

std::optional<support::Bytes> BedrockAgentCoreSandbox::_extract_resource_data(sdk::aws::ContentBlock& item) {
    if (item.type != to_string(BedrockAgentCoreSandboxContentType::RESOURCE) || !item.resource) return std::nullopt;
    if (item.resource->text && !item.resource->text->empty()) return std::move(item.resource->text);
    if (item.resource->blob && !item.resource->blob->empty()) return std::move(item.resource->blob);
    return std::nullopt;
}

asio::awaitable<std::optional<support::Bytes>> BedrockAgentCoreSandbox::_parse_file_response(
    sdk::aws::InvokeResponse& response) {
    std::exception_ptr failure;
    try {
        while (std::optional<sdk::aws::StreamEvent> event = co_await response.stream.next()) {
            if (!event->result) continue;
            for (sdk::aws::ContentBlock& item : event->result->content) {
                std::optional<support::Bytes> data = _extract_image_data(item);
                if (data && !data->empty()) co_return data;
                data = _extract_resource_data(item);
                if (data && !data->empty()) co_return data;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::exception& error = support::ordinary_error(failure);
        // A stall of the stream is the download's time-out, not a broken answer.
        std::optional<std::string> stall;
        const auto find_stall = [&stall](const std::exception& e) {
            if (support::is_timeout_error(e)) stall = e.what();
            return stall.has_value();
        };
        support::walk_cause_chain(error, find_stall);
        if (stall) support::raise_from(support::TimeoutError(*stall), failure);
        detail_ns::logger().error(std::string("Error parsing file response: ") + error.what());
    }
    co_return std::nullopt;
}

#else  // VEMO_TOOLS_WITH_BEDROCK

namespace bedrock_agentcore_sandbox_detail {
struct StartGate {};
[[noreturn]] void not_built() {
    throw support::ImportError(
        "AWS support is required for BedrockAgentCoreSandbox. Install it with: cmake -DVEMO_TOOLS_WITH_BEDROCK=ON");
}
}  // namespace bedrock_agentcore_sandbox_detail

BedrockAgentCoreSandbox::BedrockAgentCoreSandbox(Options options) : CodeInterpreterSandbox({}) {
    (void)options;
    bedrock_agentcore_sandbox_detail::not_built();
}
BedrockAgentCoreSandbox::~BedrockAgentCoreSandbox() = default;
std::string_view BedrockAgentCoreSandbox::_backend() const { return bedrock_agentcore_sandbox_detail::BEDROCK_BACKEND; }
std::optional<std::string_view> BedrockAgentCoreSandbox::_default_upload_dir() const { return std::nullopt; }
asio::awaitable<ExecutionResult> BedrockAgentCoreSandbox::execute_code(std::string, ExecuteCodeOptions) {
    bedrock_agentcore_sandbox_detail::not_built();
}
asio::awaitable<ExecutionResult> BedrockAgentCoreSandbox::execute_command(std::string, ExecuteCommandOptions) {
    bedrock_agentcore_sandbox_detail::not_built();
}
asio::awaitable<void> BedrockAgentCoreSandbox::set_timeout(std::int64_t) { bedrock_agentcore_sandbox_detail::not_built(); }
std::optional<std::string> BedrockAgentCoreSandbox::sandbox_id() const { return std::nullopt; }
asio::awaitable<void> BedrockAgentCoreSandbox::terminate(TerminateOptions) { bedrock_agentcore_sandbox_detail::not_built(); }
asio::awaitable<std::optional<support::Bytes>> BedrockAgentCoreSandbox::download_file(std::string, DownloadOptions) {
    bedrock_agentcore_sandbox_detail::not_built();
}
asio::awaitable<void> BedrockAgentCoreSandbox::_write_files(std::vector<UploadEntry>, bool) {
    bedrock_agentcore_sandbox_detail::not_built();
}

#endif  // VEMO_TOOLS_WITH_BEDROCK

}  // namespace vemo_tools::code_interpreter::code_sandbox
