#pragma once
// The Bedrock AgentCore backend of the code-execution sandbox contract, on the AWS layer
// (vemo_tools/sdk/aws). The constructor makes no AWS call: the first execute_code (or
// execute_command) starts the code-interpreter session and installs `additional_packages`;
// after terminate the next run starts a new session.
//
//   auto sandbox = std::make_shared<BedrockAgentCoreSandbox>(BedrockAgentCoreSandboxOptions{.region = "eu-west-1"});
//   ExecuteCodeOptions run{.timeout = 45s};
//   auto result = co_await sandbox->execute_code("print(1)", std::move(run));
//   co_await sandbox->terminate();
//
// Any owner will do (std::shared_ptr, std::unique_ptr, a member, the stack). The session start, its
// exchange with the service and the install of `additional_packages`, is the sandbox's setup: it
// runs on its own, under its own limits (the AWS client's per request, DEFAULT_INSTALL_TIMEOUT for
// the install), one at a time, needs nothing of the object, and ends with a session that the runs
// use or with that session stopped, also when every run waiting for it has left, when terminate
// comes during it or when the object is destroyed (which, as terminate, ends an install at once;
// only a start whose answer never came knows no session to stop). A run's limit ends only that
// run's wait for the exchange; the install's time is not counted in it. With
// VEMO_TOOLS_WITH_BEDROCK=OFF the constructor throws support::ImportError.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vemo_tools/code_interpreter/code_sandbox/code_interpreter_sandbox.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/constants.hpp"
#include "vemo_tools/sdk/otel/trace.hpp"
#include "vemo_tools/support/clock.hpp"
#include "vemo_tools/support/secret.hpp"
#include "vemo_tools/support/types.hpp"

namespace vemo_tools::sdk::aws {
class Session;
class CodeInterpreterClient;
class ClientError;
struct InvokeResponse;
struct ContentBlock;
}  // namespace vemo_tools::sdk::aws

namespace vemo_tools::code_interpreter::code_sandbox {

namespace bedrock_agentcore_sandbox_detail {
struct Core;
struct SessionHandles;
struct StartGate;
}

// Makes the service client of one session ("Session.client").
using BedrockClientFactory = std::function<std::shared_ptr<sdk::aws::CodeInterpreterClient>()>;

struct BedrockAgentCoreSandboxOptions {
    std::string region = std::string(BedrockClientConfig::DEFAULT_REGION);
    // None (both): the AWS layer's default credential chain.
    std::optional<std::string> aws_access_key_id = std::nullopt;
    std::optional<support::SecretString> aws_secret_access_key = std::nullopt;
    // "python" in any letter case; kept as given.
    std::string language = std::string(to_string(Language::PYTHON));
    // Older name of `sandbox_timeout`, used only when that is none.
    std::optional<support::Seconds> session_timeout = std::nullopt;
    // The server-side lifetime of each session (not the per-run limit); none: 600 s.
    std::optional<support::Seconds> sandbox_timeout = std::nullopt;
    // Further settings of the AWS session: "profile_name" and "aws_session_token" (texts). Naming
    // region_name or a key again, or an unknown setting, is support::TypeError.
    nlohmann::ordered_json aioboto3_session_kwargs = nlohmann::ordered_json::object();
    // pip requirement specifiers installed into every new session.
    std::vector<std::string> additional_packages = {};
    // None: the code-interpreter clients of `aioboto3_session`.
    BedrockClientFactory client_factory = nullptr;
};

// What _parse_execution_response read: the last output, the reported error, and the failure met
// while reading (none when the stream ended).
struct BedrockParsedExecution {
    std::string stdout;
    std::string stderr;
    std::string error;
    std::exception_ptr stream_failure;
};

class BedrockAgentCoreSandbox : public CodeInterpreterSandbox {
public:
    using Options = BedrockAgentCoreSandboxOptions;

    // Fixed at construction.
    std::string region;
    std::shared_ptr<sdk::aws::Session> aioboto3_session;
    std::int64_t session_timeout = DEFAULT_SANDBOX_TIMEOUT;

