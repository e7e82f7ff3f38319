/*
 * Creates, runs and tears down a remote e2b sandbox, and moves files in and out of it. Creation
 * may first build a default template on the worker pool, then retries a single provider create,
 * and kills the half-made sandbox if wiring its channels fails. Each public operation opens a span
 * through `traced` and hands off to a coroutine that checks the `sandbox`, `files` and `commands`
 * handles; `terminate` clears all three together. Code runs feed bounded sinks as output streams,
 * so a run that never finishes still returns what it printed. Downloads try a signed URL with a
 * share of the deadline, then fall back to the filesystem channel.
 */
#include "vemo_tools/code_interpreter/code_sandbox/e2b_sandbox.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <utility>

#include <fmt/format.h>

#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"
#include "vemo_tools/code_interpreter/code_template/e2b_template_builder.hpp"
#include "vemo_tools/code_interpreter/observability.hpp"
#include "vemo_tools/sdk/http/client.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/clock.hpp"
#include "vemo_tools/support/deprecation.hpp"
#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/text.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

namespace asio = boost::asio;
namespace e2b = sdk::e2b;
namespace http = sdk::http;
using sdk::otel::TraceContext;

namespace {

// One client for every signed-URL download: its trust store is read once per process, not on the
// caller's executor at each download.
const http::Client& download_client() {
    // A function-local static is built once, on first use, and C++ makes that initialisation
    // thread-safe. It serves each URL download whose sandbox handle offers no client of its own.
    static const http::Client client;
    return client;
}

// Fetched once under the module's dotted name. Every warning in this file goes through it, and so
// does every call to `kept_by_sink`.
const vemo_core::Logger& logger() {
    static const vemo_core::Logger instance =
        vemo_core::LoggerManager().get_logger("vemo_tools.code_interpreter.code_sandbox.e2b_sandbox");
    return instance;
}

// The label of this backend's spans and of its uploads.
constexpr std::string_view E2B_BACKEND = "e2b";

// Attached to every span this file opens, so the spans of create, run, command, terminate and
// download all carry the same backend label.
SpanAttributes backend_attr() { return {{SpanAttr::BACKEND, std::string(E2B_BACKEND)}}; }

// Streamed chunks that already end in a line break are joined without adding another.
// An empty chunk still stands for a line of its own.
std::string join_streamed(const std::vector<std::string>& entries) {
    // Worked example: {"a\n", "b", "", "c"} gives "a\n", then "b" with no added break, then a
    // break before "" because "b" lacks one, then a break before "c" because the previous entry is
    // empty. The result is "a\nb\n\nc". An empty vector gives an empty string.
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0 && (entries[i - 1].empty() || entries[i - 1].back() != '\n')) out += '\n';
        out += entries[i];
    }
    return out;
}

// Trims any character found in `chars` from both ends. For example, ": boom: " with ": " becomes
// "boom". A text made only of those characters becomes an empty view. The result points into
// `text`, so the caller's string must outlive it.
std::string_view strip_chars(std::string_view text, std::string_view chars) {
    const auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

}  // namespace

