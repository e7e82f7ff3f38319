#pragma once
// The sandbox side of the E2B layer: starting a sandbox, and the handle of a live one with its
// code runs, file channel and command channel.
//
// Every operation is a coroutine on the caller's executor and stops when the caller's task is
// cancelled. A wire client fits behind this interface: `create` maps onto the control plane's
// sandbox creation, `kill`/`set_timeout` onto its sandbox routes, `run_code` onto the code
// interpreter's streamed execution (each output line handed to a handler while the call runs),
// `commands().run` onto the in-sandbox process service, `files()` onto its file routes and
// `download_url` onto a signed file URL. Failures are the exception kinds below, or the HTTP
// client's own kinds (vemo_tools/sdk/http/errors.hpp) for failures beneath the SDK.

#include "vemo_tools/sdk/http/client.hpp"
#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/kept_output.hpp"
#include "vemo_tools/support/options_guard.hpp"
#include "vemo_tools/support/secret.hpp"
#include "vemo_tools/support/types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vemo_tools::sdk::e2b {

// ---- Exception kinds ----------------------------------------------------------------------------
// Callers test the specific kinds before SandboxException: CommandExitException, then
// TimeoutException, then SandboxException or AuthenticationException. AuthenticationException is
// not a SandboxException. None of them is a support::TimeoutError or support::ConnectionError:
// the provider's kinds are told apart from the platform's.

// A failure the service reported.
class SandboxException : public support::Chained<std::runtime_error> {
public:
    explicit SandboxException(const std::string& message = {}) : Chained(message) {}
};

// A time limit of the service or of the SDK ran out.
class TimeoutException : public SandboxException {
public:
    using SandboxException::SandboxException;
};

// The service refused for rate.
class RateLimitException : public SandboxException {
public:
    using SandboxException::SandboxException;
};

// The credentials were refused.
class AuthenticationException : public support::Chained<std::runtime_error> {
public:
    explicit AuthenticationException(const std::string& message = {}) : Chained(message) {}
};

struct CommandExitDetail {
    int exit_code = 1;
    std::string stdout = {};
    std::string stderr = {};
    std::string error = {};  // the process's own error text; may be empty
    // Past the run's `max_kept_output` a stream's text is emptied and flagged.
    bool stdout_over_bound = false;
    bool stderr_over_bound = false;
};

// A command ran and exited unsuccessfully; what() is the SDK's message.
class CommandExitException : public SandboxException {
public:
    CommandExitException(const std::string& message, CommandExitDetail detail)
        : SandboxException(message), detail_(std::make_shared<const CommandExitDetail>(std::move(detail))) {}

    [[nodiscard]] int exit_code() const noexcept { return detail_->exit_code; }
    [[nodiscard]] const std::string& stdout() const noexcept { return detail_->stdout; }
    [[nodiscard]] const std::string& stderr() const noexcept { return detail_->stderr; }
    [[nodiscard]] const std::string& error() const noexcept { return detail_->error; }
    [[nodiscard]] bool stdout_over_bound() const noexcept { return detail_->stdout_over_bound; }
    [[nodiscard]] bool stderr_over_bound() const noexcept { return detail_->stderr_over_bound; }

private:
    std::shared_ptr<const CommandExitDetail> detail_;  // shared: copying an exception must not throw
};

// ---- Code runs ----------------------------------------------------------------------------------

// One streamed output message: the line as streamed, normally ending in its line break; may be
// none or empty. A message whose event passed support::MAX_EVENT_BYTES keeps the newest bytes of
// its text, ended by support::end_cut_text.
struct OutputMessage {
    std::optional<std::string> line = std::nullopt;
    bool error = false;  // true on the standard-error stream
};

// Called once per streamed message, in stream order, while run_code is awaited; never after it
// has returned. An exception it throws ends the run with that exception.
using OutputHandler = std::function<void(const OutputMessage&)>;

// The error the code raised in a finished run. Past support::MAX_EVENT_BYTES its texts share that
// bound, keeping their newest bytes; the last one cut is ended by support::end_cut_text.
struct ExecutionError {
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> value = std::nullopt;
    std::optional<std::string> traceback = std::nullopt;
};

// The lines of each stream, as long as they fit the run's `max_kept_output`: past it a stream's
// list is emptied and flagged, and nothing more of it is kept.
struct ExecutionLogs {
    std::vector<std::string> stdout = {};
    std::vector<std::string> stderr = {};
    bool stdout_over_bound = false;
    bool stderr_over_bound = false;
};

// A finished run; `error` is none when the code raised nothing.
struct Execution {
    std::optional<ExecutionError> error = std::nullopt;
    std::optional<ExecutionLogs> logs = std::nullopt;
};

