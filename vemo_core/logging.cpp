/*
 * Keeps the process-wide logging state in one registry and delivers records to sinks. A Logger is
 * a raw pointer into the registry's map of per-name states, and entries are never removed from
 * that map, so handles stay valid for the whole process. Logger::log checks the effective level
 * (the logger's own, else the global one), builds a LogRecord and hands it to each sink in a
 * snapshot of the sink list. LoggerManager replaces that list copy-on-write under a mutex, so a
 * log call that is iterating an older snapshot is not affected by a concurrent set_sinks or
 * add_sink. ScopedLogCapture swaps in a CapturingSink and a level, and later puts the saved ones
 * back.
 */
#include "vemo_core/logging.hpp"

#include "vemo_tools/support/errors.hpp"

#include <atomic>
#include <ctime>
#include <iostream>
#include <map>
#include <stdexcept>

namespace vemo_core {
namespace detail {

// Per-name state: the name is const and the level is atomic, so handles on any thread can read
// both without a lock.
struct LoggerState {
    explicit LoggerState(std::string n) : name(std::move(n)) {}
    const std::string name;
    std::atomic<int> level{0};  // 0: follow the global level
};

}  // namespace detail

namespace {

using Sinks = std::vector<std::shared_ptr<LogSink>>;

struct Registry {
    std::mutex loggers_mutex;
    std::map<std::string, std::unique_ptr<detail::LoggerState>, std::less<>> loggers;
    std::atomic<int> global_level{static_cast<int>(LogLevel::info)};
    std::mutex sinks_mutex;
    // The list is replaced as a whole and never changed in place. Readers copy the shared_ptr
    // under sinks_mutex and then iterate with no lock held, and that shared_ptr keeps their vector
    // alive even if a newer list is published meanwhile.
    std::shared_ptr<const Sinks> sinks =
        std::make_shared<const Sinks>(Sinks{std::make_shared<StreamSink>(std::cerr)});

    // The lock covers only the shared_ptr copy, so log calls contend briefly and never while a
    // sink runs.
    std::shared_ptr<const Sinks> current_sinks() {
        std::lock_guard lock(sinks_mutex);
        return sinks;
    }
};

// Never destroyed: loggers stay usable while other statics are torn down.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// Keeps each record on one output line: a newline or carriage return becomes the two-character
// sequence \n or \r, and every other byte passes through unchanged.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
}

// Writes UTC to whole seconds as YYYY-MM-DDTHH:MM:SSZ, which is 20 characters and fits the 32-byte
// buffer. If strftime returns 0, nothing is appended.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    out.append(buffer, n);
}

// A pointer that does not hold a std::exception gives "unknown exception". Otherwise each
// exception of the chain appears as "<type>: <what>": the first without a prefix, each later one
// after "; caused by ".
void append_exception(std::string& out, const std::exception_ptr& error) {
    const std::exception* e = vemo_tools::support::exception_object(error);
    if (e == nullptr) {
        out += "unknown exception";
        return;
    }
    bool first = true;
    vemo_tools::support::walk_cause_chain(*e, [&](const std::exception& x) {
        if (!first) out += "; caused by ";
        first = false;
        out += vemo_tools::support::type_name(x);
        out += ": ";
        append_escaped(out, x.what());
        return false;
    });
}

}  // namespace

// A value outside the four enumerators, e.g. static_cast<LogLevel>(25), falls through to
// "UNKNOWN".
std::string_view to_string(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::debug:
            return "DEBUG";
        case LogLevel::info:
            return "INFO";
        case LogLevel::warning:
            return "WARNING";
        case LogLevel::error:
            return "ERROR";
    }
    return "UNKNOWN";
}

