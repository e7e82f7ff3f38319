/*
 * Runs code in a Bedrock AgentCore code-interpreter session that is started lazily by the first
 * run, not at construction. The sandbox and the detached coroutine that starts a session share a
 * Core under one mutex. It holds the session handles, a count of terminations that lets a start
 * notice it was ended, and the StartGate that runs wait on through its exchange, install and done
 * steps. A run goes from execute_code through _ensure_started, an optional upload and
 * _run_in_session, which parses the event stream into an ExecutionResult; commands are wrapped
 * into Python scripts and sent the same way. Terminate bumps the count, cancels an install, stops
 * the current session and waits for a start in flight, and downloads read one file over a session
 * already started.
 */
#include "vemo_tools/code_interpreter/code_sandbox/bedrock_agentcore_sandbox.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
// The service client is built in unless the build sets this to 0, which selects the definitions at
// the end, where the constructor throws.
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
    // A function-local static is initialised once, on first use and safely across threads, so
    // every helper here logs through the same logger.
    static const vemo_core::Logger instance =
        vemo_core::LoggerManager().get_logger("vemo_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox");
    return instance;
}

// The label of this backend's spans and of its uploads.
constexpr std::string_view BEDROCK_BACKEND = "bedrock";

// Every span opened here (create, execute, terminate, download) carries this one attribute.
SpanAttributes backend_attr() { return {{SpanAttr::BACKEND, std::string(BEDROCK_BACKEND)}}; }

#if VEMO_TOOLS_WITH_BEDROCK

// Explicit keys were given by halves: the first session start fails, as with any bad credentials.
class HalfKeyPair final : public sdk::aws::CredentialsProvider {
public:
    asio::awaitable<sdk::aws::Credentials> credentials() override {
        // The co_return makes this a coroutine, so the error surfaces when a session start awaits
        // the credentials rather than when the sandbox is built.
        throw sdk::aws::CredentialsError("only one of aws_access_key_id and aws_secret_access_key was given");
        co_return sdk::aws::Credentials{};
    }
};

// Keys of aioboto3_session_kwargs are checked one by one. region_name and the two explicit keys
// clash with options of their own and fail as duplicates, any key other than profile_name and
// aws_session_token fails as unknown, and a null value means not given. The token reaches the
// credentials only when both explicit keys are set; with a profile alone it is dropped. Example: a
// profile_name of dev and a null aws_session_token set only the profile.
std::shared_ptr<sdk::aws::Session> make_session(const BedrockAgentCoreSandboxOptions& options) {
    sdk::aws::ClientConfig config;
    config.region = options.region;
    std::optional<std::string> token;
    const nlohmann::ordered_json& kwargs = options.aioboto3_session_kwargs;
    // A null value means no kwargs at all; an array, a string or a number is rejected before any
    // key is looked at.
    if (!kwargs.is_null() && !kwargs.is_object()) throw support::TypeError("aioboto3_session_kwargs must be a mapping");
    if (kwargs.is_object()) {
        for (const auto& [key, value] : kwargs.items()) {
            if (key == "aws_access_key_id" || key == "aws_secret_access_key" || key == "region_name") {
                // The messages use the wording of a Python call that got a keyword twice or one it
                // does not know; the key is made valid UTF-8 before it is shown.
                throw support::TypeError(
                    fmt::format("Session() got multiple values for keyword argument {}", support::py_repr(support::to_valid_utf8(key))));
            }
            if (key != "profile_name" && key != "aws_session_token") {
                throw support::TypeError(fmt::format("Session() got an unexpected keyword argument {}",
                                                     support::py_repr(support::to_valid_utf8(key))));
            }
            if (value.is_null()) continue;
            // A non-null value that is not a string fails, so a profile or a token is never a
            // number or a mapping.
            if (!value.is_string()) throw support::TypeError(key + " must be a text");
            if (key == "profile_name") {
                config.profile = value.get<std::string>();
            } else {
                token = value.get<std::string>();
            }
        }
    }
    // Both keys give static credentials. Exactly one gives a provider that fails at the first
    // session start, so the constructor still succeeds and the mistake shows up as a failed start.
    // Neither leaves both credential fields unset in the config.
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
    // Lines are scanned from the end of the stripped text back to its start, and the first one
    // that contains Error or Exception wins. Example: for a traceback that ends in the line
    // ValueError: bad, that line is returned; for stderr with no such line at all, the result is
    // empty.
    const std::string_view text = support::strip(stderr_text);
    std::size_t end = text.size();
    while (true) {
        // Once end is zero there is nothing before it to search, and end - 1 would wrap to the
        // largest size_t. The guard treats what is left as one line, and the loop then ends.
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
    // A result whose structured content has every member unset is skipped by the parser, so it
    // cannot overwrite the output taken from an earlier event with empty text.
    return content.task_id || content.task_status || content.stdout || content.stderr || content.exit_code ||
           content.execution_time;
}

// A result as a mapping display, for the per-file errors of an upload. Its texts are masked as the
// service wrote them, before the display escapes them.
std::string render_result(const sdk::aws::CodeInterpreterResult& result, const support::Scrubber& scrubber) {
    // Each string is scrubbed first and then made valid UTF-8, so the JSON value can hold it. The
    // numbers (size, exit code, execution time) and the error flag are shown as the service sent
    // them.
    auto text = [&](const std::string& s) { return nlohmann::ordered_json(support::to_valid_utf8(scrubber.scrub(s))); };
    // Keys use the service's camelCase names and unset members are left out, so the display shows
    // only what the service sent.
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
    // py_repr renders the whole JSON value as one text; the upload joins several of these into its
    // error message.
    return support::py_repr(out);
}

#endif  // VEMO_TOOLS_WITH_BEDROCK

}  // namespace bedrock_agentcore_sandbox_detail

#if VEMO_TOOLS_WITH_BEDROCK

