/*
 * Tests the logging core: named loggers from LoggerManager, level filtering by a logger's own
 * level or the global minimum, records carrying ordered JSON fields and an exception, and a
 * throwing sink that stops neither the other sinks nor the caller. It also covers delivery from
 * many threads and StreamSink's one-line format. Most tests start with a ScopedLogCapture, which
 * collects records in place of the configured sinks, sets the level it is given and restores sinks
 * and level when it leaves scope.
 */
#include "vemo_core/logging.hpp"

#include "vemo_tools/support/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <thread>

namespace vemo_core {
namespace {

using nlohmann::ordered_json;

// Keeps only the messages, in capture order, so ElementsAre checks both content and order.
std::vector<std::string> messages(const std::vector<LogRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
}

TEST(Logging, LevelsFilterByLoggerOrGlobalMinimum) {
    // The capture's level, info, is the global minimum for the first emit_all.
    ScopedLogCapture capture(LogLevel::info);
    const auto log = LoggerManager().get_logger("vemo_tools.test.levels");
    // Handles of one name share one logger.
    EXPECT_EQ(LoggerManager().get_logger("vemo_tools.test.levels"), log);
    EXPECT_EQ(log.name(), "vemo_tools.test.levels");

    const auto emit_all = [&](const char* tag) {
        log.debug(std::string(tag) + " debug");
        log.info(std::string(tag) + " info");
        log.warning(std::string(tag) + " warning");
        log.error(std::string(tag) + " error");
    };
    // Under the info minimum, the debug message is dropped, leaving three.
    emit_all("global");
    // The level is set through a fresh handle, yet `log` sees it, since handles of one name share
    // a logger.
    LoggerManager().get_logger("vemo_tools.test.levels").set_level(LogLevel::error);
    EXPECT_EQ(log.level(), LogLevel::error);
    emit_all("own");
    log.set_level(LogLevel::debug);  // a logger may be more verbose than the global level
    emit_all("verbose");
    // Clearing the logger's own level makes it follow the global level again, which the next line
    // raises to warning.
    log.set_level(std::nullopt);
    LoggerManager().set_level(LogLevel::warning);
    emit_all("raised");

    EXPECT_THAT(messages(capture.records()),
                testing::ElementsAre("global info", "global warning", "global error",  //
                                     "own error",                                      //
                                     "verbose debug", "verbose info", "verbose warning",
                                     "verbose error",  //
                                     "raised warning", "raised error"));
    const auto records = capture.records();
    EXPECT_EQ(records.front().level, LogLevel::info);
    EXPECT_EQ(records.front().logger, "vemo_tools.test.levels");
    // With the own level cleared and the global at warning, info is disabled and error enabled.
    EXPECT_FALSE(log.is_enabled_for(LogLevel::info));
    EXPECT_TRUE(log.is_enabled_for(LogLevel::error));
}

TEST(Logging, RecordKeepsFieldsInOrderAndTheAttachedException) {
    ScopedLogCapture capture;
    const auto log = LoggerManager().get_logger("vemo_tools.test.fields");
    const auto error = std::make_exception_ptr(vemo_tools::support::TimeoutError("slow"));
    const auto before = std::chrono::system_clock::now();
    log.warning("upload failed",
                {{"error_code", "execution"}, {"backend", "e2b"}, {"sandbox_id", "sb-1"}, {"file_count", 2}},
                error);
    log.info("plain");
    const auto after = std::chrono::system_clock::now();

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    // ordered_json keeps the fields in insertion order, so the dump matches the order given in the
    // call.
    EXPECT_EQ(records[0].fields.dump(),
              R"({"error_code":"execution","backend":"e2b","sandbox_id":"sb-1","file_count":2})");
    EXPECT_EQ(records[0].exception, error);  // the very object, not a copy
    EXPECT_GE(records[0].timestamp, before);
    EXPECT_LE(records[0].timestamp, after);
    // A call without fields still records an empty object, not null.
    EXPECT_TRUE(records[1].fields.is_object());
    EXPECT_TRUE(records[1].fields.empty());
    EXPECT_FALSE(records[1].exception);
}

TEST(Logging, FieldsThatAreNotAnObjectAreRejectedAtAnyLevel) {
    ScopedLogCapture capture(LogLevel::error);
    const auto log = LoggerManager().get_logger("vemo_tools.test.bad_fields");
    // A single pair in one pair of braces is an array, the mistake this guards against.
    EXPECT_THROW(log.error("x", {"error_code", "execution"}), std::invalid_argument);
    // The capture drops debug, yet the call still throws, so fields are checked before the level
    // filter.
    EXPECT_THROW(log.debug("x", "text"), std::invalid_argument);
    EXPECT_TRUE(capture.records().empty());
}

TEST(Logging, CaptureReplacesSinksAndRestoresThemAndTheLevel) {
    auto outer = std::make_shared<CapturingSink>();
    const auto original_sinks = LoggerManager().sinks();
    const auto original_level = LoggerManager().level();
    // At warning, the debug message inside the capture could appear only because the capture
    // lowers the level to debug.
    LoggerManager().set_sinks({outer});
    LoggerManager().set_level(LogLevel::warning);
    const auto log = LoggerManager().get_logger("vemo_tools.test.capture");
    {
        ScopedLogCapture capture;
        log.debug("inside");
        EXPECT_EQ(LoggerManager().level(), LogLevel::debug);
        EXPECT_THAT(messages(capture.records()), testing::ElementsAre("inside"));
        capture.clear();
        EXPECT_TRUE(capture.records().empty());
    }
    // Leaving the capture restored the warning level, and "inside" never reached the outer sink.
    EXPECT_EQ(LoggerManager().level(), LogLevel::warning);
    log.warning("after");
    EXPECT_THAT(messages(outer->records()), testing::ElementsAre("after"));

    // Restores the sinks and level this test changed, since LoggerManager's configuration outlives
    // the test.
    LoggerManager().set_sinks(original_sinks);
    LoggerManager().set_level(original_level);
    EXPECT_THROW(LoggerManager().add_sink(nullptr), std::invalid_argument);
}

struct ThrowingSink final : LogSink {
    void write(const LogRecord&) override { throw std::runtime_error("sink broke"); }
};

TEST(Logging, FailingSinkDoesNotStopTheOthersOrTheCaller) {
    ScopedLogCapture capture;
    // The throwing sink comes first, so the capture's sink must still be written after it fails.
    LoggerManager().set_sinks({std::make_shared<ThrowingSink>(), capture.sink()});
    EXPECT_NO_THROW(LoggerManager().get_logger("vemo_tools.test.sinks").error("still delivered"));
    EXPECT_THAT(messages(capture.records()), testing::ElementsAre("still delivered"));
}

TEST(Logging, RecordsFromManyThreadsAllArrive) {
    ScopedLogCapture capture;
    // 8 threads of 200 records each make 1600 records in all.
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            // t % 3 gives three logger names, so several threads share each logger.
            const auto log = LoggerManager().get_logger("vemo_tools.test.thread" + std::to_string(t % 3));
            for (int i = 0; i < per_thread; ++i) log.info("m", {{"t", t}, {"i", i}});
        });
    }
    for (auto& w : workers) w.join();
    const auto records = capture.records();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(threads * per_thread));
    std::vector<int> next(threads, 0);
    // Records of different threads may interleave, but each thread's "i" values must arrive as 0,
    // 1, 2, and so on.
    for (const auto& r : records) {  // each thread's own records stay in its order
        const int t = r.fields["t"].get<int>();
        EXPECT_EQ(r.fields["i"].get<int>(), next[t]++);
    }
}