    // std::invalid_argument for a language other than Python or a lifetime that is not positive;
    // support::TypeError for a session setting given twice or unknown.
    explicit BedrockAgentCoreSandbox(Options options = Options());
    ~BedrockAgentCoreSandbox() override;

    void _warn_if_session_outlived_by_install() const;

    // Returns once a session is started: launches the session start when none is started and none is
    // in flight, then waits for it. `span` is the run's, the start's parent. `deadline`, the run's,
    // bounds the wait for the start's exchange with the service (then support::TimeoutError, whose
    // text says a start is still under way), not the start; the install's time is left out of it. A
    // failed start is SandboxStartError (SESSION_START), or the install's own failure.
    boost::asio::awaitable<void> _ensure_started(sdk::otel::TraceContext span, support::Deadline& deadline);

    // The session start, run on a strand of its own and waited for through `gate`: opens the client,
    // starts the session and installs the packages in it with this class's run (an execute-code
    // span nested in the creation's), inside "qz_sandbox.sandbox.create". It owns what it made until
    // it hands the session to the sandbox, and never touches the sandbox itself; a failure, a
    // terminate or the sandbox's destruction meanwhile stops that session and closes its client.
    static boost::asio::awaitable<void> _start_session(std::shared_ptr<bedrock_agentcore_sandbox_detail::Core> core,
                                                       std::shared_ptr<bedrock_agentcore_sandbox_detail::StartGate> gate,
                                                       sdk::otel::TraceContext parent);

    // `options.env`, `on_stdout`, `on_stderr` and `extra` are ignored: output arrives when the
    // run has ended.
    boost::asio::awaitable<ExecutionResult> execute_code(std::string code,
                                                         ExecuteCodeOptions options = ExecuteCodeOptions()) override;

    // Runs `cmd` through a generated Python wrapper; the result's code is the wrapper.
    boost::asio::awaitable<ExecutionResult> execute_command(std::string cmd,
                                                            ExecuteCommandOptions options = ExecuteCommandOptions()) override;

    // The Python wrapper that runs `cmd` in a shell with `env` set (a JSON object of strings).
    [[nodiscard]] static std::string _command_script(std::string_view cmd, const std::optional<nlohmann::ordered_json>& env);

    // Only warns: a session's lifetime is fixed when it starts.
    boost::asio::awaitable<void> set_timeout(std::int64_t seconds) override;

    [[nodiscard]] std::optional<std::string> sandbox_id() const override;
    [[nodiscard]] bool _started() const;

    // "error" and retry-safe when the failure itself is the AWS layer's ConnectionError (never
    // sent), else "unknown"; always "unknown" for a failure met `after_sending` (while reading the
    // stream). Its text is the failure's own message.
    [[nodiscard]] static ExecutionResult _transport_failure_result(const std::exception_ptr& error, RunReport& report,
                                                                   std::string stdout = {}, std::string stderr = {},
                                                                   bool after_sending = false);

    // A 4xx answer: the service declined before running anything.
    [[nodiscard]] static bool _is_refusal(const sdk::aws::ClientError& error) noexcept;

    // Reads the "executeCode" stream to its end; only cancellation escapes.
    static boost::asio::awaitable<BedrockParsedExecution> _parse_execution_response(sdk::aws::InvokeResponse& response);

    // Up to `options.timeout` for the stop, and for a session start in flight to stop what it made;
    // never raises for a provider failure.
    boost::asio::awaitable<void> terminate(TerminateOptions options = TerminateOptions()) override;
    boost::asio::awaitable<void> terminate(TerminateOptions options, sdk::otel::TraceContext trace);

    // SandboxNotInitializedError before a session has started (never starts one); otherwise the
    // file's bytes, or none after a warning.
    boost::asio::awaitable<std::optional<support::Bytes>> download_file(std::string file_path,
                                                                        DownloadOptions options = DownloadOptions()) override;
    boost::asio::awaitable<std::optional<support::Bytes>> download_file(std::string file_path, DownloadOptions options,
                                                                        sdk::otel::TraceContext trace);