namespace bedrock_agentcore_sandbox_detail {

// The handles of a started session. `client_context` is what the client factory made, `client` the
// same client once opened.
struct SessionHandles {
    // The start sets both to the same client. Calls go through client and close goes through
    // client_context, and sessions are told apart by comparing client_context, so a newer session
    // is never mistaken for an older one.
    std::shared_ptr<sdk::aws::CodeInterpreterClient> client_context;
    std::shared_ptr<sdk::aws::CodeInterpreterClient> client;
    // Set only from a non-empty id returned by the service, in the same step that sets is_started.
    std::optional<std::string> session_id;
    bool is_started = false;
};

// What the sandbox shares with its session start, which may outlive every run and the sandbox.
struct Core {
    // Fixed at construction.
    std::function<std::shared_ptr<sdk::aws::CodeInterpreterClient>()> make_client;
    // The start reads these copies, not the sandbox's members, because it may still be running
    // after the sandbox is destroyed.
    std::int64_t session_timeout = DEFAULT_SANDBOX_TIMEOUT;
    std::string language;
    // Installed into every new session.
    std::vector<std::string> packages;

    // Guards state, terminations, abandoned and gate; the fields above it are fixed once the
    // constructor has set them.
    mutable std::mutex mutex;
    // Set by the start when it hands a session over. Cleared by terminate, or taken back by the
    // start when it stops the session itself; a default value means no session.
    SessionHandles state;
    // Counts the terminate calls begun and the sandbox's destruction: a start compares it with the
    // count it began under to tell that it was ended.
    std::uint64_t terminations = 0;
    // The sandbox is gone: nobody but the start can stop the session it made.
    bool abandoned = false;
    // The start in flight.
    std::shared_ptr<StartGate> gate;
};

// The session start in flight, waited for by the runs that need it. It goes through two steps: the
// exchange with the service, which each run waits for within its limit, then the package install,
// which no run's limit covers or pays for.
struct StartGate {
    // The steps are ordered. A waiter for a step is released by any advance to that step or a
    // later one, so a start without packages, which goes straight to done, also releases the
    // waiters for install.
    enum class Step { exchange, install, done };

    // Each start gets its own strand, so its install and the emission of the install's
    // cancellation run one at a time on the same strand.
    StartGate(asio::any_io_executor start_strand, std::uint64_t begun_under)
        : strand(std::move(start_strand)), terminations(begun_under) {}

    // Where the start runs; its install's cancellation is used there only.
    const asio::any_io_executor strand;
    // The terminate count the start began under.
    const std::uint64_t terminations;
    // Bound to the install's co_spawn as its cancellation slot. An emission with nothing bound,
    // before the install begins or after it ends, has no effect, which is why the start checks the
    // terminate count before it installs.
    asio::cancellation_signal install_cancel;

    // A terminate, or the sandbox's destruction, ends the install at once rather than letting it run
    // on a session about to be stopped. The strand's io_context is alive: the start's frame is.
    static void cancel_install(const std::shared_ptr<StartGate>& gate) noexcept {
        try {
            // A cancellation signal may not be used from other threads, so the emission is
            // dispatched to the start's strand. The lambda holds the gate, which keeps the signal
            // alive until the lambda runs.
            asio::dispatch(gate->strand, [gate] { gate->install_cancel.emit(asio::cancellation_type::terminal); });
        } catch (...) {
            // Only an allocation can fail: the install then ends within its own limit, and the
            // session is stopped then.
        }
    }

    // The session exists: its install begins.
    void installing() { advance(Step::install, nullptr); }
    // Only the first call that reaches done takes effect. Later calls, and an installing() after
    // done, return without changing the step or the outcome.
    void complete(std::exception_ptr failure) { advance(Step::done, std::move(failure)); }
    // Null after a successful start and before done; it means something only once a wait for done
    // has returned.
    [[nodiscard]] std::exception_ptr outcome() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    // Returns once the start has reached `step`; operation_aborted when the waiter is cancelled first.
    static asio::awaitable<void> wait(std::shared_ptr<StartGate> gate, Step step) {
        // The step is checked and the waiter registered under one lock, so an advance cannot slip
        // in between and be missed. When the step is already reached, the event is set before the
        // wait, so the wait returns at once. A cancelled waiter leaves its event registered; it is
        // set and dropped at the next advance that reaches its step.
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
    // Moves the step forward only; a call for a step already reached is ignored. stable_partition
    // puts waiters for later steps first and waiters for steps now reached at the end, where they
    // are cut off and woken. Example: with waiters for install and done, an advance to install
    // wakes the install waiter and keeps the done waiter. The events are set after the lock is
    // released, so a woken waiter can take the lock at once.
    void advance(Step to, std::exception_ptr failure) {
        std::vector<std::shared_ptr<support::detail::Event>> woken;
        {
            std::lock_guard lock(mutex_);
            if (step_ >= to) return;
            step_ = to;
            if (to == Step::done) failure_ = std::move(failure);
            auto waiting = std::stable_partition(waiters_.begin(), waiters_.end(),
                                                 [to](const auto& waiter) { return waiter.first > to; });
            for (auto it = waiting; it != waiters_.end(); ++it) woken.push_back(std::move(it->second));
            waiters_.erase(waiting, waiters_.end());
        }
        for (const auto& event : woken) event->set();
    }

    mutable std::mutex mutex_;
    // Starts at exchange, so a new gate holds back every waiter until the service has answered.
    Step step_ = Step::exchange;
    std::exception_ptr failure_;
    // Each entry pairs the step a waiter needs with the event that releases it.
    std::vector<std::pair<Step, std::shared_ptr<support::detail::Event>>> waiters_;
};

std::runtime_error terminated_while_starting() {
    // The cause chained under the start failure raised when a terminate or the sandbox's
    // destruction came while a session was starting.
    return std::runtime_error("the sandbox was terminated while its session was starting");
}

// Ends the start for its waiters however it ends, its frame destroyed with its io_context included.
class StartRelease {
public:
    // Owned by the start's frame, so whatever path the start takes, its waiters receive exactly
    // one outcome.
    StartRelease(std::shared_ptr<Core> core, std::shared_ptr<StartGate> gate)
        : core_(std::move(core)), gate_(std::move(gate)) {}
    ~StartRelease() {
        // Reached only when finish never ran, as when the frame is destroyed without resuming. The
        // waiters then get a start failure instead of waiting forever.
        if (gate_) {
            finish(std::make_exception_ptr(SandboxStartError(
                fmt::format(fmt::runtime(BedrockAgentCoreSandboxErrorMessage::SESSION_START_FAILED),
                            "the session start was abandoned before its end"),
                {.stage = Stage::SESSION_START})));
        }
    }
    StartRelease(const StartRelease&) = delete;
    StartRelease& operator=(const StartRelease&) = delete;

