/*
 * Tests E2BSandbox against a fake provider client: creation with lifetime resolution, retries,
 * package install and rollback; how code and command outcomes map to ExecutionResult statuses;
 * uploads and downloads within the caller's time budget; and teardown, lease renewal and the
 * deprecated transport resets. Each fixture test gets a fresh FakeSandboxClient that records every
 * create call and sandbox, plus a log capture. Provider behaviour is scripted with Steps (delay,
 * exception, optional gate) and RunScripts, so failures, timing and cancellation fall at exact
 * points. with_teardown_at runs a terminate while an operation is parked mid-call, to show what
 * the operation does once its handles are gone.
 */
#include "vemo_tools/code_interpreter/code_sandbox/e2b_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <limits>

#include "tests/code_interpreter/run_coro.hpp"
#include "tests/code_template/fake_e2b_template.hpp"
#include "tests/e2b/fake_e2b_sandbox.hpp"
#include "tests/http/test_server.hpp"
#include "tests/tracing/scoped_recorder.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/sdk/http/errors.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/deprecation.hpp"
#include "vemo_tools/code_interpreter/observability.hpp"

namespace {

namespace asio = boost::asio;
namespace e2b = vemo_tools::sdk::e2b;
namespace http = vemo_tools::sdk::http;
namespace support = vemo_tools::support;
using namespace vemo_tools::code_interpreter;
using namespace vemo_tools::code_interpreter::code_sandbox;
using namespace std::chrono_literals;
using vemo_tools::testing::error;
using vemo_tools::testing::FakeSandbox;
using vemo_tools::testing::FakeSandboxClient;
using vemo_tools::testing::RunScript;
using vemo_tools::testing::cancel_after;
using vemo_tools::testing::failure_of;
using vemo_tools::testing::run_coro;
using vemo_tools::testing::Step;
using ::testing::HasSubstr;

// Keeps only the messages at the given level, in the order they were logged.
std::vector<std::string> messages(const vemo_core::ScopedLogCapture& logs, vemo_core::LogLevel level) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.level == level) out.push_back(r.message);
    return out;
}

// Runs `op` until it waits at `gate`, then tears `sandbox` down on the same io_context and only
// then opens the gate.
template <class T>
T with_teardown_at(const std::shared_ptr<E2BSandbox>& sandbox, asio::awaitable<T> op,
                   const std::shared_ptr<vemo_tools::testing::Gate>& gate) {
    // A private io_context, so the operation and the teardown interleave only at suspension
    // points, on one thread.
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(op), asio::use_future);
    // Runs handlers until the operation can go no further; the expectation then checks that it is
    // parked at the gate and not finished or stuck elsewhere.
    vemo_tools::testing::run_until_parked(io);
    EXPECT_TRUE(gate->wake) << "the operation is not waiting at the gate";
    auto teardown = [](std::shared_ptr<E2BSandbox> s,
                       std::shared_ptr<vemo_tools::testing::Gate> g) -> asio::awaitable<void> {
        // terminate completes before the gate opens, so the operation resumes only after the
        // sandbox's handles are cleared.
        co_await s->terminate();
        g->open();
    };
    auto torn_down = asio::co_spawn(io, teardown(sandbox, gate), asio::use_future);
    io.run();
    // The teardown's exception, if any, surfaces first, before the operation's result is taken.
    torn_down.get();
    return result.get();
}

class E2BSandboxTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeSandboxClient> client = std::make_shared<FakeSandboxClient>();
    vemo_core::ScopedLogCapture logs;

    // A 10 ms backoff keeps the retry tests fast.
    E2BCreateOptions options() {
        E2BCreateOptions o;
        o.client = client;
        o.create_backoff = 10ms;
        return o;
    }

    // Runs create to completion on its own context, with the fixture's fake client in the options.
    std::shared_ptr<E2BSandbox> make(E2BCreateOptions o) { return run_coro(E2BSandbox::create("key", std::move(o))); }
    std::shared_ptr<E2BSandbox> make() { return make(options()); }
    // The sandbox from the newest create call, so after a reused fixture or a retry it is the
    // latest one.
    FakeSandbox& fake() { return *client->created.back(); }
};

// ---- Creation -----------------------------------------------------------------------------------

TEST_F(E2BSandboxTest, LifetimeIsResolvedOnceAndTheLegacyOptionNeverReachesTheProvider) {
    // Lifetime order: sandbox_timeout wins over the legacy "timeout" extra (900 over 60), the
    // legacy value is used when it stands alone, and 600 is the default. 1.9 is sent as 1, while
    // 0.5, -3 and 0 are rejected before any provider call. Other extras such as metadata reach the
    // provider, but "timeout" never does.
    struct Case {
        std::optional<double> sandbox_timeout;
        nlohmann::ordered_json legacy;  // null: no "timeout" option
        std::optional<std::int64_t> lifetime;  // none: rejected
        std::string rejected_value = "";
    };
    const std::vector<Case> cases = {
        {std::nullopt, nullptr, 600},
        {900, 60, 900},
        {std::nullopt, 120, 120},
        {1.9, nullptr, 1},
        {0.5, nullptr, std::nullopt, "0.5"},
        {-3, nullptr, std::nullopt, "-3"},
        {std::nullopt, 0, std::nullopt, "0"},
    };
    for (const auto& c : cases) {
        // -999 only marks an unset sandbox_timeout in the trace text.
        SCOPED_TRACE(testing::Message() << "sandbox_timeout=" << c.sandbox_timeout.value_or(-999) << " legacy=" << c.legacy);
        // The fixture's client is shared across cases, so its call log is cleared for each one.
        client->calls.clear();
        auto o = options();
        if (c.sandbox_timeout) o.sandbox_timeout = support::Seconds(*c.sandbox_timeout);
        if (!c.legacy.is_null()) o.extra["timeout"] = c.legacy;
        o.extra["metadata"] = {{"user", "u1"}};
        if (c.lifetime) {
            make(std::move(o));
            ASSERT_EQ(client->calls.size(), 1u);
            EXPECT_EQ(client->calls[0].timeout, *c.lifetime);
            EXPECT_EQ(client->calls[0].extra, (nlohmann::ordered_json{{"metadata", {{"user", "u1"}}}}));
            EXPECT_EQ(client->calls[0].api_key.reveal(), "key");
        } else {
            auto e = failure_of(E2BSandbox::create("key", std::move(o)));
            try {
                std::rethrow_exception(e);
            } catch (const std::invalid_argument& ex) {
                // The rejected value appears as it was given, e.g. "0.5" and not a rounded number.
                EXPECT_EQ(std::string(ex.what()), "sandbox timeout must be a positive number of seconds, got " + c.rejected_value);
            }
            EXPECT_TRUE(client->calls.empty());
        }
    }
}

