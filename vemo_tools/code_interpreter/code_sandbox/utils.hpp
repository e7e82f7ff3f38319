#pragma once
// Utilities the backends share: the install script, bounded retry of creation and teardown, time
// limits, durations and upload paths, the bounded output sink, and failure descriptions.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vemo_tools/code_interpreter/code_sandbox/constants.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"
#include "vemo_tools/support/kept_output.hpp"
#include "vemo_tools/support/options_guard.hpp"
#include "vemo_tools/support/types.hpp"

namespace vemo_core {
class Logger;
}

namespace vemo_tools::code_interpreter::code_sandbox {

// ---- Additional package installation ------------------------------------------------------------

// The language keys that have an automatic installer: "python" and "py".
inline constexpr std::string_view INSTALLABLE_LANGUAGES[] = {"python", "py"};

// Lower-cases `language`; anything that then begins with "python" folds to "python". No trimming.
[[nodiscard]] std::string _normalize_language(std::string_view language);

// Whether `additional_packages` can be installed automatically for `language` (pip only).
[[nodiscard]] bool supports_automatic_install(std::string_view language) noexcept;

// The Python source that installs `packages` with the sandbox interpreter's own pip, makes them
// importable in the running interpreter and verifies them. Throws std::invalid_argument for a
// language without an automatic installer.
[[nodiscard]] std::string get_install_code(std::string_view language, const std::vector<std::string>& packages);

// ---- Retry machinery ----------------------------------------------------------------------------

// One attempt: called anew for every attempt, so that each attempt awaits a fresh awaitable.
using AttemptOperation = std::function<boost::asio::awaitable<void>()>;

// `exc`, then its explicit causes, each object once (a cycle ends the walk). The pointers live as
// long as `exc`.
[[nodiscard]] std::vector<const std::exception*> _cause_chain(const std::exception& exc);

struct RunAttemptsOptions {
    int attempts;
    support::Seconds backoff;
    TransientClassifier should_retry;
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// Calls `operation` up to `attempts` times, pausing `backoff` after each failure that
// `should_retry` accepts at some link of its cause chain; the last failure, or one rejected at
// every link, is rethrown unchanged. Cancellation passes through at once.
[[nodiscard]] boost::asio::awaitable<void> _run_attempts(AttemptOperation operation, RunAttemptsOptions options);

struct RetryOptions {
    int attempts;
    support::Seconds backoff;
    TransientClassifier should_retry;
    std::optional<support::Seconds> total_timeout = std::nullopt;  // none: no overall limit
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// Validates the options, then runs the attempt loop under `total_timeout`. On expiry the attempt
// or pause in flight is cancelled and awaited, and support::TimeoutError is thrown; the loop
// never sees it. std::invalid_argument for attempts < 1, a negative backoff or a total_timeout
// that is not positive.
[[nodiscard]] boost::asio::awaitable<void> _retry_async(AttemptOperation operation, RetryOptions options);

struct KillWithRetryOptions {
    int attempts = 3;
    support::Seconds backoff = support::Seconds(0.5);  // capped at total_timeout / (2 x attempts)
    support::Seconds total_timeout = support::Seconds(DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS);
};

// Retries every ordinary failure of `kill` within `total_timeout`.
[[nodiscard]] boost::asio::awaitable<void> kill_with_retry(AttemptOperation kill, KillWithRetryOptions options = KillWithRetryOptions());

struct TerminateWithRetryOptions {
    support::Seconds timeout;   // required; must be positive
    std::string error_message;  // required; one "{}" slot for the failure's text
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// Up to 3 kills within `timeout`; a persistent failure (or the budget running out) becomes
// SandboxTerminateError at the stage TERMINATE, caused by it. The caller keeps its handle.
[[nodiscard]] boost::asio::awaitable<void> terminate_with_retry(AttemptOperation kill,
                                                                TerminateWithRetryOptions options);

struct CreateWithRetryOptions {
    TransientClassifier is_transient;  // required
    int attempts = 3;
    support::Seconds backoff = support::Seconds(2.0);
    std::optional<support::Seconds> total_timeout = std::nullopt;
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// Retries `create` while `is_transient` accepts a link of the failure's cause chain; returns the
// first success. `create` removes its own half-built sandbox before it fails.
template <class T>
[[nodiscard]] boost::asio::awaitable<T> create_with_retry(std::function<boost::asio::awaitable<T>()> create,
                                                          CreateWithRetryOptions options) {
    auto result = std::make_shared<std::optional<T>>();
    // Named, not braced in the co_await: GCC 12 destroys such a temporary twice.
    RetryOptions retry{.attempts = options.attempts,
                       .backoff = options.backoff,
                       .should_retry = std::move(options.is_transient),
                       .total_timeout = options.total_timeout};
    AttemptOperation attempt = [create = std::move(create), result]() -> boost::asio::awaitable<void> {
        result->reset();
        result->emplace(co_await create());
    };
    co_await _retry_async(std::move(attempt), std::move(retry));
    co_return std::move(**result);
}

// ---- Time limits, durations and upload paths ----------------------------------------------------

// The effective limit of one call: `timeout` none gives `default_` unchanged; zero or less, and
// infinity, give none (no limit); a positive value is kept. NaN throws std::invalid_argument.
[[nodiscard]] std::optional<support::Seconds> resolve_timeout(
    std::optional<support::Seconds> timeout,
    support::Seconds default_ = support::Seconds(DEFAULT_EXECUTION_TIMEOUT));

struct ResolveSandboxTimeoutOptions {
    std::optional<support::Seconds> legacy_timeout = std::nullopt;
    // The caller's own keyword options: the entry `legacy_key` is removed from it (when it is an
    // object) before anything else, so that the rest can go on to the provider.
    nlohmann::ordered_json* kwargs = nullptr;
    std::string legacy_key = "timeout";
    std::optional<support::Seconds> default_ = support::Seconds(DEFAULT_SANDBOX_TIMEOUT);
};

// A sandbox's lifetime in whole seconds (at least 1): the first of `sandbox_timeout`,
// `legacy_timeout` and the removed keyword that is given, else `default_`, truncated toward zero.
// A value that is not a number or is zero or less after truncation throws std::invalid_argument
// "sandbox timeout must be a positive number of seconds, got <value>"; NaN throws
// std::invalid_argument and a value beyond int64 std::overflow_error.
[[nodiscard]] std::int64_t resolve_sandbox_timeout(std::optional<support::Seconds> sandbox_timeout = std::nullopt,
                                                   ResolveSandboxTimeoutOptions options = ResolveSandboxTimeoutOptions());

// The one check of a run's or a command's environment before it reaches a provider: none, or a
// JSON object whose values are strings. Anything else throws std::invalid_argument.
void check_env(const std::optional<nlohmann::ordered_json>& env);

// Milliseconds since `start_time` (wall-clock seconds since the epoch), truncated; not clamped.
[[nodiscard]] std::int64_t calculate_duration_ms(double start_time);

// The wall clock in seconds since the epoch, as `calculate_duration_ms` reads it.
[[nodiscard]] double wall_clock_seconds();

// `upload_dir` when given, else `default_dir`; an empty or absent base gives `filename` alone,
// otherwise base without trailing "/", one "/" and `filename`, unaltered.
[[nodiscard]] std::string build_upload_path(std::string_view filename, std::optional<std::string_view> upload_dir,
                                            std::optional<std::string_view> default_dir);

// ---- Bounded output sink ------------------------------------------------------------------------

// The character budget of one sink.
inline constexpr std::size_t MAX_STREAMED_OUTPUT_CHARS = 256 * 1024;
// Its bytes: what those characters take at most in UTF-8. Well-formed text meets the character
// budget first; bytes that start no character (ill-formed UTF-8) count toward this one.
inline constexpr std::size_t MAX_STREAMED_OUTPUT_BYTES = 4 * MAX_STREAMED_OUTPUT_CHARS;
// The start of the notice before output that lost its oldest bytes.
inline constexpr std::string_view OUTPUT_TRUNCATED = "[... earlier output truncated: ";
// The notice itself: `dropped` bytes went, and what is kept is bounded by the budget of characters
// or, where ill-formed UTF-8 met it first (`byte_budget`), by the budget of bytes.
[[nodiscard]] std::string output_truncated_notice(std::size_t dropped, bool byte_budget);
// The part of the notice and of the WARNINGs that names what a result keeps.
[[nodiscard]] std::string_view kept_output_text(bool byte_budget) noexcept;

// What the caller let go of a line before it reached the sink: its first `dropped` bytes, to the
// budget of bytes when `byte_budget`.
struct HeadCut {
    std::size_t dropped = 0;
    bool byte_budget = false;
};

// Keeps the most recent streamed lines within MAX_STREAMED_OUTPUT_CHARS code points and
// MAX_STREAMED_OUTPUT_BYTES bytes (each line counts one extra for its line break). A line over the
// budget keeps only its last characters, as many as fill the budget, and the notice says so.
// Appending costs amortised O(1) per line plus the length of what is kept (a giant line is read
// from its end only). Not synchronised.
class BoundedOutputSink {
public:
    BoundedOutputSink() = default;

