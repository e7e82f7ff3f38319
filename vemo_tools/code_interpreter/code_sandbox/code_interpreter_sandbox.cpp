/*
 * Implements the parts every sandbox backend shares: span bookkeeping for a run's result, the
 * package install after start-up, and the attachment upload before a run. RunReport keeps a run's
 * span, code and start time together and stamps status and duration on each result it builds.
 * _setup_python_channels either warns and returns, or runs the install script through the
 * backend's own execute_code and turns any non-SUCCESS result into SandboxExecutionError.
 * _upload_files opens the upload span, resolves each file's path, awaits the backend's
 * _write_files within the deadline and turns any failure into a logged SandboxExecutionError,
 * while _finish_download maps a download's outcome to content or none.
 */
#include "vemo_tools/code_interpreter/code_sandbox/code_interpreter_sandbox.hpp"

#include <typeinfo>

#include <fmt/format.h>

#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"
#include "vemo_tools/code_interpreter/observability.hpp"
#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/text.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/clock.hpp"
#include "vemo_tools/support/utf8.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

namespace asio = boost::asio;

namespace {

// A function-local static, so the logger is built once, on first use, and its initialisation is
// thread-safe under C++11 rules.
const vemo_core::Logger& sandbox_logger() {
    static const vemo_core::Logger instance =
        vemo_core::LoggerManager().get_logger("vemo_tools.code_interpreter.code_sandbox.code_interpreter_sandbox");
    return instance;
}

// The package list as the messages show it. Describing a failure must not fail, whatever bytes
// the caller gave.
std::string shown_packages(const std::vector<std::string>& packages) {
    std::vector<std::string> shown;
    shown.reserve(packages.size());
    for (const auto& package : packages) shown.push_back(support::to_valid_utf8(package));
    return support::py_repr(shown);
}

}  // namespace

// Writes the status's text under SpanAttr::STATUS, so RunReport and _finish_download record
// statuses the same way.
void set_status_attribute(const sdk::otel::TraceContext& span, ExecutionStatus status) {
    set_current_span_attributes(span, {{SpanAttr::STATUS, std::string(value(status))}});
}

// Keeps an absent string absent instead of turning it into an empty-string attribute.
std::optional<sdk::otel::AttributeValue> optional_attribute(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return sdk::otel::AttributeValue(*value);
}

// A limit of 30 seconds gives number_text(30); no limit gives the word None, which then fills the
// second placeholder of DOWNLOAD_TIMEOUT_MESSAGE.
std::string limit_text(const std::optional<support::Seconds>& limit) {
    return limit ? support::number_text(limit->count()) : std::string("None");
}

// start_time_ is read here, so the duration a result reports covers everything from the report's
// construction to the result call.
RunReport::RunReport(sdk::otel::TraceContext span, std::string code, const std::optional<std::string>& sandbox_id)
    : span_(std::move(span)), code_(std::move(code)), start_time_(wall_clock_seconds()) {
    std::optional<sdk::otel::AttributeValue> id;
    if (sandbox_id) id = *sandbox_id;
    set_current_span_attributes(span_, {{SpanAttr::SANDBOX_ID, std::move(id)}});
}

ExecutionResult RunReport::result(ExecutionStatus status, ExecutionResult::CreateArgs args) {
    // Overwrites any duration the caller put in args, so every outcome measures from start_time_.
    args.duration_ms = calculate_duration_ms(start_time_);
    set_status_attribute(span_, status);
    // code_ is moved out, leaving it in an unspecified moved-from state; after this, code() no
    // longer gives the run's code.
    return ExecutionResult::create(status, std::move(code_), std::move(args));
}

ExecutionResult RunReport::failed(ExecutionStatus status, std::string error) {
    ExecutionResult::CreateArgs args;
    args.error = std::move(error);
    return result(status, std::move(args));
}

CodeInterpreterSandbox::CodeInterpreterSandbox(Options options)
    : language(std::move(options.language)), additional_packages(std::move(options.additional_packages)) {}

// typeid on *this gives the dynamic type, so a derived backend reports its own name, for example
// in the upload failure text.
std::string CodeInterpreterSandbox::_class_name() const { return support::short_type_name(typeid(*this)); }

// Checks in priority order: error text, then stderr, then a status line. A result with no error or
// stderr and exit code 1 gives "<status text> (exit code 1)".
std::string CodeInterpreterSandbox::_detail(const ExecutionResult& result) {
    if (!result.error.empty()) return result.error;
    if (!result.stderr.empty()) return result.stderr;
    return fmt::format("{} (exit code {})", value(result.status), result.exit_code);
}