    // One "readFiles" call; its stream is closed on every way out. Under a limit of the caller's
    // (`deadline`, the download's), the client's limits do not cut the transfer short.
    boost::asio::awaitable<std::optional<support::Bytes>> _read_file(std::string file_path,
                                                                     support::Deadline deadline = support::Deadline());
    static boost::asio::awaitable<void> _close_stream(sdk::aws::InvokeResponse& response);
    [[nodiscard]] static std::optional<support::Bytes> _extract_image_data(sdk::aws::ContentBlock& item);
    [[nodiscard]] static std::optional<support::Bytes> _extract_resource_data(sdk::aws::ContentBlock& item);
    // The first file content of a "readFiles" stream, or none (a failure is logged).
    static boost::asio::awaitable<std::optional<support::Bytes>> _parse_file_response(sdk::aws::InvokeResponse& response);

protected:
    // "bedrock"; attachments go to their bare file names unless the caller names a directory.
    [[nodiscard]] std::string_view _backend() const override;
    [[nodiscard]] std::optional<std::string_view> _default_upload_dir() const override;

    // All entries in one "writeFiles" call; SandboxExecutionError (EXECUTION) listing every file
    // the service reported as failed.
    boost::asio::awaitable<void> _write_files(std::vector<UploadEntry> entries, support::Deadline deadline) override;

private:
    using Core = bedrock_agentcore_sandbox_detail::Core;
    using SessionHandles = bedrock_agentcore_sandbox_detail::SessionHandles;
    using StartGate = bedrock_agentcore_sandbox_detail::StartGate;

    [[nodiscard]] SessionHandles _state() const;
    static boost::asio::awaitable<void> _start_in_span(std::shared_ptr<Core> core, std::shared_ptr<StartGate> gate,
                                                       sdk::otel::TraceContext span);
    // The packages' install in the session a start made, inside `span`.
    static boost::asio::awaitable<ExecutionResult> _install_in_session(std::shared_ptr<Core> core,
                                                                       SessionHandles session,
                                                                       sdk::otel::TraceContext span);
    // Ends a start that terminate or the sandbox's destruction ended, as no failure (an INFO record
    // naming `session_id`): stops `to_stop` when the session is this start's to stop (else it is
    // empty), then raises to the start's waiters that the sandbox was terminated.
    static boost::asio::awaitable<void> _end_by_teardown(std::string session_id, SessionHandles to_stop);
    // One run in `session`: the "executeCode" exchange within `deadline` (without a limit, awaited to
    // its end), its stream read to its end and every failure made a result. Nothing of the object is
    // used: the install runs here too.
    static boost::asio::awaitable<ExecutionResult> _run_in_session(SessionHandles session, std::string language,
                                                                   RunReport& report, support::Deadline deadline);
    // Stops the session (within `deadline`) and closes the client of `session`; a failure is
    // logged. Returns the stop's cancellation, once the client is closed; a cancelled close throws.
    static boost::asio::awaitable<std::exception_ptr> _stop_and_close(SessionHandles session, support::Deadline deadline,
                                                                      sdk::otel::TraceContext span);
    // The teardown of what a failed start made, through a "qz_sandbox.sandbox.terminate" span; waits
    // for it as a shielded rollback waits.
    static boost::asio::awaitable<void> _roll_back(SessionHandles session);
    boost::asio::awaitable<ExecutionResult> _execute_in_span(std::string code, ExecuteCodeOptions options,
                                                             sdk::otel::TraceContext span);
    boost::asio::awaitable<ExecutionResult> _command_in_span(std::string cmd, ExecuteCommandOptions options,
                                                             sdk::otel::TraceContext span);
    boost::asio::awaitable<void> _terminate_in_span(TerminateOptions options, sdk::otel::TraceContext span);
    boost::asio::awaitable<std::optional<support::Bytes>> _download_in_span(std::string file_path,
                                                                            DownloadOptions options,
                                                                            sdk::otel::TraceContext span);

    // Shared with a session start, which may outlive every run and the object itself.
    std::shared_ptr<Core> core_;
};

}  // namespace vemo_tools::code_interpreter::code_sandbox