namespace e2b_sandbox_detail {

// What a run streamed, for the results of a run that did not finish.
struct Streamed {
    // Filled by the handlers from `_make_output_handler` while the run is in flight. They are read
    // only when the provider's own collection went over the bound, or the run did not finish.
    BoundedOutputSink stdout;
    BoundedOutputSink stderr;
};

// A failure the provider reported (rather than one beneath it).
bool is_provider_failure(const std::exception& error) noexcept {
    // Only these two SDK types count. The caller uses the answer, together with empty output, to
    // decide that the code never started.
    return dynamic_cast<const e2b::SandboxException*>(&error) != nullptr ||
           dynamic_cast<const e2b::AuthenticationException*>(&error) != nullptr;
}

// One stream of a finished run: the provider's collection whole, or past the memory bound what the
// sink kept.
std::string finished_stream(const std::vector<std::string>& entries, bool over_bound, const BoundedOutputSink& sink,
                            std::string_view stream) {
    // `true` marks the sink as read for a finished run. The path for a run that did not finish
    // passes `false` instead.
    if (!over_bound) return join_streamed(entries);
    return kept_by_sink(sink, stream, true, logger());
}

// What a command streamed, cut at its line breaks, for a stream past the memory bound.
struct CommandStreamed {
    // Both members are fed raw pieces through `feed`. `finish()` is called on both before their
    // sinks are read, on both the success path and the non-zero-exit path.
    StreamedLines stdout;
    StreamedLines stderr;
};

// One stream of a finished command: the provider's text whole, or past the memory bound what the
// sink kept.
std::string command_stream(std::string text, bool over_bound, const StreamedLines& lines, std::string_view stream) {
    // Within the bound, the provider's text is returned as moved in, with no copy or line
    // splitting.
    if (!over_bound) return text;
    return kept_by_sink(lines.sink(), stream, true, logger());
}

// A finished run: a success, or the code's own error. The provider's collected output, whole
// within the memory bound.
ExecutionResult finished_result(const e2b::Execution& execution, const Streamed& streamed, RunReport& report) {
    // When `execution.logs` is absent, neither stream is set here. The status depends only on
    // whether `execution.error` is present, not on the text formatted from it.
    ExecutionResult::CreateArgs args;
    if (execution.logs) {
        args.stdout = finished_stream(execution.logs->stdout, execution.logs->stdout_over_bound, streamed.stdout, "stdout");
        args.stderr = finished_stream(execution.logs->stderr, execution.logs->stderr_over_bound, streamed.stderr, "stderr");
    }
    args.error = E2BSandbox::_format_execution_error(execution.error);
    return report.result(execution.error ? ExecutionStatus::ERROR : ExecutionStatus::SUCCESS, std::move(args));
}

}  // namespace e2b_sandbox_detail

E2BSandbox::E2BSandbox(Options options) : CodeInterpreterSandbox(std::move(options)) {}

std::string_view E2BSandbox::_backend() const { return E2B_BACKEND; }

// Timeouts, rate limits, connect errors and the three HTTP timeout kinds count as transient. Any
// other exception, including an authentication failure, is not.
bool E2BSandbox::_is_transient_create_error(const std::exception& exc) noexcept {
    return dynamic_cast<const e2b::TimeoutException*>(&exc) != nullptr ||
           dynamic_cast<const e2b::RateLimitException*>(&exc) != nullptr ||
           dynamic_cast<const http::ConnectTimeout*>(&exc) != nullptr ||
           dynamic_cast<const http::ReadTimeout*>(&exc) != nullptr ||
           dynamic_cast<const http::TotalTimeout*>(&exc) != nullptr ||
           dynamic_cast<const http::ConnectError*>(&exc) != nullptr;
}

// ---- Creation -----------------------------------------------------------------------------------

namespace {

asio::awaitable<std::shared_ptr<E2BSandbox>> create_in_span(support::SecretString api_key, E2BCreateOptions options,
                                                            E2BSandboxClass cls, TraceContext span) {
    // `lifetime_options` holds a pointer to `options.extra`. That is why the timeout is resolved
    // here, before `extra` is moved into the create arguments below.
    ResolveSandboxTimeoutOptions lifetime_options;
    lifetime_options.kwargs = &options.extra;
    const std::int64_t lifetime = resolve_sandbox_timeout(options.sandbox_timeout, std::move(lifetime_options));

    std::optional<std::string> template_ = options.template_;
    // An explicit template always wins. The default is ensured only when it is requested and no
    // template was given.
    if (options.ensure_default_template && !template_) {
        // Blocking (a build takes minutes): on the worker pool, under the creation span.
        auto ensure = [api_key, domain = options.domain, client = options.template_client, span]() {
            code_template::E2BTemplateBuilder::Options builder_options;
            builder_options.api_key = api_key;
            builder_options.domain = domain;
            builder_options.client = client;
            const code_template::E2BTemplateBuilder builder(std::move(builder_options));
            return builder.ensure_default(span);
        };
        template_ = co_await support::run_blocking(std::move(ensure));
    }
    // Recorded even when no template resolved. `optional_attribute` carries the absence.
    set_current_span_attributes(span, {{SpanAttr::TEMPLATE_ID, optional_attribute(template_)}});

    // A caller-supplied client wins. Otherwise the SDK's default sandbox client is used.
    std::shared_ptr<e2b::SandboxClient> client = options.client ? options.client : e2b::default_sandbox_client();
    E2BCreateOnceArgs args{.api_key = std::move(api_key),
                           .domain = options.domain,
                           .template_ = template_,
                           .language = options.language,
                           .additional_packages = options.additional_packages,
                           .session_timeout = lifetime,
                           .extra = std::move(options.extra),
                           .client = std::move(client),
                           .trace = span};
    CreateWithRetryOptions retry{.is_transient = cls.is_transient,
                                 .attempts = options.create_retries,
                                 .backoff = options.create_backoff};
    // The lambda keeps one copy of `args`, and each call passes `_create_once` a fresh copy by
    // value. A retried attempt therefore never sees arguments that an earlier attempt moved from.
    std::function<asio::awaitable<std::shared_ptr<E2BSandbox>>()> attempt = [args, cls]() {
        return cls.create_once(args, cls);
    };
    // The number of attempts and the backoff come from the caller's options. The classifier comes
    // from `cls`, so a class can change which failures are retried.
    std::shared_ptr<E2BSandbox> made =
        co_await create_with_retry<std::shared_ptr<E2BSandbox>>(std::move(attempt), std::move(retry));
    set_current_span_attributes(span, {{SpanAttr::SANDBOX_ID, optional_attribute(made->sandbox_id())}});
    co_return made;
}

}  // namespace

