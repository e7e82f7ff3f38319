/*
 * Runs code and shell commands in OpenSandbox sandboxes through the provider client. Creation
 * resolves an optional snapshot and starts the sandbox. It then waits for the running state,
 * checks the file daemon and the Jupyter server, binds a code interpreter and only then builds the
 * object; the provider sandbox is rolled back when any step after the provider call fails. Each
 * public operation opens a span through `traced` and does its work in the matching `_..._in_span`
 * method. Runs share one deadline between upload and execution, stream lines into bounded sinks
 * and map failures to TIMEOUT, ERROR or UNKNOWN results. The `sandbox` and `interpreter` handles
 * are copied before awaiting, and a successful terminate clears both.
 */
#include "vemo_tools/code_interpreter/code_sandbox/opensandbox_sandbox.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/opensandbox_snapshots.hpp"
#include "vemo_tools/code_interpreter/observability.hpp"
#include "vemo_tools/sdk/http/errors.hpp"
#include "vemo_tools/sdk/opensandbox/wire_client.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/clock.hpp"
#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/text.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

namespace asio = boost::asio;
namespace os = sdk::opensandbox;
namespace http = sdk::http;
using sdk::otel::TraceContext;

namespace opensandbox_sandbox_detail {

// A function-local static: built on first use, then shared by every call.
const vemo_core::Logger& logger() {
    static const vemo_core::Logger instance =
        vemo_core::LoggerManager().get_logger("vemo_tools.code_interpreter.code_sandbox.opensandbox_sandbox");
    return instance;
}

// The label of this backend's spans and of its uploads.
constexpr std::string_view BACKEND = "opensandbox";

// The single attribute attached to every span this backend opens.
SpanAttributes backend_attr() { return {{SpanAttr::BACKEND, std::string(BACKEND)}}; }

// The pattern is checked only at run time through fmt::runtime. Its one replacement field receives
// `value`, and a malformed pattern throws fmt::format_error.
std::string fill(std::string_view pattern, std::string_view value) {
    return fmt::format(fmt::runtime(pattern), value);
}

// Suspends the coroutine on a steady timer of its own executor rather than blocking the thread.
asio::awaitable<void> pause(support::Seconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, support::to_clock_duration(delay));
    co_await timer.async_wait(asio::use_awaitable);
}

// A kill the service answers with "not found" finds the sandbox already gone.
asio::awaitable<void> kill_or_gone(std::shared_ptr<os::Sandbox> handle) {
    // A 404 from the API counts as success, so a repeated kill after a lost reply does not fail.
    // Any other failure, including one that is not an API exception, is rethrown unchanged.
    std::exception_ptr failure;
    try {
        co_await handle->kill();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    const auto* api = dynamic_cast<const os::SandboxApiException*>(support::exception_object(failure));
    if (api != nullptr && api->status_code() == 404) co_return;
    std::rethrow_exception(failure);
}

// What a run streamed, and the id its kernel execution announced.
struct Streamed {
    // Each splitter forwards its lines to its callback. `execution_id` stays empty until the
    // kernel's init message arrives.
    Streamed(OutputCallback on_stdout, OutputCallback on_stderr)
        : stdout(std::move(on_stdout)), stderr(std::move(on_stderr)) {}
    // Flushes any trailing partial line of each stream, stdout first.
    void finish() {
        stdout.finish();
        stderr.finish();
    }
    StreamedLines stdout;
    StreamedLines stderr;
    std::optional<std::string> execution_id;
};

// One stream of a run from what its sink kept, with a WARNING when that is not the whole stream.
std::string kept_by_sink(const StreamedLines& lines, std::string_view stream, bool over_bound = true) {
    // Forwards to the shared helper with this file's logger, which writes the warning.
    return code_sandbox::kept_by_sink(lines.sink(), stream, over_bound, logger());
}

// The standard output of a finished run as Execution::text() gives it, within the memory bound.
std::string finished_stdout(const os::Execution& execution, const StreamedLines& lines) {
    // Under the memory bound, the execution's own text is exact. Past it, the sink's kept stdout
    // is followed by each result's text, with a newline added only when the text so far does not
    // end in one. Example: kept "a" and results "1" and "2" give "a\n1\n2".
    if (!execution.logs.stdout_over_bound) return execution.text();
    std::string out = kept_by_sink(lines, "stdout");
    for (const auto& r : execution.result) {
        if (!r.text) continue;
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += *r.text;
    }
    return out;
}

std::string finished_stderr(const os::Execution& execution, const StreamedLines& lines) {
    // Stderr has no result entries: it is either the logged lines joined, or past the bound the
    // sink's kept text.
    if (!execution.logs.stderr_over_bound) return os::joined_lines(execution.logs.stderr);
    return kept_by_sink(lines, "stderr");
}

os::ConnectionConfig connection_config(const std::string& domain, const std::string& protocol,
                                       const std::optional<support::SecretString>& api_key, bool use_server_proxy,
                                       support::Seconds ready_timeout) {
    os::ConnectionConfig config;
    config.domain = domain;
    config.protocol = protocol;
    config.api_key = api_key;
    // The ready timeout also becomes the limit of each request on this connection.
    config.request_timeout = ready_timeout;
    config.use_server_proxy = use_server_proxy;
    // The kernel token goes out in each sandbox's environment: never in an error, a record or a span.
    config.secrets.push_back(opensandbox_jupyter_token());
    return config;
}

// Draws eight 32-bit words from std::random_device and writes each as eight hex digits, lowest
// nibble first, giving a 64-character token.
std::string random_token() {
    std::random_device device;
    std::string token;
    constexpr std::string_view HEX = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {  // 8 x 32 bits
        std::uint32_t word = device();
        for (int j = 0; j < 8; ++j, word >>= 4) token += HEX[word & 0xF];
    }
    return token;
}

// The file's bytes, as the shared download step takes them; the read owns its handle and path.
// Under the caller's limit the transfer takes as long as that allows. A transport that timed out
// is a time-out of the download, which the shared step records as one.
asio::awaitable<std::optional<support::Bytes>> read_content(std::shared_ptr<os::Sandbox> handle, std::string path,
                                                            support::Deadline deadline) {
    try {
        // The transfer bound comes from the same deadline that the shared download step enforces.
        const os::TransferOptions transfer{.bound = http::transfer_bound(deadline)};
        co_return co_await handle->files()->read_bytes(path, transfer);
    } catch (const os::SandboxTimeoutException& e) {
        // Re-raised as the generic TimeoutError, with the provider exception as its cause.
        support::raise_from(support::TimeoutError(e.what()), std::current_exception());
    }
}

}  // namespace opensandbox_sandbox_detail

