#pragma once
// The OpenSandbox backend of the code-execution sandbox contract, on the OpenSandbox layer
// (vemo_tools/sdk/opensandbox): code runs in the sandbox's Jupyter kernel, whose state persists
// between runs; commands and files go through the sandbox's execution daemon.
//
//   OpenSandboxCreateOptions options{.domain = "sandbox.example:8080", .snapshot_name = "my-template"};
//   auto sandbox = co_await OpenSandbox::create(std::move(options));
//   ExecuteCodeOptions run{.timeout = 45s};
//   auto result = co_await sandbox->execute_code("print(1)", std::move(run));
//   co_await sandbox->terminate();
//
// Inside a coroutine, name the options first: GCC 12 destroys a braced temporary in a co_await
// expression twice.
//
// A class derived from OpenSandbox gets instances of itself from `create<Derived>(...)`. The
// derived class must be constructible from CodeInterpreterSandboxOptions (inherit the constructor)
// and may hide the static steps `_create_once` and `_is_transient_create_error` with its own
// versions of the same signature; `create<Derived>` then uses them.
//
// Built only with VEMO_TOOLS_WITH_OPENSANDBOX=ON; otherwise `create` throws support::ImportError.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vemo_tools/code_interpreter/code_sandbox/code_interpreter_sandbox.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/constants.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"
#include "vemo_tools/sdk/opensandbox/sandbox.hpp"
#include "vemo_tools/sdk/opensandbox/sync.hpp"
#include "vemo_tools/sdk/otel/trace.hpp"
#include "vemo_tools/support/secret.hpp"
#include "vemo_tools/support/options_guard.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

class OpenSandbox;

// The port of the kernel server inside every sandbox.
inline constexpr int OPENSANDBOX_JUPYTER_PORT = 44771;
// The kernel server's base URL as seen inside the sandbox.
inline constexpr std::string_view OPENSANDBOX_JUPYTER_HOST = "http://127.0.0.1:44771";
// The pause between two probes of the kernel server, and the budget of the probe at creation.
inline constexpr double OPENSANDBOX_JUPYTER_POLL_INTERVAL = 0.25;
inline constexpr int OPENSANDBOX_JUPYTER_PROBE_TIMEOUT = 15;
// The pause between two state reads while a new sandbox starts.
inline constexpr double OPENSANDBOX_RUNNING_POLL_INTERVAL = 0.2;
// The execution daemon's grace period at shutdown.
inline constexpr std::string_view OPENSANDBOX_EXECD_GRACE_SHUTDOWN = "0s";
// The environment variable that sets the kernel server's access token.
inline constexpr std::string_view OPENSANDBOX_JUPYTER_TOKEN_ENV = "VEMO_TOOLS_OPENSANDBOX_JUPYTER_TOKEN";
// The bound on the kernel interrupt after a local time-out.
inline constexpr double OPENSANDBOX_INTERRUPT_TIMEOUT = 10.0;

// The kernel server's access token: the environment variable OPENSANDBOX_JUPYTER_TOKEN_ENV when set
// and not empty, else a random token made once per process. Never log it.
[[nodiscard]] const support::SecretString& opensandbox_jupyter_token();

