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
// Own it with std::shared_ptr: the rollback of a failed start may outlive the call that started it.
// Concurrent first runs share one session start; runs that arrive while it installs packages wait
// for it. The install is the session's setup: it has its own limit (DEFAULT_INSTALL_TIMEOUT), and
// no run's limit covers it or counts its time. With VEMO_TOOLS_WITH_BEDROCK=OFF the constructor
// throws support::ImportError.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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

    // Starts the session when none is started, or waits for the start in flight. `caller` is the
    // run's parent span (the install's nested run passes through), `span` the run's own.
    // `deadline`, the run's, bounds the start's exchange with the service (a start it ends fails as
    // any other, and the calls waiting for it start anew) and the wait for another call's start
    // (then support::TimeoutError, whose text says it waited); the install's time is left out of it.
    boost::asio::awaitable<void> _ensure_started(const sdk::otel::Span* caller, sdk::otel::TraceContext span,
                                                 support::Deadline& deadline);

    // Opens the client, starts the session within `deadline`, installs the packages under the
    // install's own limit, inside "qz_sandbox.sandbox.create". A failed start is SandboxStartError
    // (SESSION_START), the deadline's time-out included; the install's failure and cancellation
    // pass unchanged; each after a rollback through terminate. A terminate while it runs fails it
    // too (SandboxStartError), with the session it made stopped; the next run starts afresh.
    boost::asio::awaitable<void> _start_session(sdk::otel::TraceContext parent, support::Deadline deadline);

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

    // Up to `options.timeout` for the stop; never raises for a provider failure.
    boost::asio::awaitable<void> terminate(TerminateOptions options = TerminateOptions()) override;
    boost::asio::awaitable<void> terminate(TerminateOptions options, sdk::otel::TraceContext trace);

    // SandboxNotInitializedError before a session has started (never starts one); otherwise the
    // file's bytes, or none after a warning.
    boost::asio::awaitable<std::optional<support::Bytes>> download_file(std::string file_path,
                                                                        DownloadOptions options = DownloadOptions()) override;
    boost::asio::awaitable<std::optional<support::Bytes>> download_file(std::string file_path, DownloadOptions options,
                                                                        sdk::otel::TraceContext trace);

    // One "readFiles" call; its stream is closed on every way out. Under the caller's own limit
    // (`caller_bounded`), the client's limits do not cut the transfer short.
    boost::asio::awaitable<std::optional<support::Bytes>> _read_file(std::string file_path, bool caller_bounded = false);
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
    boost::asio::awaitable<void> _write_files(std::vector<UploadEntry> entries, bool caller_bounded) override;

private:
    // The session's handles; guarded by state_mutex_. `_client_context` is what the client
    // factory made, `_client` the same client once opened.
    struct SessionState {
        std::shared_ptr<sdk::aws::CodeInterpreterClient> client_context;
        std::shared_ptr<sdk::aws::CodeInterpreterClient> client;
        std::optional<std::string> session_id;
        bool is_started = false;
    };

    [[nodiscard]] SessionState _state() const;
    [[nodiscard]] std::shared_ptr<sdk::aws::CodeInterpreterClient> _make_client() const;
    boost::asio::awaitable<void> _start_in_span(sdk::otel::TraceContext span, support::Deadline deadline);
    boost::asio::awaitable<void> _rollback();
    boost::asio::awaitable<ExecutionResult> _execute_in_span(std::string code, ExecuteCodeOptions options,
                                                             sdk::otel::TraceContext span);
    boost::asio::awaitable<ExecutionResult> _command_in_span(std::string cmd, ExecuteCommandOptions options,
                                                             sdk::otel::TraceContext span);
    boost::asio::awaitable<void> _terminate_in_span(TerminateOptions options, sdk::otel::TraceContext span);
    boost::asio::awaitable<std::optional<support::Bytes>> _download_in_span(std::string file_path,
                                                                            DownloadOptions options,
                                                                            sdk::otel::TraceContext span);

    // Whether a terminate has begun since `terminations` was read (under state_mutex_).
    [[nodiscard]] bool _terminated_since(std::uint64_t terminations) const;

    BedrockClientFactory client_factory_;
    mutable std::mutex state_mutex_;
    SessionState state_;
    // Counts the terminate calls begun; a start in flight compares it to tell it was terminated.
    std::uint64_t terminations_ = 0;
    std::shared_ptr<bedrock_agentcore_sandbox_detail::StartGate> start_gate_;
};

}  // namespace vemo_tools::code_interpreter::code_sandbox