namespace detail_ns = opensandbox_sandbox_detail;

// Settled once per process, so every sandbox started here gets the same token. A non-empty
// environment value wins; an unset or empty variable gives a random token.
const support::SecretString& opensandbox_jupyter_token() {
    static const support::SecretString token = [] {
        const char* set = std::getenv(std::string(OPENSANDBOX_JUPYTER_TOKEN_ENV).c_str());
        if (set != nullptr && *set != '\0') return support::SecretString(std::string(set));
        return support::SecretString(detail_ns::random_token());
    }();
    return token;
}

// Only passes the options on; the handles stay empty until creation sets them.
OpenSandbox::OpenSandbox(Options options) : CodeInterpreterSandbox(std::move(options)) {}

std::string_view OpenSandbox::_backend() const { return detail_ns::BACKEND; }

std::optional<std::string_view> OpenSandbox::_default_upload_dir() const { return OpenSandboxConfig::UPLOAD_DIR; }

// Only the ready-timeout, unhealthy and three pool exceptions, or classes derived from them, allow
// another attempt. Every other failure ends creation.
bool OpenSandbox::_is_transient_create_error(const std::exception& exc) noexcept {
    return dynamic_cast<const os::SandboxReadyTimeoutException*>(&exc) != nullptr ||
           dynamic_cast<const os::SandboxUnhealthyException*>(&exc) != nullptr ||
           dynamic_cast<const os::PoolEmptyException*>(&exc) != nullptr ||
           dynamic_cast<const os::PoolAcquireFailedException*>(&exc) != nullptr ||
           dynamic_cast<const os::PoolStateStoreUnavailableException*>(&exc) != nullptr;
}

// ---- Creation -----------------------------------------------------------------------------------

OpenSandboxStartup OpenSandbox::_startup_kwargs(const std::optional<std::vector<std::string>>& entrypoint,
                                                nlohmann::ordered_json& kwargs) {
    // The caller's "env" entry is moved out of kwargs so the provider's extra options do not carry
    // it. A kwargs that is not an object is left as it is.
    nlohmann::ordered_json caller_env;
    if (kwargs.is_object()) {
        const auto found = kwargs.find("env");
        if (found != kwargs.end()) {
            caller_env = std::move(*found);
            kwargs.erase(found);
        }
    }
    OpenSandboxStartup startup;
    startup.env = nlohmann::ordered_json::object();
    startup.env["JUPYTER_HOST"] = OPENSANDBOX_JUPYTER_HOST;
    startup.env["JUPYTER_TOKEN"] = opensandbox_jupyter_token().reveal();
    startup.env["EXECD_API_GRACE_SHUTDOWN"] = OPENSANDBOX_EXECD_GRACE_SHUTDOWN;
    // Caller entries are applied after the backend's, so a caller key such as JUPYTER_TOKEN
    // overrides the backend value.
    if (caller_env.is_object())
        for (const auto& [key, value] : caller_env.items()) startup.env[key] = value;
    // An absent or empty entrypoint falls back to the default code-interpreter entrypoint.
    if (entrypoint && !entrypoint->empty()) {
        startup.entrypoint = *entrypoint;
    } else {
        startup.entrypoint.assign(OpenSandboxConfig::DEFAULT_CI_ENTRYPOINT.begin(),
                                  OpenSandboxConfig::DEFAULT_CI_ENTRYPOINT.end());
    }
    return startup;
}