struct OpenSandboxCreateOptions {
    std::optional<support::SecretString> api_key = std::nullopt;
    std::string domain = std::string(OpenSandboxConfig::DEFAULT_DOMAIN);
    std::string protocol = std::string(OpenSandboxConfig::DEFAULT_PROTOCOL);
    // Ignored when a snapshot is chosen.
    std::string image = std::string(OpenSandboxConfig::DEFAULT_IMAGE);
    // Reach the sandbox through the service's gateway (needed when the service runs elsewhere).
    bool use_server_proxy = true;
    // How long the service may take to start the container; also the request limit of every call.
    support::Seconds ready_timeout = support::Seconds(OpenSandboxConfig::DEFAULT_READY_TIMEOUT);
    std::string language = std::string(to_string(Language::PYTHON));
    // At most one of the two; a name resolves to its newest Ready snapshot, once per `create`.
    std::optional<std::string> snapshot_id = std::nullopt;
    std::optional<std::string> snapshot_name = std::nullopt;
    // None or empty: OpenSandboxConfig::DEFAULT_CI_ENTRYPOINT.
    std::optional<std::vector<std::string>> entrypoint = std::nullopt;
    std::vector<std::string> additional_packages = {};
    // The sandbox lifetime on the service, fixed at creation; none: a "timeout" entry of `extra`,
    // else 600 s.
    std::optional<support::Seconds> sandbox_timeout = std::nullopt;
    int create_retries = 3;
    support::Seconds create_backoff = support::Seconds(2.0);
    // Further options of the provider's create call. "timeout" is taken out (see above); "env" (an
    // object of strings) is merged over the injected environment; "resource_requests" and
    // "skip_health_check" replace the backend's own; every other entry is sent as a request field.
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    // None: sdk::opensandbox::make_wire_client() and make_wire_client_sync() (snapshot lookup).
    std::shared_ptr<sdk::opensandbox::Client> client = nullptr;
    std::shared_ptr<sdk::opensandbox::ClientSync> client_sync = nullptr;
    // The caller's current span; the creation span opens under it.
    sdk::otel::TraceContext trace = sdk::otel::TraceContext();
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// What one creation attempt receives; settled once per `create` call (each attempt gets a copy).
struct OpenSandboxCreateOnceArgs {
    std::optional<std::string> snapshot_id;
    std::string image;
    std::string language;
    std::optional<std::vector<std::string>> entrypoint;
    std::string domain;
    std::string protocol;
    std::optional<support::SecretString> api_key;
    bool use_server_proxy;
    support::Seconds ready_timeout;
    std::vector<std::string> additional_packages;
    std::int64_t session_timeout;
    nlohmann::ordered_json extra;
    std::shared_ptr<sdk::opensandbox::Client> client;
    sdk::otel::TraceContext trace;  // the creation span
    // GCC 12 crashes on a braced temporary of these arguments in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// The class-level steps of the class `create` was called on.
struct OpenSandboxClass {
    std::function<std::shared_ptr<OpenSandbox>(CodeInterpreterSandboxOptions)> construct;
    TransientClassifier is_transient;
    std::function<boost::asio::awaitable<std::shared_ptr<OpenSandbox>>(OpenSandboxCreateOnceArgs, OpenSandboxClass)>
        create_once;
    // GCC 12 crashes on a braced temporary of these steps in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// The start command and environment of a new sandbox.
struct OpenSandboxStartup {
    std::vector<std::string> entrypoint;
    nlohmann::ordered_json env;
};

// The connection settings of a snapshot lookup.
struct OpenSandboxLookupArgs {
    std::string domain;
    std::string protocol;
    std::optional<support::SecretString> api_key;
    bool use_server_proxy;
    support::Seconds ready_timeout;
    std::shared_ptr<sdk::opensandbox::ClientSync> client_sync;
    // GCC 12 crashes on a braced temporary of these arguments in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

class OpenSandbox : public CodeInterpreterSandbox {
public:
    // The provider handles: set together by creation, cleared together by a successful terminate.
    std::shared_ptr<sdk::opensandbox::Sandbox> sandbox;
    std::shared_ptr<sdk::opensandbox::CodeInterpreter> interpreter;

    // An object without a provider sandbox; callers use `create`.
    explicit OpenSandbox(Options options = Options());

    // True for the layer's ready-timeout, unhealthy-sandbox and pool-empty, pool-acquire and
    // pool-state-store failures (derived kinds included); this exception alone, not its causes.
    [[nodiscard]] static bool _is_transient_create_error(const std::exception& exc) noexcept;

    // The start command (`entrypoint` unless none or empty) and the environment: the kernel
    // server's address and token and the daemon's grace period, with `kwargs["env"]` merged over
    // them; removes "env" from `kwargs`.
    [[nodiscard]] static OpenSandboxStartup _startup_kwargs(const std::optional<std::vector<std::string>>& entrypoint,
                                                            nlohmann::ordered_json& kwargs);

    // Polls the kernel server inside `sandbox` with a shell command until it answers or `timeout`
    // has passed; never fails (cancellation passes).
    static boost::asio::awaitable<void> _probe_jupyter(std::shared_ptr<sdk::opensandbox::Sandbox> sandbox,
                                                       support::Seconds timeout);

    // Starts a sandbox of class T (OpenSandbox or a class derived from it) inside the span
    // "qz_sandbox.sandbox.create": snapshot choice, lifetime, retried attempts, each rolled back
    // when anything after the provider call fails or is cancelled.
    template <class T = OpenSandbox>
    static boost::asio::awaitable<std::shared_ptr<T>> create(OpenSandboxCreateOptions options = OpenSandboxCreateOptions()) {
        static_assert(std::is_base_of_v<OpenSandbox, T>, "create makes OpenSandbox sandboxes");
        OpenSandboxClass cls{
            .construct = [](CodeInterpreterSandboxOptions o) -> std::shared_ptr<OpenSandbox> {
                return std::make_shared<T>(std::move(o));
            },
            .is_transient = [](const std::exception& e) { return T::_is_transient_create_error(e); },
            .create_once = [](OpenSandboxCreateOnceArgs args, OpenSandboxClass c) {
                return T::_create_once(std::move(args), std::move(c));
            }};
        std::shared_ptr<OpenSandbox> made = co_await _create(std::move(options), std::move(cls));
        co_return std::static_pointer_cast<T>(std::move(made));
    }