std::string format_line(const LogRecord& record) {
    std::string out;
    // The 64 extra bytes leave room for the timestamp, level, logger name and separators besides
    // the message.
    out.reserve(64 + record.message.size());
    append_timestamp(out, record.timestamp);
    out += ' ';
    out += to_string(record.level);
    out += ' ';
    out += record.logger;
    out += ": ";
    append_escaped(out, record.message);
    // Non-object fields in a directly built record are skipped. The dump is compact with
    // ensure_ascii off, and the replace handler turns invalid UTF-8 in field strings into U+FFFD
    // instead of throwing out of a log call.
    if (record.fields.is_object() && !record.fields.empty()) {
        out += ' ';
        out += record.fields.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    if (record.exception) {
        out += " | ";
        append_exception(out, record.exception);
    }
    return out;
}

// Formatting happens before the lock is taken, so only the write and flush are serialized. Writing
// the whole line, break included, in one call under the mutex keeps concurrent records from
// interleaving.
void StreamSink::write(const LogRecord& record) {
    std::string line = format_line(record);
    line += '\n';
    std::lock_guard lock(mutex_);
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
}

void CapturingSink::write(const LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

// Returns a copy, so the caller can inspect it while other threads keep writing.
std::vector<LogRecord> CapturingSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void CapturingSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

std::string_view Logger::name() const noexcept { return state_->name; }

void Logger::log(LogLevel level, std::string_view message, nlohmann::ordered_json fields,
                 std::exception_ptr exception) const {
    // This check runs before the level check, so a bad fields value throws even when the record
    // would have been dropped.
    if (!fields.is_null() && !fields.is_object()) {
        throw std::invalid_argument(std::string("log fields must be a JSON object, not ") +
                                    fields.type_name());
    }
    // Everything after this point, including the timestamp and copies, happens only for enabled
    // records.
    if (!is_enabled_for(level)) return;
    LogRecord record{
        .logger = state_->name,
        .level = level,
        .message = std::string(message),
        .fields = fields.is_null() ? nlohmann::ordered_json::object() : std::move(fields),
        .exception = std::move(exception),
        .timestamp = std::chrono::system_clock::now(),
    };
    // This is a snapshot: a concurrent set_sinks cannot change the list this loop walks.
    const auto sinks = registry().current_sinks();
    for (const auto& sink : *sinks) {
        try {
            sink->write(record);
        } catch (...) {  // a failing sink must not turn a log call into an error
        }
    }
}

void Logger::debug(std::string_view message, nlohmann::ordered_json fields,
                   std::exception_ptr exception) const {
    log(LogLevel::debug, message, std::move(fields), std::move(exception));
}
void Logger::info(std::string_view message, nlohmann::ordered_json fields,
                  std::exception_ptr exception) const {
    log(LogLevel::info, message, std::move(fields), std::move(exception));
}
void Logger::warning(std::string_view message, nlohmann::ordered_json fields,
                     std::exception_ptr exception) const {
    log(LogLevel::warning, message, std::move(fields), std::move(exception));
}
void Logger::error(std::string_view message, nlohmann::ordered_json fields,
                   std::exception_ptr exception) const {
    log(LogLevel::error, message, std::move(fields), std::move(exception));
}

bool Logger::is_enabled_for(LogLevel level) const noexcept {
    // Levels compare as ints. With a global level of INFO (20), warning (30) passes and debug (10)
    // is dropped.
    return static_cast<int>(level) >= static_cast<int>(effective_level());
}

void Logger::set_level(std::optional<LogLevel> level) const noexcept {
    // 0 is the "follow global" sentinel, free because every level is 10 or more. Relaxed ordering
    // suffices because only this value is shared.
    state_->level.store(level ? static_cast<int>(*level) : 0, std::memory_order_relaxed);
}

std::optional<LogLevel> Logger::level() const noexcept {
    const int own = state_->level.load(std::memory_order_relaxed);
    if (own == 0) return std::nullopt;
    return static_cast<LogLevel>(own);
}

LogLevel Logger::effective_level() const noexcept {
    const int own = state_->level.load(std::memory_order_relaxed);
    return static_cast<LogLevel>(own != 0 ? own : registry().global_level.load(std::memory_order_relaxed));
}

Logger LoggerManager::get_logger(std::string_view name) const {
    auto& r = registry();
    std::lock_guard lock(r.loggers_mutex);
    // find takes the string_view directly through std::less<>, so a hit allocates nothing. The
    // first request for a name creates its state; later requests return a Logger on the same
    // pointer, so the handles compare equal.
    auto it = r.loggers.find(name);
    if (it == r.loggers.end()) {
        it = r.loggers.emplace(std::string(name), std::make_unique<detail::LoggerState>(std::string(name)))
                 .first;
    }
    // The map owns the state and never erases it, so this raw pointer stays valid.
    return Logger(it->second.get());
}

void LoggerManager::set_level(LogLevel level) const noexcept {
    registry().global_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel LoggerManager::level() const noexcept {
    return static_cast<LogLevel>(registry().global_level.load(std::memory_order_relaxed));
}

void LoggerManager::set_sinks(std::vector<std::shared_ptr<LogSink>> sinks) const {
    // Every entry is checked before anything changes, so a null anywhere leaves the current sinks
    // in place.
    for (const auto& s : sinks) {
        if (!s) throw std::invalid_argument("log sink must not be null");
    }
    // The new list is allocated outside the lock; publishing it is all that readers wait on.
    auto next = std::make_shared<const Sinks>(std::move(sinks));
    auto& r = registry();
    std::lock_guard lock(r.sinks_mutex);
    r.sinks = std::move(next);
}

void LoggerManager::add_sink(std::shared_ptr<LogSink> sink) const {
    if (!sink) throw std::invalid_argument("log sink must not be null");
    auto& r = registry();
    std::lock_guard lock(r.sinks_mutex);
    // The copy and the republish both happen under the lock, so two concurrent add_sink calls
    // cannot start from the same list and lose one of the sinks.
    Sinks next = *r.sinks;
    next.push_back(std::move(sink));
    r.sinks = std::make_shared<const Sinks>(std::move(next));
}

std::vector<std::shared_ptr<LogSink>> LoggerManager::sinks() const { return *registry().current_sinks(); }

// Saves the current sinks and level before replacing them, so the destructor can put them back.
ScopedLogCapture::ScopedLogCapture(LogLevel level)
    : sink_(std::make_shared<CapturingSink>()),
      previous_sinks_(LoggerManager().sinks()),
      previous_level_(LoggerManager().level()) {
    LoggerManager().set_sinks({sink_});
    LoggerManager().set_level(level);
}

ScopedLogCapture::~ScopedLogCapture() {
    // The level is restored first because it cannot fail, while restoring the sinks allocates.
    LoggerManager().set_level(previous_level_);
    try {
        LoggerManager().set_sinks(std::move(previous_sinks_));
    } catch (...) {  // out of memory while restoring: keep logging to the capture rather than abort
    }
}

}  // namespace vemo_core