asio::awaitable<void> OpenSandbox::_probe_jupyter(std::shared_ptr<os::Sandbox> sandbox, support::Seconds timeout) {
    // Polls until the server answers or the timeout passes. Running out of time returns normally,
    // with no error, and creation goes on to the interpreter step.
    const support::Deadline deadline(timeout);
    // curl -sf fails on an HTTP error status, so the command prints FAIL; only OK in stdout counts
    // as ready.
    const std::string probe =
        "curl -sf " + std::string(OPENSANDBOX_JUPYTER_HOST) + "/api && echo OK || echo FAIL";
    while (!deadline.passed()) {
        bool ready = false;
        try {
            const os::RunCommandOptions plain;
            // A streamed command has no idle limit of its own: the probe's deadline bounds it.
            const os::Execution run = co_await support::within(sandbox->commands()->run(probe, plain), deadline);
            std::string joined;
            // Stdout lines are joined with single spaces and then searched for OK.
            for (std::size_t i = 0; i < run.logs.stdout.size(); ++i) {
                if (i > 0) joined += ' ';
                joined += run.logs.stdout[i].text;
            }
            ready = joined.find("OK") != std::string::npos;
        } catch (...) {
            (void)support::ordinary_error(std::current_exception());
        }
        // A failed or not-yet-ready probe waits one poll interval. That wait also runs when the
        // deadline has just passed, so the loop can last up to one interval longer than the
        // timeout.
        if (ready) co_return;
        co_await detail_ns::pause(support::Seconds(OPENSANDBOX_JUPYTER_POLL_INTERVAL));
    }
}

namespace {

asio::awaitable<std::shared_ptr<OpenSandbox>> opensandbox_create_in_span(OpenSandboxCreateOptions options,
                                                                         OpenSandboxClass cls, TraceContext span) {
    // The snapshot search runs on the synchronous client, so it gets its own copy of the
    // connection settings.
    OpenSandboxLookupArgs lookup{.domain = options.domain,
                                 .protocol = options.protocol,
                                 .api_key = options.api_key,
                                 .use_server_proxy = options.use_server_proxy,
                                 .ready_timeout = options.ready_timeout,
                                 .client_sync = options.client_sync};
    const std::optional<std::string> snapshot_id =
        co_await OpenSandbox::_effective_snapshot_id(options.snapshot_id, options.snapshot_name, std::move(lookup));
    // The span's template id prefers a non-empty snapshot name from the caller over the resolved
    // id.
    const std::optional<std::string> template_id =
        options.snapshot_name && !options.snapshot_name->empty() ? options.snapshot_name : snapshot_id;
    set_current_span_attributes(span, {{SpanAttr::TEMPLATE_ID, optional_attribute(template_id)}});

    ResolveSandboxTimeoutOptions lifetime_options;
    // The lifetime reads `extra` through this pointer, so it sees the caller's entries before
    // `extra` is moved into `args` below.
    lifetime_options.kwargs = &options.extra;
    const std::int64_t lifetime = resolve_sandbox_timeout(options.sandbox_timeout, std::move(lifetime_options));

    // Without a caller client, each create call makes a new wire client, which all of its attempts
    // share.
    std::shared_ptr<os::Client> client = options.client ? options.client : os::make_wire_client();
    OpenSandboxCreateOnceArgs args{.snapshot_id = snapshot_id,
                                   .image = options.image,
                                   .language = options.language,
                                   .entrypoint = options.entrypoint,
                                   .domain = options.domain,
                                   .protocol = options.protocol,
                                   .api_key = options.api_key,
                                   .use_server_proxy = options.use_server_proxy,
                                   .ready_timeout = options.ready_timeout,
                                   .additional_packages = options.additional_packages,
                                   .session_timeout = lifetime,
                                   .extra = std::move(options.extra),
                                   .client = std::move(client),
                                   .trace = span};
    CreateWithRetryOptions retry{.is_transient = cls.is_transient,
                                 .attempts = options.create_retries,
                                 .backoff = options.create_backoff};
    // Each attempt gets its own copy of the arguments: an attempt takes "env" out of its options.
    std::function<asio::awaitable<std::shared_ptr<OpenSandbox>>()> attempt = [args, cls]() {
        // `cls` is passed along so each attempt constructs an object of the class that create was
        // called for.
        return cls.create_once(args, cls);
    };
    std::shared_ptr<OpenSandbox> made =
        co_await create_with_retry<std::shared_ptr<OpenSandbox>>(std::move(attempt), std::move(retry));
    // The sandbox id is recorded only after an attempt has succeeded.
    set_current_span_attributes(span, {{SpanAttr::SANDBOX_ID, optional_attribute(made->sandbox_id())}});
    co_return made;
}

}  // namespace

asio::awaitable<std::shared_ptr<OpenSandbox>> OpenSandbox::_create(OpenSandboxCreateOptions options,
                                                                   OpenSandboxClass cls) {
    // The parent context is copied out before `options` moves into the lambda.
    TraceContext parent = options.trace;
    // The lambda owns `options` and `cls`; `traced` calls it with the new span.
    auto op = [options = std::move(options), cls = std::move(cls)](TraceContext span) {
        return opensandbox_create_in_span(options, cls, std::move(span));
    };
    return traced(SpanName::CREATE, detail_ns::backend_attr(), std::move(parent), std::move(op));
}