    // One attempt: the provider call (SandboxStartError, stage CREATE), the daemon check that also
    // makes the upload directory (EXECD_PROBE), the kernel probe, the interpreter (INTERPRETER_INIT),
    // then the object, its handles and its packages; rolled back on failure or cancellation once the
    // provider sandbox exists.
    static boost::asio::awaitable<std::shared_ptr<OpenSandbox>> _create_once(OpenSandboxCreateOnceArgs args,
                                                                             OpenSandboxClass cls);

    // The snapshot to start from: `snapshot_id`, or the newest Ready snapshot named `snapshot_name`
    // (looked up on the worker pool). Both given: std::invalid_argument; no such snapshot:
    // SandboxStartError (SNAPSHOT_RESOLVE).
    static boost::asio::awaitable<std::optional<std::string>> _effective_snapshot_id(
        std::optional<std::string> snapshot_id, std::optional<std::string> snapshot_name, OpenSandboxLookupArgs args);

    // Kills (with retries) then closes a half-built sandbox; a failed kill becomes a warning, a
    // failed close is ignored.
    static boost::asio::awaitable<void> _teardown_sandbox(std::shared_ptr<sdk::opensandbox::Sandbox> sandbox);

    // Runs `code` in the kernel inside the span "qz_sandbox.execute_code"; `options.env` and
    // `options.extra` are ignored (the kernel takes no environment per run).
    boost::asio::awaitable<ExecutionResult> execute_code(std::string code,
                                                         ExecuteCodeOptions options = ExecuteCodeOptions()) override;

    // A handler that feeds each streamed chunk to `lines`.
    [[nodiscard]] static std::function<void(const sdk::opensandbox::OutputMessage&)> _make_output_handler(
        StreamedLines& lines);

    // The result of a broken transport, judged by the kind of the failure's cause (else the failure):
    // a read time-out is "timeout"; a failure before the request was written is "error" and
    // retry-safe; anything else is "unknown".
    [[nodiscard]] static ExecutionResult _transport_failure_result(const std::exception_ptr& error, RunReport& report,
                                                                   std::string stdout = {}, std::string stderr = {});

    // Asks the kernel to stop `execution_id` (bounded by OPENSANDBOX_INTERRUPT_TIMEOUT); a failure
    // becomes a warning. Nothing happens without an id or an interpreter.
    boost::asio::awaitable<void> _interrupt_kernel(std::optional<std::string> execution_id);

    boost::asio::awaitable<ExecutionResult> execute_command(std::string cmd,
                                                            ExecuteCommandOptions options = ExecuteCommandOptions()) override;

    // The lifetime is fixed at creation: writes a debug record and changes nothing.
    boost::asio::awaitable<void> set_timeout(std::int64_t seconds) override;

    [[nodiscard]] std::optional<std::string> sandbox_id() const override;

    // Up to 3 kills within `options.timeout`, then close; a persistent failure is
    // SandboxTerminateError and the handles stay set. A kill answered "not found" counts as done.
    // Without a sandbox: returns at once, whatever the timeout.
    boost::asio::awaitable<void> terminate(TerminateOptions options = TerminateOptions()) override;
    boost::asio::awaitable<void> terminate(TerminateOptions options, sdk::otel::TraceContext trace);

    // The file's bytes, or none: after a warning when the limit expired, silently (span status
    // "error") for any other failure. SandboxNotInitializedError without a sandbox.
    boost::asio::awaitable<std::optional<support::Bytes>> download_file(std::string file_path,
                                                                        DownloadOptions options = DownloadOptions()) override;
    boost::asio::awaitable<std::optional<support::Bytes>> download_file(std::string file_path, DownloadOptions options,
                                                                        sdk::otel::TraceContext trace);

protected:
    // "opensandbox"; attachments go to OpenSandboxConfig::UPLOAD_DIR.
    [[nodiscard]] std::string_view _backend() const override;
    [[nodiscard]] std::optional<std::string_view> _default_upload_dir() const override;

    boost::asio::awaitable<void> _write_files(std::vector<UploadEntry> entries, support::Deadline deadline) override;

private:
    static boost::asio::awaitable<std::shared_ptr<OpenSandbox>> _create(OpenSandboxCreateOptions options,
                                                                        OpenSandboxClass cls);
    boost::asio::awaitable<ExecutionResult> _execute_in_span(std::string code, ExecuteCodeOptions options,
                                                             sdk::otel::TraceContext span);
    boost::asio::awaitable<ExecutionResult> _command_in_span(std::string cmd, ExecuteCommandOptions options,
                                                             sdk::otel::TraceContext span);
    boost::asio::awaitable<std::optional<support::Bytes>> _download_in_span(std::string file_path,
                                                                            DownloadOptions options,
                                                                            sdk::otel::TraceContext span);
};

}  // namespace vemo_tools::code_interpreter::code_sandbox
