/*
 * Builds the Python script that pip-installs extra packages inside a sandbox, retries sandbox
 * operations with backoff under an overall time limit, and resolves time limits, sandbox
 * lifetimes, environments, durations and upload paths. Output handling is split in two.
 * StreamedLines takes a stream's chunks, forwards each one at once to a callback, and cuts the
 * recorded text at line breaks. It hands each whole line to a BoundedOutputSink, which keeps only
 * the newest lines within a character budget and a byte budget and counts what it dropped. The
 * last part renders an exception and its causes as one text, including thrown objects that are not
 * std::exception.
 */
#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vemo_core/logging.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/clock.hpp"
#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/text.hpp"
#include "vemo_tools/support/utf8.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

namespace {

// Nothing here throws on odd text: a message may be any bytes (an OS or provider text in another
// encoding), and describing a failure must not fail.
std::string chain_part(const std::exception& e) {
    // One link of a chain as "<type>: <message>", trimmed as a whole; format_error_chain joins
    // these links outermost first.
    return std::string(support::strip(support::nested_type_name(e) + ": " + e.what()));
}

}  // namespace

// ---- Additional package installation ------------------------------------------------------------

namespace {

// Runs in the sandbox's own interpreter. It keeps its names inside one function so that the
// caller's globals stay untouched. The package list and the message are Python literals.
constexpr std::string_view INSTALL_SCRIPT = R"PY(def __vemo_install_additional_packages():
    import importlib
    import importlib.metadata
    import os
    import re
    import site
    import subprocess
    import sys

    packages = @PACKAGES@
    pip_unavailable = @PIP_UNAVAILABLE@

    def pip(*args):
        return subprocess.run(
            [sys.executable, "-m", "pip", *args],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            errors="replace",
        )

    if pip("--version").returncode != 0:
        raise RuntimeError(pip_unavailable.replace("{}", sys.executable, 1))
    installed = pip("install", *packages)
    if installed.returncode != 0:
        raise RuntimeError((installed.stderr or installed.stdout).strip()[-2000:])

    # A user site created by this install is not on the path of an interpreter that started
    # before it existed; addsitedir also reads the .pth files pip wrote there.
    if site.ENABLE_USER_SITE:
        user_site = site.getusersitepackages()
        if user_site and os.path.isdir(user_site):
            site.addsitedir(user_site)
    importlib.invalidate_caches()

    missing = []
    for spec in packages:
        if ";" in spec:
            continue  # pip already evaluated its environment marker
        name = re.split(r"[<>=!~\[; ]", spec, maxsplit=1)[0].strip()
        if not name or "/" in spec:
            continue
        try:
            importlib.metadata.distribution(name)
        except importlib.metadata.PackageNotFoundError:
            missing.append(name)
    if missing:
        raise RuntimeError(
            "pip reported success but " + repr(missing) + " is not installed for " + sys.executable
        )


try:
    __vemo_install_additional_packages()
finally:
    del __vemo_install_additional_packages
)PY";

// Only the first occurrence is replaced; a text without the marker comes back unchanged.
void replace_once(std::string& text, std::string_view marker, std::string_view value) {
    const auto at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), value);
}

}  // namespace

// Lower-cases ASCII letters only, so other bytes pass through unchanged. For example "Python3"
// becomes "python3" and then "python", and "PY" becomes "py", while " python" keeps its leading
// space and does not fold.
std::string _normalize_language(std::string_view language) {
    std::string lowered(language);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered.starts_with("python")) return "python";
    return lowered;
}

// "Python3.11" folds to "python" and is found. "py3" stays "py3" and is not one of the keys, so it
// gives false.
bool supports_automatic_install(std::string_view language) noexcept {
    try {
        const std::string key = _normalize_language(language);
        return std::ranges::find(INSTALLABLE_LANGUAGES, std::string_view(key)) != std::end(INSTALLABLE_LANGUAGES);
    } catch (...) {
        return false;  // only an allocation failure gets here
    }
}