asio::awaitable<std::optional<std::string>> OpenSandbox::_effective_snapshot_id(std::optional<std::string> snapshot_id,
                                                                                std::optional<std::string> snapshot_name,
                                                                                OpenSandboxLookupArgs args) {
    // Passing both throws invalid_argument. With only an id it is used as given, and with neither
    // the result is empty, so the attempt falls back to the image.
    if (snapshot_id && snapshot_name)
        throw std::invalid_argument("Provide at most one of snapshot_id or snapshot_name");
    if (!snapshot_name) co_return snapshot_id;
    NewestReadySnapshotOptions lookup{
        .connection_config = detail_ns::connection_config(args.domain, args.protocol, args.api_key,
                                                          args.use_server_proxy, args.ready_timeout),
        .page_size = SNAPSHOT_LIST_PAGE_SIZE,
        .client = args.client_sync};
    // Blocking (one request per page): on the worker pool.
    auto find = [name = *snapshot_name, lookup = std::move(lookup)]() { return newest_ready_snapshot_id(name, lookup); };
    // The page-by-page search blocks, so it runs on the worker pool while the executor keeps
    // serving other coroutines.
    std::optional<std::string> found = co_await support::run_blocking(std::move(find));
    // Finding no Ready snapshot of that name is a start failure at the snapshot stage. The message
    // quotes the name in Python repr form.
    if (!found) {
        throw SandboxStartError("No Ready OpenSandbox snapshot named " + support::py_repr(*snapshot_name),
                                {.stage = Stage::SNAPSHOT_RESOLVE});
    }
    co_return found;
}

namespace {

// The provider's create call of one attempt, with the backend's settings and the caller's.
os::SandboxCreateOptions opensandbox_provider_options(OpenSandboxCreateOnceArgs& args) {
    os::SandboxCreateOptions o;
    o.connection_config = detail_ns::connection_config(args.domain, args.protocol, args.api_key,
                                                       args.use_server_proxy, args.ready_timeout);
    o.ready_timeout = args.ready_timeout;
    // The resolved lifetime, in whole seconds, becomes the provider's sandbox timeout.
    o.timeout = support::Seconds(static_cast<double>(args.session_timeout));
    // The provider's health check is skipped; _create_once runs its own readiness steps after the
    // call.
    o.skip_health_check = true;
    o.resource_requests = nlohmann::ordered_json(DEFAULT_SANDBOX_RESOURCE_REQUESTS);
    // Runs before the object check below. It leaves an `extra` that is not an object untouched,
    // and that check then throws.
    OpenSandboxStartup startup = OpenSandbox::_startup_kwargs(args.entrypoint, args.extra);
    o.entrypoint = std::move(startup.entrypoint);
    o.env = std::move(startup.env);
    if (!args.extra.is_object()) throw std::invalid_argument("extra must be a JSON object");
    // `session_timeout` is already set from the resolved lifetime, so a second value in `extra` is
    // refused like a duplicate keyword argument.
    if (args.extra.contains("session_timeout"))
        throw support::TypeError("_create_once() got multiple values for argument 'session_timeout'");
    // `resource_requests` replaces the default and `skip_health_check` must be a boolean, since
    // get<bool> throws otherwise. Every other key passes through unchanged.
    for (auto& [key, value] : args.extra.items()) {
        if (key == "resource_requests") {
            o.resource_requests = value;
        } else if (key == "skip_health_check") {
            o.skip_health_check = value.get<bool>();
        } else {
            o.extra[key] = value;
        }
    }
    // A snapshot id takes precedence; the image is used only when there is none.
    if (args.snapshot_id) {
        o.snapshot_id = args.snapshot_id;
    } else {
        o.image = os::SandboxImageSpec{args.image};
    }
    return o;
}

}  // namespace