    // Clears the sandbox's pointer to the gate before completing the gate. A stale waiter woken by
    // complete loops back in _ensure_started and must find no gate there; otherwise it would join
    // the same finished gate again and spin. The pointer is cleared only if it still names this
    // gate.
    void finish(std::exception_ptr failure) noexcept {
        // The exchange makes finish run once: after an explicit call, the destructor finds no
        // gate.
        const auto gate = std::exchange(gate_, nullptr);
        if (!gate) return;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->gate == gate) core_->gate.reset();
        }
        gate->complete(std::move(failure));
    }

private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<StartGate> gate_;
};

// Logs a failed session start and gives the failure's text.
std::string log_start_failure(const std::exception_ptr& failure) {
    // A failure that is not a std::exception has no object, so it gets a fixed text instead of
    // what().
    const std::exception* error = support::exception_object(failure);
    // A client factory of the caller's may throw anything.
    std::string text = error != nullptr ? error->what() : "an exception of an unknown type";
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["error_code"] = to_string(Stage::SESSION_START);
    logger().error("Failed to start Bedrock session: " + text, std::move(fields), failure);
    return text;
}

// Whether the call's limit ended its wait for a session start: the code was never sent.
bool ended_by_limit(const support::Deadline& deadline, const std::exception_ptr& failure) {
    // Both conditions are needed. A TimeoutError raised by the start itself while this call still
    // had time is a failed start, and a passed deadline with any other failure stays that failure.
    return deadline.passed() && dynamic_cast<const support::TimeoutError*>(support::exception_object(failure)) != nullptr;
}

// The limit ended a call that waited for a session start, which goes on: a time-out of this call,
// not a failed start.
[[noreturn]] void raise_start_awaited(const std::exception_ptr& timeout) {
    // The text names the wait, not the start, and the original time-out stays chained as the
    // cause. execute_code turns this into an error result, not an exception.
    const std::string text = fmt::format(fmt::runtime(BedrockAgentCoreSandboxErrorMessage::SESSION_START_AWAITED),
                                         support::exception_object(timeout)->what());
    logger().warning(text);
    support::raise_from(support::TimeoutError(text), timeout);
}

[[noreturn]] void raise_start_failure(const std::exception_ptr& failure, const std::string& text) {
    // Every failure of a start, a terminate's included, reaches the waiters as SandboxStartError
    // at the session-start stage, with the original chained as its cause.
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
      region(options.region) {
    // The language is matched case-insensitively: Python and PYTHON both pass, and any other
    // language fails before a session or a client is made.
    std::string lowered = language;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered != to_string(Language::PYTHON)) {
        throw std::invalid_argument(
            fmt::format(fmt::runtime(BedrockAgentCoreSandboxErrorMessage::UNSUPPORTED_LANGUAGE), language));
    }
    // The newer sandbox_timeout and the legacy session_timeout are resolved into one lifetime in
    // seconds, which is sent with every session start.
    ResolveSandboxTimeoutOptions lifetime;
    lifetime.legacy_timeout = options.session_timeout;
    session_timeout = resolve_sandbox_timeout(options.sandbox_timeout, std::move(lifetime));
    // Needs session_timeout already resolved, which is why it follows the assignment.
    _warn_if_session_outlived_by_install();
    // May throw TypeError for bad session kwargs; nothing else has been set up by then.
    aioboto3_session = detail_ns::make_session(options);
    core_ = std::make_shared<Core>();
    if (options.client_factory) {
        core_->make_client = std::move(options.client_factory);
    } else {
        // The factory holds the session by shared pointer, so a start that outlives the sandbox
        // can still make its client.
        core_->make_client = [session = aioboto3_session] { return session->code_interpreter_client(); };
    }
    // The start reads only Core's copies of these settings.
    core_->session_timeout = session_timeout;
    core_->language = language;
    core_->packages = additional_packages;
    detail_ns::logger().info("BedrockAgentCoreSandbox initialized in region " + region + " (lazy start)");
}

// A session start in flight sees the count change and stops the session it makes, its install
// ended at once as terminate ends it; a started session stays until its lifetime ends, as a
// sandbox's always does without terminate.
BedrockAgentCoreSandbox::~BedrockAgentCoreSandbox() {
    // The count is bumped and abandoned set under the lock. A start in flight then either stops
    // its session before handing it over, or takes it back after its install. With no start in
    // flight, nothing here contacts the service.
    std::shared_ptr<StartGate> gate;
    {
        std::lock_guard lock(core_->mutex);
        ++core_->terminations;
        core_->abandoned = true;
        gate = core_->gate;
    }
    if (gate) StartGate::cancel_install(gate);
}

std::string_view BedrockAgentCoreSandbox::_backend() const { return detail_ns::BEDROCK_BACKEND; }

std::optional<std::string_view> BedrockAgentCoreSandbox::_default_upload_dir() const { return std::nullopt; }

void BedrockAgentCoreSandbox::_warn_if_session_outlived_by_install() const {
    // Warns only when there are packages to install and the session's lifetime is shorter than the
    // install's own limit, since the session could then expire while the install still runs.
    if (additional_packages.empty() || session_timeout >= DEFAULT_INSTALL_TIMEOUT) return;
    std::vector<std::string> shown;
    shown.reserve(additional_packages.size());
    for (const auto& package : additional_packages) shown.push_back(support::to_valid_utf8(package));
    detail_ns::logger().warning(fmt::format(
        "sandbox_timeout={}s is below the {}s install budget, so installing {} may outlive the session. "
        "Pass sandbox_timeout={} or higher when using additional_packages.",
        session_timeout, DEFAULT_INSTALL_TIMEOUT, support::py_repr(shown), DEFAULT_SANDBOX_TIMEOUT));
}

BedrockAgentCoreSandbox::SessionHandles BedrockAgentCoreSandbox::_state() const {
    // Returns a copy taken under the lock. Callers work with one consistent set of handles, and
    // the shared pointers keep the client alive even if terminate clears the state meanwhile.
    std::lock_guard lock(core_->mutex);
    return core_->state;
}

// True only from the hand-over of a session until terminate clears it; a start in flight does not
// count.
bool BedrockAgentCoreSandbox::_started() const {
    std::lock_guard lock(core_->mutex);
    return core_->state.is_started;
}