// The language goes to both format arguments of the unsupported-language message. Each marker in
// the copied script is then replaced by a Python literal of its value, so the package names arrive
// as one list of strings.
std::string get_install_code(std::string_view language, const std::vector<std::string>& packages) {
    if (!supports_automatic_install(language)) {
        throw std::invalid_argument(
            fmt::format(fmt::runtime(PackageInstallErrorMessage::UNSUPPORTED_LANGUAGE), language, language));
    }
    std::string script(INSTALL_SCRIPT);
    replace_once(script, "@PACKAGES@", support::py_repr(packages));
    replace_once(script, "@PIP_UNAVAILABLE@", support::py_repr(PackageInstallErrorMessage::PIP_UNAVAILABLE));
    return script;
}

// ---- Retry machinery ----------------------------------------------------------------------------

namespace {

// A function-local static, so the logger is created on first use and that initialisation is
// thread-safe by the language's rules.
const vemo_core::Logger& utils_logger() {
    static const vemo_core::Logger instance =
        vemo_core::LoggerManager().get_logger("vemo_tools.code_interpreter.code_sandbox.utils");
    return instance;
}

// Waits on a steady timer bound to the calling coroutine's executor, so the pause is not affected
// by wall-clock changes.
boost::asio::awaitable<void> pause(support::Seconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, support::to_clock_duration(d));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Unlike fmt::format, braces elsewhere in `text` or in `value` cannot make this fail. A text
// without "{}" comes back unchanged, and the value is then lost.
std::string fill_slot(std::string_view text, std::string_view value) {
    std::string out(text);
    replace_once(out, "{}", value);
    return out;
}

}  // namespace

// The visitor answers false for every link so the walk never stops early, and each link the walk
// visits is collected in order.
std::vector<const std::exception*> _cause_chain(const std::exception& exc) {
    std::vector<const std::exception*> chain;
    support::walk_cause_chain(exc, [&](const std::exception& e) {
        chain.push_back(&e);
        return false;
    });
    return chain;
}

boost::asio::awaitable<void> _run_attempts(AttemptOperation operation, RunAttemptsOptions options) {
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            co_await operation();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        const std::exception& exc = support::ordinary_error(failure);
        // With attempts 3, failures at attempts 1 and 2 are retried after a pause, and the third
        // is rethrown. With attempts 1 the first failure is rethrown at once. A failure whose
        // cause chain has no link accepted by should_retry is also rethrown immediately.
        if (attempt >= options.attempts || !support::walk_cause_chain(exc, options.should_retry)) {
            std::rethrow_exception(failure);
        }
        // The log counts from 1, so the first retry reads "retry 1/3".
        utils_logger().info(fmt::format("Sandbox operation retry {}/{} after: {}", attempt, options.attempts, exc.what()));
        co_await pause(options.backoff);
    }
}

boost::asio::awaitable<void> _retry_async(AttemptOperation operation, RetryOptions options) {
    if (options.attempts < 1) throw std::invalid_argument("`attempts` must be at least 1");
    // Written as a negated comparison so that a NaN backoff is rejected as well; the same form
    // guards total_timeout.
    if (!(options.backoff.count() >= 0)) throw std::invalid_argument("`backoff` must be non-negative");
    if (options.total_timeout && !(options.total_timeout->count() > 0)) {
        throw std::invalid_argument("`total_timeout` must be positive");
    }
    if (!operation) throw std::invalid_argument("`operation` must not be empty");
    if (!options.should_retry) throw std::invalid_argument("`should_retry` must not be empty");
    RunAttemptsOptions loop_options{.attempts = options.attempts,
                                    .backoff = options.backoff,
                                    .should_retry = std::move(options.should_retry)};
    // The attempt loop is built here but only runs when awaited, either directly or inside
    // with_timeout.
    auto loop = _run_attempts(std::move(operation), std::move(loop_options));
    if (options.total_timeout) {
        co_await support::with_timeout(std::move(loop), *options.total_timeout);
    } else {
        co_await std::move(loop);
    }
}

boost::asio::awaitable<void> kill_with_retry(AttemptOperation kill, KillWithRetryOptions options) {
    // Caps the backoff so that at most attempts − 1 pauses take under half the budget. For 10 s
    // and 3 attempts the cap is 10 / 6 ≈ 1.67 s, so 0.5 s is kept; for 2 s it drops to 0.33 s. The
    // guard avoids dividing by zero attempts, which _retry_async then rejects.
    if (options.total_timeout.count() > 0 && options.attempts >= 1) {
        options.backoff = std::min(options.backoff, options.total_timeout / (2.0 * options.attempts));
    }
    // Named options objects throughout: GCC 12 destroys a braced temporary in a co_await twice.
    RetryOptions retry{.attempts = options.attempts,
                       .backoff = options.backoff,
                       .should_retry = [](const std::exception&) { return true; },
                       .total_timeout = options.total_timeout};
    co_await _retry_async(std::move(kill), std::move(retry));
}