asio::awaitable<std::shared_ptr<OpenSandbox>> OpenSandbox::_create_once(OpenSandboxCreateOnceArgs args,
                                                                        OpenSandboxClass cls) {
    const TransientClassifier classifier = cls.is_transient;
    // Option errors, such as an `extra` that is not an object or a duplicate `session_timeout`,
    // throw here. No provider call has happened yet, so there is nothing to roll back.
    os::SandboxCreateOptions provider_options = opensandbox_provider_options(args);

    std::shared_ptr<os::Sandbox> handle;
    std::exception_ptr failure;
    try {
        handle = co_await args.client->create_sandbox(std::move(provider_options));
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed provider call leaves no sandbox behind. It is wrapped as a CREATE-stage start error
    // that carries the class's classifier, with no rollback.
    if (failure) {
        const std::exception& error = support::ordinary_error(failure);
        support::raise_from(SandboxStartError(detail_ns::fill(OpenSandboxErrorMessage::SANDBOX_START_FAILED, error.what()),
                                              {.stage = Stage::CREATE, .classifier = classifier}),
                            failure);
    }

    // From here a provider sandbox exists, and every failure below, cancellation included, reaches
    // the rollback.
    std::shared_ptr<OpenSandbox> object;
    try {
        try {
            // Polls at a fixed interval until the sandbox reports running, for up to the ready
            // timeout.
            co_await os::wait_until_running(handle, args.ready_timeout,
                                            support::Seconds(OPENSANDBOX_RUNNING_POLL_INTERVAL));
        } catch (...) {
            const std::exception_ptr caught = std::current_exception();
            const std::exception& error = support::ordinary_error(caught);
            support::raise_from(
                SandboxStartError(detail_ns::fill(OpenSandboxErrorMessage::SANDBOX_START_FAILED, error.what()),
                                  {.stage = Stage::CREATE, .classifier = classifier}),
                caught);
        }
        try {
            // Creating the upload directory is also the check that the execution daemon answers.
            // Its failure is reported at the EXECD_PROBE stage, naming the snapshot id or, without
            // one, the image.
            std::vector<os::WriteEntry> upload_dir{{.path = std::string(OpenSandboxConfig::UPLOAD_DIR)}};
            co_await handle->files()->create_directories(std::move(upload_dir));
        } catch (...) {
            const std::exception_ptr caught = std::current_exception();
            (void)support::ordinary_error(caught);
            const std::string source = args.snapshot_id && !args.snapshot_id->empty() ? *args.snapshot_id : args.image;
            support::raise_from(SandboxStartError(detail_ns::fill(OpenSandboxErrorMessage::EXECD_NOT_REACHABLE, source),
                                                  {.stage = Stage::EXECD_PROBE, .classifier = classifier}),
                                caught);
        }
        // Waits for the Jupyter server within its own fixed timeout; a server that stays silent
        // does not stop creation here.
        co_await _probe_jupyter(handle, support::Seconds(OPENSANDBOX_JUPYTER_PROBE_TIMEOUT));
        std::shared_ptr<os::CodeInterpreter> bound;
        try {
            // The daemon has just answered: no second health check.
            const os::CodeInterpreterCreateOptions interpreter_options{.ready_timeout = args.ready_timeout,
                                                                       .skip_health_check = true};
            bound = co_await args.client->create_code_interpreter(handle, interpreter_options);
        } catch (...) {
            const std::exception_ptr caught = std::current_exception();
            const std::exception& error = support::ordinary_error(caught);
            support::raise_from(
                SandboxStartError(detail_ns::fill(OpenSandboxErrorMessage::SANDBOX_START_FAILED, error.what()),
                                  {.stage = Stage::INTERPRETER_INIT, .classifier = classifier}),
                caught);
        }
        // The object is built only after the interpreter is bound. It gets both handles before the
        // Python channel set-up runs.
        object = cls.construct({.language = args.language, .additional_packages = args.additional_packages});
        object->sandbox = handle;
        object->interpreter = std::move(bound);
        co_await object->_setup_python_channels(args.trace);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failure that carries no exception object is rethrown at once, without rollback.
        if (support::exception_object(failure) == nullptr) std::rethrow_exception(failure);
        // The half-built object is dropped first, so only the provider handle remains to tear
        // down.
        object.reset();
        // A cancelled coroutine could not even start the rollback: clear the state first.
        co_await asio::this_coro::reset_cancellation_state();
        // The shielded rollback kills and closes the sandbox. The original failure is rethrown
        // afterwards, so the caller sees the step that failed, not how the rollback went.
        co_await BaseSandbox::_shielded_rollback(_teardown_sandbox(handle));
        std::rethrow_exception(failure);
    }
    co_return object;
}

// An ordinary failure does not escape: the kill is retried within the default kill timeout and its
// failure is logged. The handle is then closed whatever the kill did.
asio::awaitable<void> OpenSandbox::_teardown_sandbox(std::shared_ptr<os::Sandbox> sandbox) {
    std::exception_ptr failure;
    try {
        AttemptOperation kill = [sandbox]() { return detail_ns::kill_or_gone(sandbox); };
        TerminateWithRetryOptions retry{.timeout = support::Seconds(DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS),
                                        .error_message = std::string(OpenSandboxErrorMessage::SANDBOX_TERMINATE_FAILED)};
        co_await terminate_with_retry(std::move(kill), std::move(retry));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::exception& error = support::ordinary_error(failure);
        detail_ns::logger().warning(std::string("Failed to kill a half-built OpenSandbox: ") + error.what());
    }
    // Reset so that a close failure is handled on its own, apart from the kill's.
    failure = nullptr;
    try {
        co_await sandbox->close();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) (void)support::ordinary_error(failure);
}

// ---- Code execution -----------------------------------------------------------------------------

asio::awaitable<ExecutionResult> OpenSandbox::execute_code(std::string code, ExecuteCodeOptions options) {
    // The trace is copied out before `options` moves into the lambda that `traced` runs under the
    // new span.
    TraceContext parent = options.trace;
    auto op = [this, code = std::move(code), options = std::move(options)](TraceContext span) mutable {
        return _execute_in_span(std::move(code), std::move(options), std::move(span));
    };
    return traced(SpanName::EXECUTE_CODE, detail_ns::backend_attr(), std::move(parent), std::move(op));
}

// GCC 12 reports a mismatched new/delete in Asio's coroutine frame allocator for this frame; both
// sides are Asio's own aligned allocation, so the report is spurious.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<ExecutionResult> OpenSandbox::_execute_in_span(std::string code, ExecuteCodeOptions options,
                                                               TraceContext span) {
    using detail_ns::Streamed;
    // Both handles are needed: `sandbox` for uploads and the id, `interpreter` for the run.
    if (!sandbox || !interpreter) throw SandboxNotInitializedError(std::string(OpenSandboxErrorMessage::SANDBOX_NOT_INITIALIZED));
    // The client that passed the check runs the code, even if a teardown clears it during the upload.
    const std::shared_ptr<os::CodeInterpreter> kernel = interpreter;
    // The report takes the id at the start, so the result names the sandbox even if a teardown
    // clears it during the run.
    RunReport report(std::move(span), std::move(code), sandbox_id());
    // On the heap: the handlers refer to it, and the frame stays small.
    const auto streamed = std::make_unique<Streamed>(std::move(options.on_stdout), std::move(options.on_stderr));

    const std::optional<support::Seconds> limit = resolve_timeout(options.timeout);  // NaN: invalid_argument
    // The upload and the run share the caller's limit: a slow reply to either cannot outlast it.
    const support::Deadline deadline(limit);
    std::exception_ptr failure;
    try {
        // The upload uses the same deadline as the run, so time spent uploading reduces what the
        // code may take.
        if (!options.files.empty()) co_await _upload_files(options.files, options.upload_dir, report.span(), deadline);
        os::RunCodeOptions run_options;
        run_options.language = language;
        run_options.bound = http::run_bound(deadline);
        // The raw pointer stays valid because the frame owns the Streamed object until the
        // coroutine returns.
        run_options.handlers.on_init = [state = streamed.get()](const os::ExecutionInit& init) {
            state->execution_id = init.id;
        };
        run_options.handlers.on_stdout = _make_output_handler(streamed->stdout);
        run_options.handlers.on_stderr = _make_output_handler(streamed->stderr);
        // Caps the output the provider keeps in the execution's logs. Past it the logs are marked
        // over bound and the sinks supply the text.
        run_options.max_kept_output = MAX_KEPT_OUTPUT_BYTES;
        const os::Execution execution =
            co_await support::within(kernel->codes()->run(report.code(), std::move(run_options)), deadline);
        // Flushed before the sinks are read, so a last line without a newline is counted.
        streamed->finish();
        ExecutionResult::CreateArgs args;
        args.stdout = detail_ns::finished_stdout(execution, streamed->stdout);
        args.stderr = detail_ns::finished_stderr(execution, streamed->stderr);
        // A kernel error makes the status ERROR, with "name: value" as the error text; the streams
        // are kept as well.
        if (execution.error) args.error = execution.error->name + ": " + execution.error->value;
        co_return report.result(execution.error ? ExecutionStatus::ERROR : ExecutionStatus::SUCCESS, std::move(args));
    } catch (...) {
        failure = std::current_exception();
    }

    // A run that did not finish keeps what it streamed. No handler runs any more.
    const std::exception& error = support::ordinary_error(failure);
    try {
        streamed->finish();
    } catch (...) {
        (void)support::ordinary_error(std::current_exception());  // a failing callback: the line is kept
    }
    // The kept text becomes the result's streams, whatever the failure was.
    std::string out = detail_ns::kept_by_sink(streamed->stdout, "stdout", false);
    std::string err = detail_ns::kept_by_sink(streamed->stderr, "stderr", false);
    // When the deadline expires the status is TIMEOUT: it is recorded on the span, and the kernel
    // execution is interrupted before the result returns.
    if (support::is_timeout_error(error)) {
        set_status_attribute(report.span(), ExecutionStatus::TIMEOUT);
        co_await _interrupt_kernel(streamed->execution_id);
        co_return report.result(
            ExecutionStatus::TIMEOUT,
            {.stdout = std::move(out),
             .stderr = std::move(err),
             .error = detail_ns::fill(OpenSandboxErrorMessage::EXECUTION_TIMEOUT, limit_text(limit))});
    }
    // Provider connection and time-out exceptions go to the transport classifier. Anything else is
    // an ERROR carrying the exception's text and the partial streams.
    if (dynamic_cast<const os::SandboxConnectionException*>(&error) != nullptr ||
        dynamic_cast<const os::SandboxTimeoutException*>(&error) != nullptr) {
        co_return _transport_failure_result(failure, report, std::move(out), std::move(err));
    }
    co_return report.result(ExecutionStatus::ERROR, {.stdout = std::move(out), .stderr = std::move(err), .error = error.what()});
}
#pragma GCC diagnostic pop