asio::awaitable<void> BedrockAgentCoreSandbox::_ensure_started(TraceContext span, support::Deadline& deadline) {
    using Step = StartGate::Step;
    // Each pass returns at once for a started session, joins the start in flight, or launches a
    // new one and then waits for it. A stale start is waited for to its end and the loop runs
    // again. By then its gate has been cleared, so the next pass finds a session or nothing and
    // starts anew.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    while (true) {
        std::shared_ptr<StartGate> gate;
        bool launched = false;
        // A start that a terminate ended before this call came to it is not this call's: once it
        // has stopped what it made, this call starts anew.
        bool stale = false;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->gate) {
                gate = core_->gate;
                stale = gate->terminations != core_->terminations;
            } else if (core_->state.is_started) {
                co_return;
            } else {
                // The start gets a strand of the caller's executor, where its body and any install
                // cancellation run.
                gate = core_->gate = std::make_shared<StartGate>(asio::make_strand(executor), core_->terminations);
                launched = true;
            }
        }
        // It may run to its end before co_spawn returns: the wait below finds it done.
        if (launched) asio::co_spawn(gate->strand, _start_session(core_, gate, span), asio::detached);

        std::exception_ptr cut;
        try {
            // Only the exchange is waited for under this call's limit. For a start without
            // packages, the install step arrives together with done.
            co_await support::within(StartGate::wait(gate, Step::install), deadline);
        } catch (...) {
            cut = std::current_exception();
        }
        // A limit that struck turns into a TimeoutError that names the wait; anything else, this
        // call's cancellation included, propagates as it came.
        if (cut && detail_ns::ended_by_limit(deadline, cut)) detail_ns::raise_start_awaited(cut);
        if (cut) std::rethrow_exception(cut);
        // The install is the session's setup: this call is not charged for it.
        const auto installing = support::SteadyClock::now();
        // This wait has no limit of its own, so the install holds the run for as long as the
        // install's own limit allows.
        co_await StartGate::wait(gate, Step::done);
        // Extends the deadline by the time spent on the install. Example: with a 30s limit, 5s
        // spent waiting for the exchange and 100s on the install, 25s are left for the upload and
        // the run.
        deadline.leave_out(support::SteadyClock::now() - installing);
        // A stale start's outcome belongs to the terminated session, so it is ignored rather than
        // rethrown.
        if (stale) continue;
        // A start that failed fails every run that waited for it with the same exception.
        if (const std::exception_ptr outcome = gate->outcome()) std::rethrow_exception(outcome);
        co_return;
    }
}

asio::awaitable<void> BedrockAgentCoreSandbox::_start_session(std::shared_ptr<Core> core,
                                                              std::shared_ptr<StartGate> gate, TraceContext parent) {
    // Created first, so the waiters are released however the body ends, including a frame
    // destroyed without resuming.
    detail_ns::StartRelease release(core, gate);
    std::exception_ptr failure;
    try {
        auto op = [core, gate](TraceContext span) { return _start_in_span(core, gate, std::move(span)); };
        // The CREATE span is a child of the span of the run that launched the start, even though
        // the start may outlive that run.
        co_await traced(SpanName::CREATE, detail_ns::backend_attr(), std::move(parent), std::move(op));
    } catch (...) {
        failure = std::current_exception();
    }
    // A null failure completes the gate as a success.
    release.finish(std::move(failure));
}