boost::asio::awaitable<void> terminate_with_retry(AttemptOperation kill, TerminateWithRetryOptions options) {
    // Checked before any kill is tried, so a bad timeout never starts a teardown.
    if (!(options.timeout.count() > 0)) throw std::invalid_argument("`timeout` must be positive");
    std::exception_ptr failure;
    try {
        // The attempt count and backoff keep their defaults (3 and 0.5 s, capped as above); only
        // the overall limit comes from the caller.
        KillWithRetryOptions kill_options{.total_timeout = options.timeout};
        co_await kill_with_retry(std::move(kill), kill_options);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    const std::exception& error = support::ordinary_error(failure);
    // The first "{}" of the caller's message receives the failure's text. The original failure is
    // passed along as the cause of the SandboxTerminateError.
    support::raise_from(SandboxTerminateError(fill_slot(options.error_message, error.what()), {.stage = Stage::TERMINATE}),
                        failure);
}

// ---- Time limits, durations and upload paths ----------------------------------------------------

std::optional<support::Seconds> resolve_timeout(std::optional<support::Seconds> timeout, support::Seconds default_) {
    if (!timeout) return default_;
    if (std::isnan(timeout->count())) throw std::invalid_argument("timeout must be a number of seconds, got nan");
    // Zero, negative and infinite values mean no limit: -1 or +inf gives nullopt, while 30 stays
    // 30.
    if (timeout->count() <= 0 || std::isinf(timeout->count())) return std::nullopt;
    return timeout;
}

namespace {

// Always throws, so callers such as resolve_sandbox_timeout can end on it without a return.
[[noreturn]] void reject_lifetime(std::string_view literal) {
    throw std::invalid_argument("sandbox timeout must be a positive number of seconds, got " + std::string(literal));
}

// Truncates toward zero before the range check. 2.9 becomes 2, while 0.5 truncates to 0 and is
// rejected with the text of 0.5; -3 is rejected the same way.
std::int64_t whole_seconds(double value) {
    if (std::isnan(value)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(value)) throw std::overflow_error("cannot convert float infinity to integer");
    const double truncated = std::trunc(value);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) {
        throw std::overflow_error("sandbox timeout " + support::number_text(value) + " is too large");
    }
    const auto whole = static_cast<std::int64_t>(truncated);
    // Negative values within range also end here, so only positive whole seconds leave.
    if (whole <= 0) reject_lifetime(support::number_text(value));
    return whole;
}

}  // namespace

std::int64_t resolve_sandbox_timeout(std::optional<support::Seconds> sandbox_timeout,
                                     ResolveSandboxTimeoutOptions options) {
    // The legacy key is removed from kwargs even when another source wins, so the remaining
    // keyword options never carry it on.
    nlohmann::ordered_json legacy_kwarg;  // null: absent
    if (options.kwargs != nullptr && options.kwargs->is_object()) {
        const auto it = options.kwargs->find(options.legacy_key);
        if (it != options.kwargs->end()) {
            legacy_kwarg = std::move(*it);
            options.kwargs->erase(it);
        }
    }
    if (sandbox_timeout) return whole_seconds(sandbox_timeout->count());
    if (options.legacy_timeout) return whole_seconds(options.legacy_timeout->count());
    if (!legacy_kwarg.is_null()) {
        // The order of these checks matters: nlohmann also reports unsigned numbers as integers,
        // and parsed non-negative integers are unsigned. So 0 takes the unsigned branch and is
        // rejected as "0", while -5 takes the signed branch.
        if (legacy_kwarg.is_number_float()) return whole_seconds(legacy_kwarg.get<double>());
        if (legacy_kwarg.is_number_unsigned()) {
            const auto value = legacy_kwarg.get<std::uint64_t>();
            // An unsigned value above the int64 maximum cannot be narrowed, so it is reported as
            // an overflow rather than wrapping.
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw std::overflow_error("sandbox timeout " + std::to_string(value) + " is too large");
            }
            if (value == 0) reject_lifetime("0");
            return static_cast<std::int64_t>(value);
        }
        if (legacy_kwarg.is_number_integer()) {
            const auto value = legacy_kwarg.get<std::int64_t>();
            if (value <= 0) reject_lifetime(std::to_string(value));
            return value;
        }
        // A string such as "30", a boolean or an array is never converted. It is rejected with its
        // Python-style text.
        reject_lifetime(support::py_repr(legacy_kwarg));
    }
    if (options.default_) return whole_seconds(options.default_->count());
    // When nothing is given and there is no default either, the message reads "got None".
    reject_lifetime("None");
}

