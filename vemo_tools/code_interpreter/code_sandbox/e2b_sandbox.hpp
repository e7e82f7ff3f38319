#pragma once
// The E2B backend of the code-execution sandbox contract, on the E2B layer (vemo_tools/sdk/e2b).
//
//   E2BCreateOptions options{.additional_packages = {"numpy"}};
//   auto sandbox = co_await E2BSandbox::create("e2b-key", std::move(options));
//   ExecuteCodeOptions run{.timeout = 45s};
//   auto result = co_await sandbox->execute_code("print(1)", std::move(run));
//   co_await sandbox->terminate();
//
// Inside a coroutine, name the options first: GCC 12 destroys a braced temporary in a co_await
// expression twice.
//
// A class derived from E2BSandbox gets instances of itself from `create<Derived>(...)`. The
// derived class must be constructible from CodeInterpreterSandboxOptions (inherit the constructor)
// and may hide the static steps `_create_once` and `_is_transient_create_error` with its own
// versions of the same signature; `create<Derived>` then uses them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include "vemo_tools/support/source_location.hpp"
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
#include "vemo_tools/sdk/e2b/sandbox.hpp"
#include "vemo_tools/sdk/e2b/template.hpp"
#include "vemo_tools/sdk/otel/trace.hpp"
#include "vemo_tools/support/secret.hpp"
#include "vemo_tools/support/options_guard.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

inline constexpr std::string_view E2B_TERMINATE_FAILED = "Failed to terminate E2B sandbox: {}";
// The share of a download's time budget given to the signed-URL attempt.
inline constexpr double URL_ATTEMPT_SHARE = 0.5;
inline constexpr std::string_view RESET_TRANSPORT_DEPRECATION =
    "E2BSandbox.reset_transport() is a no-op and is scheduled for removal in the next minor release. "
    "E2B's pyqwest transports are not bound to an event loop, so there is no transport state to reset; "
    "stop calling it.";

class E2BSandbox;

struct E2BCreateOptions {
    // None: the SDK's default service.
    std::optional<std::string> domain = std::nullopt;
    // None: the provider's default template, or the shared default one with ensure_default_template.
    std::optional<std::string> template_ = std::nullopt;
    std::string language = std::string(to_string(Language::PYTHON));
    std::vector<std::string> additional_packages = {};
    // The sandbox lifetime on the provider side; none: a "timeout" entry of `extra`, else 600 s.
    std::optional<support::Seconds> sandbox_timeout = std::nullopt;
    int create_retries = 3;
    support::Seconds create_backoff = support::Seconds(2.0);
    bool ensure_default_template = false;
    // Further options of the provider's create call; a "timeout" entry is taken out (see above).
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    // None: sdk::e2b::default_sandbox_client() and the template builder's default client.
    std::shared_ptr<sdk::e2b::SandboxClient> client = nullptr;
    std::shared_ptr<sdk::e2b::TemplateClient> template_client = nullptr;
    // The caller's current span; the creation span opens under it.
    sdk::otel::TraceContext trace = sdk::otel::TraceContext();
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// What one creation attempt receives; settled once per `create` call.
struct E2BCreateOnceArgs {
    support::SecretString api_key;
    std::optional<std::string> domain;
    std::optional<std::string> template_;
    std::string language;
    std::vector<std::string> additional_packages;
    std::int64_t session_timeout;
    nlohmann::ordered_json extra;
    std::shared_ptr<sdk::e2b::SandboxClient> client;
    sdk::otel::TraceContext trace;  // the creation span
    // GCC 12 crashes on a braced temporary of these arguments in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// The class-level steps of the class `create` was called on.
struct E2BSandboxClass {
    // Makes an object of the class (the constructor).
    std::function<std::shared_ptr<E2BSandbox>(CodeInterpreterSandboxOptions)> construct;
    // The class's transience test of creation failures.
    TransientClassifier is_transient;
    // The class's creation attempt.
    std::function<boost::asio::awaitable<std::shared_ptr<E2BSandbox>>(E2BCreateOnceArgs, E2BSandboxClass)>
        create_once;
    // GCC 12 crashes on a braced temporary of these steps in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

class E2BSandbox : public CodeInterpreterSandbox {
public:
    // The provider handles: set together by creation, cleared together by a successful terminate.
    std::shared_ptr<sdk::e2b::AsyncSandbox> sandbox;
    std::shared_ptr<sdk::e2b::Filesystem> files;
    std::shared_ptr<sdk::e2b::Commands> commands;

    // An object without a provider sandbox; callers use `create`.
    explicit E2BSandbox(Options options = Options());

    // True for the E2B SDK's TimeoutException and RateLimitException and the HTTP client's
    // time-out and connect errors (derived kinds included); this exception alone, not its causes.
    [[nodiscard]] static bool _is_transient_create_error(const std::exception& exc) noexcept;

    // Starts a sandbox of class T (E2BSandbox or a class derived from it) inside the span
    // "qz_sandbox.sandbox.create": lifetime, optional default template, retried attempts, each
    // rolled back when anything after the provider call fails or is cancelled.
    template <class T = E2BSandbox>
    static boost::asio::awaitable<std::shared_ptr<T>> create(support::SecretString api_key,
                                                             E2BCreateOptions options = E2BCreateOptions()) {
        static_assert(std::is_base_of_v<E2BSandbox, T>, "create makes E2B sandboxes");
        E2BSandboxClass cls{
            .construct = [](CodeInterpreterSandboxOptions o) -> std::shared_ptr<E2BSandbox> {
                return std::make_shared<T>(std::move(o));
            },
            .is_transient = [](const std::exception& e) { return T::_is_transient_create_error(e); },
            .create_once = [](E2BCreateOnceArgs args, E2BSandboxClass c) {
                return T::_create_once(std::move(args), std::move(c));
            }};
        std::shared_ptr<E2BSandbox> made = co_await _create(std::move(api_key), std::move(options), std::move(cls));
        co_return std::static_pointer_cast<T>(std::move(made));
    }

