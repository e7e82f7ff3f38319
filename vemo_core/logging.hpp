#pragma once
// The host application's logging layer: named loggers, levels and pluggable sinks.
//
//   auto log = vemo_core::LoggerManager().get_logger("vemo_tools.code_interpreter.x");
//   log.warning("upload failed", {{"error_code", "execution"}}, std::current_exception());
//
// A record below the logger's level is dropped after two atomic loads, before anything is
// formatted. Sinks receive records from any thread, concurrently.

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo_core {

enum class LogLevel : int { debug = 10, info = 20, warning = 30, error = 40 };

// "DEBUG", "INFO", "WARNING", "ERROR".
[[nodiscard]] std::string_view to_string(LogLevel level) noexcept;

struct LogRecord {
    std::string logger;
    LogLevel level = LogLevel::info;
    std::string message;
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();  // extras, in the caller's order
    std::exception_ptr exception;                                      // null when none was attached
    std::chrono::system_clock::time_point timestamp;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    // Called from any thread, possibly concurrently. An exception it throws is dropped.
    virtual void write(const LogRecord& record) = 0;

protected:
    LogSink() = default;
    LogSink(const LogSink&) = default;
    LogSink& operator=(const LogSink&) = default;
};

// One line, without the line break:
//   2026-12-14T13:00:00Z WARNING vemo_tools.x: message {"error_code":"execution"} | <type>: <what>
// The fields are left out when empty; the exception part follows its explicit causes
// ("; caused by <type>: <what>"). Line breaks in the message and exception texts are escaped.
[[nodiscard]] std::string format_line(const LogRecord& record);

// Writes format_line of each record to a stream, one whole line at a time. The default sink
// writes to std::cerr.
class StreamSink final : public LogSink {
public:
    explicit StreamSink(std::ostream& out) : out_(out) {}
    void write(const LogRecord& record) override;

private:
    std::mutex mutex_;
    std::ostream& out_;
};

// Keeps every record it receives.
class CapturingSink final : public LogSink {
public:
    void write(const LogRecord& record) override;
    [[nodiscard]] std::vector<LogRecord> records() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

namespace detail {
struct LoggerState;
}

// A cheap handle to the process-wide logger of one name; copies share the logger.
class Logger {
public:
    [[nodiscard]] std::string_view name() const noexcept;

    // `fields` must be a JSON object or null (no extras); anything else throws
    // std::invalid_argument, whatever the level.
    void log(LogLevel level, std::string_view message, nlohmann::ordered_json fields = {},
             std::exception_ptr exception = {}) const;
    void debug(std::string_view message, nlohmann::ordered_json fields = {},
               std::exception_ptr exception = {}) const;
    void info(std::string_view message, nlohmann::ordered_json fields = {},
              std::exception_ptr exception = {}) const;
    void warning(std::string_view message, nlohmann::ordered_json fields = {},
                 std::exception_ptr exception = {}) const;
    void error(std::string_view message, nlohmann::ordered_json fields = {},
               std::exception_ptr exception = {}) const;

    [[nodiscard]] bool is_enabled_for(LogLevel level) const noexcept;
    // This logger's own minimum level; none follows the global level.
    void set_level(std::optional<LogLevel> level) const noexcept;
    [[nodiscard]] std::optional<LogLevel> level() const noexcept;
    [[nodiscard]] LogLevel effective_level() const noexcept;

    friend bool operator==(const Logger& a, const Logger& b) noexcept { return a.state_ == b.state_; }

private:
    friend class LoggerManager;
    explicit Logger(detail::LoggerState* state) noexcept : state_(state) {}
    detail::LoggerState* state_;  // lives as long as the process
};

// Entry point to the process-wide logging state; every instance sees the same state.
class LoggerManager {
public:
    [[nodiscard]] Logger get_logger(std::string_view name) const;

    // The minimum level of loggers without one of their own; INFO at start.
    void set_level(LogLevel level) const noexcept;
    [[nodiscard]] LogLevel level() const noexcept;

    // At start: one StreamSink on std::cerr. A null sink throws std::invalid_argument.
    void set_sinks(std::vector<std::shared_ptr<LogSink>> sinks) const;
    void add_sink(std::shared_ptr<LogSink> sink) const;
    [[nodiscard]] std::vector<std::shared_ptr<LogSink>> sinks() const;
};

// For tests: while alive, every record goes to a CapturingSink only, and the global level is
// `level`; the destructor restores the previous sinks and level. Nest in LIFO order.
class ScopedLogCapture {
public:
    explicit ScopedLogCapture(LogLevel level = LogLevel::debug);
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    [[nodiscard]] std::vector<LogRecord> records() const { return sink_->records(); }
    void clear() { sink_->clear(); }
    [[nodiscard]] const std::shared_ptr<CapturingSink>& sink() const noexcept { return sink_; }

private:
    std::shared_ptr<CapturingSink> sink_;
    std::vector<std::shared_ptr<LogSink>> previous_sinks_;
    LogLevel previous_level_;
};

}  // namespace vemo_core