// create_retries counts all attempts, not extra ones: 3 allows three calls, and each failure
// before the last logs "retry i/3". Only transient errors are retried; an authentication error or
// a plain TimeoutError ends at once. The final error is a SandboxStartError at CREATE that keeps
// the last cause and whether it was transient.
TEST_F(E2BSandboxTest, RetriesOnlyTransientFailuresAndLogsEachRetry) {
    struct Case {
        std::string name;
        std::vector<std::exception_ptr> failures;
        int retries;
        std::size_t attempts;
        bool succeeds;
        bool transient;  // of the raised error
    };
    const std::vector<Case> cases = {
        {"two timeouts then success", {error(e2b::TimeoutException("t1")), error(e2b::RateLimitException("r2"))}, 3, 3, true, true},
        {"three transient failures", {error(http::ConnectError("c1")), error(http::ReadTimeout("c2")), error(e2b::TimeoutException("c3"))}, 3, 3, false, true},
        {"authentication is final", {error(e2b::AuthenticationException("bad key"))}, 3, 1, false, false},
        {"a plain platform timeout is final", {error(support::TimeoutError("plain"))}, 3, 1, false, false},
        {"one attempt only", {error(e2b::TimeoutException("t"))}, 1, 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client per case, since create_steps are used up and calls pile up.
        client = std::make_shared<FakeSandboxClient>();
        logs.clear();
        for (const auto& f : c.failures) client->create_steps.push_back(Step{0ms, f});
        auto o = options();
        o.create_retries = c.retries;
        auto e = failure_of(E2BSandbox::create("key", std::move(o)));
        EXPECT_EQ(client->calls.size(), c.attempts);
        EXPECT_EQ(e == nullptr, c.succeeds);
        std::vector<std::string> expected_logs;
        // For two failures before a success: "retry 1/3 after: ... t1" and "retry 2/3 after: ...
        // r2", each wrapping the cause as "Failed to start E2B sandbox: <cause>".
        for (std::size_t i = 0; i + 1 < c.attempts; ++i) {
            const auto* cause = support::exception_object(c.failures[i]);
            expected_logs.push_back(fmt::format("Sandbox operation retry {}/{} after: Failed to start E2B sandbox: {}", i + 1,
                                                c.retries, cause->what()));
        }
        EXPECT_EQ(messages(logs, vemo_core::LogLevel::info), expected_logs);
        if (!c.succeeds) {
            try {
                std::rethrow_exception(e);
            } catch (const SandboxStartError& start) {
                EXPECT_EQ(start.stage, Stage::CREATE);
                EXPECT_EQ(start.transient(), c.transient);
                EXPECT_EQ(start.cause(), c.failures.back());
            }
        }
    }
}

// Zero attempts and a negative backoff are both rejected as invalid_argument before the provider
// is called at all.
TEST_F(E2BSandboxTest, BadRetrySettingsAreRejectedBeforeAnyProviderCall) {
    auto o = options();
    o.create_retries = 0;
    auto e = failure_of(E2BSandbox::create("key", o));
    EXPECT_THROW(std::rethrow_exception(e), std::invalid_argument);
    o.create_retries = 3;
    o.create_backoff = -1s;
    e = failure_of(E2BSandbox::create("key", o));
    EXPECT_THROW(std::rethrow_exception(e), std::invalid_argument);
    EXPECT_TRUE(client->calls.empty());
}

// A run whose result carries a code error, as a failed install gives; it is reused by the install
// tests below.
RunScript failed_run() {
    RunScript s;
    s.result.error = e2b::ExecutionError{"ModuleNotFoundError", "No module named 'nope'", std::nullopt};
    return s;
}

// A failed install is a SandboxExecutionError at PACKAGE_INSTALL and is not retried. The sandbox
// is killed once; a refused kill only logs a warning and does not replace the install error. The
// install run gets DEFAULT_INSTALL_TIMEOUT.
TEST_F(E2BSandboxTest, FailedInstallKillsTheSandboxAndIsNotRetried) {
    client->prepare = [](FakeSandbox& s) {
        s.on_run = [](const std::string&) { return failed_run(); };
        s.kill_steps.push_back(Step{0ms, error(e2b::SandboxException("kill refused"))});
    };
    auto o = options();
    o.additional_packages = {"nope"};
    auto e = failure_of(E2BSandbox::create("key", std::move(o)));
    try {
        std::rethrow_exception(e);
    } catch (const SandboxExecutionError& install) {
        EXPECT_EQ(install.stage, Stage::PACKAGE_INSTALL);
        EXPECT_THAT(install.what(), HasSubstr("ModuleNotFoundError: No module named 'nope'"));
    }
    ASSERT_EQ(client->calls.size(), 1u);
    EXPECT_EQ(fake().kills, 1);
    EXPECT_EQ(fake().runs.at(0).timeout, DEFAULT_INSTALL_TIMEOUT);
    EXPECT_THAT(messages(logs, vemo_core::LogLevel::warning),
                ::testing::Contains("Failed to kill E2B sandbox after a failed create: kill refused"));
}

// Cancelled while the install runs: the created sandbox is killed before the cancellation leaves
// create, and no second create follows.
TEST_F(E2BSandboxTest, CancellationDuringInstallKillsTheSandboxThenPropagates) {
    client->prepare = [](FakeSandbox& s) {
        s.on_run = [](const std::string&) { return RunScript{.delay_after = 10s}; };
    };
    auto o = options();
    o.additional_packages = {"numpy"};
    auto e = cancel_after(E2BSandbox::create("key", std::move(o)), 50ms);
    EXPECT_TRUE(support::is_cancellation(e));
    ASSERT_EQ(client->created.size(), 1u);
    EXPECT_EQ(fake().kills, 1);
    EXPECT_EQ(client->calls.size(), 1u);
}

// Cancelled during the provider call itself: no sandbox exists yet, so nothing is created and
// nothing killed.
TEST_F(E2BSandboxTest, CancellationDuringTheProviderCallKillsNothing) {
    client->create_steps.push_back(Step{10s, nullptr});
    auto e = cancel_after(E2BSandbox::create("key", options()), 50ms);
    EXPECT_TRUE(support::is_cancellation(e));
    EXPECT_TRUE(client->created.empty());
}

// Every creation failure counts as transient.
class EagerRetrySandbox : public E2BSandbox {
public:
    using E2BSandbox::E2BSandbox;
    // create<EagerRetrySandbox> uses this class's static check, which makes even the install
    // failure retryable.
    static bool _is_transient_create_error(const std::exception&) noexcept { return true; }
};

// The install fails, the sandbox is rolled back, and the retry is announced. Cancellation then
// lands in the 10 s pause, so there is one provider call, one kill and one info log.
TEST_F(E2BSandboxTest, CancellationDuringThePauseEndsCreationAfterTheRollback) {
    client->prepare = [](FakeSandbox& s) { s.on_run = [](const std::string&) { return failed_run(); }; };
    auto o = options();
    o.additional_packages = {"nope"};
    o.create_backoff = 10s;
    auto e = cancel_after(E2BSandbox::create<EagerRetrySandbox>("key", std::move(o)), 100ms);
    EXPECT_TRUE(support::is_cancellation(e));
    ASSERT_EQ(client->calls.size(), 1u);
    EXPECT_EQ(fake().kills, 1);
    EXPECT_EQ(messages(logs, vemo_core::LogLevel::info).size(), 1u);  // the retry was announced
}

// The rollback kill is scripted to take an hour, yet create still reports the install failure
// without waiting for it. The kill neither finishes nor fails, so no warning is logged.
TEST_F(E2BSandboxTest, RollbackKillOutlastingItsBoundDoesNotHoldTheFailureBack) {
    client->prepare = [](FakeSandbox& s) {
        s.on_run = [](const std::string&) { return failed_run(); };
        s.kill_steps.push_back(Step{std::chrono::hours(1), nullptr});
    };
    auto o = options();
    o.additional_packages = {"nope"};
    asio::io_context io;
    std::exception_ptr outcome;
    bool done = false;
    asio::co_spawn(io, E2BSandbox::create("key", std::move(o)), [&](std::exception_ptr e, auto&&...) {
        outcome = e;
        done = true;
        io.stop();  // the kill runs on, detached; dropping it here ends the test
    });
    // Returns once io.stop() runs in the completion handler, even though the detached kill still
    // has work queued.
    io.run();
    ASSERT_TRUE(done);
    try {
        std::rethrow_exception(outcome);
    } catch (const SandboxExecutionError& install) {
        EXPECT_EQ(install.stage, Stage::PACKAGE_INSTALL);
    }
    EXPECT_EQ(fake().kills, 1);
    EXPECT_EQ(client->calls.size(), 1u);
    EXPECT_TRUE(messages(logs, vemo_core::LogLevel::warning).empty());
}

// Packages are installed only for Python. With "r" nothing runs, one warning is logged, and the
// language is kept on the sandbox.
TEST_F(E2BSandboxTest, NonPythonLanguageSkipsTheInstall) {
    auto o = options();
    o.language = "r";
    o.additional_packages = {"dplyr"};
    auto sandbox = make(std::move(o));
    EXPECT_TRUE(fake().runs.empty());
    EXPECT_EQ(sandbox->language, "r");
    EXPECT_EQ(messages(logs, vemo_core::LogLevel::warning).size(), 1u);
}

class CountingSandbox : public E2BSandbox {
public:
    using E2BSandbox::E2BSandbox;
    // Static and never reset, so the count covers every create through this class in the process.
    static inline int attempts = 0;
    // The reverse of the default rule: authentication failures are retried here, so the scripted
    // AuthenticationException leads to a second attempt.
    static bool _is_transient_create_error(const std::exception& e) noexcept {
        return dynamic_cast<const e2b::AuthenticationException*>(&e) != nullptr;
    }
    // Counts each attempt, then defers to the base class's single attempt.
    static asio::awaitable<std::shared_ptr<E2BSandbox>> _create_once(E2BCreateOnceArgs args, E2BSandboxClass cls) {
        ++attempts;
        co_return co_await E2BSandbox::_create_once(std::move(args), std::move(cls));
    }
};

// create<CountingSandbox> calls the derived static hooks: two attempts, and the returned sandbox
// is the one from the second provider call.
TEST_F(E2BSandboxTest, CreateOnADerivedClassUsesItsOwnSteps) {
    client->create_steps.push_back(Step{0ms, error(e2b::AuthenticationException("flaky"))});
    std::shared_ptr<CountingSandbox> sandbox = run_coro(E2BSandbox::create<CountingSandbox>("key", options()));
    ASSERT_NE(sandbox, nullptr);
    EXPECT_EQ(CountingSandbox::attempts, 2);
    EXPECT_EQ(sandbox->sandbox_id(), "sbx-2");
}

// The install's EXECUTE_CODE span finishes first and is a child of the CREATE span. The CREATE
// span carries the backend, the template id and the new sandbox id.
TEST_F(E2BSandboxTest, CreationSpanCarriesTemplateAndSandboxIdAndNestsTheInstall) {
    vemo_tools::testing::ScopedRecorder recorder;
    auto o = options();
    o.template_ = "my-template";
    o.additional_packages = {"numpy"};
    auto sandbox = make(std::move(o));
    EXPECT_EQ(client->calls.at(0).template_, "my-template");
    const auto spans = recorder->finished_spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].name, SpanName::EXECUTE_CODE);
    EXPECT_EQ(spans[1].name, SpanName::CREATE);
    EXPECT_EQ(spans[0].parent_span_id, spans[1].context.span_id);
    EXPECT_EQ(std::get<std::string>(*spans[1].attribute(SpanAttr::BACKEND)), "e2b");
    EXPECT_EQ(std::get<std::string>(*spans[1].attribute(SpanAttr::TEMPLATE_ID)), "my-template");
    EXPECT_EQ(std::get<std::string>(*spans[1].attribute(SpanAttr::SANDBOX_ID)), "sbx-1");
}