// The handler holds a reference to `lines`, so it must not outlive the Streamed object that owns
// them.
std::function<void(const os::OutputMessage&)> OpenSandbox::_make_output_handler(StreamedLines& lines) {
    return [&lines](const os::OutputMessage& message) { lines.feed(message.text); };
}

ExecutionResult OpenSandbox::_transport_failure_result(const std::exception_ptr& error, RunReport& report,
                                                       std::string stdout, std::string stderr) {
    // The direct cause is examined when there is one, else the error itself. Example: a connection
    // exception caused by ConnectTimeout gives ERROR with retry_safe true; one caused by another
    // transport error gives UNKNOWN.
    std::exception_ptr cause;
    if (const std::exception* outer = support::exception_object(error)) cause = support::cause_of(*outer);
    if (!cause) cause = error;
    const std::exception* examined = support::exception_object(cause);
    // A read time-out is TIMEOUT with no FailureDetail, so retry_safe() is false for it.
    if (dynamic_cast<const http::ReadTimeout*>(examined) != nullptr) {
        return report.result(ExecutionStatus::TIMEOUT,
                             {.stdout = std::move(stdout), .stderr = std::move(stderr), .error = format_error_chain(error)});
    }
    // Raised only before any byte of the request was written.
    const bool retry_safe = dynamic_cast<const http::ConnectError*>(examined) != nullptr ||
                            dynamic_cast<const http::ConnectTimeout*>(examined) != nullptr ||
                            dynamic_cast<const http::PoolTimeout*>(examined) != nullptr;
    return report.result(retry_safe ? ExecutionStatus::ERROR : ExecutionStatus::UNKNOWN,
                         {.stdout = std::move(stdout),
                          .stderr = std::move(stderr),
                          .error = format_error_chain(error),
                          .failure = FailureDetail(qualified_type(cause), retry_safe)});
}

