/*
 * Tests the BaseSandbox helpers and the CodeInterpreterSandbox contract through small fakes.
 * _shielded_rollback is checked for a bounded wait, swallowed failures and absorbed caller
 * cancellation, and _is_transient_create_error for how it classifies an exception. FakeSandbox
 * records each execute_code call's code, timeout and parent span and returns a preset result,
 * which lets tests drive package install and failure reporting. Its subclasses override
 * _write_files to capture upload batches or to hang. ScopedRecorder and ScopedLogCapture check the
 * spans, attributes and log records each path leaves, and RunReport is checked for status,
 * duration and sandbox id on its span.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/code_interpreter/run_coro.hpp"
#include "tests/tracing/scoped_recorder.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"
#include "vemo_tools/code_interpreter/observability.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::Seconds;
using testing::run_coro;
using testing::sleep_for;
using Clock = std::chrono::steady_clock;

// ---- Shielded rollback ----------------------------------------------------------------------------

struct Teardown {
    // How long the teardown sleeps before it succeeds or fails.
    Seconds takes;
    bool fails = false;
    // Shared so a test can still read it after the teardown coroutine has outlived the wait.
    std::shared_ptr<bool> finished = std::make_shared<bool>(false);

    asio::awaitable<void> operator()() const {
        auto done = finished;  // owned: may outlive the caller
        const Seconds d = takes;
        const bool fail = fails;
        // The values are passed as parameters of an immediately invoked coroutine lambda, so they
        // are stored in its frame. A lambda's captures live in the lambda object, which is gone at
        // the end of this statement.
        return [](std::shared_ptr<bool> done, Seconds d, bool fail) -> asio::awaitable<void> {
            co_await sleep_for(d);
            if (fail) throw std::runtime_error("teardown failed");
            *done = true;
        }(done, d, fail);
    }
};

TEST(ShieldedRollback, WaitsBoundedAndSwallows) {
    struct Case {
        const char* name;
        Teardown teardown;
        Seconds limit;
        bool finished_on_return;
    };
    // A zero limit returns before the 100 ms teardown ends. Infinite and 1e300 limits must convert
    // to the steady clock without overflowing and wait to the end.
    const Case cases[] = {
        {"finishes", {.takes = 50ms}, 5s, true},
        {"fails", {.takes = 0s, .fails = true}, 5s, false},
        {"outlives the bound", {.takes = 300ms}, 50ms, false},
        {"no wait at all", {.takes = 100ms}, 0s, false},
        {"an infinite bound waits to the end", {.takes = 50ms}, Seconds(std::numeric_limits<double>::infinity()), true},
        {"a bound beyond the clock's range", {.takes = 50ms}, Seconds(1e300), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vemo_core::ScopedLogCapture capture;
        asio::io_context io;
        bool returned = false;
        bool finished_at_return = false;
        auto finished = c.teardown.finished;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            const ShieldedRollbackOptions options{.timeout = c.limit};
            co_await BaseSandbox::_shielded_rollback(c.teardown(), options);
            finished_at_return = *finished;
            returned = true;
        }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
        io.run();  // also runs a teardown that outlived the wait
        EXPECT_TRUE(returned);
        EXPECT_EQ(finished_at_return, c.finished_on_return);
        // A teardown that does not fail still completes even when the wait gave up early, because
        // the io_context keeps running it.
        EXPECT_EQ(*finished, !c.teardown.fails);
        // A teardown failure and an expired wait are both swallowed without logging anything.
        EXPECT_TRUE(capture.records().empty());
    }
}

TEST(ShieldedRollback, CallerCancelledDuringTheWaitIsAbsorbed) {
    asio::io_context io;
    asio::cancellation_signal signal;
    Teardown teardown{.takes = 200ms};
    bool continued = false;
    std::exception_ptr outcome;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // Default options: the wait is unbounded here, so the teardown is awaited to its end.
        co_await BaseSandbox::_shielded_rollback(teardown());
        co_await sleep_for(10ms);  // the caller's next await is not cancelled again
        continued = true;
    }, asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { outcome = e; }));
    // Parks the caller while the 200 ms teardown is still sleeping.
    testing::run_until_parked(io);  // waiting for the teardown
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    // The caller's coroutine finishes without an exception, so the cancellation was absorbed
    // rather than propagated.
    EXPECT_FALSE(outcome) << (outcome ? format_error_chain(outcome) : "");
    EXPECT_TRUE(continued);
    // The teardown ran to completion despite the cancellation.
    EXPECT_TRUE(*teardown.finished);

    // A teardown that itself ends cancelled: returns normally.
    run_coro([]() -> asio::awaitable<void> {
        auto cancelled = []() -> asio::awaitable<void> {
            // A teardown that fails with operation_aborted counts as cancelled and must not reach
            // the caller.
            throw boost::system::system_error(asio::error::operation_aborted);
            co_return;
        };
        co_await BaseSandbox::_shielded_rollback(cancelled());
    }());
}

TEST(BaseSandbox, TransienceJudgesOneException) {
    using B = BaseSandbox;
    // Each call judges only the exception passed in. Time-out, connection error, and refused or
    // reset connections are transient.
    EXPECT_TRUE(B::_is_transient_create_error(support::TimeoutError()));
    EXPECT_TRUE(B::_is_transient_create_error(support::ConnectionError()));
    EXPECT_TRUE(B::_is_transient_create_error(boost::system::system_error(asio::error::connection_refused)));
    EXPECT_TRUE(B::_is_transient_create_error(boost::system::system_error(asio::error::connection_reset)));
    // A time-out attached as cause does not make the outer error transient; only the exception
    // itself is judged.
    EXPECT_FALSE(B::_is_transient_create_error(support::with_cause(
        support::Chained<std::runtime_error>("x"), std::make_exception_ptr(support::TimeoutError()))));
    EXPECT_FALSE(B::_is_transient_create_error(std::invalid_argument("x")));
    EXPECT_FALSE(B::_is_transient_create_error(boost::system::system_error(asio::error::no_such_device)));
    // An aborted operation is not transient, so a cancellation is never retried on create.
    EXPECT_FALSE(B::_is_transient_create_error(boost::system::system_error(asio::error::operation_aborted)));
}

// ---- Code-execution contract, upload and install ---------------------------------------------------

class FakeSandbox : public CodeInterpreterSandbox {
public:
    using CodeInterpreterSandbox::_detail;
    using CodeInterpreterSandbox::_install_additional_packages;
    using CodeInterpreterSandbox::_non_python_skip_message;
    using CodeInterpreterSandbox::_raise_if_failed;
    using CodeInterpreterSandbox::_setup_python_channels;
    using CodeInterpreterSandbox::_upload_files;
    using CodeInterpreterSandbox::_write_files;

    // Forwards the options, so tests can pick language and packages.
    explicit FakeSandbox(Options options = Options()) : CodeInterpreterSandbox(std::move(options)) {}

    // Records the code, timeout and parent span of every call and returns whatever next_result
    // holds, letting tests script success or failure.
    asio::awaitable<ExecutionResult> execute_code(std::string code, ExecuteCodeOptions options) override {
        codes.push_back(code);
        timeouts.push_back(options.timeout);
        parents.push_back(options.trace.span());
        co_return next_result;
    }
    asio::awaitable<ExecutionResult> execute_command(std::string, ExecuteCommandOptions) override {
        co_return ExecutionResult::create(ExecutionStatus::SUCCESS, {});
    }
    asio::awaitable<void> set_timeout(std::int64_t) override { co_return; }
    [[nodiscard]] std::optional<std::string> sandbox_id() const override { return id; }
    asio::awaitable<void> terminate(TerminateOptions) override { co_return; }
    asio::awaitable<std::optional<support::Bytes>> download_file(std::string, DownloadOptions) override {
        co_return std::nullopt;
    }

    // Empty until a test sets it; the upload span and log then carry no sandbox id.
    std::optional<std::string> id;
    // Defaults to a success, so install steps pass unless a test swaps it.
    ExecutionResult next_result = ExecutionResult::create(ExecutionStatus::SUCCESS, {});
    std::vector<std::string> codes;
    std::vector<std::optional<Seconds>> timeouts;
    std::vector<const sdk::otel::Span*> parents;
};

class WritingSandbox final : public FakeSandbox {
public:
    // One entry per _write_files call, each with its paths and data in order.
    std::vector<std::vector<std::pair<std::string, std::string>>> batches;
    std::vector<std::optional<Seconds>> limits;  // of the deadline each write was given

protected:
    std::string_view _backend() const override { return "writer"; }
    // No default directory, so an upload without a directory keeps the paths as given.
    std::optional<std::string_view> _default_upload_dir() const override { return std::nullopt; }
    asio::awaitable<void> _write_files(std::vector<UploadEntry> entries, support::Deadline deadline) override {
        limits.push_back(deadline.limit());
        auto& batch = batches.emplace_back();
        // Copies the data into a string so the batch stays valid after the entries are released.
        for (const auto& e : entries) batch.emplace_back(e.path, std::string(e.data));
        co_return;
    }
};

TEST(CodeInterpreterSandbox, ConstructorDefaults) {
    static_assert(std::is_abstract_v<CodeInterpreterSandbox>);
    FakeSandbox plain;
    EXPECT_EQ(plain.language, "python");
    EXPECT_TRUE(plain.additional_packages.empty());
    FakeSandbox other({.language = "JavaScript", .additional_packages = {"x"}});
    EXPECT_EQ(other.language, "JavaScript");
    EXPECT_EQ(other.additional_packages, std::vector<std::string>{"x"});
}

TEST(CodeInterpreterSandbox, UploadWritesOneBatchInsideItsSpan) {
    testing::ScopedRecorder recorder;
    WritingSandbox sandbox;
    sandbox.id = "sb-1";
    // The duplicate a.csv is kept. Entries are written in the order given and never merged.
    const std::vector<vemo_inference::Attachment> files{{"a.csv", "12"}, {"tools/x.py", "345"}, {"a.csv", "6"}};
    // Without a deadline the hook's limit is empty; the second upload passes a 300 s deadline.
    run_coro(sandbox._upload_files(files, std::nullopt));
    run_coro(sandbox._upload_files(files, std::string("/data/"), sdk::otel::TraceContext(),
                                    support::Deadline(std::chrono::seconds(300))));
    ASSERT_EQ(sandbox.batches.size(), 2U);
    EXPECT_EQ(sandbox.limits, (std::vector<std::optional<Seconds>>{std::nullopt, Seconds(300)}));
    using P = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(sandbox.batches[0], (P{{"a.csv", "12"}, {"tools/x.py", "345"}, {"a.csv", "6"}}));
    // The trailing slash of "/data/" is not doubled when the directory is prefixed.
    EXPECT_EQ(sandbox.batches[1], (P{{"/data/a.csv", "12"}, {"/data/tools/x.py", "345"}, {"/data/a.csv", "6"}}));

    const auto spans = recorder->finished_spans();
    ASSERT_EQ(spans.size(), 2U);
    EXPECT_EQ(spans[0].name, "qz_sandbox.file.upload");
    using V = sdk::otel::AttributeValue;
    const std::vector<std::pair<std::string, V>> expected{{"qz_sandbox.backend", V("writer")},
                                                          {"qz_sandbox.file_count", V(3)},
                                                          {"qz_sandbox.total_bytes", V(6)},
                                                          {"qz_sandbox.sandbox_id", V("sb-1")},
                                                          {"qz_sandbox.status", V("success")}};
    EXPECT_EQ(spans[0].attributes, expected);
}

TEST(CodeInterpreterSandbox, UploadWithoutTheHookFailsAsOneStageError) {
    testing::ScopedRecorder recorder;
    vemo_core::ScopedLogCapture capture;
    // No backend label of its own, so the class name FakeSandbox serves as the label.
    FakeSandbox sandbox;  // no _write_files, no label of its own, no id
    const std::vector<vemo_inference::Attachment> files{{"a.csv", "12"}, {"b.csv", "3"}};
    try {
        run_coro(sandbox._upload_files(files));
        ADD_FAILURE();
    } catch (const SandboxExecutionError& e) {
        // The hook's NotImplementedError is wrapped as one SandboxExecutionError counting the
        // files, and kept as the cause.
        EXPECT_STREQ(e.what(),
                     "Failed to upload 2 file(s) to sandbox backend 'FakeSandbox': FakeSandbox does not implement "
                     "_write_files");
        EXPECT_EQ(e.stage, Stage::EXECUTION);
        EXPECT_NE(dynamic_cast<const support::NotImplementedError*>(support::exception_object(e.cause())), nullptr);
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, vemo_core::LogLevel::warning);
    EXPECT_EQ(records[0].logger, "vemo_tools.code_interpreter.code_sandbox.code_interpreter_sandbox");
    // The warning's fields carry the error code, backend and file count, with sandbox_id null when
    // no id is set.
    EXPECT_EQ(records[0].fields.dump(),
              R"({"error_code":"execution","backend":"FakeSandbox","sandbox_id":null,"file_count":2})");
    EXPECT_TRUE(records[0].exception);
    const auto spans = recorder->finished_spans();
    ASSERT_EQ(spans.size(), 1U);
    // Without an id the span omits the attribute but marks status error.
    EXPECT_EQ(spans[0].attribute("qz_sandbox.sandbox_id"), nullptr);
    ASSERT_NE(spans[0].attribute("qz_sandbox.status"), nullptr);
    EXPECT_EQ(*spans[0].attribute("qz_sandbox.status"), sdk::otel::AttributeValue("error"));
    EXPECT_EQ(spans[0].status, sdk::otel::Status::error);

    // The default hook on its own names the most derived class.
    try {
        // The default hook called directly throws NotImplementedError naming the most derived
        // class.
        run_coro(sandbox._write_files({}, support::Deadline()));
        ADD_FAILURE();
    } catch (const support::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "FakeSandbox does not implement _write_files");
    }
}

// A hook that is still writing when the caller is cancelled.
class SlowWritingSandbox final : public FakeSandbox {
public:
    bool write_started = false;

protected:
    asio::awaitable<void> _write_files(std::vector<UploadEntry>, support::Deadline) override {
        // Set before the sleep, so the test can check that the write began before it cancels.
        write_started = true;
        co_await sleep_for(10s);
    }
};

TEST(CodeInterpreterSandbox, CancellationWhileTheHookWritesPassesUnchanged) {
    testing::ScopedRecorder recorder;
    vemo_core::ScopedLogCapture capture;
    SlowWritingSandbox sandbox;
    sandbox.id = "sb-2";
    const std::vector<vemo_inference::Attachment> files{{"a.csv", "12"}};
    asio::io_context io;
    asio::cancellation_signal signal;
    std::exception_ptr outcome;
    asio::co_spawn(io, sandbox._upload_files(files),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { outcome = e; }));
    testing::run_until_parked(io);
    EXPECT_TRUE(sandbox.write_started);
    signal.emit(asio::cancellation_type::terminal);
    const auto begin = Clock::now();
    io.run();
    // Cancellation interrupts the 10 s write promptly.
    EXPECT_LT(Clock::now() - begin, 5s);
    ASSERT_TRUE(outcome);
    // The cancellation reaches the caller unwrapped, with no warning logged.
    EXPECT_TRUE(support::is_cancellation(outcome)) << format_error_chain(outcome);
    EXPECT_TRUE(capture.records().empty());
    const auto spans = recorder->finished_spans();
    ASSERT_EQ(spans.size(), 1U);
    // The status attribute is never set on cancellation, but file_count was set before the write.
    EXPECT_EQ(spans[0].attribute("qz_sandbox.status"), nullptr);
    EXPECT_NE(spans[0].attribute("qz_sandbox.file_count"), nullptr);  // set before the write
    EXPECT_EQ(spans[0].status, sdk::otel::Status::error);             // the span records what left it
}

TEST(CodeInterpreterSandbox, UploadWithTracingOffBehavesTheSame) {
    struct NoProvider {
        // Saves the current provider, clears it for the scope, and restores it on destruction.
        std::shared_ptr<sdk::otel::TracerProvider> previous = sdk::otel::get_tracer_provider();
        NoProvider() { sdk::otel::set_tracer_provider(nullptr); }
        ~NoProvider() { sdk::otel::set_tracer_provider(previous); }
    } off;
    vemo_core::ScopedLogCapture capture;
    WritingSandbox writer;
    const std::vector<vemo_inference::Attachment> files{{"a.csv", "12"}};
    // "/in" gets a separating slash before the file name.
    run_coro(writer._upload_files(files, std::string("/in")));
    using P = std::vector<std::pair<std::string, std::string>>;
    ASSERT_EQ(writer.batches.size(), 1U);
    EXPECT_EQ(writer.batches[0], (P{{"/in/a.csv", "12"}}));

    FakeSandbox without_hook;
    EXPECT_THROW(run_coro(without_hook._upload_files(files)), SandboxExecutionError);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    // With tracing off the failure still logs the same message.
    EXPECT_EQ(records[0].message,
              "Failed to upload 1 file(s) to sandbox backend 'FakeSandbox': FakeSandbox does not implement _write_files");
}

TEST(CodeInterpreterSandbox, InstallSteps) {
    vemo_core::ScopedLogCapture capture;
    // Nothing requested: nothing runs, whatever the language.
    FakeSandbox none({.language = "JavaScript"});
    // No packages requested, so no code runs even for a non-Python language.
    run_coro(none._install_additional_packages());
    EXPECT_TRUE(none.codes.empty());

    // A language without an installer: one warning, nothing runs.
    run_coro(none._setup_python_channels());
    FakeSandbox js({.language = "JavaScript", .additional_packages = {"left-pad"}});
    // With packages, the warning lists them as not installed and still nothing runs.
    run_coro(js._setup_python_channels());
    EXPECT_TRUE(js.codes.empty());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].message,
              "Skipping automatic Python setup for language 'JavaScript': `additional_packages` installs cover "
              "Python (pip) only. The sandbox still executes 'JavaScript' normally \u2014 install packages "
              "yourself via `execute_command(...)`.");
    EXPECT_EQ(records[1].message,
              "Skipping automatic Python setup for language 'JavaScript': `additional_packages` installs cover "
              "Python (pip) only. ['left-pad'] was NOT installed. The sandbox still executes 'JavaScript' "
              "normally \u2014 install packages yourself via `execute_command(...)`.");
    EXPECT_EQ(records[1].level, vemo_core::LogLevel::warning);
    // Installing directly for a non-Python language is refused with invalid_argument.
    EXPECT_THROW(run_coro(js._install_additional_packages()), std::invalid_argument);
    // Package names that are not UTF-8 are shown, not refused: a log text never fails the start.
    FakeSandbox odd({.language = "r", .additional_packages = {"caf\xe9"}});
    run_coro(odd._setup_python_channels());
    EXPECT_THAT(capture.records().back().message, ::testing::HasSubstr("['caf\uFFFD'] was NOT installed."));

    // Python: one run of the script with the install budget; a failed run becomes the stage error.
    FakeSandbox py({.additional_packages = {"numpy==1.26"}});
    run_coro(py._setup_python_channels());
    ASSERT_EQ(py.codes.size(), 1U);
    EXPECT_EQ(py.codes[0], get_install_code("python", {"numpy==1.26"}));
    // The install runs the code from get_install_code with a 300 s timeout.
    EXPECT_EQ(py.timeouts[0], Seconds(300));
    // Without a trace context the run gets no parent span.
    EXPECT_EQ(py.parents[0], nullptr);
    // The caller's span reaches the install's run as its parent, passed along rather than stored.
    const sdk::otel::TraceContext creation(sdk::otel::get_tracer("test").start_span("creation"));
    run_coro(py._setup_python_channels(creation));
    EXPECT_EQ(py.parents.back(), creation.span());
    // A failed install run uses _detail's text (here stderr) in the error. It has no cause, is not
    // transient, and its stage is PACKAGE_INSTALL.
    py.next_result = ExecutionResult::create(ExecutionStatus::ERROR, {}, {.stderr = "boom"});
    try {
        run_coro(py._install_additional_packages());
        ADD_FAILURE();
    } catch (const SandboxExecutionError& e) {
        EXPECT_STREQ(e.what(), "Failed to install additional packages ['numpy==1.26']: boom");
        EXPECT_EQ(e.stage, Stage::PACKAGE_INSTALL);
        EXPECT_FALSE(e.cause());
        EXPECT_FALSE(e.transient());
    }
}

TEST(RunReport, EveryResultCarriesItsStatusOnTheSpanAndItsDuration) {
    struct Case {
        const char* name;
        std::optional<std::string> id;
        ExecutionStatus status;
    };
    const Case cases[] = {{"with an id", "sbx-1", ExecutionStatus::TIMEOUT},
                          {"before start", std::nullopt, ExecutionStatus::SUCCESS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedRecorder recorder;
        {
            const sdk::otel::TraceContext span(sdk::otel::get_tracer("test").start_span("run"));
            // Binds the code and an optional sandbox id to the span.
            RunReport report(span, "print(1)", c.id);
            EXPECT_EQ(report.code(), "print(1)");
            const ExecutionResult r = c.status == ExecutionStatus::SUCCESS
                                          ? report.result(c.status, {.stdout = "1\n"})
                                          : report.failed(c.status, "late");
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.code, "print(1)");
            EXPECT_EQ(r.text, c.status == ExecutionStatus::SUCCESS ? "1\n" : "late");
            // Both paths stamp a non-negative duration.
            ASSERT_TRUE(r.duration_ms.has_value());
            EXPECT_GE(*r.duration_ms, 0);
            // Ending the span lets the recorder see it as finished.
            span.span()->end();
        }
        const auto spans = recorder->finished_spans();
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_EQ(std::get<std::string>(*spans[0].attribute(SpanAttr::STATUS)), value(c.status));
        if (c.id) {
            EXPECT_EQ(std::get<std::string>(*spans[0].attribute(SpanAttr::SANDBOX_ID)), *c.id);
        } else {
            // With no id the span carries no sandbox id attribute.
            EXPECT_EQ(spans[0].attribute(SpanAttr::SANDBOX_ID), nullptr);
        }
    }
}

TEST(CodeInterpreterSandbox, DetailAndRaiseIfFailed) {
    FakeSandbox s({.additional_packages = {"a", "b"}});
    // _detail prefers error, then stderr, and otherwise gives the status and exit code, here
    // "error (exit code 1)".
    EXPECT_EQ(s._detail(ExecutionResult::create(ExecutionStatus::ERROR, {}, {.stderr = "err", .error = "e"})), "e");
    EXPECT_EQ(s._detail(ExecutionResult::create(ExecutionStatus::ERROR, {}, {.stderr = "err"})), "err");
    EXPECT_EQ(s._detail(ExecutionResult::create(ExecutionStatus::ERROR, {})), "error (exit code 1)");
    // A success is never raised, even with stderr; every other status raises
    // SandboxExecutionError.
    EXPECT_NO_THROW(s._raise_if_failed(ExecutionResult::create(ExecutionStatus::SUCCESS, {}, {.stderr = "warn"})));
    for (auto status : {ExecutionStatus::ERROR, ExecutionStatus::TIMEOUT, ExecutionStatus::UNKNOWN}) {
        EXPECT_THROW(s._raise_if_failed(ExecutionResult::create(status, {})), SandboxExecutionError);
    }
    // The failure is described whatever bytes the package names hold.
    FakeSandbox odd({.additional_packages = {"caf\xe9"}});
    try {
        odd._raise_if_failed(ExecutionResult::create(ExecutionStatus::ERROR, {}, {.stderr = "\xff"}));
        ADD_FAILURE();
    } catch (const SandboxExecutionError& e) {
        // The package name's invalid byte is replaced, while the stderr detail is kept as raw
        // bytes.
        EXPECT_STREQ(e.what(), "Failed to install additional packages ['caf\uFFFD']: \xff");
    }
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_sandbox
