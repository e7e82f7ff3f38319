// The OpenSandbox backend of a build without OpenSandbox support (VEMO_TOOLS_WITH_OPENSANDBOX=OFF):
// the class links, and every way to a sandbox throws the install error.

#include <stdexcept>

#include "vemo_tools/code_interpreter/code_sandbox/opensandbox_sandbox.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/opensandbox_snapshots.hpp"
#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

namespace asio = boost::asio;
namespace os = sdk::opensandbox;
using sdk::otel::TraceContext;

namespace opensandbox_disabled_detail {

// Every stub in this file ends here. Being [[noreturn]], it lets functions with a return type
// compile without a return statement.
[[noreturn]] void unavailable() {
    throw support::ImportError(
        "The 'opensandbox' and 'opensandbox-code-interpreter' packages are required for OpenSandbox. "
        "Install them with: cmake -DVEMO_TOOLS_WITH_OPENSANDBOX=ON");
}

}  // namespace opensandbox_disabled_detail

using opensandbox_disabled_detail::unavailable;

// Without the backend there is no token, so asking for one throws instead of returning a
// reference.
const support::SecretString& opensandbox_jupyter_token() { unavailable(); }

// Snapshot lookups throw before they touch the manager, the name or the options.
std::vector<os::SnapshotInfo> list_snapshots_named(os::SandboxManagerSync&, const std::string&,
                                                   ListSnapshotsNamedOptions) {
    unavailable();
}
std::optional<std::string> newest_ready_snapshot_id(const std::string&, NewestReadySnapshotOptions) { unavailable(); }

// The line splitter throws on every call, so no output is ever fed, flushed or emitted.
void StreamedLines::feed(std::string_view) { unavailable(); }
void StreamedLines::finish() { unavailable(); }
void StreamedLines::emit(std::string) { unavailable(); }

// Construction does not throw, so an object can still be built. The backend label, the upload
// directory and the id below answer normally as well.
OpenSandbox::OpenSandbox(Options options) : CodeInterpreterSandbox(std::move(options)) {}
std::string_view OpenSandbox::_backend() const { return "opensandbox"; }
std::optional<std::string_view> OpenSandbox::_default_upload_dir() const { return OpenSandboxConfig::UPLOAD_DIR; }
// No creation failure counts as transient. A retry loop that consulted this would never repeat an
// attempt.
bool OpenSandbox::_is_transient_create_error(const std::exception&) noexcept { return false; }
OpenSandboxStartup OpenSandbox::_startup_kwargs(const std::optional<std::vector<std::string>>&, nlohmann::ordered_json&) {
    unavailable();
}
asio::awaitable<void> OpenSandbox::_probe_jupyter(std::shared_ptr<os::Sandbox>, support::Seconds) { unavailable(); }
// These are plain functions, not coroutines, because none contains co_await or co_return. They
// throw the install error when called, before any awaitable, span or provider call exists.
asio::awaitable<std::shared_ptr<OpenSandbox>> OpenSandbox::_create(OpenSandboxCreateOptions, OpenSandboxClass) {
    unavailable();
}
asio::awaitable<std::shared_ptr<OpenSandbox>> OpenSandbox::_create_once(OpenSandboxCreateOnceArgs, OpenSandboxClass) {
    unavailable();
}
asio::awaitable<std::optional<std::string>> OpenSandbox::_effective_snapshot_id(std::optional<std::string>,
                                                                                std::optional<std::string>,
                                                                                OpenSandboxLookupArgs) {
    unavailable();
}
asio::awaitable<void> OpenSandbox::_teardown_sandbox(std::shared_ptr<os::Sandbox>) { unavailable(); }
// Code and command runs, interrupts and lease changes all throw the install error as soon as they
// are called.
asio::awaitable<ExecutionResult> OpenSandbox::execute_code(std::string, ExecuteCodeOptions) { unavailable(); }
std::function<void(const os::OutputMessage&)> OpenSandbox::_make_output_handler(StreamedLines&) { unavailable(); }
ExecutionResult OpenSandbox::_transport_failure_result(const std::exception_ptr&, RunReport&, std::string, std::string) {
    unavailable();
}
asio::awaitable<void> OpenSandbox::_interrupt_kernel(std::optional<std::string>) { unavailable(); }
asio::awaitable<ExecutionResult> OpenSandbox::execute_command(std::string, ExecuteCommandOptions) { unavailable(); }
asio::awaitable<void> OpenSandbox::set_timeout(std::int64_t) { unavailable(); }
// Reports that there is no sandbox instead of throwing, matching an object that creation never
// filled in.
std::optional<std::string> OpenSandbox::sandbox_id() const { return std::nullopt; }
// Both terminate overloads throw too, so a cleanup path that terminates still sees the install
// error.
asio::awaitable<void> OpenSandbox::terminate(TerminateOptions) { unavailable(); }
asio::awaitable<void> OpenSandbox::terminate(TerminateOptions, TraceContext) { unavailable(); }
// File downloads and uploads, and the span-wrapped helpers below, throw in the same way.
asio::awaitable<std::optional<support::Bytes>> OpenSandbox::download_file(std::string, DownloadOptions) {
    unavailable();
}
asio::awaitable<std::optional<support::Bytes>> OpenSandbox::download_file(std::string, DownloadOptions, TraceContext) {
    unavailable();
}
asio::awaitable<void> OpenSandbox::_write_files(std::vector<UploadEntry>, bool) { unavailable(); }
asio::awaitable<ExecutionResult> OpenSandbox::_execute_in_span(std::string, ExecuteCodeOptions, TraceContext) {
    unavailable();
}
asio::awaitable<ExecutionResult> OpenSandbox::_command_in_span(std::string, ExecuteCommandOptions, TraceContext) {
    unavailable();
}
asio::awaitable<std::optional<support::Bytes>> OpenSandbox::_download_in_span(std::string, DownloadOptions,
                                                                              TraceContext) {
    unavailable();
}

}  // namespace vemo_tools::code_interpreter::code_sandbox
