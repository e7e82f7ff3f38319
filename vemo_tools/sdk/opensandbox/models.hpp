#pragma once
// Records of the OpenSandbox layer: sandboxes, snapshots, executions and their streamed events.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vemo_tools/sdk/http/message.hpp"
#include "vemo_tools/support/kept_output.hpp"
#include "vemo_tools/support/options_guard.hpp"
#include "vemo_tools/support/secret.hpp"
#include "vemo_tools/support/types.hpp"

namespace vemo_tools::sdk::opensandbox {

// Microseconds since the epoch: every four-digit year fits (nanoseconds end in 2262).
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// Parses an RFC 3339 time ("2026-12-14T13:51:09.464Z", "...+02:00"), any year 0000-9999, to the
// microsecond. Throws std::invalid_argument.
[[nodiscard]] TimePoint parse_time(std::string_view text);
// "2026-12-14T13:51:09.464Z".
[[nodiscard]] std::string format_time(TimePoint t);

// ---- Sandboxes ------------------------------------------------------------------------------------

struct SandboxImageAuth {
    std::string username;
    support::SecretString password;
};

// An image reference with registry pull credentials.
struct SandboxImageSpec {
    std::string image;
    std::optional<SandboxImageAuth> auth = std::nullopt;
};

// Lifecycle state of a sandbox or snapshot; the states form an open set ("Running", "Ready", ...).
struct Status {
    std::string state;
    std::optional<std::string> reason = std::nullopt;
    std::optional<std::string> message = std::nullopt;
    std::optional<TimePoint> last_transition_at = std::nullopt;
};

struct SandboxInfo {
    std::string id;
    std::optional<std::string> image = std::nullopt;  // the image reference
    std::optional<std::string> snapshot_id = std::nullopt;
    Status status;
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
    nlohmann::ordered_json extensions = nlohmann::ordered_json::object();
    std::vector<std::string> entrypoint = {};
    std::optional<TimePoint> expires_at = std::nullopt;
    TimePoint created_at{};
};

// Where a port of the sandbox is reached: "host[:port][/path]" without scheme, and the headers
// every request to it must carry (they may hold an access token: never log them).
struct Endpoint {
    std::string endpoint;
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// ---- Snapshots ------------------------------------------------------------------------------------

struct SnapshotInfo {
    std::string id;
    std::string sandbox_id;
    std::optional<std::string> name = std::nullopt;
    std::optional<Status> status = std::nullopt;
    TimePoint created_at{};
};

struct SnapshotFilter {
    std::optional<std::string> sandbox_id = std::nullopt;
    std::optional<std::string> name = std::nullopt;
    std::vector<std::string> states = {};  // any of them
    std::optional<int> page = std::nullopt;       // from 1
    std::optional<int> page_size = std::nullopt;  // the service's default when none
};

struct PaginationInfo {
    int page = 1;
    int page_size = 0;
    std::int64_t total_items = 0;
    int total_pages = 0;
    bool has_next_page = false;
};

struct PagedSnapshotInfos {
    std::vector<SnapshotInfo> items;
    std::optional<PaginationInfo> pagination = std::nullopt;
};

// ---- Executions (commands and code runs) ------------------------------------------------------------

struct ExecutionInit {
    std::optional<std::string> id = std::nullopt;  // the execution id, for interrupt
    std::int64_t timestamp = 0;                    // Unix milliseconds
};

struct OutputMessage {
    std::string text;
    std::int64_t timestamp = 0;
    bool is_error = false;  // from standard error
};

// A value the code produced, by MIME type; `text` is its plain-text form.
struct Result {
    std::optional<std::string> text = std::nullopt;
    std::int64_t timestamp = 0;
    nlohmann::ordered_json raw = nlohmann::ordered_json::object();
};

struct ExecutionError {
    std::string name;
    std::string value;
    std::vector<std::string> traceback = {};
    std::int64_t timestamp = 0;
};

struct ExecutionComplete {
    std::int64_t timestamp = 0;
    std::int64_t execution_time_ms = 0;
};

// The messages of each stream, as long as they fit the run's `max_kept_output`: past it a
// stream's list is emptied and flagged, and nothing more of it is kept.
struct ExecutionLogs {
    std::vector<OutputMessage> stdout = {};
    std::vector<OutputMessage> stderr = {};
    bool stdout_over_bound = false;
    bool stderr_over_bound = false;
};

// Each message's text without its trailing line feeds, joined by one line feed.
[[nodiscard]] std::string joined_lines(const std::vector<OutputMessage>& messages);

// A finished command or code run.
struct Execution {
    std::optional<std::string> id = std::nullopt;
    std::optional<int> execution_count = std::nullopt;
    ExecutionLogs logs = {};
    std::vector<Result> result = {};
    std::optional<ExecutionError> error = std::nullopt;
    std::optional<ExecutionComplete> complete = std::nullopt;
    // Commands only: 0 on completion, the number an error event reports, else none.
    std::optional<int> exit_code = std::nullopt;