    // One attempt: the provider call (an ordinary failure becomes SandboxStartError, stage CREATE),
    // then the object, its handles and its package set-up, rolled back on failure or cancellation.
    static boost::asio::awaitable<std::shared_ptr<E2BSandbox>> _create_once(E2BCreateOnceArgs args,
                                                                            E2BSandboxClass cls);

    // Kills a half-built sandbox; a failure becomes a warning.
    static boost::asio::awaitable<void> _rollback(std::shared_ptr<sdk::e2b::AsyncSandbox> sandbox);

    // Runs `code` inside the span "qz_sandbox.execute_code"; `options.extra` is ignored.
    boost::asio::awaitable<ExecutionResult> execute_code(std::string code,
                                                         ExecuteCodeOptions options = ExecuteCodeOptions()) override;

    // The provider's execution error as "traceback\nname: value".
    [[nodiscard]] static std::string _format_execution_error(const std::optional<sdk::e2b::ExecutionError>& error);

    // A handler that records each streamed line (trailing "\n" removed) in `sink`, then forwards it.
    [[nodiscard]] static sdk::e2b::OutputHandler _make_output_handler(BoundedOutputSink& sink, OutputCallback forward);

    // The result of a failure the provider could not account for: "error" and retry-safe when the
    // connection was never established, else "unknown"; its text is the failure's cause chain.
    [[nodiscard]] static ExecutionResult _transport_failure_result(const std::exception_ptr& error, RunReport& report,
                                                                   std::string stdout = {}, std::string stderr = {});

    boost::asio::awaitable<ExecutionResult> execute_command(std::string cmd,
                                                            ExecuteCommandOptions options = ExecuteCommandOptions()) override;

    // Best effort: without a sandbox, or a handle without lease renewal, nothing happens; a failure
    // becomes a warning.
    boost::asio::awaitable<void> set_timeout(std::int64_t seconds) override;

    [[nodiscard]] std::optional<std::string> sandbox_id() const override;

    [[deprecated("E2BSandbox::reset_transport_singleton() is a no-op; stop calling it")]]
    static void reset_transport_singleton(support::SourceLocation location = support::SourceLocation::current());
    [[deprecated("E2BSandbox::reset_transport() is a no-op; stop calling it")]]
    void reset_transport(support::SourceLocation location = support::SourceLocation::current()) const;

    // Up to 3 kills within `options.timeout`; a persistent failure is SandboxTerminateError and the
    // handles stay set. Without a sandbox: returns at once, whatever the timeout.
    boost::asio::awaitable<void> terminate(TerminateOptions options = TerminateOptions()) override;
    boost::asio::awaitable<void> terminate(TerminateOptions options, sdk::otel::TraceContext trace);

    // The file's bytes over the signed URL (half the budget), else over the file channel (the rest),
    // or none after a warning. SandboxNotInitializedError without a file channel.
    boost::asio::awaitable<std::optional<support::Bytes>> download_file(std::string file_path,
                                                                        DownloadOptions options = DownloadOptions()) override;
    boost::asio::awaitable<std::optional<support::Bytes>> download_file(std::string file_path, DownloadOptions options,
                                                                        sdk::otel::TraceContext trace);

    // Within `deadline`, the download's: the signed URL takes its share of the limit, the file
    // channel what is left.
    boost::asio::awaitable<std::optional<support::Bytes>> _read_file(std::string file_path, support::Deadline deadline);
    // `deadline`: the caller's limit; without one the connection's request limit ends the read on a
    // stall.
    boost::asio::awaitable<support::Bytes> _read_via_filesystem(std::string file_path, support::Deadline deadline);
    boost::asio::awaitable<std::optional<support::Bytes>> _download_via_url(
        std::string file_path, std::optional<support::Seconds> effective_timeout = std::nullopt);

protected:
    // "e2b"; attachments go to DEFAULT_UPLOAD_DIR, the contract's default.
    [[nodiscard]] std::string_view _backend() const override;

    boost::asio::awaitable<void> _write_files(std::vector<UploadEntry> entries, support::Deadline deadline) override;

private:
    static boost::asio::awaitable<std::shared_ptr<E2BSandbox>> _create(support::SecretString api_key,
                                                                       E2BCreateOptions options, E2BSandboxClass cls);
    boost::asio::awaitable<ExecutionResult> _execute_in_span(std::string code, ExecuteCodeOptions options,
                                                             sdk::otel::TraceContext span);
    boost::asio::awaitable<ExecutionResult> _command_in_span(std::string cmd, ExecuteCommandOptions options,
                                                             sdk::otel::TraceContext span);
    boost::asio::awaitable<std::optional<support::Bytes>> _download_in_span(std::string file_path,
                                                                            DownloadOptions options,
                                                                            sdk::otel::TraceContext span);
};

}  // namespace vemo_tools::code_interpreter::code_sandbox