// The key is converted to valid UTF-8 before quoting, since object keys may hold any bytes. Only
// the first non-string value found is reported.
void check_env(const std::optional<nlohmann::ordered_json>& env) {
    if (!env) return;
    if (!env->is_object()) throw std::invalid_argument("env must be an object of strings, got " + std::string(env->type_name()));
    for (const auto& [name, value] : env->items()) {
        if (!value.is_string()) {
            throw std::invalid_argument("env value of " + support::py_repr(support::to_valid_utf8(name)) +
                                        " must be a string, got " + std::string(value.type_name()));
        }
    }
}

// System clock, so the value follows wall-clock adjustments; seconds as a double, including
// fractions.
double wall_clock_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// For a start of 100.0 and a clock reading of 100.2345, the result is 234. A clock set back in
// between gives a negative result.
std::int64_t calculate_duration_ms(double start_time) {
    return static_cast<std::int64_t>((wall_clock_seconds() - start_time) * 1000.0);
}

std::string build_upload_path(std::string_view filename, std::optional<std::string_view> upload_dir,
                              std::optional<std::string_view> default_dir) {
    // A given but empty upload_dir still wins over default_dir, and so yields the filename alone.
    std::string_view base = upload_dir ? *upload_dir : default_dir.value_or(std::string_view{});
    if (base.empty()) return std::string(filename);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string path;
    path.reserve(base.size() + 1 + filename.size());
    path.append(base).append(1, '/').append(filename);
    return path;
}

// ---- Bounded output sink ------------------------------------------------------------------------

namespace {

// Continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

// Code points of UTF-8 text: every byte that does not continue a sequence starts one. Ill-formed
// input is counted, not rejected: output streams are not ours to police.
std::size_t count_code_points(std::string_view text) noexcept {
    std::size_t n = 0;
    for (const char c : text) n += !is_continuation(c);
    return n;
}

// The characters one over-long line keeps: with its line break, exactly the sink's budget.
constexpr std::size_t KEPT_LINE_CHARS = MAX_STREAMED_OUTPUT_CHARS - 1;
// And its bytes: as many as those characters take at most in UTF-8, so that only ill-formed text
// (bytes that start no character) meets this bound first.
constexpr std::size_t MAX_KEPT_LINE_BYTES = 4 * KEPT_LINE_CHARS;
// 4 × (262144 − 1) + 4 = 1048576, so a line of the most kept bytes plus its break count exactly
// fills the byte budget.
static_assert(MAX_STREAMED_OUTPUT_BYTES == MAX_KEPT_LINE_BYTES + 4, "a line with its break fills the sink");

// Where the last `chars` code points of `text` begin, or its last 4 x `chars` bytes when they hold
// fewer (ill-formed text: `byte_budget` is set), moved past a character cut in two; 0 when `text`
// has no more. Reads only the tail.
std::size_t tail_start(std::string_view text, std::size_t chars, bool& byte_budget) noexcept {
    // The scan never reads more than 4 × chars bytes from the end, which keeps a giant line cheap.
    // For example, "abcdef" with chars 3 counts f, e and d and returns 3.
    const std::size_t floor = text.size() > 4 * chars ? text.size() - 4 * chars : 0;
    std::size_t pos = text.size();
    std::size_t counted = 0;
    while (pos > floor && counted < chars) {
        --pos;
        if (!is_continuation(text[pos])) ++counted;
    }
    // Either the wanted number of characters was found, or the whole text is shorter than that.
    // Any other stop means the byte floor was met, so the cut is moved past any partial character.
    if (counted == chars || pos == 0) return pos;
    byte_budget = true;
    return support::boundary_after(text, pos);
}

}  // namespace