    // The standard output as streamed, followed by the text of each result on a line of its own.
    [[nodiscard]] std::string text() const;
    // No error event arrived and the run completed.
    [[nodiscard]] bool success() const noexcept { return !error && complete.has_value(); }
};

// Called in stream order while the run is awaited, never after it returned. An exception a handler
// throws ends the run (its connection is closed) with that exception.
struct ExecutionHandlers {
    std::function<void(const ExecutionInit&)> on_init = {};
    std::function<void(const OutputMessage&)> on_stdout = {};
    std::function<void(const OutputMessage&)> on_stderr = {};
    std::function<void(const Result&)> on_result = {};
    std::function<void(const ExecutionError&)> on_error = {};
    std::function<void(const ExecutionComplete&)> on_execution_complete = {};
};

struct RunCommandOptions {
    std::optional<std::string> working_directory = std::nullopt;
    bool background = false;
    std::optional<support::Seconds> timeout = std::nullopt;  // enforced by the daemon; infinity: none
    std::optional<nlohmann::ordered_json> envs = std::nullopt;  // an object of strings
    ExecutionHandlers handlers = {};  // they receive every message, whatever the record keeps
    std::size_t max_kept_output = support::MAX_KEPT_OUTPUT_BYTES;  // per stream
    // A limit of the caller's ends the run from outside (http::run_bound of its deadline): then
    // nothing of the library's ends it, the text of a failure answer included, and a text that limit
    // ends leaves the answer's status standing; without one (http::Bound::run) that text keeps the
    // request limit from its head.
    http::Bound bound = http::Bound::run;
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// ---- Files ----------------------------------------------------------------------------------------

// A file to write (with `data`) or a directory to create (path only). `mode` is written in octal
// digits: 644 means 0644.
struct WriteEntry {
    std::string path;
    support::Bytes data = {};
    std::optional<int> mode = std::nullopt;
    std::optional<std::string> owner = std::nullopt;
    std::optional<std::string> group = std::nullopt;
};

// ---- Code interpreter -----------------------------------------------------------------------------

struct CodeContext {
    std::optional<std::string> id = std::nullopt;  // none: the language's default context
    std::string language = "python";
};

struct RunCodeOptions {
    // Runs in this context; without one, in the language's default context (state persists there too).
    std::optional<CodeContext> context = std::nullopt;
    std::string language = "python";
    ExecutionHandlers handlers = {};  // they receive every message, whatever the record keeps
    std::size_t max_kept_output = support::MAX_KEPT_OUTPUT_BYTES;  // per stream
    // A limit of the caller's ends the run from outside (http::run_bound of its deadline): then
    // nothing of the library's ends it, the text of a failure answer included, and a text that limit
    // ends leaves the answer's status standing; without one (http::Bound::run) that text keeps the
    // request limit from its head.
    http::Bound bound = http::Bound::run;
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

}  // namespace vemo_tools::sdk::opensandbox