// Does nothing without an id (the init message never arrived) or without an interpreter. A failed
// interrupt, or one that outruns its own fixed timeout, is only logged.
asio::awaitable<void> OpenSandbox::_interrupt_kernel(std::optional<std::string> execution_id) {
    const std::shared_ptr<os::CodeInterpreter> kernel = interpreter;
    if (!execution_id || execution_id->empty() || !kernel) co_return;
    std::exception_ptr failure;
    try {
        co_await support::with_timeout(kernel->codes()->interrupt(*execution_id),
                                       support::Seconds(OPENSANDBOX_INTERRUPT_TIMEOUT));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::exception& error = support::ordinary_error(failure);
        detail_ns::logger().warning("Failed to interrupt kernel execution " + *execution_id + ": " + error.what());
    }
}

// ---- Commands -----------------------------------------------------------------------------------

asio::awaitable<ExecutionResult> OpenSandbox::execute_command(std::string cmd, ExecuteCommandOptions options) {
    TraceContext parent = options.trace;
    auto op = [this, cmd = std::move(cmd), options = std::move(options)](TraceContext span) mutable {
        return _command_in_span(std::move(cmd), std::move(options), std::move(span));
    };
    return traced(SpanName::EXECUTE_COMMAND, detail_ns::backend_attr(), std::move(parent), std::move(op));
}

asio::awaitable<ExecutionResult> OpenSandbox::_command_in_span(std::string cmd, ExecuteCommandOptions options,
                                                               TraceContext span) {
    // Commands need only the sandbox handle; the interpreter is not consulted.
    if (!sandbox) throw SandboxNotInitializedError(std::string(OpenSandboxErrorMessage::SANDBOX_NOT_INITIALIZED));
    // Copied so a concurrent teardown cannot clear the handle during the run.
    const std::shared_ptr<os::Sandbox> handle = sandbox;
    RunReport report(std::move(span), std::move(cmd), sandbox_id());
    const std::optional<support::Seconds> limit = resolve_timeout(options.timeout);
    const support::Deadline deadline(limit);

    // Past the memory bound the result keeps what these sinks keep.
    const auto streamed = std::make_unique<detail_ns::Streamed>(OutputCallback(), OutputCallback());
    std::exception_ptr failure;
    try {
        // Runs inside the try, so a rejected environment becomes an ERROR result carrying its
        // message.
        check_env(options.env);
        os::RunCommandOptions run_options;
        run_options.bound = http::run_bound(deadline);
        if (options.env) run_options.envs = std::move(options.env);
        run_options.handlers.on_stdout = _make_output_handler(streamed->stdout);
        run_options.handlers.on_stderr = _make_output_handler(streamed->stderr);
        run_options.max_kept_output = MAX_KEPT_OUTPUT_BYTES;
        const os::Execution done =
            co_await support::within(handle->commands()->run(report.code(), std::move(run_options)), deadline);
        streamed->finish();
        ExecutionResult::CreateArgs args;
        args.stdout = done.logs.stdout_over_bound ? detail_ns::kept_by_sink(streamed->stdout, "stdout")
                                                  : os::joined_lines(done.logs.stdout);
        args.stderr = detail_ns::finished_stderr(done, streamed->stderr);
        // A command fails on a reported error or a non-zero exit code. A missing exit code with no
        // error counts as success.
        const bool failed = done.error.has_value() || (done.exit_code && *done.exit_code != 0);
        if (!failed) co_return report.result(ExecutionStatus::SUCCESS, std::move(args));
        // The most telling text: stderr, else the reported error, else the exit code.
        const std::string_view trimmed = support::strip(args.stderr);
        if (!trimmed.empty()) {
            args.error = std::string(trimmed);
        } else if (done.error) {
            args.error = done.error->name + ": " + done.error->value;
        } else {
            // Reached only when the exit code is set and non-zero. Example: exit 2 with blank
            // stderr gives "command exited with code 2".
            args.error = "command exited with code " + std::to_string(*done.exit_code);
        }
        co_return report.result(ExecutionStatus::ERROR, std::move(args));
    } catch (...) {
        failure = std::current_exception();
    }

    const std::exception& error = support::ordinary_error(failure);
    if (support::is_timeout_error(error)) {
        // Unlike a code run, a command that did not finish returns no partial streams, and nothing
        // is interrupted.
        co_return report.failed(ExecutionStatus::TIMEOUT,
                                detail_ns::fill(OpenSandboxErrorMessage::EXECUTION_TIMEOUT, limit_text(limit)));
    }
    if (dynamic_cast<const os::SandboxConnectionException*>(&error) != nullptr ||
        dynamic_cast<const os::SandboxTimeoutException*>(&error) != nullptr) {
        co_return _transport_failure_result(failure, report);
    }
    co_return report.failed(ExecutionStatus::ERROR, error.what());
}

// ---- Lifetime, identity, teardown ---------------------------------------------------------------