// With ensure_default_template on, the default alias (registered in the fake template client) is
// used only while template_ is unset. An explicit template always wins.
TEST_F(E2BSandboxTest, DefaultTemplateIsEnsuredOnlyWhenNoTemplateIsGiven) {
    auto templates = std::make_shared<vemo_tools::testing::FakeTemplateClient>();
    templates->add_alias(std::string(E2BConfig::DEFAULT_TEMPLATE_ALIAS), {"default"});
    auto o = options();
    o.ensure_default_template = true;
    o.template_client = templates;
    make(o);
    EXPECT_EQ(client->calls.back().template_, std::string(E2BConfig::DEFAULT_TEMPLATE_ALIAS));
    o.template_ = "mine";
    make(o);
    EXPECT_EQ(client->calls.back().template_, "mine");
}

// ---- Code execution -----------------------------------------------------------------------------

TEST_F(E2BSandboxTest, ExecuteCodeMapsEveryOutcome) {
    // Outcome map: code errors are ERROR with the traceback followed by "Name: value". A provider
    // timeout is TIMEOUT and keeps the newest streamed output after a truncation notice, for
    // stdout and stderr separately. Failing before any output gives ERROR; failing after output,
    // or on a broken stream, gives UNKNOWN. A refused connection is ERROR with retry_safe set.
    // Text that is not UTF-8 passes through.
    struct Case {
        std::string name;
        RunScript script;
        ExecutionStatus status;
        std::string stdout;
        std::string stderr;
        // Compared with StartsWith, so longer error texts still match.
        std::string error;  // a prefix
        // None means the result carries no failure detail at all.
        std::optional<bool> retry_safe;  // none: no failure detail
    };
    // 300 KiB in one line, more than an output bound keeps, so the timeout cases show the
    // truncation notice.
    const std::string big(300 * 1024, 'x');
    std::vector<Case> cases;
    {
        RunScript s;
        s.lines = {{false, "hi\n"}, {true, "warn\n"}};
        s.result.logs = e2b::ExecutionLogs{{"hi\n", "there\n"}, {"warn\n"}};
        cases.push_back({"success joins chunks without blank lines", s, ExecutionStatus::SUCCESS, "hi\nthere\n", "warn\n", "", std::nullopt});
    }
    {
        RunScript s;
        s.result.logs = e2b::ExecutionLogs{{"a"}, {}};
        s.result.error = e2b::ExecutionError{"ZeroDivisionError", "division by zero", "Traceback (most recent call last):\n  line 1\n"};
        cases.push_back({"code error renders the traceback", s, ExecutionStatus::ERROR, "a", "",
                         "Traceback (most recent call last):\n  line 1\n\nZeroDivisionError: division by zero", std::nullopt});
    }
    {
        RunScript s;
        s.lines = {{false, big + "\n"}, {false, "last\n"}};
        s.error = error(e2b::TimeoutException("Execution timed out"));
        cases.push_back({"timeout keeps the newest streamed output", s, ExecutionStatus::TIMEOUT,
                         output_truncated_notice(big.size() + 1, false) + "\nlast", "", "Execution timed out", std::nullopt});
    }
    {
        RunScript s;
        s.lines = {{false, "out\n"}, {true, big + "\n"}, {true, "last\n"}};
        s.error = error(e2b::TimeoutException("Execution timed out"));
        cases.push_back({"timeout bounds standard error alone", s, ExecutionStatus::TIMEOUT, "out",
                         output_truncated_notice(big.size() + 1, false) + "\nlast", "Execution timed out", std::nullopt});
    }
    {
        RunScript s;
        s.error = error(http::ConnectError("connection refused"));
        cases.push_back({"refused connection is a retry-safe error", s, ExecutionStatus::ERROR, "", "",
                         "ConnectError: connection refused", true});
    }
    {
        RunScript s;
        s.lines = {{false, "partial\n"}};
        s.error = error(http::StreamBroken("connection reset"));
        cases.push_back({"broken stream is unknown", s, ExecutionStatus::UNKNOWN, "partial", "",
                         "StreamBroken: connection reset", false});
    }
    {
        RunScript s;
        s.error = error(e2b::AuthenticationException("401 Unauthorized"));
        cases.push_back({"provider error before output", s, ExecutionStatus::ERROR, "", "", "401 Unauthorized", std::nullopt});
    }
    {
        RunScript s;
        s.lines = {{true, "boom\n"}};
        s.error = error(e2b::SandboxException("502: gone"));
        cases.push_back({"provider error after output is unknown", s, ExecutionStatus::UNKNOWN, "", "boom",
                         "SandboxException: 502: gone", false});
    }
    {
        RunScript s;
        s.result.error = e2b::ExecutionError{"Err\xff", "caf\xe9", std::nullopt};
        cases.push_back({"code error that is not UTF-8 is still a code error", s, ExecutionStatus::ERROR, "", "",
                         "Err\xff: caf\xe9", std::nullopt});
    }
    // One sandbox serves every case; on_run is swapped to the case's script before each run.
    auto sandbox = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vemo_tools::testing::ScopedRecorder recorder;
        fake().on_run = [&](const std::string&) { return c.script; };
        std::vector<std::string> forwarded;
        ExecuteCodeOptions o;
        o.on_stdout = [&](std::string_view line) { forwarded.emplace_back(line); };
        const ExecutionResult r = run_coro(sandbox->execute_code("print(1)", std::move(o)));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.stdout, c.stdout);
        EXPECT_EQ(r.stderr, c.stderr);
        EXPECT_THAT(r.error, ::testing::StartsWith(c.error));
        // Exit code 0 only on success; every other status reports 1.
        EXPECT_EQ(r.exit_code, c.status == ExecutionStatus::SUCCESS ? 0 : 1);
        EXPECT_TRUE(r.duration_ms.has_value());
        EXPECT_EQ(r.failure.has_value(), c.retry_safe.has_value());
        if (r.failure && c.retry_safe) {
            EXPECT_EQ(r.failure->retry_safe, *c.retry_safe);
        }
        // Lines passed to on_stdout never keep their trailing line feed.
        for (const auto& line : forwarded) EXPECT_FALSE(!line.empty() && line.back() == '\n');
        const auto spans = recorder->finished_spans();
        ASSERT_EQ(spans.size(), 1u);
        // The span's status text matches the result's status for every outcome.
        EXPECT_EQ(std::get<std::string>(*spans[0].attribute(SpanAttr::STATUS)), value(c.status));
        EXPECT_EQ(std::get<std::string>(*spans[0].attribute(SpanAttr::SANDBOX_ID)), "sbx-1");
    }
}