struct RunCodeOptions {
    std::string language = "python";
    support::Seconds timeout = support::Seconds(0);  // 0: no limit
    std::optional<nlohmann::ordered_json> envs = std::nullopt;  // an object of strings
    // The handlers receive every line, whatever the record keeps; a line past the event bound
    // (support::MAX_EVENT_BYTES) as the record has it: its newest text, then a line saying so.
    OutputHandler on_stdout = {};
    OutputHandler on_stderr = {};
    std::size_t max_kept_output = support::MAX_KEPT_OUTPUT_BYTES;  // per stream
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// ---- Commands -----------------------------------------------------------------------------------

// Each stream's text, as long as it fits the run's `max_kept_output`: past it the stream's text is
// emptied and flagged, and nothing more of it is kept.
struct CommandResult {
    std::optional<std::string> stdout = std::nullopt;  // none counts as empty
    std::optional<std::string> stderr = std::nullopt;
    int exit_code = 0;
    bool stdout_over_bound = false;
    bool stderr_over_bound = false;
};

// Called with each piece of a stream's output as the daemon sent it (not cut at line breaks),
// in stream order, while the command is awaited. An exception it throws ends the run with it.
using CommandOutputHandler = std::function<void(std::string_view)>;

struct CommandRunOptions {
    support::Seconds timeout = support::Seconds(60);  // 0: no limit
    std::optional<nlohmann::ordered_json> envs = std::nullopt;  // an object of strings
    // The handlers receive every piece, whatever the result keeps.
    CommandOutputHandler on_stdout = {};
    CommandOutputHandler on_stderr = {};
    std::size_t max_kept_output = support::MAX_KEPT_OUTPUT_BYTES;  // per stream, in bytes
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

class Commands {
public:
    virtual ~Commands() = default;
    // Runs `cmd` through the sandbox's shell; an unsuccessful exit is CommandExitException.
    virtual boost::asio::awaitable<CommandResult> run(std::string cmd, CommandRunOptions options) = 0;

protected:
    Commands() = default;
};

// ---- Files --------------------------------------------------------------------------------------

// One file of a batch write. `data` views the caller's bytes for the duration of the call.
struct WriteEntry {
    std::string path;
    std::string_view data;
};

// What the service confirms for one written file.
struct WriteInfo {
    std::string path;
    std::string name;
};

struct ReadOptions {
    std::string format = "bytes";
    // Connecting and, on a transfer with no limit of the caller's, each stall (0: no limit; none:
    // the connection's request_timeout).
    std::optional<support::Seconds> request_timeout{};
    http::Bound bound = http::Bound::transfer;
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

struct WriteOptions {
    http::Bound bound = http::Bound::transfer;
};

class Filesystem {
public:
    virtual ~Filesystem() = default;
    // The file's content.
    virtual boost::asio::awaitable<support::Bytes> read(std::string path, ReadOptions options) = 0;
    // Writes every entry at its path, parent directories included, in one request; one record
    // per file written.
    virtual boost::asio::awaitable<std::vector<WriteInfo>> write_files(std::vector<WriteEntry> entries,
                                                                       WriteOptions options = WriteOptions()) = 0;

protected:
    Filesystem() = default;
};

// ---- The sandbox handle -------------------------------------------------------------------------

class AsyncSandbox {
public:
    virtual ~AsyncSandbox() = default;

    [[nodiscard]] virtual std::shared_ptr<Filesystem> files() const = 0;
    [[nodiscard]] virtual std::shared_ptr<Commands> commands() const = 0;
    // None when the handle carries no identifier.
    [[nodiscard]] virtual std::optional<std::string> sandbox_id() const = 0;

    // Completion means the sandbox is gone.
    virtual boost::asio::awaitable<void> kill() = 0;

    // Whether the handle offers a lease renewal and signed download URLs: a handle that overrides
    // set_timeout or download_url answers true for it. Callers skip what is not offered.
    [[nodiscard]] virtual bool has_set_timeout() const { return false; }
    [[nodiscard]] virtual bool has_download_url() const { return false; }
    // Renews the sandbox's lifetime to `seconds` from now. Not offered by default.
    virtual boost::asio::awaitable<void> set_timeout(std::int64_t seconds);
    // A signed URL from which a plain GET fetches the file's bytes. Not offered by default.
    virtual boost::asio::awaitable<std::string> download_url(std::string path);
    // The HTTP client to fetch such a URL with, when the handle has its own TLS settings (a
    // certificate authority of its own); none: any client.
    [[nodiscard]] virtual std::optional<http::Client> download_client() const { return std::nullopt; }
    // The connection's request limit, which ends a stall of such a download with no limit of the
    // caller's (zero or less: none).
    [[nodiscard]] virtual support::Seconds request_timeout() const { return support::Seconds(60); }

    virtual boost::asio::awaitable<Execution> run_code(std::string code, RunCodeOptions options) = 0;

protected:
    AsyncSandbox() = default;
};

struct SandboxCreateOptions {
    support::SecretString api_key = {};
    std::optional<std::string> domain = std::nullopt;        // none: the SDK's default service
    std::optional<std::string> template_ = std::nullopt;     // none: the SDK's default template
    std::int64_t timeout = 600;                              // the sandbox lifetime, whole seconds
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // further provider options
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

class SandboxClient {
public:
    virtual ~SandboxClient() = default;
    // Starts a sandbox; it lives until killed or until its lifetime ends.
    virtual boost::asio::awaitable<std::shared_ptr<AsyncSandbox>> create(SandboxCreateOptions options) = 0;

protected:
    SandboxClient() = default;
};

// The process-wide client used where none is passed explicitly. Null (the start state) means none.
void set_default_sandbox_client(std::shared_ptr<SandboxClient> client);
// When none is installed: the wire client of vemo_tools/sdk/e2b/wire.hpp.
[[nodiscard]] std::shared_ptr<SandboxClient> default_sandbox_client();

}  // namespace vemo_tools::sdk::e2b