// The static_assert ties these two texts to the budget values.
std::string_view kept_output_text(bool byte_budget) noexcept {
    static_assert(MAX_STREAMED_OUTPUT_CHARS == 256 * 1024 && MAX_STREAMED_OUTPUT_BYTES == 1024 * 1024,
                  "the texts name the budgets");
    return byte_budget ? "1 MiB" : "256K characters";
}

// For example: "[... earlier output truncated: 10 bytes dropped, keeping the last 256K characters
// ...]".
std::string output_truncated_notice(std::size_t dropped, bool byte_budget) {
    return fmt::format("{}{} bytes dropped, keeping the last {} ...]", OUTPUT_TRUNCATED, dropped,
                       kept_output_text(byte_budget));
}

void BoundedOutputSink::append(std::string_view line, HeadCut head) {
    bool byte_budget = head.byte_budget;
    // A line of no more bytes than the budget has characters cannot pass it.
    const std::size_t from = line.size() > KEPT_LINE_CHARS ? tail_start(line, KEPT_LINE_CHARS, byte_budget) : 0;
    if (from > 0 || head.dropped > 0) {
        // The line alone fills the budget: everything older goes.
        line.remove_prefix(from);
        // Counts the head the caller already cut, the prefix cut here, and every older line's
        // bytes plus one per line for its break.
        _dropped += head.dropped + from + _bytes + _lines.size();
        _byte_budget = byte_budget;
        _lines.clear();
        _size = 0;
        _bytes = 0;
    }
    const std::size_t chars = count_code_points(line);
    _size += chars + 1;
    _bytes += line.size();
    _lines.push_back(Line{std::string(line), chars});
    // Evicts the oldest lines while either budget is exceeded, but always keeps the newest line.
    // For example, with 1000-character ASCII lines, the 262nd line brings _size to 262262, which
    // exceeds 262144. The first line then goes, adding 1001 to _dropped.
    while ((_size > MAX_STREAMED_OUTPUT_CHARS || _bytes + _lines.size() > MAX_STREAMED_OUTPUT_BYTES) &&
           _lines.size() > 1) {
        // True only when the byte budget, not the character budget, forced this eviction.
        _byte_budget = _size <= MAX_STREAMED_OUTPUT_CHARS;
        _size -= _lines.front().chars + 1;
        _bytes -= _lines.front().text.size();
        _dropped += _lines.front().text.size() + 1;
        _lines.pop_front();
    }
}

std::string output_over_bound_message(std::string_view stream, const BoundedOutputSink& sink) {
    // The MiB figure comes from integer division of MAX_KEPT_OUTPUT_BYTES.
    return fmt::format("The run's {} passed the {} MiB kept in memory: the result keeps its last {}; {} bytes were "
                       "dropped",
                       stream, MAX_KEPT_OUTPUT_BYTES / (1024 * 1024), kept_output_text(sink.byte_budget()),
                       sink.dropped());
}

std::string output_cut_message(std::string_view stream, const BoundedOutputSink& sink) {
    return fmt::format("The run's {} was cut: the result of the unfinished run keeps its last {}; {} bytes were "
                       "dropped",
                       stream, kept_output_text(sink.byte_budget()), sink.dropped());
}

std::string kept_by_sink(const BoundedOutputSink& sink, std::string_view stream, bool over_bound,
                         const vemo_core::Logger& logger) {
    // The over-bound warning takes precedence, so at most one warning is logged per stream.
    if (over_bound) {
        logger.warning(output_over_bound_message(stream, sink));
    } else if (sink.truncated()) {
        logger.warning(output_cut_message(stream, sink));
    }
    return sink.render();
}

std::string BoundedOutputSink::render() const {
    // Append always stores a line, so an empty sink has never been fed and has dropped nothing.
    if (_lines.empty()) return {};
    const std::string notice = truncated() ? output_truncated_notice(_dropped, _byte_budget) : std::string();
    std::string out;
    // Reserves one separator byte per line, one more than the join needs.
    out.reserve((truncated() ? notice.size() + 1 : 0) + _bytes + _lines.size());
    if (truncated()) out.append(notice).append(1, '\n');
    bool first = true;
    for (const Line& line : _lines) {
        if (!first) out += '\n';
        first = false;
        out += line.text;
    }
    return out;
}