// Chunks are joined with LF, except after a chunk that already ends in LF, and empty chunks still
// count. E.g. {"a\n", "", "b"}: "a\n" needs no separator, "" does, giving "a\n\nb". {""} stays "".
TEST_F(E2BSandboxTest, FinishedRunJoinsProviderChunksKeepingEmptyOnes) {
    struct Case {
        std::vector<std::string> chunks;
        std::string joined;
    };
    const std::vector<Case> cases = {
        {{"a", "b"}, "a\nb"},
        {{"a\n", "b\n"}, "a\nb\n"},
        {{"a", "", "b"}, "a\n\nb"},
        {{"", "x"}, "\nx"},
        {{"a\n", "", "b"}, "a\n\nb"},
        {{""}, ""},
    };
    auto sandbox = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.chunks));
        fake().on_run = [&](const std::string&) {
            RunScript s;
            s.result.logs = e2b::ExecutionLogs{c.chunks, c.chunks};
            return s;
        };
        const ExecutionResult r = run_coro(sandbox->execute_code("x"));
        EXPECT_EQ(r.stdout, c.joined);
        EXPECT_EQ(r.stderr, c.joined);
    }
}

TEST_F(E2BSandboxTest, ExecuteCodePassesLimitsEnvAndLanguage) {
    auto sandbox = make();
    struct Case {
        std::optional<double> timeout;
        double sent;
    };
    // No timeout sends the 30 s default, while 0 and -5 both send 0, meaning no limit. No env is
    // sent unless one is given, the language defaults to python, and both output handlers are
    // always attached.
    for (const Case c : {Case{std::nullopt, 30}, Case{0, 0}, Case{-5, 0}, Case{45, 45}}) {
        ExecuteCodeOptions o;
        if (c.timeout) o.timeout = support::Seconds(*c.timeout);
        run_coro(sandbox->execute_code("x", std::move(o)));
        EXPECT_EQ(fake().runs.back().timeout, c.sent);
        EXPECT_FALSE(fake().runs.back().envs.has_value());
        EXPECT_EQ(fake().runs.back().language, "python");
        EXPECT_TRUE(fake().runs.back().has_stdout_handler && fake().runs.back().has_stderr_handler);
    }
    ExecuteCodeOptions o;
    o.env = nlohmann::ordered_json{{"A", "1"}};
    // Extra options are accepted but never reach the provider; only env is passed as envs.
    o.extra = {{"unused", true}};
    run_coro(sandbox->execute_code("x", std::move(o)));
    EXPECT_EQ(fake().runs.back().envs, (nlohmann::ordered_json{{"A", "1"}}));
}

// env must be a JSON object of strings. Anything else is reported as an ERROR result, not an
// exception, for both code and commands, and the provider is never called.
TEST_F(E2BSandboxTest, AnEnvironmentThatIsNotAnObjectOfStringsNeverReachesTheProvider) {
    auto sandbox = make();
    const std::vector<std::pair<nlohmann::ordered_json, std::string>> cases = {
        {nlohmann::ordered_json::array({"A=1"}), "env must be an object of strings, got array"},
        {nlohmann::ordered_json{{"A", 1}}, "env value of 'A' must be a string, got number"},
        {nlohmann::ordered_json("A=1"), "env must be an object of strings, got string"},
    };
    for (const auto& [env, message] : cases) {
        SCOPED_TRACE(env.dump());
        ExecuteCodeOptions code_options;
        code_options.env = env;
        ExecuteCommandOptions command_options;
        command_options.env = env;
        for (const ExecutionResult& r : {run_coro(sandbox->execute_code("x", code_options)),
                                         run_coro(sandbox->execute_command("env", command_options))}) {
            EXPECT_EQ(r.status, ExecutionStatus::ERROR);
            EXPECT_EQ(r.error, message);
        }
    }
    EXPECT_TRUE(fake().runs.empty());
    EXPECT_TRUE(fake().cmds->calls.empty());
}