asio::awaitable<void> CodeInterpreterSandbox::_setup_python_channels(sdk::otel::TraceContext trace) {
    // For other languages a skipped install is not an error: one warning, and the install script
    // is never requested.
    if (!supports_automatic_install(language)) {
        sandbox_logger().warning(_non_python_skip_message());
        co_return;
    }
    co_await _install_additional_packages(std::move(trace));
}

std::string CodeInterpreterSandbox::_non_python_skip_message() const {
    // dropped stays empty when no packages were asked for, so the warning's middle placeholder
    // adds nothing.
    std::string dropped;
    if (!additional_packages.empty()) {
        dropped = fmt::format(fmt::runtime(PackageInstallErrorMessage::PACKAGES_DROPPED),
                              shown_packages(additional_packages));
    }
    // language fills both the first and the last placeholder of NON_PYTHON_SKIPPED, hence it is
    // passed twice.
    return fmt::format(fmt::runtime(PackageInstallErrorMessage::NON_PYTHON_SKIPPED), language, dropped, language);
}

asio::awaitable<void> CodeInterpreterSandbox::_install_additional_packages(sdk::otel::TraceContext trace) {
    // With an empty list there is no execute_code call and so no install span.
    if (additional_packages.empty()) co_return;
    std::string code = get_install_code(language, additional_packages);
    // A named options object: GCC 12 destroys a braced temporary in a co_await expression twice.
    ExecuteCodeOptions options;
    // Replaces the 30 s default limit of an ordinary run with 300 s.
    options.timeout = support::Seconds(DEFAULT_INSTALL_TIMEOUT);
    options.trace = std::move(trace);
    // Dispatches virtually to the backend; a failed run comes back as a result, not an exception,
    // so the check below is what makes it an error.
    const ExecutionResult result = co_await execute_code(std::move(code), std::move(options));
    _raise_if_failed(result);
}

void CodeInterpreterSandbox::_raise_if_failed(const ExecutionResult& result) const {
    _raise_if_install_failed(additional_packages, result);
}

void CodeInterpreterSandbox::_raise_if_install_failed(const std::vector<std::string>& packages,
                                                      const ExecutionResult& result) {
    // Only SUCCESS passes; any other status, a timeout included, raises with stage PACKAGE_INSTALL
    // and the text from _detail.
    if (result.status == ExecutionStatus::SUCCESS) return;
    throw SandboxExecutionError(fmt::format(fmt::runtime(PackageInstallErrorMessage::INSTALL_FAILED),
                                            shown_packages(packages), _detail(result)),
                                {.stage = Stage::PACKAGE_INSTALL});
}

asio::awaitable<void> CodeInterpreterSandbox::_upload_files(const std::vector<vemo_inference::Attachment>& files,
                                                            std::optional<std::string> upload_dir,
                                                            sdk::otel::TraceContext trace, support::Deadline deadline) {
    // The lambda holds files by reference and upload_dir by value, which is why the caller's list
    // has to stay alive until the awaited call ends.
    return traced(SpanName::UPLOAD, {}, std::move(trace),
                  [this, &files, upload_dir = std::move(upload_dir), deadline](sdk::otel::TraceContext span) {
                      return _upload_in_span(files, upload_dir, deadline, std::move(span));
                  });
}

asio::awaitable<void> CodeInterpreterSandbox::_upload_in_span(const std::vector<vemo_inference::Attachment>& files,
                                                              const std::optional<std::string>& upload_dir,
                                                              support::Deadline deadline, sdk::otel::TraceContext span) {
    // An empty _backend() falls back to the dynamic class name, so each span, warning and error
    // names some backend.
    const std::string backend = _backend().empty() ? _class_name() : std::string(_backend());
    const std::size_t file_count = files.size();
    const std::optional<std::string> id = sandbox_id();
    std::size_t total_bytes = 0;
    // The sum of all attachment sizes; zero for an empty list.
    for (const auto& file : files) total_bytes += file.data.size();
    set_current_span_attributes(
        span, {{SpanAttr::BACKEND, backend},
               {SpanAttr::FILE_COUNT, file_count},
               {SpanAttr::TOTAL_BYTES, total_bytes},
               {SpanAttr::SANDBOX_ID, id ? std::optional<sdk::otel::AttributeValue>(*id) : std::nullopt}});

    std::vector<UploadEntry> entries;
    entries.reserve(files.size());
    const auto default_dir = _default_upload_dir();
    for (const auto& file : files) {
        // The caller's directory is passed when it is present, and the backend's default directory
        // is also given for the case when it is not.
        entries.push_back({build_upload_path(file.filename,
                                             upload_dir ? std::optional<std::string_view>(*upload_dir) : std::nullopt,
                                             default_dir),
                           file.data});
    }

    // The failure is kept so that the span and the warning can be written first and the failure
    // then attached as the cause of the raised error.
    std::exception_ptr failure;
    try {
        // within bounds the wait by the same deadline the write receives, so the wait ends at the
        // limit even if the write itself does not stop.
        co_await support::within(_write_files(std::move(entries), deadline), deadline);
        // Written only as the limit passed: no time is left to send the code within it.
        if (deadline.passed()) deadline.expire();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        set_current_span_attributes(span, {{SpanAttr::STATUS, value(ExecutionStatus::SUCCESS)}});
        co_return;
    }
    const std::exception& error = support::ordinary_error(failure);

    set_current_span_attributes(span, {{SpanAttr::STATUS, value(ExecutionStatus::ERROR)}});
    std::string message =
        fmt::format(fmt::runtime(UploadErrorMessage::UPLOAD_FAILED), file_count, backend, error.what());
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    // The stage is EXECUTION, the same as that of the raised error.
    fields["error_code"] = to_string(Stage::EXECUTION);
    fields["backend"] = backend;
    // A missing id is logged as JSON null rather than left out, so every warning carries the
    // field.
    fields["sandbox_id"] = id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
    fields["file_count"] = file_count;
    sandbox_logger().warning(message, std::move(fields), failure);
    support::raise_from(SandboxExecutionError(message, {.stage = Stage::EXECUTION}), failure);
}