// ---- Failure descriptions -----------------------------------------------------------------------

std::string qualified_type(const std::exception& error) { return support::type_name(error); }

std::string qualified_type(const std::exception_ptr& error) {
    if (!error) return {};
    if (const auto* e = support::exception_object(error)) return qualified_type(*e);
    // Not a std::exception: libstdc++ still knows the thrown type.
    const std::type_info* type = error.__cxa_exception_type();
    return type != nullptr ? support::demangle(*type) : std::string("unknown");
}

std::string format_error_chain(const std::exception& error) {
    std::string out;
    support::walk_cause_chain(error, [&](const std::exception& e) {
        // For example, "Outer: x\ncaused by Inner: y".
        if (!out.empty()) out += "\ncaused by ";
        out += chain_part(e);
        return false;
    });
    return out;
}

std::string format_error_chain(const std::exception_ptr& error) {
    if (!error) return {};
    if (const auto* e = support::exception_object(error)) return format_error_chain(*e);
    // For a thrown object that is not a std::exception, the result is the type followed by a colon
    // and no message, such as "int:".
    return qualified_type(error) + ":";
}

void StreamedLines::feed(std::string_view chunk) {
    std::string_view rest = chunk;
    // For example, "ab" alone records "ab" as a partial line and forwards "ab". A following "\n"
    // emits "ab" as a line and forwards nothing. Then "x\n\n" emits "x" and an empty line and
    // forwards "x".
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        extend(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        // The moved-from string is cleared because its state after a move is unspecified.
        std::string line = std::move(partial_);
        partial_.clear();
        emit(std::move(line));
    }
    extend(rest);
    // A line feed that ends a line already forwarded is not a line of its own: kernels send
    // print's line break apart from its text.
    const bool ends_forwarded_line = mid_line_ && !chunk.empty() && chunk.front() == '\n';
    // An empty chunk leaves the mid-line state unchanged.
    if (!chunk.empty()) mid_line_ = chunk.back() != '\n';
    if (!forward_) return;
    std::string_view text = chunk;
    if (ends_forwarded_line) text.remove_prefix(1);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (ends_forwarded_line && text.empty()) return;
    forward_(text);
}

// Adds `piece` to the partial line, dropping its head once it is far over the budget (amortised:
// the next trim waits until the line has doubled).
void StreamedLines::extend(std::string_view piece) {
    // A piece that alone exceeds the byte bound keeps only its tail. The partial line built so far
    // and the cut prefix are then counted as dropped.
    if (piece.size() > MAX_KEPT_LINE_BYTES) {
        bool byte_budget = false;
        const std::size_t from = tail_start(piece, KEPT_LINE_CHARS, byte_budget);
        if (from > 0) {
            piece.remove_prefix(from);
            partial_cut_ = {.dropped = partial_cut_.dropped + partial_.size() + from, .byte_budget = byte_budget};
            partial_.clear();
        }
    }
    partial_.append(piece);
    // The threshold is at least 524288 bytes or twice the size after the last trim. With ASCII, a
    // trim keeps 262143 bytes and sets the next threshold at 524286, so the 524288 floor applies.
    if (partial_.size() <= std::max(next_trim_, 2 * MAX_STREAMED_OUTPUT_CHARS)) return;
    bool byte_budget = false;
    const std::size_t from = tail_start(partial_, KEPT_LINE_CHARS, byte_budget);
    if (from > 0) {
        partial_.erase(0, from);
        partial_cut_ = {.dropped = partial_cut_.dropped + from, .byte_budget = byte_budget};
    }
    next_trim_ = 2 * partial_.size();
}

void StreamedLines::finish() {
    // An empty tail makes no line unless its head was cut; then an empty line carries the cut to
    // the sink.
    if (partial_.empty() && partial_cut_.dropped == 0) return;
    std::string line = std::move(partial_);
    partial_.clear();
    emit(std::move(line));
}

void StreamedLines::emit(std::string line) {
    // The next partial line starts with a fresh trim threshold. The exchange gives the head cut to
    // this line and resets it for the next one.
    next_trim_ = 0;
    sink_.append(line, std::exchange(partial_cut_, {}));
}

}  // namespace vemo_tools::code_interpreter::code_sandbox