TEST_F(E2BSandboxTest, FailedUploadReturnsAnErrorWithoutRunningTheCode) {
    auto sandbox = make();
    // The fake confirms only one written file out of the batch.
    fake().fs->confirm = 1;
    ExecuteCodeOptions o;
    o.files = {vemo_inference::Attachment::from_bytes("1", "a.csv"), vemo_inference::Attachment::from_bytes("2", "b.csv")};
    const ExecutionResult r = run_coro(sandbox->execute_code("print(1)", std::move(o)));
    EXPECT_EQ(r.status, ExecutionStatus::ERROR);
    // Both files go out in a single write call, under the default /files directory. A short
    // confirmation becomes an ERROR with no failure detail, and the code is not run.
    EXPECT_EQ(r.error,
              "Failed to upload 2 file(s) to sandbox backend 'e2b': Provider confirmed only 1 of 2 file(s) were written");
    EXPECT_FALSE(r.failure.has_value());
    EXPECT_TRUE(fake().runs.empty());
    ASSERT_EQ(fake().fs->writes.size(), 1u);
    EXPECT_EQ(fake().fs->writes[0], (std::vector<std::pair<std::string, std::string>>{{"/files/a.csv", "1"}, {"/files/b.csv", "2"}}));

    fake().fs->confirm.reset();
    ExecuteCodeOptions again;
    again.files = {vemo_inference::Attachment::from_bytes("1", "a.csv")};
    // A trailing slash on upload_dir does not double the separator: "/data/" with a.csv gives
    // "/data/a.csv".
    again.upload_dir = "/data/";
    EXPECT_EQ(run_coro(sandbox->execute_code("print(1)", std::move(again))).status, ExecutionStatus::SUCCESS);
    EXPECT_EQ(fake().fs->writes.back().at(0).first, "/data/a.csv");
}

// The whole call ends within the caller's limit, its upload included: the run has what the upload
// left of it. With no limit the upload is a transfer that only a stall ends.
TEST_F(E2BSandboxTest, TheRunHasWhatTheUploadLeftOfTheCallersLimit) {
    // The upload takes about 100 ms out of a 45 s limit, so the run is sent less than 44.95 s.
    // With limit 0 the run gets 0, and the upload is bounded as a transfer instead of by a
    // deadline.
    auto sandbox = make();
    fake().fs->write_step = Step{100ms, nullptr};
    for (const double limit : {45.0, 0.0}) {
        ExecuteCodeOptions o;
        o.timeout = support::Seconds(limit);
        o.files = {vemo_inference::Attachment::from_bytes("1", "a.csv")};
        EXPECT_EQ(run_coro(sandbox->execute_code("x", std::move(o))).status, ExecutionStatus::SUCCESS);
    }
    ASSERT_EQ(fake().runs.size(), 2u);
    EXPECT_GT(fake().runs[0].timeout, 0);
    EXPECT_LT(fake().runs[0].timeout, 44.95);
    EXPECT_EQ(fake().runs[1].timeout, 0);
    ASSERT_EQ(fake().fs->write_bounds.size(), 2u);
    EXPECT_EQ(fake().fs->write_bounds[0].kind(), http::Bound::Kind::caller);
    // The upload's bound carries the call's whole 45 s deadline, so upload and run share one
    // clock.
    EXPECT_EQ(fake().fs->write_bounds[0].deadline().limit(), support::Seconds(45)) << "the call's own deadline";
    EXPECT_EQ(fake().fs->write_bounds[1].kind(), http::Bound::Kind::transfer);
}

// A derived backend sets its upload label and directory in one place; no class constant can
// disagree with them.
class RelabelledSandbox : public E2BSandbox {
public:
    using E2BSandbox::E2BSandbox;

protected:
    // The backend name used in upload error messages.
    [[nodiscard]] std::string_view _backend() const override { return "relabelled"; }
    // The directory used when a call gives no upload_dir.
    [[nodiscard]] std::optional<std::string_view> _default_upload_dir() const override { return "/data"; }
};

// True if a class exposes either name as a static member; the static_assert below requires that
// neither class does.
template <class T>
concept HasLabelConstants = requires { T::BACKEND; } || requires { T::DEFAULT_UPLOAD_DIR; };

TEST_F(E2BSandboxTest, UploadLabelAndDirectoryFollowTheObjectsOwnClass) {
    static_assert(!HasLabelConstants<CodeInterpreterSandbox> && !HasLabelConstants<E2BSandbox>);
    for (const bool derived : {false, true}) {
        SCOPED_TRACE(derived);
        auto sandbox = derived ? std::shared_ptr<E2BSandbox>(run_coro(E2BSandbox::create<RelabelledSandbox>("key", options())))
                               : make();
        // Zero confirmed files forces the upload error, whose text names the backend.
        fake().fs->confirm = 0;
        ExecuteCodeOptions o;
        o.files = {vemo_inference::Attachment::from_bytes("1", "a.csv")};
        const ExecutionResult r = run_coro(sandbox->execute_code("print(1)", std::move(o)));
        EXPECT_THAT(r.error, HasSubstr(derived ? "sandbox backend 'relabelled'" : "sandbox backend 'e2b'"));
        ASSERT_EQ(fake().fs->writes.size(), 1u);
        EXPECT_EQ(fake().fs->writes[0][0].first, derived ? "/data/a.csv" : "/files/a.csv");
    }
}

TEST_F(E2BSandboxTest, TeardownDuringTheUploadLeavesTheRunToTheCheckedHandle) {
    auto sandbox = make();
    // Kept as a reference so the fake stays reachable after terminate clears the sandbox's own
    // handle.
    FakeSandbox& provider = fake();
    const auto gate = std::make_shared<vemo_tools::testing::Gate>();
    // The upload's write parks at the gate until the teardown has finished.
    provider.fs->write_step = Step{0ms, nullptr, gate};
    ExecuteCodeOptions o;
    o.files = {vemo_inference::Attachment::from_bytes("1", "a.csv")};
    const ExecutionResult r = with_teardown_at(sandbox, sandbox->execute_code("print(1)", std::move(o)), gate);
    EXPECT_EQ(sandbox->sandbox, nullptr);
    EXPECT_EQ(provider.kills, 1);
    // The handle was checked before the upload, so the run still goes to the provider and succeeds
    // even though terminate cleared and killed it meanwhile.
    EXPECT_EQ(r.status, ExecutionStatus::SUCCESS);
    EXPECT_EQ(provider.runs.size(), 1u);
}

// A default-made sandbox has no handles: execution and download throw SandboxNotInitializedError,
// while terminate and set_timeout do nothing. terminate does not even reject the zero timeout it
// refuses elsewhere.
TEST_F(E2BSandboxTest, OperationsWithoutASandboxAreNotInitialized) {
    E2BSandbox sandbox;
    EXPECT_THROW(run_coro(sandbox.execute_code("x")), SandboxNotInitializedError);
    EXPECT_THROW(run_coro(sandbox.execute_command("ls")), SandboxNotInitializedError);
    EXPECT_THROW(run_coro(sandbox.download_file("/a")), SandboxNotInitializedError);
    EXPECT_EQ(sandbox.sandbox_id(), std::nullopt);
    TerminateOptions zero;
    zero.timeout = 0s;
    run_coro(sandbox.terminate(zero));  // nothing to tear down: no validation
    run_coro(sandbox.set_timeout(5));
}

TEST_F(E2BSandboxTest, CancellingARunPropagates) {
    auto sandbox = make();
    fake().on_run = [](const std::string&) { return RunScript{.delay_after = 10s}; };
    // Cancelling a run surfaces as cancellation and not as a TIMEOUT or UNKNOWN result.
    EXPECT_TRUE(support::is_cancellation(cancel_after(sandbox->execute_code("x"), 30ms)));
}