asio::awaitable<void> BedrockAgentCoreSandbox::_start_in_span(std::shared_ptr<Core> core,
                                                              std::shared_ptr<StartGate> gate, TraceContext span) {
    // Whether a terminate or the sandbox's destruction came since the start began.
    const auto ended = [&core, &gate] { return core->terminations != gate->terminations; };
    // What this start made; it stops the session itself unless it handed it to the sandbox.
    SessionHandles made;
    std::exception_ptr failure;
    bool terminated = false;
    try {
        // The factory may throw anything; a client made before a failure is rolled back below.
        made.client_context = made.client = core->make_client();
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        sdk::aws::StartSessionRequest request;
        request.code_interpreter_identifier = std::string(BedrockClientConfig::CODE_INTERPRETER_ID);
        // The name is the configured prefix followed by the current Unix time in seconds.
        request.name = fmt::format("{}{}", BedrockClientConfig::SESSION_NAME_PREFIX, now.count());
        // Clamped to the int range of the request field. Example: a lifetime of 3,000,000,000
        // seconds is sent as 2,147,483,647.
        request.session_timeout_seconds = static_cast<int>(std::min<std::int64_t>(core->session_timeout, INT_MAX));
        // Under the client's own limits only: a call cut here could leave a session the service has
        // made running, with no id to stop it by.
        const sdk::aws::StartSessionResponse response =
            co_await made.client->start_code_interpreter_session(std::move(request));
        // An empty id counts as a failed start, whose text is the field's display, so no session
        // without an id is ever handed over. The rollback then closes the client without sending a
        // stop.
        if (response.session_id.empty()) throw std::out_of_range(support::py_repr(BedrockAgentCoreSandboxField::SESSION_ID));
        made.session_id = response.session_id;
        made.is_started = true;
        {
            // The check and the hand-over share one lock with terminate's count bump. Either
            // terminate sees this session in the state and stops it, or it bumped the count first
            // and this start stops the session itself.
            std::lock_guard lock(core->mutex);
            terminated = ended();
            if (!terminated) core->state = made;
        }
        if (!terminated) {
            set_current_span_attributes(span, {{SpanAttr::SANDBOX_ID, response.session_id}});
            detail_ns::logger().info(
                fmt::format("Started Bedrock session {} with {}s timeout", response.session_id, core->session_timeout));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is logged before the rollback and then raised as SandboxStartError; the rollback
    // stops the session only if an id was received.
    if (failure) {
        const std::string text = detail_ns::log_start_failure(failure);
        if (made.client_context) co_await _roll_back(std::move(made));
        detail_ns::raise_start_failure(failure, text);
    }
    // Never handed over: the session is this start's to stop.
    if (terminated) co_await _end_by_teardown(*made.session_id, made);
    // With no packages, the start ends here and the gate goes straight to done.
    if (core->packages.empty()) co_return;

    // Releases the runs waiting on the exchange. They still wait for done, outside their limits,
    // before sending code, so no run overlaps the install.
    gate->installing();
    bool skip = false;
    {
        std::lock_guard lock(core->mutex);
        skip = ended();
    }
    // Checked on this strand, where a terminate's cancellation lands: one that came before the
    // install began skips it, one after cancels it.
    if (!skip) {
        try {
            auto run = [core, made](TraceContext run_span) { return _install_in_session(core, made, std::move(run_span)); };
            auto install = traced(SpanName::EXECUTE_CODE, detail_ns::backend_attr(), span, std::move(run));
            // Getting the executor does not suspend, so nothing else runs on the strand between
            // the check above and the binding of the slot below.
            const asio::any_io_executor strand = co_await asio::this_coro::executor;
            // The install runs as a coroutine of its own, with its completion bound to the gate's
            // slot. A terminal emission cancels it, and the cancellation arrives here as a
            // failure.
            auto cancellable = asio::bind_cancellation_slot(gate->install_cancel.slot(), asio::use_awaitable);
            const ExecutionResult result = co_await asio::co_spawn(strand, std::move(install), cancellable);
            // The result is checked against the packages; whatever that check throws counts as a
            // failed install, just like a failure of the run itself.
            _raise_if_install_failed(core->packages, result);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // A terminate since the session was handed over stops it itself; only a failed install, or a
    // sandbox that is gone, leaves the stop to this start.
    SessionHandles handed_back;
    {
        std::lock_guard lock(core->mutex);
        terminated = ended();
        // The start takes the session back only if the state still holds its own session, compared
        // by client_context. It does so when the sandbox is gone, since nothing else can stop the
        // session, or when the install failed with no terminate since, because a terminate stops
        // the session itself. Example: the install fails with no terminate, so the session is
        // rolled back and the failure rethrown.
        if ((core->abandoned || (failure && !terminated)) && core->state.client_context == made.client_context) {
            handed_back = std::exchange(core->state, SessionHandles{});
        }
    }
    // After a terminate, the start always fails with the terminated-while-starting error; the
    // handles are passed on to be stopped only when the sandbox was destroyed.
    if (terminated) co_await _end_by_teardown(*made.session_id, std::move(handed_back));
    // Reached only without a terminate: a session taken back is rolled back before the failure is
    // rethrown.
    if (handed_back.client_context) co_await _roll_back(std::move(handed_back));
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<ExecutionResult> BedrockAgentCoreSandbox::_install_in_session(std::shared_ptr<Core> core,
                                                                              SessionHandles session,
                                                                              TraceContext span) {
    // Runs the install code as an ordinary run in the session, reported under the install span
    // with the session's id.
    RunReport report(std::move(span), get_install_code(core->language, core->packages), session.session_id);
    // The install's own limit, independent of any caller's.
    const support::Deadline deadline{support::Seconds(DEFAULT_INSTALL_TIMEOUT)};
    co_return co_await _run_in_session(std::move(session), core->language, report, deadline);
}

asio::awaitable<void> BedrockAgentCoreSandbox::_end_by_teardown(std::string session_id, SessionHandles to_stop) {
    // An ordinary teardown, not a failed start: no ERROR record and no error code to alert on.
    detail_ns::logger().info(fmt::format("The Bedrock session start was ended by the sandbox's teardown (terminate or "
                                         "destruction): its session {} is stopped, never used",
                                         session_id));
    // The handles are stopped through the shielded rollback; either way the call then raises, so
    // it never returns normally.
    if (to_stop.client_context) co_await _roll_back(std::move(to_stop));
    const std::exception_ptr ended = std::make_exception_ptr(detail_ns::terminated_while_starting());
    detail_ns::raise_start_failure(ended, support::exception_object(ended)->what());
}

// The handles are moved into the lambda, which owns them for as long as the teardown runs, even
// past the end of the rollback's wait. The stop has its own kill-time limit, its span starts a
// fresh trace, and the cancellation it returns is dropped.
asio::awaitable<void> BedrockAgentCoreSandbox::_roll_back(SessionHandles session) {
    auto stop = [session = std::move(session)](TraceContext span) -> asio::awaitable<void> {
        const support::Deadline deadline{support::Seconds(DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS)};
        (void)co_await _stop_and_close(session, deadline, std::move(span));
    };
    auto teardown = traced(SpanName::TERMINATE, detail_ns::backend_attr(), TraceContext(), std::move(stop));
    // The caller's cancellation does not cut the stop and its failure is absorbed, so a rollback
    // never replaces the failure being raised.
    co_await BaseSandbox::_shielded_rollback(std::move(teardown));
}

// ---- Code execution -----------------------------------------------------------------------------

asio::awaitable<ExecutionResult> BedrockAgentCoreSandbox::execute_code(std::string code, ExecuteCodeOptions options) {
    // The caller's trace becomes the parent span. The lambda captures this, so the sandbox must
    // outlive the returned awaitable.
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
    // The wait for a session start's exchange, the upload and the run share the caller's limit; the
    // wait for its package install is left out of it.
    support::Deadline deadline(limit);
    std::exception_ptr failure;
    try {
        co_await _ensure_started(span, deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only the limit becomes a result (logged where it struck): the code was never sent.
        if (!detail_ns::ended_by_limit(deadline, failure)) std::rethrow_exception(failure);
        // The session id may be absent here. The result carries the time-out's text under ERROR
        // status, not TIMEOUT.
        RunReport cut(std::move(span), std::move(code), _state().session_id);
        co_return cut.failed(ExecutionStatus::ERROR, support::exception_object(failure)->what());
    }
    // Read again after the start, because a terminate between the start and this point leaves the
    // handles empty, which the check below catches.
    const SessionHandles session = _state();
    RunReport report(std::move(span), std::move(code), session.session_id);
    // Torn down since the start: nothing is sent.
    if (!session.client || !session.session_id) {
        co_return report.failed(ExecutionStatus::ERROR, std::string(BedrockAgentCoreSandboxErrorMessage::SESSION_NOT_STARTED));
    }

    // Preparation. A failed upload is an "error" result; the code is not sent.
    try {
        // Uploads share the run's deadline, so a slow upload shortens the time left for the code.
        if (!options.files.empty()) co_await _upload_files(options.files, options.upload_dir, report.span(), deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::exception& error = support::ordinary_error(failure);
        detail_ns::logger().error(std::string("Upload before execution failed: ") + error.what());
        co_return report.failed(ExecutionStatus::ERROR, error.what());
    }

    // The run gets a copy of the deadline holding whatever the start wait and the upload left.
    co_return co_await _run_in_session(session, language, report, deadline);
}

asio::awaitable<ExecutionResult> BedrockAgentCoreSandbox::_run_in_session(SessionHandles session, std::string language,
                                                                          RunReport& report,
                                                                          support::Deadline deadline) {
    // The limit is kept only for the messages below. The deadline itself bounds the request
    // through run_bound and the whole exchange through within.
    const std::optional<support::Seconds>& limit = deadline.limit();
    // The limit covers the call and the reading of its stream, which may stay silent or dribble;
    // without a limit the run is awaited to its end, however long the service keeps silent (it hands
    // the output over when the run has finished).
    nlohmann::json arguments = nlohmann::json::object();
    arguments[std::string(BedrockAgentCoreSandboxField::LANGUAGE)] = std::move(language);
    arguments[std::string(BedrockAgentCoreSandboxField::CODE)] = report.code();
    sdk::aws::InvokeRequest request{.code_interpreter_identifier = std::string(BedrockClientConfig::CODE_INTERPRETER_ID),
                                    .session_id = session.session_id,
                                    .name = std::string(BedrockAgentCoreSandboxOperation::EXECUTE_CODE),
                                    .arguments = std::move(arguments),
                                    .bound = sdk::http::run_bound(deadline)};
    BedrockParsedExecution parsed;
    std::exception_ptr failure;
    try {
        auto run = [](std::shared_ptr<sdk::aws::CodeInterpreterClient> client,
                      sdk::aws::InvokeRequest sent) -> asio::awaitable<BedrockParsedExecution> {
            sdk::aws::InvokeResponse response = co_await client->invoke_code_interpreter(std::move(sent));
            co_return co_await _parse_execution_response(response);
        };
        // within bounds both the call and the reading of its stream. The client is passed by
        // shared pointer, so it lives through the run even if terminate clears the state.
        parsed = co_await support::within(run(session.client, std::move(request)), deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // A failure after the request went out leaves open whether the code ran.
        if (parsed.stream_failure) {
            // The partial stdout and stderr are kept, and the status is UNKNOWN because the code
            // may have run.
            co_return _transport_failure_result(parsed.stream_failure, report, std::move(parsed.stdout),
                                                std::move(parsed.stderr), true);
        }
        // The error text from the stream decides the status: none gives SUCCESS, any gives ERROR.
        const ExecutionStatus status = parsed.error.empty() ? ExecutionStatus::SUCCESS : ExecutionStatus::ERROR;
        co_return report.result(status,
                                {.stdout = std::move(parsed.stdout), .stderr = std::move(parsed.stderr), .error = std::move(parsed.error)});
    }

    const std::exception& error = support::ordinary_error(failure);
    // A time-out becomes a TIMEOUT result that carries the limit in its message, not an exception.
    if (support::is_timeout_error(error)) {
        detail_ns::logger().warning(fmt::format("Code execution exceeded timeout of {}s", limit_text(limit)));
        co_return report.failed(ExecutionStatus::TIMEOUT,
                                fmt::format(fmt::runtime(BedrockAgentCoreSandboxErrorMessage::EXECUTION_TIMEOUT),
                                            limit_text(limit)));
    }
    if (const auto* answered = dynamic_cast<const sdk::aws::ClientError*>(&error)) {
        // A 4xx answer means the service refused the request. It is reported as ERROR with the
        // failure's retry flag set, since the code was never run.
        if (_is_refusal(*answered)) {
            detail_ns::logger().error(std::string("Code execution rejected: ") + error.what());
            co_return report.result(ExecutionStatus::ERROR,
                                    {.error = error.what(), .failure = FailureDetail(qualified_type(failure), true)});
        }
        detail_ns::logger().error(std::string("Code execution failed server-side: ") + error.what());
        // Other service answers, such as a 5xx, go to the transport result, which judges the retry
        // flag by the exception's kind.
        co_return _transport_failure_result(failure, report);
    }
    detail_ns::logger().error(std::string("Code execution failed: ") + error.what());
    co_return _transport_failure_result(failure, report);
}

ExecutionResult BedrockAgentCoreSandbox::_transport_failure_result(const std::exception_ptr& error, RunReport& report,
                                                                   std::string stdout, std::string stderr,
                                                                   bool after_sending) {
    // The retry flag is set, with status ERROR, only for a ConnectionError before the request went
    // out; everything else is UNKNOWN. Example: a ConnectionError with after_sending false gives
    // ERROR with the flag set; the same error from a broken stream, with after_sending true, gives
    // UNKNOWN.
    const std::exception* failure = support::exception_object(error);
    const bool retry_safe = !after_sending && dynamic_cast<const sdk::aws::ConnectionError*>(failure) != nullptr;
    return report.result(retry_safe ? ExecutionStatus::ERROR : ExecutionStatus::UNKNOWN,
                         {.stdout = std::move(stdout),
                          .stderr = std::move(stderr),
                          .error = failure ? std::string(failure->what()) : std::string(),
                          .failure = FailureDetail(qualified_type(error), retry_safe)});
}

bool BedrockAgentCoreSandbox::_is_refusal(const sdk::aws::ClientError& error) noexcept {
    // Example: 403 is a refusal, 500 is not, and an error with no HTTP status is not.
    const std::optional<int> status = error.http_status();
    return status && *status >= 400 && *status < 500;
}

asio::awaitable<BedrockParsedExecution> BedrockAgentCoreSandbox::_parse_execution_response(
    sdk::aws::InvokeResponse& response) {
    // Each event with counted structured content replaces stdout and stderr instead of appending
    // to them: events with stdout a and then ab leave ab. An error set by one flagged event stays,
    // even if a later event is not flagged.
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
            // Only the error line is masked here, with the response's scrubber.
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
        // A broken stream clears the error, so the run is reported as a transport failure; the
        // partial stdout and stderr are kept.
        out.error.clear();
        out.stream_failure = failure;
    }
    co_return out;
}

// ---- Commands -----------------------------------------------------------------------------------

std::string BedrockAgentCoreSandbox::_command_script(std::string_view cmd, const std::optional<nlohmann::ordered_json>& env) {
    // Builds a Python script that sets the environment, runs the command through the shell, copies
    // its output to the matching streams and exits with its return code. Every key, every value
    // and the command are written as Python literals through py_repr, so they go into the script
    // as data.
    std::string script;
    if (env && env->is_object() && !env->empty()) {
        script += "import os\n";
        for (const auto& [key, value] : env->items()) {
            // get_ref throws for a value that is not a string; _command_in_span runs check_env
            // before this.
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
    // The lambda captures this and the options by value; as with execute_code, the sandbox must
    // outlive the returned awaitable.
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
        // Validation and building share one try, so a failure of either becomes an ERROR result
        // and nothing is sent.
        check_env(options.env);
        script = _command_script(cmd, options.env);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        RunReport report(span, std::move(cmd), sandbox_id());
        co_return report.failed(ExecutionStatus::ERROR, support::ordinary_error(failure).what());
    }

    // The script runs through execute_code, so it gets the lazy start, the caller's limit and an
    // EXECUTE_CODE span under this command's span. Files are not passed on.
    ExecuteCodeOptions run;
    run.timeout = options.timeout;
    run.trace = span;
    ExecutionResult result = co_await execute_code(std::move(script), std::move(run));
    // The sandbox id is read after the run, so a session that this command started is recorded on
    // the span.
    set_current_span_attributes(span, {{SpanAttr::SANDBOX_ID, optional_attribute(sandbox_id())},
                                       {SpanAttr::STATUS, std::string(value(result.status))}});
    co_return result;
}

// ---- Lease, identity, teardown ------------------------------------------------------------------

asio::awaitable<void> BedrockAgentCoreSandbox::set_timeout(std::int64_t seconds) {
    // The session's lifetime is fixed when it starts; this only logs a warning.
    detail_ns::logger().warning(fmt::format(
        "set_timeout({}) has no effect on BedrockAgentCoreSandbox. Pass session_timeout to __init__ instead.", seconds));
    co_return;
}

std::optional<std::string> BedrockAgentCoreSandbox::sandbox_id() const {
    // None before the first hand-over and after terminate clears the state.
    std::lock_guard lock(core_->mutex);
    return core_->state.session_id;
}

asio::awaitable<void> BedrockAgentCoreSandbox::terminate(TerminateOptions options) {
    // Terminates with a fresh trace.
    return terminate(std::move(options), TraceContext());
}

asio::awaitable<void> BedrockAgentCoreSandbox::terminate(TerminateOptions options, TraceContext trace) {
    // The options are copied into the lambda, which also captures this.
    auto op = [this, options](TraceContext span) { return _terminate_in_span(options, std::move(span)); };
    return traced(SpanName::TERMINATE, detail_ns::backend_attr(), std::move(trace), std::move(op));
}

asio::awaitable<void> BedrockAgentCoreSandbox::_terminate_in_span(TerminateOptions options, TraceContext span) {
    // Written as a negated comparison so that NaN is rejected too; an infinite timeout means no
    // deadline.
    if (!(options.timeout.count() > 0)) throw std::invalid_argument("`timeout` must be positive");
    const support::Deadline deadline(std::isfinite(options.timeout.count()) ? std::optional(options.timeout)
                                                                            : std::nullopt);
    // The handles of the session this call ends; a newer session started meanwhile is left alone.
    // A start in flight sees the count change and stops what it makes itself.
    SessionHandles session;
    std::shared_ptr<StartGate> gate;
    {
        // The count bump and the snapshot of state and gate happen under one lock. A start either
        // handed its session over before, and it is stopped here, or it sees the new count and
        // stops its session itself.
        std::lock_guard lock(core_->mutex);
        ++core_->terminations;
        session = core_->state;
        gate = core_->gate;
    }
    // Cancels an install in flight, whose session is the one this call stops.
    if (gate) StartGate::cancel_install(gate);
    if (session.client_context) {
        // The stop and the later wait for the start share one deadline: a stop that takes 8 of 10
        // seconds leaves 2 for the wait.
        const std::exception_ptr cancelled = co_await _stop_and_close(session, deadline, span);
        {
            std::lock_guard lock(core_->mutex);
            // Cleared only if the state still holds the stopped session, so a session started
            // after the count bump is left alone.
            if (core_->state.client_context == session.client_context) core_->state = SessionHandles{};
        }
        // A cancellation of this call is rethrown only after the state is cleared and the client
        // closed.
        if (cancelled) std::rethrow_exception(cancelled);
    }
    if (!gate) co_return;
    // The session of a start in flight is stopped by the start once its exchange has answered: this
    // call waits for that within its limit.
    std::exception_ptr unfinished;
    try {
        // Any failure of this wait, a time-out or a cancellation, is logged as a warning and not
        // raised.
        co_await support::within(StartGate::wait(gate, StartGate::Step::done), deadline);
    } catch (...) {
        unfinished = std::current_exception();
    }
    if (unfinished) {
        const std::exception& error = support::ordinary_error(unfinished);
        detail_ns::logger().warning(
            std::string("The session start in flight had not ended when terminate did: it stops its session when it "
                        "ends: ") + error.what());
    }
}

asio::awaitable<std::exception_ptr> BedrockAgentCoreSandbox::_stop_and_close(SessionHandles session,
                                                                             support::Deadline deadline,
                                                                             TraceContext span) {
    // The span is tagged before the stop, so even a failed stop records which session it was for.
    set_current_span_attributes(span, {{SpanAttr::SANDBOX_ID, optional_attribute(session.session_id)}});
    std::exception_ptr cancelled;
    // A stop is sent only when there is a client and a non-empty id; the client context is closed
    // in every case.
    if (session.client && session.session_id && !session.session_id->empty()) {
        std::exception_ptr failure;
        try {
            sdk::aws::StopSessionRequest request{
                .code_interpreter_identifier = std::string(BedrockClientConfig::CODE_INTERPRETER_ID),
                .session_id = *session.session_id};
            (void)co_await support::within(session.client->stop_code_interpreter_session(std::move(request)), deadline);
            detail_ns::logger().info("Stopped Bedrock session " + *session.session_id);
        } catch (...) {
            failure = std::current_exception();
        }
        // A cancellation is kept to be returned, not thrown, so the close below still runs; any
        // other failure is only a warning.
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
    // The client is closed however the stop ended; a cancelled stop goes on afterwards.
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();
    std::exception_ptr close_failure;
    try {
        // Requires client_context to be set; every call to this function checks that first.
        co_await session.client_context->close();
    } catch (...) {
        close_failure = std::current_exception();
    }
    if (close_failure) {
        const std::exception& error = support::ordinary_error(close_failure);
        detail_ns::logger().warning(std::string("Error closing client context: ") + error.what());
    }
    // The caller decides whether to rethrow: terminate does, and the rollback drops it.
    co_return cancelled;
}

// ---- Files --------------------------------------------------------------------------------------

asio::awaitable<void> BedrockAgentCoreSandbox::_write_files(std::vector<UploadEntry> entries, support::Deadline deadline) {
    // Fails when no session was handed over, or when terminate has cleared it; writing files never
    // starts a session.
    const SessionHandles session = _state();
    if (!session.client || !session.session_id) {
        throw SandboxNotInitializedError(std::string(BedrockAgentCoreSandboxErrorMessage::SESSION_NOT_STARTED));
    }
    // All entries go into one request, each as a path and its content in base64; an empty list
    // sends an empty array.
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
                                    .bound = sdk::http::transfer_bound(deadline)};
    // The deadline reaches this call only through the transfer bound set on the request.
    sdk::aws::InvokeResponse response = co_await session.client->invoke_code_interpreter(std::move(request));
    std::vector<std::string> errors;
    // The whole stream is read, and every event flagged as an error is rendered; events not
    // flagged are ignored.
    while (std::optional<sdk::aws::StreamEvent> event = co_await response.stream.next()) {
        if (event->result && event->result->is_error.value_or(false)) {
            errors.push_back(detail_ns::render_result(*event->result, response.scrubber));
        }
    }
    if (!errors.empty()) {
        std::string message;
        // The errors are joined with a semicolon and a space into one message, raised at the
        // execution stage.
        for (std::size_t i = 0; i < errors.size(); ++i) message += (i ? "; " : "") + errors[i];
        throw SandboxExecutionError(message, {.stage = Stage::EXECUTION});
    }
}

asio::awaitable<std::optional<support::Bytes>> BedrockAgentCoreSandbox::download_file(std::string file_path,
                                                                                      DownloadOptions options) {
    // Downloads with a fresh trace.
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
    // A download never starts a session, so it fails before the first run and after terminate.
    if (!_started()) {
        throw SandboxNotInitializedError(std::string(BedrockAgentCoreSandboxErrorMessage::SESSION_NOT_STARTED));
    }
    set_current_span_attributes(span, {{SpanAttr::SANDBOX_ID, optional_attribute(sandbox_id())},
                                       {SpanAttr::FILE_PATH, sdk::otel::AttributeValue(file_path)}});
    // Without an option, the limit is DEFAULT_DOWNLOAD_TIMEOUT.
    const std::optional<support::Seconds> budget =
        resolve_timeout(options.timeout, support::Seconds(DEFAULT_DOWNLOAD_TIMEOUT));

    const support::Deadline deadline(budget);
    // Only created here; _finish_download awaits it under the deadline and the span.
    auto read = _read_file(file_path, deadline);
    // The read may refer to `file_path`: it stays here while the read runs.
    co_return co_await _finish_download(std::move(read), file_path, deadline, std::move(span), detail_ns::logger(),
                                        true);
}

asio::awaitable<std::optional<support::Bytes>> BedrockAgentCoreSandbox::_read_file(std::string file_path,
                                                                                  support::Deadline deadline) {
    const SessionHandles session = _state();
    if (!session.client || !session.session_id) {
        throw SandboxNotInitializedError(std::string(BedrockAgentCoreSandboxErrorMessage::SESSION_NOT_STARTED));
    }
    nlohmann::json arguments = nlohmann::json::object();
    // Asks for exactly one path.
    arguments[std::string(BedrockAgentCoreSandboxField::PATHS)] = nlohmann::json::array({std::move(file_path)});
    sdk::aws::InvokeRequest request{.code_interpreter_identifier = std::string(BedrockClientConfig::CODE_INTERPRETER_ID),
                                    .session_id = session.session_id,
                                    .name = std::string(BedrockAgentCoreSandboxOperation::READ_FILES),
                                    .arguments = std::move(arguments),
                                    .bound = sdk::http::transfer_bound(deadline)};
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
    // A file found early leaves the stream partly read, and _close_stream finishes it apart from
    // the caller.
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
    // Only an image block counts; its data is moved out of the block.
    if (item.type != to_string(BedrockAgentCoreSandboxContentType::IMAGE)) return std::nullopt;
    return std::move(item.data);
}

std::optional<support::Bytes> BedrockAgentCoreSandbox::_extract_resource_data(sdk::aws::ContentBlock& item) {
    // Text is preferred over blob, and an empty member counts as absent. Example: empty text with
    // a blob set gives the blob; both empty gives none.
    if (item.type != to_string(BedrockAgentCoreSandboxContentType::RESOURCE) || !item.resource) return std::nullopt;
    if (item.resource->text && !item.resource->text->empty()) return std::move(item.resource->text);
    if (item.resource->blob && !item.resource->blob->empty()) return std::move(item.resource->blob);
    return std::nullopt;
}

asio::awaitable<std::optional<support::Bytes>> BedrockAgentCoreSandbox::_parse_file_response(
    sdk::aws::InvokeResponse& response) {
    std::exception_ptr failure;
    try {
        // The first non-empty image or resource, in stream order, ends the parse; the rest of the
        // stream is left to the caller.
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
        // A time-out anywhere in the chain of causes, the exception itself included, makes the
        // download fail with a TimeoutError that carries its text.
        support::walk_cause_chain(error, find_stall);
        if (stall) support::raise_from(support::TimeoutError(*stall), failure);
        // Any other failure is logged, and the download returns none, just as it does for a
        // missing file.
        detail_ns::logger().error(std::string("Error parsing file response: ") + error.what());
    }
    // No matching content anywhere in the stream also gives none.
    co_return std::nullopt;
}

#else  // VEMO_TOOLS_WITH_BEDROCK

namespace bedrock_agentcore_sandbox_detail {
// Every entry point in this build throws this, which points at the build option.
[[noreturn]] void not_built() {
    throw support::ImportError(
        "AWS support is required for BedrockAgentCoreSandbox. Install it with: cmake -DVEMO_TOOLS_WITH_BEDROCK=ON");
}
}  // namespace bedrock_agentcore_sandbox_detail

// Since the constructor always throws, no instance exists in this build, and the other definitions
// only complete the class.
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
// Returns none rather than throwing, as there is no session to name.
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