    // `line` without its trailing line break, copied up to the budget. A line whose head was cut
    // counts as cut whatever is left of it.
    void append(std::string_view line, HeadCut head = {});
    // The retained lines joined by "\n", after the notice and "\n" once anything was dropped.
    [[nodiscard]] std::string render() const;
    // Something was dropped: the rendering starts with the notice.
    [[nodiscard]] bool truncated() const noexcept { return _dropped > 0; }
    // The bytes dropped (each line's break counted with it), and whether the last cut was the
    // budget of bytes'.
    [[nodiscard]] std::size_t dropped() const noexcept { return _dropped; }
    [[nodiscard]] bool byte_budget() const noexcept { return _byte_budget; }

private:
    struct Line {
        std::string text;
        std::size_t chars;  // code points, without the line break
    };
    std::deque<Line> _lines;
    std::size_t _size = 0;   // code points of the retained lines, plus one per line
    std::size_t _bytes = 0;  // bytes of the retained lines, without their line breaks
    std::size_t _dropped = 0;
    bool _byte_budget = false;
};

// The memory one stream's output may take in the record of a run (the same in every backend).
// Past it the result keeps what the stream's BoundedOutputSink keeps, headed by its truncation
// notice, and a WARNING record says so; the run's callbacks still receive every message.
using support::MAX_KEPT_OUTPUT_BYTES;

// The WARNING text for `stream` ("stdout" or "stderr") of a run whose output passed
// MAX_KEPT_OUTPUT_BYTES, whose result keeps what `sink` kept.
[[nodiscard]] std::string output_over_bound_message(std::string_view stream, const BoundedOutputSink& sink);
// The WARNING text for `stream` of a run that did not finish, whose result keeps only the newest
// characters `sink` held.
[[nodiscard]] std::string output_cut_message(std::string_view stream, const BoundedOutputSink& sink);

// A result's text of one stream taken from its sink: the sink's rendering, and a WARNING on
// `logger` whenever the result does not hold the stream whole (`over_bound`: the stream passed
// MAX_KEPT_OUTPUT_BYTES; otherwise the sink dropped something). Every status goes through here.
[[nodiscard]] std::string kept_by_sink(const BoundedOutputSink& sink, std::string_view stream, bool over_bound,
                                       const vemo_core::Logger& logger);

// One output stream of a run. Each output message goes to the callback as it arrives, less
// its trailing line feeds: one call per message, so output without a line break reaches it at
// once (the next message then continues that line). A line feed that only ends the line the
// callback already had is dropped from the front of the next message, and a message of nothing
// else makes no call. The record for a run that does not finish, or whose output passed the
// memory bound, is the stream cut at its line breaks (a message ending mid-line joins the next)
// in the bounded sink; a line longer than the sink's budget keeps only its tail, and the
// rendering then starts with the truncation notice.
// Memory stays bounded whatever the line length, ill-formed UTF-8 included.
class StreamedLines {
public:
    explicit StreamedLines(std::function<void(std::string_view)> forward = {}) : forward_(std::move(forward)) {}