// ---- Commands -----------------------------------------------------------------------------------

// Infinity is no limit: the provider gets none, and every operation that takes one runs to its end.
TEST_F(E2BSandboxTest, AnInfiniteLimitIsNoLimit) {
    // An infinite timeout is sent to the provider as 0 for both code and commands, and terminate
    // with an infinite budget still kills and clears the handle.
    auto sandbox = make();
    FakeSandbox& provider = fake();
    const support::Seconds inf(std::numeric_limits<double>::infinity());
    ExecuteCodeOptions code;
    code.timeout = inf;
    EXPECT_EQ(run_coro(sandbox->execute_code("print(1)", std::move(code))).status, ExecutionStatus::SUCCESS);
    EXPECT_EQ(provider.runs.back().timeout, 0);
    ExecuteCommandOptions command;
    command.timeout = inf;
    EXPECT_EQ(run_coro(sandbox->execute_command("ls", std::move(command))).status, ExecutionStatus::SUCCESS);
    EXPECT_EQ(provider.cmds->calls.back().timeout, 0);
    TerminateOptions end;
    end.timeout = inf;
    run_coro(sandbox->terminate(end));
    EXPECT_EQ(provider.kills, 1);
    EXPECT_EQ(sandbox->sandbox, nullptr);
}

// Commands default to 30 s and pass env only when given. A CommandExitException is ERROR with its
// stdout and its error text, or its message when that text is empty. A provider timeout is
// TIMEOUT. An exception of unknown type is UNKNOWN and not retry-safe, named by its type, e.g.
// "runtime_error: weird". Every failure reports exit code 1 and keeps the command in code.
TEST_F(E2BSandboxTest, ExecuteCommandMapsOutcomesAndPassesEnvAndLimits) {
    auto sandbox = make();
    auto& cmds = *fake().cmds;
    cmds.result = e2b::CommandResult{"out", std::nullopt, 0};
    ExecuteCommandOptions o;
    o.env = nlohmann::ordered_json::object();
    o.timeout = 0.5s;
    ExecutionResult r = run_coro(sandbox->execute_command("ls", o));
    EXPECT_EQ(r.status, ExecutionStatus::SUCCESS);
    EXPECT_EQ(r.stdout, "out");
    EXPECT_EQ(r.stderr, "");
    EXPECT_EQ(cmds.calls.back().timeout, 0.5);
    EXPECT_EQ(cmds.calls.back().envs, nlohmann::ordered_json::object());
    run_coro(sandbox->execute_command("ls"));
    EXPECT_EQ(cmds.calls.back().timeout, 30);
    EXPECT_FALSE(cmds.calls.back().envs.has_value());

    struct Case {
        std::exception_ptr raised;
        ExecutionStatus status;
        std::string stdout;
        std::string error;
        std::optional<bool> retry_safe;
    };
    const std::vector<Case> cases = {
        {error(e2b::CommandExitException("exit status 7", {7, "o", "e", "boom"})), ExecutionStatus::ERROR, "o", "boom", std::nullopt},
        {error(e2b::CommandExitException("exit status 7", {7, "o", "e", ""})), ExecutionStatus::ERROR, "o", "exit status 7", std::nullopt},
        {error(e2b::TimeoutException("deadline")), ExecutionStatus::TIMEOUT, "", "deadline", std::nullopt},
        {error(e2b::AuthenticationException("denied")), ExecutionStatus::ERROR, "", "denied", std::nullopt},
        {error(http::ConnectError("refused")), ExecutionStatus::ERROR, "", "ConnectError: refused", true},
        {error(std::runtime_error("weird")), ExecutionStatus::UNKNOWN, "", "runtime_error: weird", false},
    };
    for (const auto& c : cases) {
        cmds.step = Step{0ms, c.raised};
        r = run_coro(sandbox->execute_command("false"));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code, "false");
        EXPECT_EQ(r.stdout, c.stdout);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.failure.has_value(), c.retry_safe.has_value());
        if (r.failure && c.retry_safe) {
            EXPECT_EQ(r.failure->retry_safe, *c.retry_safe);
        }
    }
}

// ---- Download -----------------------------------------------------------------------------------

class E2BDownloadTest : public E2BSandboxTest {
protected:
    // Runs `op` on an io_context shared with a loopback server answering `response`.
    template <class T>
    T with_server(std::string response, const std::function<asio::awaitable<T>(std::string url)>& op) {
        // The loopback server answers every request with the same response on this io_context, so
        // the download and the server run together.
        asio::io_context io;
        http::testing::TestServer server(io, http::testing::reply(std::move(response)));
        // The signed URL carries the file path and a signature in its query string.
        return http::testing::run(io, op(server.url("/files?path=%2Ffiles%2Fa.csv&signature=s")));
    }
};

// The signed URL is tried first, and a 200 body is used as it is, even when empty, without
// touching the filesystem. A 404 logs a warning and falls back to a filesystem read of bytes. That
// read gets a bound carrying the download's own 30 s deadline and a request timeout of what is
// left after the URL attempt, which had at most half the budget.
TEST_F(E2BDownloadTest, SignedUrlFirstThenTheFilesystem) {
    auto sandbox = make();
    auto download = [&](std::string url) -> asio::awaitable<std::optional<support::Bytes>> {
        // Points the fake's signed URL at this server before the download asks for it.
        fake().url = url;
        return sandbox->download_file("/files/a.csv");
    };
    EXPECT_EQ(with_server<std::optional<support::Bytes>>(
                  "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\x01\x02\x03\x04", download),
              support::Bytes("\x01\x02\x03\x04"));
    EXPECT_TRUE(fake().fs->reads.empty());
    EXPECT_EQ(with_server<std::optional<support::Bytes>>("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", download),
              support::Bytes());
    EXPECT_TRUE(fake().fs->reads.empty());

    EXPECT_EQ(with_server<std::optional<support::Bytes>>("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", download),
              support::Bytes("file-bytes"));
    ASSERT_EQ(fake().fs->reads.size(), 1u);
    EXPECT_EQ(fake().fs->reads[0].format, "bytes");
    // The URL attempt had half of the 30 s budget; the read gets what remains.
    EXPECT_GT(fake().fs->reads[0].request_timeout.value_or(0), 25);
    EXPECT_LE(fake().fs->reads[0].request_timeout.value_or(0), 30);
    EXPECT_EQ(fake().fs->reads[0].bound.kind(), http::Bound::Kind::caller);
    EXPECT_EQ(fake().fs->reads[0].bound.deadline().limit(), support::Seconds(30)) << "the download's own deadline";
    EXPECT_THAT(messages(logs, vemo_core::LogLevel::warning),
                ::testing::Contains("URL download for /files/a.csv returned status 404"));
}