asio::awaitable<void> CodeInterpreterSandbox::_write_files(std::vector<UploadEntry>, support::Deadline) {
    // The default for backends that do not override it; in _upload_in_span this error becomes an
    // upload failure like any other.
    throw support::NotImplementedError(
        fmt::format(fmt::runtime(UploadErrorMessage::WRITE_FILES_NOT_IMPLEMENTED), _class_name()));
    // The co_return makes this a coroutine, so the exception surfaces when the awaitable is
    // awaited rather than when it is created.
    co_return;
}

asio::awaitable<ExecutionResult> CodeInterpreterSandbox::execute_code(std::string, ExecuteCodeOptions) {
    throw support::NotImplementedError();
    co_return ExecutionResult::create(ExecutionStatus::ERROR, {});
}

asio::awaitable<ExecutionResult> CodeInterpreterSandbox::execute_command(std::string, ExecuteCommandOptions) {
    throw support::NotImplementedError();
    co_return ExecutionResult::create(ExecutionStatus::ERROR, {});
}

asio::awaitable<void> CodeInterpreterSandbox::set_timeout(std::int64_t) {
    throw support::NotImplementedError();
    co_return;
}

std::optional<std::string> CodeInterpreterSandbox::sandbox_id() const { throw support::NotImplementedError(); }

asio::awaitable<std::optional<support::Bytes>> CodeInterpreterSandbox::_finish_download(
    asio::awaitable<std::optional<support::Bytes>> read, std::string file_path, support::Deadline deadline,
    sdk::otel::TraceContext span, const vemo_core::Logger& logger, bool warn_on_failure) {
    // Read before the await so the time-out message can name the caller's budget, or None when the
    // deadline has no limit.
    const std::optional<support::Seconds> budget = deadline.limit();
    std::optional<support::Bytes> content;
    std::exception_ptr failure;
    try {
        content = co_await support::within(std::move(read), deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        set_status_attribute(span, ExecutionStatus::SUCCESS);
        co_return content;
    }
    const std::exception& error = support::ordinary_error(failure);
    // Timeouts are always warned about and marked TIMEOUT; other failures warn only when
    // warn_on_failure is set.
    if (support::is_timeout_error(error)) {
        set_status_attribute(span, ExecutionStatus::TIMEOUT);
        nlohmann::ordered_json fields = nlohmann::ordered_json::object();
        fields["error_code"] = to_string(Stage::DOWNLOAD);
        // For a file /files/out.csv and a 30 s budget this gives "Download of /files/out.csv
        // exceeded timeout of" followed by the budget's seconds and "seconds".
        std::string text = fmt::format(fmt::runtime(DOWNLOAD_TIMEOUT_MESSAGE), file_path, limit_text(budget));
        // With no limit of the caller's, the transfer's own stall limit ended it: the text names it.
        if (!budget) text.append(": ").append(error.what());
        logger.warning(text, std::move(fields));
        co_return std::nullopt;
    }
    set_status_attribute(span, ExecutionStatus::ERROR);
    if (warn_on_failure) logger.warning(fmt::format("Failed to download file {}: {}", file_path, error.what()));
    // Neither failure path raises, so a caller sees a failed download as absent content.
    co_return std::nullopt;
}

}  // namespace vemo_tools::code_interpreter::code_sandbox
