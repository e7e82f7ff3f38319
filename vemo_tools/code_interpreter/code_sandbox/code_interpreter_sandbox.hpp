#pragma once
// The code-execution sandbox contract, with the two steps every backend inherits: the upload of
// attachments before a run and the installation of additional packages into a new sandbox.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vemo_inference/attachment.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/base_sandbox.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/constants.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/models.hpp"
#include "vemo_tools/sdk/otel/trace.hpp"
#include "vemo_tools/support/clock.hpp"
#include "vemo_tools/support/types.hpp"
#include "vemo_tools/support/options_guard.hpp"

namespace vemo_core {
class Logger;
}

namespace vemo_tools::code_interpreter::code_interpreter {
class SandboxCodeInterpreter;
}

namespace vemo_tools::code_interpreter::code_sandbox {

// One streamed line of output, without its line break.
using OutputCallback = std::function<void(std::string_view line)>;

struct ExecuteCodeOptions {
    // None: DEFAULT_EXECUTION_TIMEOUT (30 s); zero or less: no limit.
    std::optional<support::Seconds> timeout = std::nullopt;
    // Uploaded before the code runs; an empty list uploads nothing.
    std::vector<vemo_inference::Attachment> files = {};
    // None: the sandbox's default upload directory.
    std::optional<std::string> upload_dir = std::nullopt;
    // Environment variables of this run: a JSON object of strings (checked with check_env), or
    // none. A backend whose provider takes no environment ignores it.
    std::optional<nlohmann::ordered_json> env = std::nullopt;
    // Best effort: a backend that cannot stream never calls them. Never called after the
    // operation has returned.
    OutputCallback on_stdout = {};
    OutputCallback on_stderr = {};
    // Further options of an implementation; the library's own callers pass none.
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    // The caller's current span; the run's spans open under it.
    sdk::otel::TraceContext trace = sdk::otel::TraceContext();
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

struct ExecuteCommandOptions {
    // Environment variables for the command: a JSON object of strings (checked with check_env),
    // or none.
    std::optional<nlohmann::ordered_json> env = std::nullopt;
    // None: 30 s; zero or less: no limit.
    std::optional<support::Seconds> timeout = std::nullopt;
    sdk::otel::TraceContext trace = sdk::otel::TraceContext();
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// The results of one run (code or a command) inside its span. Every outcome a backend returns is
// built here, which records the outcome's status on the span and the run's duration since the
// report was made, so that no outcome can miss either. Use one result call per report: the result
// takes the code.
class RunReport {
public:
    // Starts the clock and records `sandbox_id` on the span.
    RunReport(sdk::otel::TraceContext span, std::string code, const std::optional<std::string>& sandbox_id);

    [[nodiscard]] const sdk::otel::TraceContext& span() const noexcept { return span_; }
    [[nodiscard]] const std::string& code() const noexcept { return code_; }

    // The result with `status` and `args` (its duration measured now).
    [[nodiscard]] ExecutionResult result(ExecutionStatus status, ExecutionResult::CreateArgs args = {});
    // A result that carries nothing but `error`.
    [[nodiscard]] ExecutionResult failed(ExecutionStatus status, std::string error);

private:
    sdk::otel::TraceContext span_;
    std::string code_;
    double start_time_;
};

// Span and message pieces every backend uses.
void set_status_attribute(const sdk::otel::TraceContext& span, ExecutionStatus status);
[[nodiscard]] std::optional<sdk::otel::AttributeValue> optional_attribute(const std::optional<std::string>& value);
// A time limit as messages show it: its seconds, or "None" when there is none.
[[nodiscard]] std::string limit_text(const std::optional<support::Seconds>& limit);

// One attachment as the write hook receives it: its resolved path in the sandbox and its content.
// `data` views the attachment's bytes and is valid while the hook's call runs.
struct UploadEntry {
    std::string path;
    std::string_view data;

    friend bool operator==(const UploadEntry&, const UploadEntry&) = default;
};

struct CodeInterpreterSandboxOptions {
    // Stored unchanged, without a check; it also selects the package installer.
    std::string language = std::string(to_string(Language::PYTHON));
    // pip requirement specifiers installed once the sandbox is ready.
    std::vector<std::string> additional_packages = {};
};

// Abstract contract of every backend that runs code and shell commands.
class CodeInterpreterSandbox : public BaseSandbox {
public:
    using Options = CodeInterpreterSandboxOptions;

    std::string language;
    std::vector<std::string> additional_packages;

    // Runs `code` in the sandbox's language. Uploads `files` first; a failed upload comes back as
    // an "error" result and the code does not run. Failures of the run come back inside the
    // result; it raises only where no result can be made (SandboxNotInitializedError,
    // SandboxStartError, or a failed install of a session started on first use).
    virtual boost::asio::awaitable<ExecutionResult> execute_code(std::string code, ExecuteCodeOptions options = ExecuteCodeOptions()) = 0;