asio::awaitable<std::shared_ptr<E2BSandbox>> E2BSandbox::_create(support::SecretString api_key,
                                                                 E2BCreateOptions options, E2BSandboxClass cls) {
    // The parent trace is read before `options` is moved into the lambda below. After that move it
    // would be gone.
    TraceContext parent = options.trace;
    auto op = [api_key = std::move(api_key), options = std::move(options), cls = std::move(cls)](TraceContext span) {
        return create_in_span(api_key, options, cls, std::move(span));
    };
    return traced(SpanName::CREATE, backend_attr(), std::move(parent), std::move(op));
}

asio::awaitable<std::shared_ptr<E2BSandbox>> E2BSandbox::_create_once(E2BCreateOnceArgs args, E2BSandboxClass cls) {
    std::shared_ptr<e2b::AsyncSandbox> handle;
    // C++ forbids `co_await` inside a catch handler. Each failure is therefore stored and handled
    // after its `try`, and the same pattern repeats throughout this file.
    std::exception_ptr failure;
    try {
        e2b::SandboxCreateOptions provider_options{.api_key = args.api_key,
                                                   .domain = args.domain,
                                                   .template_ = args.template_,
                                                   .timeout = args.session_timeout,
                                                   .extra = args.extra};
        handle = co_await args.client->create(std::move(provider_options));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::exception& error = support::ordinary_error(failure);
        // The start error carries stage CREATE and the class's transient classifier, and it is
        // chained to the provider's original exception. The message reads "Failed to start E2B
        // sandbox: " followed by that exception's text.
        support::raise_from(SandboxStartError(std::string("Failed to start E2B sandbox: ") + error.what(),
                                              {.stage = Stage::CREATE, .classifier = cls.is_transient}),
                            failure);
    }

    std::shared_ptr<E2BSandbox> object;
    try {
        // Once the provider has created a sandbox, a failure anywhere in this block triggers a
        // kill of that sandbox below.
        object = cls.construct({.language = args.language, .additional_packages = args.additional_packages});
        object->sandbox = handle;
        object->files = handle->files();
        object->commands = handle->commands();
        co_await object->_setup_python_channels(args.trace);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failure that `exception_object` does not recognise is rethrown at once, without the
        // rollback.
        if (support::exception_object(failure) == nullptr) std::rethrow_exception(failure);
        // The half-wired object is released before the rollback awaits. Only the raw provider
        // handle is killed.
        object.reset();
        // A cancelled coroutine could not even start the rollback: clear the state first.
        co_await asio::this_coro::reset_cancellation_state();
        co_await BaseSandbox::_shielded_rollback(_rollback(handle));
        // The setup failure, not anything from the rollback, is what the caller sees.
        std::rethrow_exception(failure);
    }
    co_return object;
}

// The kill is best effort. Its failure is only logged, so it can never replace the create error
// that triggered it.
asio::awaitable<void> E2BSandbox::_rollback(std::shared_ptr<e2b::AsyncSandbox> sandbox) {
    std::exception_ptr failure;
    try {
        co_await sandbox->kill();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::exception& error = support::ordinary_error(failure);
        logger().warning(std::string("Failed to kill E2B sandbox after a failed create: ") + error.what());
    }
}