    // Records `chunk`, then forwards it.
    void feed(std::string_view chunk);
    // The unterminated tail, if any, as the last line; call once the run has ended.
    void finish();
    [[nodiscard]] std::string render() const { return sink_.render(); }
    [[nodiscard]] const BoundedOutputSink& sink() const noexcept { return sink_; }

private:
    void emit(std::string line);
    void extend(std::string_view piece);

    BoundedOutputSink sink_;
    std::string partial_;
    HeadCut partial_cut_;  // what the partial line lost of its head
    bool mid_line_ = false;      // the last message ended without a line feed
    std::size_t next_trim_ = 0;  // partial_ size that triggers the next trim
    std::function<void(std::string_view)> forward_;
};

// ---- Failure descriptions -----------------------------------------------------------------------

// The kind of a failure as one text in every backend: the demangled C++ type, namespaces included
// (e.g. "vemo_tools::code_interpreter::SandboxStartError"). "" for an empty pointer.
[[nodiscard]] std::string qualified_type(const std::exception& error);
[[nodiscard]] std::string qualified_type(const std::exception_ptr& error);

// The failure and its explicit causes, outermost first: "<Kind>: <message>" parts, each trimmed,
// joined by "\ncaused by ". <Kind> keeps enclosing classes ("Outer::InnerError"). Each failure is
// rendered once; "" for an empty pointer. Never fails on the text of a message.
[[nodiscard]] std::string format_error_chain(const std::exception& error);
[[nodiscard]] std::string format_error_chain(const std::exception_ptr& error);

}  // namespace vemo_tools::code_interpreter::code_sandbox