TEST(Logging, StreamSinkWritesOneLinePerRecord) {
    // 2026-12-14T13:00:00Z
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797253200));
    std::exception_ptr chained;
    try {
        try {
            throw std::runtime_error("connection reset");
        } catch (...) {
            // raise_from inside the catch makes the runtime_error the cause of the TimeoutError,
            // which the outer catch keeps in `chained`.
            vemo_tools::support::raise_from(vemo_tools::support::TimeoutError("two\nlines"),
                                            std::current_exception());
        }
    } catch (...) {
        chained = std::current_exception();
    }
    const auto record = [&](LogLevel level, std::string logger, std::string message, ordered_json fields,
                            std::exception_ptr exception) {
        return LogRecord{.logger = std::move(logger),
                         .level = level,
                         .message = std::move(message),
                         .fields = std::move(fields),
                         .exception = std::move(exception),
                         .timestamp = when};
    };
    struct Case {
        LogRecord record;
        std::string line;
    };
    // Each line is: timestamp, upper-case level, logger name and colon, then the message. Fields
    // follow as JSON only when non-empty, and an exception follows after " | " as type and
    // message, with "; caused by" for each cause. CR and LF are escaped, and a thrown
    // non-std::exception prints "unknown exception".
    const std::vector<Case> cases = {
        {record(LogLevel::warning, "vemo_tools.x", "message",
                {{"error_code", "execution"}, {"file_count", 3}}, {}),
         R"(2026-12-14T13:00:00Z WARNING vemo_tools.x: message {"error_code":"execution","file_count":3})"},
        {record(LogLevel::debug, "a.b", "no extras", ordered_json::object(), {}),
         "2026-12-14T13:00:00Z DEBUG a.b: no extras"},
        {record(LogLevel::error, "a.b", "failed\r\nbadly", ordered_json::object(), chained),
         "2026-12-14T13:00:00Z ERROR a.b: failed\\r\\nbadly | vemo_tools::support::TimeoutError: "
         "two\\nlines; caused by std::runtime_error: connection reset"},
        {record(LogLevel::info, "a.b", "odd", {{"k", nullptr}}, std::make_exception_ptr(42)),
         R"(2026-12-14T13:00:00Z INFO a.b: odd {"k":null} | unknown exception)"},
    };
    std::ostringstream out;
    StreamSink sink(out);
    std::string expected;
    for (const auto& c : cases) {
        // format_line and StreamSink must agree, with the sink ending each record in one "\n".
        EXPECT_EQ(format_line(c.record), c.line);
        sink.write(c.record);
        expected += c.line + "\n";
    }
    EXPECT_EQ(out.str(), expected);
}

}  // namespace
}  // namespace vemo_core