// ---- Code execution -----------------------------------------------------------------------------

asio::awaitable<ExecutionResult> E2BSandbox::execute_code(std::string code, ExecuteCodeOptions options) {
    TraceContext parent = options.trace;
    // `this` is captured raw, so the sandbox object must outlive the returned awaitable.
    auto op = [this, code = std::move(code), options = std::move(options)](TraceContext span) mutable {
        return _execute_in_span(std::move(code), std::move(options), std::move(span));
    };
    return traced(SpanName::EXECUTE_CODE, backend_attr(), std::move(parent), std::move(op));
}

// GCC 12 reports a mismatched new/delete in Asio's coroutine frame allocator for this frame; both
// sides are Asio's own aligned allocation, so the report is spurious.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<ExecutionResult> E2BSandbox::_execute_in_span(std::string code, ExecuteCodeOptions options,
                                                              TraceContext span) {
    using e2b_sandbox_detail::Streamed;
    // All three handles must be present. `terminate` clears them together.
    if (!sandbox || !files || !commands) throw SandboxNotInitializedError();
    // The handle that passed the check runs the code, even if a teardown clears it during the upload.
    const std::shared_ptr<e2b::AsyncSandbox> handle = sandbox;
    // The code is moved into the report, which is why the run below reads it back through
    // `report.code()`. The id is taken once, at the start.
    RunReport report(std::move(span), std::move(code), sandbox_id());
    // On the heap: the output handlers refer to it, and the frame stays small.
    const auto streamed = std::make_unique<Streamed>();

    // Preparation. A failure is an "error" result; nothing runs. The run has what the upload left
    // of the caller's limit, and does not begin once none is left.
    std::optional<support::Seconds> left;
    std::exception_ptr failure;
    try {
        // `resolve_timeout` may yield no limit. With no files to upload, `left` keeps the resolved
        // limit unchanged.
        left = resolve_timeout(options.timeout);
        const support::Deadline deadline(left);
        check_env(options.env);
        if (!options.files.empty()) {
            co_await _upload_files(options.files, options.upload_dir, report.span(), deadline);
            left = deadline.begin_step();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure here is reported through `report.failed` with status ERROR and the exception's
    // text. Nothing was sent to the sandbox's interpreter.
    if (failure) co_return report.failed(ExecutionStatus::ERROR, support::ordinary_error(failure).what());

    // The run. A finished run is a success or the code's own error.
    e2b::RunCodeOptions run_options{.language = language,
                                    .timeout = left.value_or(support::Seconds(0)),
                                    .envs = std::move(options.env),
                                    .on_stdout = _make_output_handler(streamed->stdout, std::move(options.on_stdout)),
                                    .on_stderr = _make_output_handler(streamed->stderr, std::move(options.on_stderr)),
                                    .max_kept_output = MAX_KEPT_OUTPUT_BYTES};
    try {
        const e2b::Execution execution = co_await handle->run_code(report.code(), std::move(run_options));
        // Reached only when `run_code` returns. Every throw goes to the classification below.
        co_return e2b_sandbox_detail::finished_result(execution, *streamed, report);
    } catch (...) {
        failure = std::current_exception();
    }

    // A run that did not finish keeps what it streamed.
    const std::exception& error = support::ordinary_error(failure);
    // Whatever the sinks held when the failure arrived. This is all the output a run that did not
    // finish can report.
    std::string out = kept_by_sink(streamed->stdout, "stdout", false, logger());
    std::string err = kept_by_sink(streamed->stderr, "stderr", false, logger());
    // A timeout keeps both streamed outputs, with the exception text as the error.
    if (dynamic_cast<const e2b::TimeoutException*>(&error) != nullptr) {
        co_return report.result(ExecutionStatus::TIMEOUT,
                                {.stdout = std::move(out), .stderr = std::move(err), .error = error.what()});
    }
    // The provider refused before any output: the code did not run.
    if (e2b_sandbox_detail::is_provider_failure(error) && out.empty() && err.empty()) {
        co_return report.failed(ExecutionStatus::ERROR, error.what());
    }
    // Output had streamed, or the failure lies beneath the SDK: the code may have run.
    co_return _transport_failure_result(failure, report, std::move(out), std::move(err));
}

#pragma GCC diagnostic pop

// Worked examples. Name "ValueError" and value "bad" give the summary "ValueError: bad". With no
// name, ": x" is trimmed to "x". With neither and no traceback, the result is
// ExecutionError({"name":null,"value":null,"traceback":null}). A non-empty traceback is
// left-stripped and followed by a line break and the summary.
std::string E2BSandbox::_format_execution_error(const std::optional<e2b::ExecutionError>& error) {
    if (!error) return {};
    // Read where it is: an error may carry megabytes.
    const auto text = [](const std::optional<std::string>& field) {
        return field ? std::string_view(*field) : std::string_view();
    };
    std::string joined;
    // The 2 reserves room for the ": " separator.
    joined.reserve(text(error->name).size() + 2 + text(error->value).size());
    joined.append(text(error->name)).append(": ").append(text(error->value));
    // Colons and spaces are trimmed from both ends. A missing name or value therefore leaves no
    // stray separator, and a name ending in a colon loses it too.
    const std::string_view summary = support::strip(strip_chars(joined, ": "));
    const std::string_view traceback = text(error->traceback);
    if (!traceback.empty()) {
        // strip(traceback + "\n" + summary): the summary ends stripped already.
        const std::string_view lead = support::lstrip(traceback);
        if (summary.empty()) return std::string(support::rstrip(lead));
        if (lead.empty()) return std::string(summary);
        std::string out;
        out.reserve(lead.size() + 1 + summary.size());
        out.append(lead).append(1, '\n').append(summary);
        return out;
    }
    if (!summary.empty()) return std::string(summary);
    // The record's own text form.
    nlohmann::ordered_json dump = nlohmann::ordered_json::object();
    dump["name"] = error->name ? nlohmann::ordered_json(*error->name) : nlohmann::ordered_json(nullptr);
    dump["value"] = error->value ? nlohmann::ordered_json(*error->value) : nlohmann::ordered_json(nullptr);
    dump["traceback"] = error->traceback ? nlohmann::ordered_json(*error->traceback) : nlohmann::ordered_json(nullptr);
    // With `error_handler_t::replace`, invalid UTF-8 in the fields is replaced rather than making
    // `dump` throw.
    return "ExecutionError(" + dump.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ")";
}

// The handler holds `sink` by reference, so the sink must outlive every call. In
// `_execute_in_span` it lives on the heap for the whole run.
e2b::OutputHandler E2BSandbox::_make_output_handler(BoundedOutputSink& sink, OutputCallback forward) {
    // The message is read where it is: a giant line is never copied whole.
    return [&sink, forward = std::move(forward)](const e2b::OutputMessage& message) {
        // An absent line counts as an empty one. All trailing line breaks are dropped, so "x\n\n"
        // is recorded as "x".
        std::string_view line = message.line ? std::string_view(*message.line) : std::string_view();
        while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        sink.append(line);  // recorded before forwarding: a failing callback loses no line
        if (forward) forward(line);
    };
}

ExecutionResult E2BSandbox::_transport_failure_result(const std::exception_ptr& error, RunReport& report,
                                                      std::string stdout, std::string stderr) {
    // Only a connect error proves the request never reached the sandbox. That case is a retry-safe
    // ERROR; every other transport failure is UNKNOWN, because the code may have run.
    const bool retry_safe = dynamic_cast<const http::ConnectError*>(support::exception_object(error)) != nullptr;
    return report.result(retry_safe ? ExecutionStatus::ERROR : ExecutionStatus::UNKNOWN,
                         {.stdout = std::move(stdout),
                          .stderr = std::move(stderr),
                          .error = format_error_chain(error),
                          .failure = FailureDetail(qualified_type(error), retry_safe)});
}

// ---- Commands -----------------------------------------------------------------------------------

asio::awaitable<ExecutionResult> E2BSandbox::execute_command(std::string cmd, ExecuteCommandOptions options) {
    TraceContext parent = options.trace;
    auto op = [this, cmd = std::move(cmd), options = std::move(options)](TraceContext span) mutable {
        return _command_in_span(std::move(cmd), std::move(options), std::move(span));
    };
    return traced(SpanName::EXECUTE_COMMAND, backend_attr(), std::move(parent), std::move(op));
}

asio::awaitable<ExecutionResult> E2BSandbox::_command_in_span(std::string cmd, ExecuteCommandOptions options,
                                                              TraceContext span) {
    // Commands need only the sandbox and the command channel, not `files`.
    if (!sandbox || !commands) throw SandboxNotInitializedError();
    RunReport report(std::move(span), std::move(cmd), sandbox_id());
    // This is resolved before the guarded preparation. An exception from it leaves the coroutine
    // instead of becoming an error result.
    const std::optional<support::Seconds> limit = resolve_timeout(options.timeout);

    // Preparation. A failure is an "error" result; nothing runs.
    std::exception_ptr failure;
    try {
        check_env(options.env);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return report.failed(ExecutionStatus::ERROR, support::ordinary_error(failure).what());

    // The run. Only an exit status of zero returns. Past the memory bound the result keeps what
    // these sinks keep.
    using e2b_sandbox_detail::command_stream;
    // On the heap, like `Streamed`. The handlers below hold references to its two members for the
    // whole run.
    const auto streamed = std::make_unique<e2b_sandbox_detail::CommandStreamed>();
    e2b::CommandRunOptions run_options{.timeout = limit.value_or(support::Seconds(0)),
                                       .envs = std::move(options.env),
                                       .on_stdout = [&lines = streamed->stdout](std::string_view piece) { lines.feed(piece); },
                                       .on_stderr = [&lines = streamed->stderr](std::string_view piece) { lines.feed(piece); },
                                       .max_kept_output = MAX_KEPT_OUTPUT_BYTES};
    try {
        // A local owner keeps the channel alive even if `terminate` resets `commands` while the
        // command runs.
        const std::shared_ptr<e2b::Commands> channel = commands;
        e2b::CommandResult done = co_await channel->run(report.code(), std::move(run_options));
        streamed->stdout.finish();
        streamed->stderr.finish();
        // Only a zero exit status returns here. A non-zero exit arrives as `CommandExitException`.
        co_return report.result(
            ExecutionStatus::SUCCESS,
            {.stdout = command_stream(std::move(done.stdout).value_or(""), done.stdout_over_bound, streamed->stdout, "stdout"),
             .stderr = command_stream(std::move(done.stderr).value_or(""), done.stderr_over_bound, streamed->stderr, "stderr")});
    } catch (...) {
        failure = std::current_exception();
    }

    const std::exception& error = support::ordinary_error(failure);
    // A non-zero exit is the command's own ERROR and keeps both outputs. Its error text falls back
    // to `what()` when the provider's error text is empty.
    if (const auto* exited = dynamic_cast<const e2b::CommandExitException*>(&error)) {
        streamed->stdout.finish();
        streamed->stderr.finish();
        co_return report.result(
            ExecutionStatus::ERROR,
            {.stdout = command_stream(exited->stdout(), exited->stdout_over_bound(), streamed->stdout, "stdout"),
             .stderr = command_stream(exited->stderr(), exited->stderr_over_bound(), streamed->stderr, "stderr"),
             .error = exited->error().empty() ? std::string(exited->what()) : exited->error()});
    }
    // Unlike a code run, a timed-out command reports no output.
    if (dynamic_cast<const e2b::TimeoutException*>(&error) != nullptr) {
        co_return report.failed(ExecutionStatus::TIMEOUT, error.what());
    }
    // Any other failure that is neither provider-reported nor a timeout is classified by
    // `_transport_failure_result`.
    if (e2b_sandbox_detail::is_provider_failure(error)) co_return report.failed(ExecutionStatus::ERROR, error.what());
    co_return _transport_failure_result(failure, report);
}

// ---- Lease, identity, teardown ------------------------------------------------------------------

asio::awaitable<void> E2BSandbox::set_timeout(std::int64_t seconds) {
    // The method returns quietly when there is no sandbox or the handle cannot set a timeout. A
    // failed call is only logged, so extending the lease never fails the caller.
    const std::shared_ptr<e2b::AsyncSandbox> handle = sandbox;
    if (!handle || !handle->has_set_timeout()) co_return;
    std::exception_ptr failure;
    try {
        co_await handle->set_timeout(seconds);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::exception& error = support::ordinary_error(failure);
        logger().warning(fmt::format("Failed to set sandbox timeout to {}s: {}", seconds, error.what()));
    }
}

std::optional<std::string> E2BSandbox::sandbox_id() const {
    // Empty once `terminate` has cleared the handle.
    if (!sandbox) return std::nullopt;
    return sandbox->sandbox_id();
}

void E2BSandbox::reset_transport_singleton(support::SourceLocation location) {
    // Only warns. Nothing is reset.
    support::warn_deprecated(RESET_TRANSPORT_DEPRECATION, location);
}

void E2BSandbox::reset_transport(support::SourceLocation location) const {
    support::warn_deprecated(RESET_TRANSPORT_DEPRECATION, location);
}

asio::awaitable<void> E2BSandbox::terminate(TerminateOptions options) {
    return terminate(std::move(options), TraceContext());
}

asio::awaitable<void> E2BSandbox::terminate(TerminateOptions options, TraceContext trace) {
    // Coroutine lambda captures live in the lambda object, which is destroyed once `op` returns.
    // The inner coroutine therefore takes `self`, the options and the span as parameters, which
    // are copied into its frame.
    auto op = [this, options](TraceContext span) -> asio::awaitable<void> {
        return [](E2BSandbox* self, TerminateOptions o, TraceContext s) -> asio::awaitable<void> {
            const std::shared_ptr<e2b::AsyncSandbox> handle = self->sandbox;
            // An already terminated sandbox makes this a no-op, so calling terminate twice is
            // harmless.
            if (!handle) co_return;
            set_current_span_attributes(s, {{SpanAttr::SANDBOX_ID, optional_attribute(self->sandbox_id())}});
            AttemptOperation kill = [handle]() { return handle->kill(); };
            TerminateWithRetryOptions retry{.timeout = o.timeout, .error_message = std::string(E2B_TERMINATE_FAILED)};
            co_await terminate_with_retry(std::move(kill), std::move(retry));
            // The handles are cleared only after `terminate_with_retry` returns normally.
            self->sandbox.reset();
            self->files.reset();
            self->commands.reset();
        }(this, options, std::move(span));
    };
    return traced(SpanName::TERMINATE, backend_attr(), std::move(trace), std::move(op));
}

// ---- Files --------------------------------------------------------------------------------------

asio::awaitable<std::optional<support::Bytes>> E2BSandbox::download_file(std::string file_path,
                                                                         DownloadOptions options) {
    return download_file(std::move(file_path), std::move(options), TraceContext());
}

asio::awaitable<std::optional<support::Bytes>> E2BSandbox::download_file(std::string file_path,
                                                                         DownloadOptions options,
                                                                         TraceContext trace) {
    auto op = [this, file_path = std::move(file_path), options](TraceContext span) mutable {
        return _download_in_span(std::move(file_path), options, std::move(span));
    };
    return traced(SpanName::DOWNLOAD, backend_attr(), std::move(trace), std::move(op));
}

asio::awaitable<std::optional<support::Bytes>> E2BSandbox::_download_in_span(std::string file_path,
                                                                             DownloadOptions options,
                                                                             TraceContext span) {
    if (!files) throw SandboxNotInitializedError();
    // A caller who gives no timeout gets `DEFAULT_DOWNLOAD_TIMEOUT` as the budget.
    const std::optional<support::Seconds> budget =
        resolve_timeout(options.timeout, support::Seconds(DEFAULT_DOWNLOAD_TIMEOUT));
    set_current_span_attributes(span, {{SpanAttr::SANDBOX_ID, optional_attribute(sandbox_id())},
                                       {SpanAttr::FILE_PATH, sdk::otel::AttributeValue(file_path)}});

    // One deadline covers both the URL attempt and the filesystem fallback.
    const support::Deadline deadline(budget);
    // The awaitable is lazy. The read starts only when `_finish_download` awaits it.
    auto read = _read_file(file_path, deadline);
    // The read may refer to `file_path`: it stays here while the read runs.
    co_return co_await _finish_download(std::move(read), file_path, deadline, std::move(span), logger(), true);
}

asio::awaitable<std::optional<support::Bytes>> E2BSandbox::_read_file(std::string file_path,
                                                                      support::Deadline deadline) {
    // The URL attempt gets only `URL_ATTEMPT_SHARE` of the limit, which leaves time for the
    // fallback. With no limit, it gets none of its own here.
    const std::optional<support::Seconds> url_share =
        deadline.limit() ? std::optional(*deadline.limit() * URL_ATTEMPT_SHARE) : std::nullopt;
    std::optional<support::Bytes> via_url = co_await _download_via_url(file_path, url_share);
    // A failed URL attempt yields nothing rather than throwing, and control falls through to the
    // filesystem read.
    if (via_url) co_return via_url;
    // The URL attempt took all of the limit: the fallback does not begin past it.
    if (deadline.passed()) co_return std::nullopt;
    // Errors from the filesystem read are not caught here.
    co_return co_await _read_via_filesystem(file_path, deadline);
}

asio::awaitable<support::Bytes> E2BSandbox::_read_via_filesystem(std::string file_path, support::Deadline deadline) {
    const std::shared_ptr<e2b::Filesystem> channel = files;
    // Torn down while the URL attempt ran.
    if (!channel) throw SandboxNotInitializedError();
    // Both the per-request timeout and the transfer bound come from the same deadline, so the read
    // cannot outlast what is left of it.
    e2b::ReadOptions read_options{.format = "bytes",
                                  .request_timeout = deadline.left(),
                                  .bound = http::transfer_bound(deadline)};
    co_return co_await channel->read(std::move(file_path), std::move(read_options));
}

// The same spurious GCC 12 report as for _execute_in_span.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::optional<support::Bytes>> E2BSandbox::_download_via_url(
    std::string file_path, std::optional<support::Seconds> effective_timeout) {
    const std::shared_ptr<e2b::AsyncSandbox> handle = sandbox;
    // Without a handle, or without URL support, the download goes straight to the filesystem
    // fallback.
    if (!handle || !handle->has_download_url()) co_return std::nullopt;

    std::optional<http::Response> response;
    std::exception_ptr failure;
    // Every failure from fetching the URL through receiving the response is logged and turned into
    // nothing, so the fallback can run.
    try {
        const std::string url = co_await handle->download_url(file_path);
        http::Request request;
        request.method = "GET";
        request.url = http::Url::parse(url);
        if (effective_timeout) {
            // The attempt's share of the caller's limit applies to each phase of the exchange.
            request.options.connect_timeout = effective_timeout;
            request.options.read_timeout = effective_timeout;
            request.options.timeout = effective_timeout;
        } else {
            // With no share of a caller's limit, the handle's own request timeout bounds the
            // transfer.
            request.options = http::bounded(handle->request_timeout(), http::Bound::transfer);
        }
        // The file is as long as it is; a failure status keeps no body.
        request.max_body_size = http::no_body_limit;
        // A client the handle supplies takes precedence over the shared process-wide one.
        const std::optional<http::Client> own = handle->download_client();
        response = co_await (own ? *own : download_client()).download(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::exception& error = support::ordinary_error(failure);
        logger().warning(fmt::format("URL download failed for {}: {}", file_path, error.what()));
        co_return std::nullopt;
    }
    // Only status 200 counts as success. Any other status, including another 2xx code, falls back
    // to the filesystem.
    if (response->status == 200) co_return std::move(response->body);
    logger().warning(fmt::format("URL download for {} returned status {}", file_path, response->status));
    co_return std::nullopt;
}
#pragma GCC diagnostic pop

asio::awaitable<void> E2BSandbox::_write_files(std::vector<UploadEntry> entries, support::Deadline deadline) {
    const std::shared_ptr<e2b::Filesystem> channel = files;
    if (!channel) throw SandboxNotInitializedError();
    // Counted before the loop moves each path out of `entries`.
    const std::size_t requested = entries.size();
    std::vector<e2b::WriteEntry> batch;
    batch.reserve(requested);
    for (auto& entry : entries) batch.push_back({.path = std::move(entry.path), .data = entry.data});
    const e2b::WriteOptions write_options{.bound = http::transfer_bound(deadline)};
    const std::vector<e2b::WriteInfo> written = co_await channel->write_files(std::move(batch), write_options);
    // The provider must report one write per entry. For example, 2 writes for 3 requested entries
    // raises an execution-stage error whose message carries 2 and 3.
    if (written.size() != requested) {
        throw SandboxExecutionError(
            fmt::format(fmt::runtime(UploadErrorMessage::PARTIAL_WRITE), written.size(), requested),
            {.stage = Stage::EXECUTION});
    }
}

}  // namespace vemo_tools::code_interpreter::code_sandbox