asio::awaitable<void> OpenSandbox::set_timeout(std::int64_t seconds) {
    // Only logs at debug level: the lease is fixed at creation.
    detail_ns::logger().debug("set_timeout(" + std::to_string(seconds) + ") is a no-op for OpenSandbox");
    co_return;
}

std::optional<std::string> OpenSandbox::sandbox_id() const {
    if (!sandbox) return std::nullopt;
    // The provider's id, read fresh on each call while the handle is set.
    return sandbox->id();
}

asio::awaitable<void> OpenSandbox::terminate(TerminateOptions options) {
    // Terminates with no parent span context.
    return terminate(std::move(options), TraceContext());
}

asio::awaitable<void> OpenSandbox::terminate(TerminateOptions options, TraceContext trace) {
    // The inner coroutine takes self, options and span as parameters, so they live in its own
    // frame rather than in the lambda.
    auto op = [this, options](TraceContext span) -> asio::awaitable<void> {
        return [](OpenSandbox* self, TerminateOptions o, TraceContext s) -> asio::awaitable<void> {
            const std::shared_ptr<os::Sandbox> handle = self->sandbox;
            // Without a sandbox nothing happens and no id is recorded.
            if (!handle) co_return;
            set_current_span_attributes(s, {{SpanAttr::SANDBOX_ID, optional_attribute(self->sandbox_id())}});
            AttemptOperation kill = [handle]() { return detail_ns::kill_or_gone(handle); };
            TerminateWithRetryOptions retry{.timeout = o.timeout,
                                            .error_message = std::string(OpenSandboxErrorMessage::SANDBOX_TERMINATE_FAILED)};
            // A persistent kill failure throws here, before the handles are cleared, so they stay
            // set.
            co_await terminate_with_retry(std::move(kill), std::move(retry));
            // The kill went first: closing shuts the transport it travels on.
            std::exception_ptr failure;
            try {
                co_await handle->close();
            } catch (...) {
                failure = std::current_exception();
            }
            // A close failure is not raised; the handles are still cleared below.
            if (failure) (void)support::ordinary_error(failure);
            // Both handles are cleared together, and only after the kill succeeded.
            self->sandbox.reset();
            self->interpreter.reset();
        }(this, options, std::move(span));
    };
    return traced(SpanName::TERMINATE, detail_ns::backend_attr(), std::move(trace), std::move(op));
}

// ---- Files --------------------------------------------------------------------------------------

asio::awaitable<std::optional<support::Bytes>> OpenSandbox::download_file(std::string file_path,
                                                                          DownloadOptions options) {
    return download_file(std::move(file_path), std::move(options), TraceContext());
}

asio::awaitable<std::optional<support::Bytes>> OpenSandbox::download_file(std::string file_path,
                                                                          DownloadOptions options,
                                                                          TraceContext trace) {
    auto op = [this, file_path = std::move(file_path), options](TraceContext span) mutable {
        // `options` was copied into the lambda and is passed on by value.
        return _download_in_span(std::move(file_path), options, std::move(span));
    };
    return traced(SpanName::DOWNLOAD, detail_ns::backend_attr(), std::move(trace), std::move(op));
}

asio::awaitable<std::optional<support::Bytes>> OpenSandbox::_download_in_span(std::string file_path,
                                                                              DownloadOptions options,
                                                                              TraceContext span) {
    // Copied so a teardown during the transfer cannot clear the handle under it.
    const std::shared_ptr<os::Sandbox> handle = sandbox;
    if (!handle) throw SandboxNotInitializedError(std::string(OpenSandboxErrorMessage::SANDBOX_NOT_INITIALIZED));
    set_current_span_attributes(span, {{SpanAttr::SANDBOX_ID, optional_attribute(sandbox_id())},
                                       {SpanAttr::FILE_PATH, sdk::otel::AttributeValue(file_path)}});
    // Without a caller timeout, the default download timeout applies.
    const std::optional<support::Seconds> budget =
        resolve_timeout(options.timeout, support::Seconds(DEFAULT_DOWNLOAD_TIMEOUT));

    const support::Deadline deadline(budget);
    // The awaitable is only made here. It runs when _finish_download awaits it, under the same
    // deadline.
    auto read = detail_ns::read_content(handle, file_path, deadline);
    co_return co_await _finish_download(std::move(read), file_path, deadline, std::move(span), detail_ns::logger(),
                                        false);
}

asio::awaitable<void> OpenSandbox::_write_files(std::vector<UploadEntry> entries, support::Deadline deadline) {
    // Copied before the batch is built, so the whole write uses the handle that passed the check.
    const std::shared_ptr<os::Sandbox> handle = sandbox;
    if (!handle) throw SandboxNotInitializedError(std::string(OpenSandboxErrorMessage::SANDBOX_NOT_INITIALIZED));
    std::vector<os::WriteEntry> batch;
    batch.reserve(entries.size());
    // Paths are moved out of `entries`; each entry's data becomes a Bytes value for the write.
    for (auto& entry : entries) batch.push_back({.path = std::move(entry.path), .data = support::Bytes(entry.data)});
    // One bound from the caller's deadline covers the whole batch.
    const os::TransferOptions transfer{.bound = http::transfer_bound(deadline)};
    co_await handle->files()->write_files(std::move(batch), transfer);
}

}  // namespace vemo_tools::code_interpreter::code_sandbox