// Failures become nullopt plus a warning, never an exception: a failed read logs the provider
// message, and running out of time logs error_code "download". A URL attempt that eats the whole
// budget ends the download with no fallback read. Five DOWNLOAD spans record success, success,
// error, timeout, timeout.
TEST_F(E2BDownloadTest, FallbackOutcomesAndTheTimeBudget) {
    auto sandbox = make();
    vemo_tools::testing::ScopedRecorder recorder;
    fake().offers_download_url = false;
    // A zero timeout means no limit: the read gets no request timeout and a transfer bound.
    DownloadOptions unlimited;
    unlimited.timeout = 0s;
    EXPECT_EQ(run_coro(sandbox->download_file("/files/a.csv", unlimited)), support::Bytes("file-bytes"));
    // No limit of the caller's: a transfer that the connection's request limit ends on a stall.
    EXPECT_EQ(fake().fs->reads.back().request_timeout, std::nullopt);
    EXPECT_EQ(fake().fs->reads.back().bound.kind(), http::Bound::Kind::transfer);

    fake().offers_download_url = true;
    fake().url_step = Step{0ms, error(std::runtime_error("no url"))};
    EXPECT_EQ(run_coro(sandbox->download_file("/files/a.csv")), support::Bytes("file-bytes"));
    EXPECT_THAT(messages(logs, vemo_core::LogLevel::warning),
                ::testing::Contains("URL download failed for /files/a.csv: no url"));

    logs.clear();
    fake().fs->read_step = Step{0ms, error(e2b::SandboxException("denied"))};
    EXPECT_EQ(run_coro(sandbox->download_file("/files/a.csv")), std::nullopt);
    EXPECT_THAT(messages(logs, vemo_core::LogLevel::warning),
                ::testing::Contains("Failed to download file /files/a.csv: denied"));

    logs.clear();
    fake().fs->read_step = Step{10s, nullptr};
    DownloadOptions short_budget;
    short_budget.timeout = 0.2s;
    EXPECT_EQ(run_coro(sandbox->download_file("/files/a.csv", short_budget)), std::nullopt);
    const auto records = logs.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().message, "Download of /files/a.csv exceeded timeout of 0.2 seconds");
    EXPECT_EQ(records.back().fields, (nlohmann::ordered_json{{"error_code", "download"}}));

    // The URL attempt uses up the budget: no fallback, and no timeout either.
    fake().url_step = Step{300ms, error(std::runtime_error("slow"))};
    fake().fs->read_step = Step{};
    const auto reads = fake().fs->reads.size();
    DownloadOptions tight;
    tight.timeout = 0.25s;
    // 300 ms for the URL attempt against a 0.25 s budget leaves nothing, so no read is made.
    EXPECT_EQ(run_coro(sandbox->download_file("/files/a.csv", tight)), std::nullopt);
    EXPECT_EQ(fake().fs->reads.size(), reads);

    std::vector<std::string> statuses;
    for (const auto& span : recorder->finished_spans()) {
        EXPECT_EQ(span.name, SpanName::DOWNLOAD);
        EXPECT_EQ(std::get<std::string>(*span.attribute(SpanAttr::FILE_PATH)), "/files/a.csv");
        statuses.push_back(std::get<std::string>(*span.attribute(SpanAttr::STATUS)));
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"success", "success", "error", "timeout", "timeout"}));
}

// A 1e10 s budget lies beyond the clock's range, yet it still works as a limit. With or without a
// URL attempt, the read gets a request timeout above 4e9 s.
TEST_F(E2BDownloadTest, ABudgetBeyondTheClocksRangeIsNoLimit) {
    auto sandbox = make();
    for (const bool url : {false, true}) {
        SCOPED_TRACE(url);
        fake().offers_download_url = url;
        fake().url_step = Step{0ms, error(std::runtime_error("no url"))};
        DownloadOptions vast;
        vast.timeout = support::Seconds(1e10);
        EXPECT_EQ(run_coro(sandbox->download_file("/files/a.csv", vast)), support::Bytes("file-bytes"));
        ASSERT_FALSE(fake().fs->reads.empty());
        EXPECT_GT(fake().fs->reads.back().request_timeout.value_or(0), 4e9);
    }
}

// Terminate runs while the URL attempt is parked. The fallback then finds the files handle gone,
// so the download returns nullopt with a "Sandbox is not initialized" warning and an error span,
// not a crash.
TEST_F(E2BDownloadTest, TeardownDuringTheUrlAttemptFailsTheFallbackCleanly) {
    auto sandbox = make();
    vemo_tools::testing::ScopedRecorder recorder;
    const auto gate = std::make_shared<vemo_tools::testing::Gate>();
    fake().url_step = Step{0ms, error(std::runtime_error("no url")), gate};
    logs.clear();
    EXPECT_EQ(with_teardown_at(sandbox, sandbox->download_file("/files/a.csv"), gate), std::nullopt);
    EXPECT_EQ(sandbox->files, nullptr);
    EXPECT_THAT(messages(logs, vemo_core::LogLevel::warning),
                ::testing::Contains("Failed to download file /files/a.csv: Sandbox is not initialized"));
    for (const auto& span : recorder->finished_spans()) {
        if (span.name == SpanName::DOWNLOAD) {
            EXPECT_EQ(std::get<std::string>(*span.attribute(SpanAttr::STATUS)), "error");
        }
    }
}

// A cancelled download propagates as cancellation. It logs no warning, and its span has the file
// path but no status attribute.
TEST_F(E2BDownloadTest, CancellingADownloadPropagatesWithoutStatusOrWarning) {
    auto sandbox = make();
    vemo_tools::testing::ScopedRecorder recorder;
    fake().offers_download_url = false;
    fake().fs->read_step = Step{10s, nullptr};
    logs.clear();
    EXPECT_TRUE(support::is_cancellation(cancel_after(sandbox->download_file("/files/a.csv"), 50ms)));
    EXPECT_TRUE(messages(logs, vemo_core::LogLevel::warning).empty());
    const auto spans = recorder->finished_spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].attribute(SpanAttr::STATUS), nullptr);
    EXPECT_EQ(std::get<std::string>(*spans[0].attribute(SpanAttr::FILE_PATH)), "/files/a.csv");
}

// ---- Lease and teardown -------------------------------------------------------------------------

TEST_F(E2BSandboxTest, TerminateRetriesThenKeepsTheHandles) {
    // terminate tries the kill three times inside its budget, logging a retry before the second
    // and third tries. It then throws SandboxTerminateError at TERMINATE with the last message and
    // keeps every handle, so a later terminate can try again. A zero timeout is rejected before
    // any kill. The fourth kill succeeds and clears all handles.
    auto sandbox = make();
    vemo_tools::testing::ScopedRecorder recorder;
    for (int i = 1; i <= 3; ++i) fake().kill_steps.push_back(Step{0ms, error(e2b::SandboxException("kill " + std::to_string(i)))});
    TerminateOptions o;
    o.timeout = 6s;  // a budget that three attempts and their pauses stay well within
    logs.clear();
    auto e = failure_of(sandbox->terminate(o));
    try {
        std::rethrow_exception(e);
    } catch (const SandboxTerminateError& t) {
        EXPECT_EQ(std::string(t.what()), "Failed to terminate E2B sandbox: kill 3");
        EXPECT_EQ(t.stage, Stage::TERMINATE);
    }
    EXPECT_EQ(fake().kills, 3);
    EXPECT_EQ(messages(logs, vemo_core::LogLevel::info),
              (std::vector<std::string>{"Sandbox operation retry 1/3 after: kill 1", "Sandbox operation retry 2/3 after: kill 2"}));
    EXPECT_EQ(sandbox->sandbox_id(), "sbx-1");
    EXPECT_NE(sandbox->files, nullptr);
    const auto spans = recorder->finished_spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].status, vemo_tools::sdk::otel::Status::error);

    TerminateOptions zero;
    zero.timeout = 0s;
    EXPECT_THROW(run_coro(sandbox->terminate(zero)), std::invalid_argument);
    EXPECT_EQ(fake().kills, 3);

    run_coro(sandbox->terminate(o));
    EXPECT_EQ(fake().kills, 4);
    EXPECT_EQ(sandbox->sandbox, nullptr);
    EXPECT_EQ(sandbox->files, nullptr);
    EXPECT_EQ(sandbox->commands, nullptr);
    EXPECT_EQ(sandbox->sandbox_id(), std::nullopt);
}