    // Runs a shell command; results as for execute_code.
    virtual boost::asio::awaitable<ExecutionResult> execute_command(std::string cmd,
                                                                    ExecuteCommandOptions options = ExecuteCommandOptions()) = 0;

    // Renews the sandbox's session lease; a backend that cannot does nothing and does not fail.
    virtual boost::asio::awaitable<void> set_timeout(std::int64_t seconds) = 0;

    // The sandbox's identifier; none until it has started.
    [[nodiscard]] virtual std::optional<std::string> sandbox_id() const = 0;

protected:
    // Tells the model where this sandbox puts attachments.
    friend class ::vemo_tools::code_interpreter::code_interpreter::SandboxCodeInterpreter;

    explicit CodeInterpreterSandbox(Options options = Options());

    // The class's settings of the upload step, and their only source: a backend (or a class
    // derived from one) overrides them.
    // The backend's label in the upload span, warning and error; empty: the class's own name.
    [[nodiscard]] virtual std::string_view _backend() const { return {}; }
    // Where attachments go when the caller names no directory; none: the bare file name.
    [[nodiscard]] virtual std::optional<std::string_view> _default_upload_dir() const { return DEFAULT_UPLOAD_DIR; }

    // The most informative failure text of a result: error, else stderr, else
    // "<status> (exit code N)".
    [[nodiscard]] static std::string _detail(const ExecutionResult& result);

    // Installs additional_packages, or, for a language without an automatic installer, logs one
    // warning and returns. The install's run opens its span under `trace` (the creation span).
    boost::asio::awaitable<void> _setup_python_channels(sdk::otel::TraceContext trace = sdk::otel::TraceContext());

    [[nodiscard]] std::string _non_python_skip_message() const;

    // Runs the install script through execute_code (DEFAULT_INSTALL_TIMEOUT) under `trace`. Nothing
    // to install: returns at once. std::invalid_argument for a language without an installer;
    // SandboxExecutionError (PACKAGE_INSTALL) when the run does not succeed.
    boost::asio::awaitable<void> _install_additional_packages(
        sdk::otel::TraceContext trace = sdk::otel::TraceContext());

    // SandboxExecutionError (PACKAGE_INSTALL) for any status but SUCCESS.
    void _raise_if_failed(const ExecutionResult& result) const;
    // The same for the install of `packages`, for an install run apart from the object.
    static void _raise_if_install_failed(const std::vector<std::string>& packages, const ExecutionResult& result);

    // Writes `files` into the sandbox in one call of _write_files, inside the span
    // "qz_sandbox.file.upload" opened under `trace`. A failed write becomes SandboxExecutionError
    // (EXECUTION) caused by it, after one warning. `files` must outlive the awaited call.
    // `deadline`: the caller's limit of the whole call, which the upload shares with the run after
    // it; an upload it ends, or that ends only once it has passed, fails as a write that timed out.
    boost::asio::awaitable<void> _upload_files(const std::vector<vemo_inference::Attachment>& files,
                                               std::optional<std::string> upload_dir = std::nullopt,
                                               sdk::otel::TraceContext trace = sdk::otel::TraceContext(),
                                               support::Deadline deadline = support::Deadline());

    // Writes every entry to its path in one provider operation. Not abstract: the default fails
    // with support::NotImplementedError("<Class> does not implement _write_files").
    // `deadline`: the call's, within which the write is awaited; with a limit of the caller's it
    // bounds the whole write (http::transfer_bound), otherwise the write is a transfer with none.
    virtual boost::asio::awaitable<void> _write_files(std::vector<UploadEntry> entries, support::Deadline deadline);

    // Awaits a download's `read` within `deadline` (the one the read was given; without a limit,
    // unbounded) and records the outcome on `span`: the content; or none with the download time-out
    // warning (on `logger`) when the limit expired or the read timed out; or none after any other
    // ordinary failure, warned about when `warn_on_failure`. Cancellation passes through.
    static boost::asio::awaitable<std::optional<support::Bytes>> _finish_download(
        boost::asio::awaitable<std::optional<support::Bytes>> read, std::string file_path, support::Deadline deadline,
        sdk::otel::TraceContext span, const vemo_core::Logger& logger, bool warn_on_failure);

    // The plain name of the object's own class, without namespaces.
    [[nodiscard]] std::string _class_name() const;

private:
    boost::asio::awaitable<void> _upload_in_span(const std::vector<vemo_inference::Attachment>& files,
                                                 const std::optional<std::string>& upload_dir, support::Deadline deadline,
                                                 sdk::otel::TraceContext span);
};

}  // namespace vemo_tools::code_interpreter::code_sandbox