// set_timeout never throws: the value is passed as given, a provider failure only logs a warning,
// and a handle that does not offer the call is skipped without a call or a warning.
TEST_F(E2BSandboxTest, SetTimeoutIsBestEffort) {
    auto sandbox = make();
    run_coro(sandbox->set_timeout(120));
    EXPECT_EQ(fake().timeouts, (std::vector<std::int64_t>{120}));
    fake().set_timeout_step = Step{0ms, error(e2b::SandboxException("gone"))};
    run_coro(sandbox->set_timeout(-1));
    EXPECT_EQ(messages(logs, vemo_core::LogLevel::warning),
              (std::vector<std::string>{"Failed to set sandbox timeout to -1s: gone"}));
    fake().offers_set_timeout = false;
    run_coro(sandbox->set_timeout(5));
    EXPECT_EQ(fake().timeouts.size(), 2u);
}

// A handle with the required calls only: no lease renewal, no signed URLs.
class MinimalHandle final : public e2b::AsyncSandbox {
public:
    // Shared with the sandbox through files() and commands(), so the test can inspect the reads.
    std::shared_ptr<vemo_tools::testing::FakeFilesystem> fs = std::make_shared<vemo_tools::testing::FakeFilesystem>();
    std::shared_ptr<vemo_tools::testing::FakeCommands> cmds = std::make_shared<vemo_tools::testing::FakeCommands>();
    [[nodiscard]] std::shared_ptr<e2b::Filesystem> files() const override { return fs; }
    [[nodiscard]] std::shared_ptr<e2b::Commands> commands() const override { return cmds; }
    [[nodiscard]] std::optional<std::string> sandbox_id() const override { return "minimal"; }
    asio::awaitable<void> kill() override { co_return; }
    // Always returns an empty Execution; no test here runs code on it.
    asio::awaitable<e2b::Execution> run_code(std::string, e2b::RunCodeOptions) override { co_return e2b::Execution{}; }
};

// With no lease renewal and no signed URL on the handle, set_timeout is silently skipped, and the
// download goes straight to the filesystem with almost the full 30 s budget.
TEST_F(E2BSandboxTest, AHandleWithTheRequiredCallsOnlyIsNeitherWarnedAboutNorAskedForAUrl) {
    auto handle = std::make_shared<MinimalHandle>();
    auto sandbox = std::make_shared<E2BSandbox>();
    // Handles are assigned directly, skipping create, so only the minimal handle's calls are
    // available.
    sandbox->sandbox = handle;
    sandbox->files = handle->files();
    sandbox->commands = handle->commands();
    run_coro(sandbox->set_timeout(120));
    EXPECT_EQ(run_coro(sandbox->download_file("/files/a.csv")), support::Bytes("file-bytes"));
    ASSERT_EQ(handle->fs->reads.size(), 1u);
    // No URL attempt took half of the budget.
    EXPECT_GT(handle->fs->reads[0].request_timeout.value_or(0), 29);
    EXPECT_TRUE(messages(logs, vemo_core::LogLevel::warning).empty());
}

TEST_F(E2BSandboxTest, TheTransportResetsOnlyWarn) {
    vemo_tools::support::ScopedDeprecationCapture capture;
    E2BSandbox sandbox;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    sandbox.reset_transport();
    E2BSandbox::reset_transport_singleton();
#pragma GCC diagnostic pop
    const auto warnings = capture.warnings();
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& w : warnings) {
        EXPECT_EQ(w.message, RESET_TRANSPORT_DEPRECATION);
        EXPECT_THAT(w.file, HasSubstr("e2b_sandbox_test.cpp"));
    }
}

// Cases show the rules: the traceback comes first, then a blank line, then "Name: value". An empty
// value leaves the name alone, a trailing colon is dropped ("bad:" gives "bad"), and a blank name
// is skipped. When every part is null the error is rendered as its JSON. Text that is not UTF-8 is
// kept byte for byte, without trimming.
TEST(E2BSandboxStatics, FormatsExecutionErrors) {
    using E = e2b::ExecutionError;
    struct Case {
        std::optional<E> error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {std::nullopt, ""},
        {E{"ValueError", "bad", std::nullopt}, "ValueError: bad"},
        {E{"ValueError", "", std::nullopt}, "ValueError"},
        {E{std::nullopt, "bad:", std::nullopt}, "bad"},
        {E{std::nullopt, std::nullopt, "  tb\n"}, "tb"},
        {E{std::nullopt, std::nullopt, std::nullopt}, R"(ExecutionError({"name":null,"value":null,"traceback":null}))"},
        // Text that is not UTF-8 is described as it came, never refused.
        {E{"Err\xff", "bad \xc3", "tb\xe2\x80 \n"}, "tb\xe2\x80 \n\nErr\xff: bad \xc3"},
        {E{" ", "\xff", std::nullopt}, "\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(E2BSandbox::_format_execution_error(c.error), c.text);
}

// The handler strips trailing line feeds only, keeping "\r". A null line becomes "". Each line
// goes into the sink before the callback runs, so "fail" is recorded even though the callback
// throws, and the throw reaches the caller. The sink joins the lines with LF.
TEST(E2BSandboxStatics, OutputHandlerStripsOnlyLineFeedsAndRecordsFirst) {
    BoundedOutputSink sink;
    std::vector<std::string> forwarded;
    auto handle = E2BSandbox::_make_output_handler(sink, [&](std::string_view l) {
        forwarded.emplace_back(l);
        if (l == "fail") throw std::runtime_error("callback");
    });
    handle({"a\n\n", false});
    handle({"b\r\n", false});
    handle({std::nullopt, false});
    EXPECT_THROW(handle({"fail\n", false}), std::runtime_error);
    EXPECT_EQ(forwarded, (std::vector<std::string>{"a", "b\r", "", "fail"}));
    EXPECT_EQ(sink.render(), "a\nb\r\n\nfail");
}

// Only E2B timeouts, rate limits, and HTTP connect timeouts or connect errors are transient. The
// platform's general TimeoutError and ConnectionError, sandbox errors and authentication errors
// are not.
TEST(E2BSandboxStatics, TransienceFollowsTheE2BRule) {
    EXPECT_TRUE(E2BSandbox::_is_transient_create_error(e2b::TimeoutException()));
    EXPECT_TRUE(E2BSandbox::_is_transient_create_error(e2b::RateLimitException()));
    EXPECT_TRUE(E2BSandbox::_is_transient_create_error(http::ConnectTimeout()));
    EXPECT_TRUE(E2BSandbox::_is_transient_create_error(http::ConnectError()));
    EXPECT_FALSE(E2BSandbox::_is_transient_create_error(support::TimeoutError()));
    EXPECT_FALSE(E2BSandbox::_is_transient_create_error(support::ConnectionError()));
    EXPECT_FALSE(E2BSandbox::_is_transient_create_error(e2b::SandboxException()));
    EXPECT_FALSE(E2BSandbox::_is_transient_create_error(e2b::AuthenticationException()));
}

}  // namespace
