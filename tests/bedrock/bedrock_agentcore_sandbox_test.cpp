// The Bedrock AgentCore backend on the scripted in-process code-interpreter client: lazy start,
// the failure tables of runs, uploads, downloads and teardown, cancellation at every await, and
// concurrent first calls sharing one start.
#include "vemo_tools/code_interpreter/code_sandbox/bedrock_agentcore_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "tests/aws/aws_test_support.hpp"
#include "tests/aws/fake_code_interpreter_client.hpp"
#include "tests/code_interpreter/run_coro.hpp"
#include "tests/support/secret_boundaries.hpp"
#include "tests/tracing/scoped_recorder.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"
#include "vemo_tools/code_interpreter/observability.hpp"
#include "vemo_tools/sdk/aws/errors.hpp"
#include "vemo_tools/sdk/aws/event_stream.hpp"
#include "vemo_tools/support/base64.hpp"
#include "vemo_tools/support/errors.hpp"

namespace {

namespace asio = boost::asio;
namespace aws = vemo_tools::sdk::aws;
namespace support = vemo_tools::support;
using namespace vemo_tools::code_interpreter;
using namespace vemo_tools::code_interpreter::code_sandbox;
using namespace std::chrono_literals;
using aws_fake::FakeCodeInterpreterClient;
using vemo_tools::testing::cancel_after;
using vemo_tools::testing::failure_of;
using vemo_tools::testing::run_coro;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps only records from loggers whose name contains "bedrock_agentcore_sandbox", so lines from
// the client or other components never enter the comparisons. Messages come back in capture order,
// which the ElementsAre expectations depend on.
std::vector<std::string> messages(const vemo_core::ScopedLogCapture& logs, vemo_core::LogLevel level) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.level == level && r.logger.find("bedrock_agentcore_sandbox") != std::string::npos) out.push_back(r.message);
    return out;
}

// Copies the captured records into the caller's `keep` and returns a pointer into that copy. The
// pointer stays valid only while `keep` lives and is not reassigned, which is why every caller
// declares its own `keep` next to the call. rfind(prefix, 0) == 0 is a starts-with test. The first
// match wins, and nullptr means no record starts with the prefix.
const vemo_core::LogRecord* find_record(const vemo_core::ScopedLogCapture& logs, std::string_view prefix,
                                        std::vector<vemo_core::LogRecord>& keep) {
    keep = logs.records();
    for (const auto& r : keep)
        if (r.message.rfind(prefix, 0) == 0) return &r;
    return nullptr;
}

// A null exception_ptr means the coroutine finished normally, so it is reported as not cancelled
// before is_cancellation is consulted.
bool is_cancelled(const std::exception_ptr& e) { return e && support::is_cancellation(e); }

// Spawns `op` on `io`, cancelled by `signal`; its exception lands in `outcome`.
template <class T>
void spawn_cancellable(asio::io_context& io, asio::awaitable<T> op, asio::cancellation_signal& signal,
                       std::exception_ptr& outcome) {
    // The completion handler is bound to the signal's slot, so emitting on `signal` delivers
    // cancellation into `op`. The handler stores the exception, which is null on success, and
    // discards any result value. `outcome` is captured by reference, so the caller must keep it
    // alive until `io` has run the coroutine to its end.
    asio::co_spawn(io, std::move(op),
                   asio::bind_cancellation_slot(signal.slot(), [&outcome](std::exception_ptr e, auto&&...) { outcome = e; }));
}

// Every test gets its own fake client and its own log capture. The capture also holds the single
// info record that each construction writes.
class BedrockSandboxTest : public ::testing::Test {
protected:
    // options() captures a copy of this pointer when it is called. A test that replaces `fake`
    // must therefore build its options after the replacement, as the per-row loops below do, or
    // the sandbox would talk to the old client.
    std::shared_ptr<FakeCodeInterpreterClient> fake = std::make_shared<FakeCodeInterpreterClient>();
    vemo_core::ScopedLogCapture logs;

    BedrockAgentCoreSandboxOptions options() {
        BedrockAgentCoreSandboxOptions o;
        // The factory hands back the same fake every time. A restart after terminate therefore
        // reuses it: its call log keeps growing, and its session ids count up (fake-session-1,
        // fake-session-2).
        o.client_factory = [f = fake]() -> std::shared_ptr<aws::CodeInterpreterClient> { return f; };
        return o;
    }
    std::shared_ptr<BedrockAgentCoreSandbox> make(BedrockAgentCoreSandboxOptions o) {
        return std::make_shared<BedrockAgentCoreSandbox>(std::move(o));
    }
    std::shared_ptr<BedrockAgentCoreSandbox> make() { return make(options()); }
    // A sandbox on `client`, installing one package when `installs`.
    std::shared_ptr<BedrockAgentCoreSandbox> make_on(std::shared_ptr<FakeCodeInterpreterClient> client,
                                                     bool installs = false) {
        // make_on replaces the factory, so the fixture's default `fake` is never touched by a
        // sandbox built this way.
        auto o = options();
        if (installs) o.additional_packages = {"numpy"};
        o.client_factory = [client]() -> std::shared_ptr<aws::CodeInterpreterClient> { return client; };
        return make(std::move(o));
    }

    // Drives execute_code to completion on its own loop through run_coro and returns the result,
    // or rethrows what the coroutine threw.
    static ExecutionResult run(const std::shared_ptr<BedrockAgentCoreSandbox>& s, std::string code,
                               ExecuteCodeOptions o = ExecuteCodeOptions()) {
        return run_coro(s->execute_code(std::move(code), std::move(o)));
    }
    // The tool name of each invoke call, in call order, with an empty string for a call that
    // carried no name.
    std::vector<std::string> invoked_names() const {
        std::vector<std::string> out;
        for (const auto& c : fake->calls())
            if (c.operation == "invoke") out.push_back(c.name.value_or(""));
        return out;
    }
    // The name of every operation in call order, used to check sequences such as start, invoke,
    // stop, close.
    std::vector<std::string> operations() const {
        std::vector<std::string> out;
        for (const auto& c : fake->calls()) out.push_back(c.operation);
        return out;
    }
};

// ---- construction ------------------------------------------------------------------------------

TEST_F(BedrockSandboxTest, ConstructionIsOfflineWithDefaultsAndOneInfoRecord) {
    // Only the sandbox is built here. No call reaches the client and no session id exists until
    // the first run.
    auto sandbox = make();
    EXPECT_EQ(sandbox->region, "us-east-1");
    EXPECT_EQ(sandbox->session_timeout, 600);
    EXPECT_EQ(sandbox->sandbox_id(), std::nullopt);
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_THAT(messages(logs, vemo_core::LogLevel::info),
                ::testing::ElementsAre("BedrockAgentCoreSandbox initialized in region us-east-1 (lazy start)"));
}

// "PYTHON" is accepted and kept as given, while "python3" is refused with the exact message
// checked below.
TEST_F(BedrockSandboxTest, ConstructionChecksLanguageLifetimeAndSessionSettings) {
    auto o = options();
    o.language = "PYTHON";
    EXPECT_EQ(make(o)->language, "PYTHON");
    o.language = "python3";
    try {
        make(o);
        ADD_FAILURE() << "python3 accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Bedrock AgentCore only supports Python, got: python3");
    }

    // A row pairs the two timeout options with the session_timeout the sandbox must end up with.
    // Given the rows: a session timeout of 120 alone gives 120; 900 with a sandbox timeout of 60
    // gives 60, so the sandbox timeout takes precedence; neither gives the default 600; and a
    // sandbox timeout of 0 is refused.
    struct Lifetime {
        std::optional<support::Seconds> session, sandbox;
        std::int64_t expected;  // 0: invalid
    };
    for (const Lifetime& row : {Lifetime{120s, std::nullopt, 120}, Lifetime{900s, 60s, 60},
                                Lifetime{std::nullopt, std::nullopt, 600}, Lifetime{std::nullopt, 0s, 0}}) {
        auto l = options();
        l.session_timeout = row.session;
        l.sandbox_timeout = row.sandbox;
        if (row.expected == 0) {
            EXPECT_THROW(make(l), std::invalid_argument);
        } else {
            EXPECT_EQ(make(l)->session_timeout, row.expected);
        }
    }

    // Each of these keys repeats a setting the options already carry, so passing it through the
    // session kwargs must be refused with TypeError. profile_name has no such twin and is
    // accepted.
    for (const char* repeated : {"region_name", "aws_access_key_id", "aws_secret_access_key", "endpoint"}) {
        auto k = options();
        k.aioboto3_session_kwargs[repeated] = "x";
        EXPECT_THROW(make(k), support::TypeError) << repeated;
    }
    auto profile = options();
    profile.aioboto3_session_kwargs["profile_name"] = "dev";
    EXPECT_NO_THROW(make(profile));
    // None of the constructions above, valid or refused, made a call on the client.
    EXPECT_TRUE(fake->calls().empty());
}

// The warning is tied to a 300 s threshold and to a non-empty package list. 60 and 299 warn, 300
// does not (so the bound is inclusive), and 60 without packages does not.
TEST_F(BedrockSandboxTest, ShortLifetimeWithPackagesWarnsOnceAtConstruction) {
    struct Row {
        support::Seconds lifetime;
        std::vector<std::string> packages;
        bool warns;
    };
    for (const Row& row : {Row{60s, {"numpy", "pandas"}, true}, Row{299s, {"numpy"}, true},
                           Row{300s, {"numpy"}, false}, Row{60s, {}, false}}) {
        // Cleared on each row, so the count below covers only this row's construction.
        logs.clear();
        auto o = options();
        o.sandbox_timeout = row.lifetime;
        o.additional_packages = row.packages;
        make(o);
        const auto warnings = messages(logs, vemo_core::LogLevel::warning);
        ASSERT_EQ(warnings.size(), row.warns ? 1u : 0u) << row.lifetime.count();
        // The exact text is checked for the first row only, since it names both packages in list
        // form.
        if (row.lifetime == 60s && row.warns) {
            EXPECT_EQ(warnings[0],
                      "sandbox_timeout=60s is below the 300s install budget, so installing ['numpy', 'pandas'] may "
                      "outlive the session. Pass sandbox_timeout=600 or higher when using additional_packages.");
        }
    }
}

// ---- lazy start, runs, restart ---------------------------------------------------------------

TEST_F(BedrockSandboxTest, FirstRunStartsOneSessionInstallsAndTerminateLeadsToAFreshOne) {
    vemo_tools::testing::ScopedRecorder recorder;
    auto o = options();
    o.additional_packages = {"numpy"};
    auto sandbox = make(o);
    // Scripts are consumed in the order they are pushed, as the expectations below assume. The
    // first invocation after a start is the package install, so its empty script comes first.
    fake->push_invoke({});  // the install
    fake->push_invoke({.events = {aws_fake::output("hi\n")}});
    fake->push_invoke({.events = {aws_fake::output("again\n")}});

    const ExecutionResult first = run(sandbox, "print('hi')");
    EXPECT_EQ(first.status, ExecutionStatus::SUCCESS);
    EXPECT_EQ(first.text, "hi\n");
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(sandbox->sandbox_id(), "fake-session-1");
    EXPECT_EQ(run(sandbox, "print('again')").stdout, "again\n");
    // Two runs needed only one start, because the session made by the first run serves the second.
    EXPECT_EQ(fake->count("start"), 1u);

    // Call order here: index 0 is the start, 1 is the install's invocation, and 2 is the first
    // user run.
    const auto calls = fake->calls();
    EXPECT_EQ(calls[0].code_interpreter_identifier, "aws.codeinterpreter.v1");
    EXPECT_THAT(*calls[0].name, StartsWith("bedrock-sandbox-"));
    EXPECT_EQ(calls[0].session_timeout_seconds, 600);
    EXPECT_THAT(calls[1].arguments->at("code").get<std::string>(), HasSubstr("numpy"));
    EXPECT_EQ(*calls[2].arguments, (nlohmann::json{{"language", "python"}, {"code", "print('hi')"}}));
    EXPECT_EQ(calls[2].session_id, "fake-session-1");

    // The run that starts the session holds the creation span, which holds the install's run.
    const auto spans = recorder->finished_spans();
    // Returns the nth finished span with the given name, or an empty SpanData if there is none.
    // nth-- runs only when the name matches, because && short-circuits. With nth = 1, the first
    // match tests 1 == 0, fails, and leaves nth at 0; the second match then tests 0 == 0 and is
    // returned.
    const auto named = [&](std::string_view name, std::size_t nth) {
        for (const auto& s : spans)
            if (s.name == name && nth-- == 0) return s;
        return vemo_tools::sdk::otel::SpanData{};
    };
    // The install's run finishes inside the creation span, so it is the first EXECUTE_CODE span
    // recorded. The outer run that triggered the start is the second.
    const auto install = named(SpanName::EXECUTE_CODE, 0);
    const auto create = named(SpanName::CREATE, 0);
    const auto outer = named(SpanName::EXECUTE_CODE, 1);
    EXPECT_EQ(install.parent_span_id, create.context.span_id);
    EXPECT_EQ(create.parent_span_id, outer.context.span_id);
    EXPECT_EQ(std::get<std::string>(*create.attribute(SpanAttr::SANDBOX_ID)), "fake-session-1");
    // Every span this sandbox emitted, including the creation span and the install's, carries the
    // bedrock backend attribute.
    for (const auto& s : spans) EXPECT_EQ(std::get<std::string>(*s.attribute(SpanAttr::BACKEND)), "bedrock") << s.name;

    // terminate stops the session and then closes the client. It also clears the id, so the next
    // run starts over.
    run_coro(sandbox->terminate());
    EXPECT_EQ(sandbox->sandbox_id(), std::nullopt);
    EXPECT_THAT(operations(), ::testing::ElementsAre("start", "invoke", "invoke", "invoke", "stop", "close"));
    EXPECT_THAT(messages(logs, vemo_core::LogLevel::info), ::testing::Contains("Stopped Bedrock session fake-session-1"));

    // The fresh session installs the packages again, so two scripts are queued: the install's,
    // then the run's.
    fake->push_invoke({});
    fake->push_invoke({.events = {aws_fake::output("fresh\n")}});
    EXPECT_EQ(run(sandbox, "print('fresh')").stdout, "fresh\n");
    EXPECT_EQ(sandbox->sandbox_id(), "fake-session-2");
    EXPECT_EQ(fake->count("start"), 2u);
    // Five executeCode invocations in all: install, hi, again, install, fresh.
    EXPECT_THAT(invoked_names(), ::testing::ElementsAre("executeCode", "executeCode", "executeCode", "executeCode",
                                                        "executeCode"))
        << "the packages are installed again";
}

// Each row: what the call or its stream does, and the result it must give.
struct RunRow {
    // Used in the SCOPED messages, and by name to pick the rows that get extra checks.
    const char* name;
    aws_fake::InvokeScript script;
    // The run's own limit. nullopt leaves the sandbox's default in place.
    std::optional<support::Seconds> timeout;
    ExecutionStatus status;
    std::string error;  // exact, unless `error_contains`
    bool error_contains = false;
    std::string stdout = {};
    // nullopt means the result must carry no FailureDetail. Otherwise the detail must exist and
    // its retry_safe must equal this value.
    std::optional<bool> retry_safe = std::nullopt;  // none: no FailureDetail
    // When non-empty, some captured record must start with this text.
    std::string log = {};                            // an error or warning record starting so
};

// The table sets the rules for failures. A refusal before the code could run (4xx, no connection)
// is ERROR and retry-safe. A server error, or a stream that broke after the request went out, is
// UNKNOWN and not retry-safe. A run whose code itself raised is ERROR without a FailureDetail.
TEST_F(BedrockSandboxTest, RunOutcomesFollowTheFailureTable) {
    const std::string traceback =
        "Traceback (most recent call last):\n  File \"<code>\", line 1\nZeroDivisionError: division by zero\n";
    // Errors from code are taken from stderr. The last line shaped like "Name: message" is used
    // ("KeyError: b" over "ValueError: a"). When no line has that shape, the text is "Execution
    // failed". A flagged error is kept even if a later event is clean, and stdout is the last
    // output event seen, not a concatenation.
    const std::vector<RunRow> rows = {
        {"clean", {.events = {aws_fake::output("hi\n")}}, std::nullopt, ExecutionStatus::SUCCESS, "", false, "hi\n"},
        {"code raised", {.events = {aws_fake::output("partial\n", traceback, true)}}, std::nullopt,
         ExecutionStatus::ERROR, "ZeroDivisionError: division by zero", false, "partial\n"},
        {"flagged, empty stderr", {.events = {aws_fake::output("", "", true)}}, std::nullopt, ExecutionStatus::ERROR,
         "Execution failed"},
        {"flagged, lower-case error only", {.events = {aws_fake::output("", "an error here", true)}}, std::nullopt,
         ExecutionStatus::ERROR, "Execution failed"},
        {"two matching lines: the lower", {.events = {aws_fake::output("", "ValueError: a\nKeyError: b\n", true)}},
         std::nullopt, ExecutionStatus::ERROR, "KeyError: b"},
        {"error survives a later clean event",
         {.events = {aws_fake::output("", "TypeError: x", true), aws_fake::output("later\n")}}, std::nullopt,
         ExecutionStatus::ERROR, "TypeError: x", false, "later\n"},
        {"last output wins", {.events = {aws_fake::output("a\n"), aws_fake::output("a\nb\n")}}, std::nullopt,
         ExecutionStatus::SUCCESS, "", false, "a\nb\n"},
        {"4xx refusal", {.error = aws_fake::client_error(404, "ResourceNotFoundException")}, std::nullopt,
         ExecutionStatus::ERROR, "ResourceNotFoundException", true, "", true, "Code execution rejected: "},
        {"5xx", {.error = aws_fake::client_error(503, "ServiceUnavailableException")}, std::nullopt,
         ExecutionStatus::UNKNOWN, "ServiceUnavailableException", true, "", false,
         "Code execution failed server-side: "},
        {"no connection", {.error = aws_fake::connection_error()}, std::nullopt, ExecutionStatus::ERROR,
         "scripted: could not connect to the AWS endpoint", false, "", true, "Code execution failed: "},
        {"broken after sending", {.error = aws_fake::broken_stream()}, std::nullopt, ExecutionStatus::UNKNOWN,
         "scripted: the response stream broke before its end", false, "", false, "Code execution failed: "},
        {"stream breaks after output", {.events = {aws_fake::output("so far\n")}, .after_events = aws_fake::broken_stream()},
         std::nullopt, ExecutionStatus::UNKNOWN, "scripted: the response stream broke before its end", false, "so far\n",
         false, "Error parsing execution response: "},
        {"connection error inside the stream", {.events = {aws_fake::output("so far\n")}, .after_events = aws_fake::connection_error()},
         std::nullopt, ExecutionStatus::UNKNOWN, "scripted: could not connect", true, "so far\n", false,
         "Error parsing execution response: "},
        {"service exception inside the stream", {.after_events = aws_fake::stream_exception("ValidationException")},
         std::nullopt, ExecutionStatus::UNKNOWN, "ValidationException", true, "", false,
         "Error parsing execution response: "},
        {"time-out", {.hang = true}, 0.05s, ExecutionStatus::TIMEOUT, "Execution exceeded timeout of 0.05 seconds",
         false, "", std::nullopt, "Code execution exceeded timeout of 0.05s"},
    };
    vemo_tools::testing::ScopedRecorder recorder;
    auto sandbox = make();
    for (const auto& row : rows) {
        logs.clear();
        fake->push_invoke(row.script);
        ExecuteCodeOptions o;
        o.timeout = row.timeout;
        // One session serves every row, since the fake reuses the session the first row started.
        const ExecutionResult r = run(sandbox, "code", std::move(o));
        EXPECT_EQ(r.status, row.status) << row.name;
        if (row.error_contains) {
            EXPECT_THAT(r.error, HasSubstr(row.error)) << row.name;
        } else {
            EXPECT_EQ(r.error, row.error) << row.name;
        }
        EXPECT_EQ(r.stdout, row.stdout) << row.name;
        // The exit code is derived from the status alone: 0 for SUCCESS, 1 for anything else,
        // including TIMEOUT and UNKNOWN.
        EXPECT_EQ(r.exit_code, row.status == ExecutionStatus::SUCCESS ? 0 : 1) << row.name;
        EXPECT_TRUE(r.duration_ms.has_value()) << row.name;
        // The last finished span is this run's EXECUTE_CODE span. Its status attribute must be the
        // text form of the row's status.
        const auto span = recorder->finished_spans().back();
        EXPECT_EQ(span.name, SpanName::EXECUTE_CODE);
        EXPECT_EQ(std::get<std::string>(*span.attribute(SpanAttr::STATUS)), value(row.status)) << row.name;
        EXPECT_EQ(r.failure.has_value(), row.retry_safe.has_value()) << row.name;
        if (r.failure && row.retry_safe) {
            EXPECT_EQ(r.failure->retry_safe, *row.retry_safe) << row.name;
        }
        std::vector<vemo_core::LogRecord> keep;
        if (!row.log.empty()) {
            EXPECT_NE(find_record(logs, row.log, keep), nullptr) << row.name;
        }
        // These two rows expect a FailureDetail (their retry_safe is set), so dereferencing
        // `failure` is covered by the check above. The type name records which client exception
        // caused the failure.
        if (row.name == std::string("4xx refusal")) {
            EXPECT_EQ(r.failure->exception_type, "vemo_tools::sdk::aws::ClientError");
        }
        if (row.name == std::string("no connection")) {
            EXPECT_EQ(r.failure->exception_type, "vemo_tools::sdk::aws::ConnectionError");
        }
    }
    // No row, not even a 5xx, a broken stream or a time-out, stops or restarts the session.
    EXPECT_EQ(fake->count("start"), 1u) << "no outcome of a run changes the session";
    EXPECT_EQ(fake->count("stop"), 0u);
}

// Output comes back only in the result. Neither callback fires, and stderr still reaches the
// result.
TEST_F(BedrockSandboxTest, OutputCallbacksAreNeverCalled) {
    auto sandbox = make();
    fake->push_invoke({.events = {aws_fake::output("x\n", "y\n")}});
    int calls = 0;
    ExecuteCodeOptions o;
    o.on_stdout = [&](std::string_view) { ++calls; };
    o.on_stderr = [&](std::string_view) { ++calls; };
    EXPECT_EQ(run(sandbox, "print('x')", std::move(o)).stderr, "y\n");
    EXPECT_EQ(calls, 0);
}

// ---- session start failures ------------------------------------------------------------------

TEST_F(BedrockSandboxTest, AFailedStartRollsBackAndRaisesSandboxStartError) {
    // The scripted start answer is either a response, which may lack a session id, or an exception
    // to throw.
    struct Row {
        const char* name;
        std::variant<aws::StartSessionResponse, std::exception_ptr> start;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"refused", aws_fake::client_error(403, "AccessDeniedException", "no"),
         "Failed to start Bedrock session: AccessDeniedException (HTTP 403): no"},
        {"no sessionId", aws::StartSessionResponse{}, "Failed to start Bedrock session: 'sessionId'"},
        {"no connection", aws_fake::connection_error(),
         "Failed to start Bedrock session: scripted: could not connect to the AWS endpoint"},
    };
    for (const auto& row : rows) {
        // A fresh fake for each row, set before make() so that options() captures it. The checks
        // on the operation list then cover this row alone.
        fake = std::make_shared<FakeCodeInterpreterClient>();
        logs.clear();
        auto sandbox = make();
        fake->push_start(row.start);
        // failure_of returns the exception the coroutine ended with, which is then rethrown to
        // inspect its type.
        const std::exception_ptr failure = failure_of(sandbox->execute_code("print(1)"));
        try {
            std::rethrow_exception(failure);
        } catch (const SandboxStartError& e) {
            EXPECT_THAT(e.what(), StartsWith(row.message)) << row.name;
            EXPECT_EQ(e.stage, Stage::SESSION_START);
            EXPECT_TRUE(e.cause()) << "chained to the failure";
        } catch (...) {
            ADD_FAILURE() << row.name << ": not a SandboxStartError";
        }
        std::vector<vemo_core::LogRecord> keep;
        const auto* record = find_record(logs, "Failed to start Bedrock session: ", keep);
        ASSERT_NE(record, nullptr) << row.name;
        // The failure record carries the session_start error code and the exception itself.
        EXPECT_EQ(record->fields["error_code"], "session_start");
        EXPECT_TRUE(record->exception);
        // Without a session id there is nothing to stop, so the rollback only closes the client.
        EXPECT_THAT(operations(), ::testing::ElementsAre("start", "close")) << row.name << ": no stop without an id";
        EXPECT_EQ(sandbox->sandbox_id(), std::nullopt);
        // The object is back to not started, so the next run would begin a new start.
        EXPECT_FALSE(sandbox->_started());
    }
}

// A failed install is not a run result. It is raised as SandboxExecutionError at the install
// stage, with the package list in the message. The session it ran in is stopped and the client
// closed before the error surfaces.
TEST_F(BedrockSandboxTest, AFailedInstallStopsTheSessionAndRaisesTheInstallError) {
    auto o = options();
    o.additional_packages = {"nosuchpkg"};
    auto sandbox = make(o);
    fake->push_invoke({.events = {aws_fake::output("", "ERROR: No matching distribution", true)}});
    const std::exception_ptr failure = failure_of(sandbox->execute_code("print(1)"));
    try {
        std::rethrow_exception(failure);
    } catch (const SandboxExecutionError& e) {
        EXPECT_EQ(e.stage, Stage::PACKAGE_INSTALL);
        EXPECT_THAT(e.what(), HasSubstr("['nosuchpkg']"));
    } catch (...) {
        ADD_FAILURE() << "not the install's error";
    }
    EXPECT_THAT(operations(), ::testing::ElementsAre("start", "invoke", "stop", "close"));
    EXPECT_FALSE(sandbox->_started());
    EXPECT_EQ(sandbox->sandbox_id(), std::nullopt);

    // The next run starts again and installs again.
    fake->push_invoke({});
    fake->push_invoke({.events = {aws_fake::output("1\n")}});
    EXPECT_EQ(run(sandbox, "print(1)").stdout, "1\n");
    EXPECT_EQ(sandbox->sandbox_id(), "fake-session-2");
}

// ---- cancellation at each await ------------------------------------------------------------

TEST_F(BedrockSandboxTest, CancellationAtEachAwaitPropagatesAndLeavesAConsistentObject) {
    {  // the run's call and its stream: the session stays and serves the next run
        // A fresh fake, set before make() so that options() captures it.
        fake = std::make_shared<FakeCodeInterpreterClient>();
        auto sandbox = make();
        // hang makes the invocation never answer, so only the cancellation after 30 ms ends the
        // run. The run ends in a cancellation exception, not in a result.
        fake->push_invoke({.hang = true});
        EXPECT_TRUE(is_cancelled(cancel_after(sandbox->execute_code("1"), 30ms)));
        // Output arrives and then the stream stalls. A timeout of 0s is the form this file uses
        // for a run without a limit (see the unlimited run further down), so here too only the
        // cancellation ends it.
        fake->push_invoke({.events = {aws_fake::output("a\n")}, .hang_after_events = true});
        ExecuteCodeOptions o;
        o.timeout = 0s;
        EXPECT_TRUE(is_cancelled(cancel_after(sandbox->execute_code("2", std::move(o)), 30ms)));
        // Neither cancelled run touched the session: the same id serves the next run, with one
        // start and no stop.
        EXPECT_EQ(sandbox->sandbox_id(), "fake-session-1");
        fake->push_invoke({.events = {aws_fake::output("3\n")}});
        EXPECT_EQ(run(sandbox, "print(3)").stdout, "3\n");
        EXPECT_EQ(fake->count("start"), 1u);
        EXPECT_EQ(fake->count("stop"), 0u);
        // The stream of the hung first invocation was closed even though its run was cancelled.
        EXPECT_TRUE(fake->streams().at(0)->closed);

        // the stop: the client is still closed and the fields reset before the cancellation goes on
        fake->push_stop(std::exception_ptr{});
        EXPECT_TRUE(is_cancelled(cancel_after(sandbox->terminate(), 30ms)));
        EXPECT_EQ(operations().back(), "close");
        EXPECT_EQ(sandbox->sandbox_id(), std::nullopt);
        EXPECT_FALSE(sandbox->_started());
    }
}

// ---- teardown --------------------------------------------------------------------------------

TEST_F(BedrockSandboxTest, TerminateNeverRaisesForProviderFailures) {
    // A zero limit for terminate is refused before anything else, even with no session. A run's
    // timeout of 0s, by contrast, is accepted.
    auto sandbox = make();
    TerminateOptions zero{.timeout = 0s};
    EXPECT_THROW(run_coro(sandbox->terminate(zero)), std::invalid_argument) << "checked even before a start";
    // A terminate with no session makes no call and writes no record.
    run_coro(sandbox->terminate());
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_EQ(logs.records().size(), 1u) << "only the construction record";

    struct Row {
        const char* name;
        std::exception_ptr stop;  // null: never answers
        std::string warning;
    };
    // Each stop outcome becomes a warning with the terminate error code. The client is still
    // closed and the object reset, and terminate itself does not throw.
    const std::vector<Row> rows = {
        {"refused", aws_fake::client_error(404, "ResourceNotFoundException", "gone"),
         "Error stopping session: ResourceNotFoundException (HTTP 404): gone"},
        {"no connection", aws_fake::connection_error(),
         "Error stopping session: scripted: could not connect to the AWS endpoint"},
        {"never answers", nullptr, "Error stopping session: "},
    };
    for (const auto& row : rows) {
        logs.clear();
        // Each row starts a new session with a run, so that the terminate has one to stop.
        fake->push_invoke({});
        run(sandbox, "1");
        fake->push_stop(row.stop);
        // A short limit only where it is to fire.
        TerminateOptions quick{.timeout = row.stop ? support::Seconds(30) : support::Seconds(0.05)};
        EXPECT_NO_THROW(run_coro(sandbox->terminate(quick))) << row.name;
        std::vector<vemo_core::LogRecord> keep;
        const auto* record = find_record(logs, row.warning, keep);
        ASSERT_NE(record, nullptr) << row.name;
        EXPECT_EQ(record->level, vemo_core::LogLevel::warning);
        EXPECT_EQ(record->fields["error_code"], "terminate");
        // close is the last call, whatever the stop did.
        EXPECT_EQ(operations().back(), "close") << row.name;
        EXPECT_EQ(sandbox->sandbox_id(), std::nullopt) << row.name;
        EXPECT_FALSE(sandbox->_started()) << row.name;
    }
    // After a terminate there is no session, so a second one makes no call.
    const auto before = fake->calls().size();
    run_coro(sandbox->terminate());
    EXPECT_EQ(fake->calls().size(), before) << "a second terminate does nothing";
}

// A client whose close fails, or waits until `released` (polled) before closing.
class ClosingClient final : public FakeCodeInterpreterClient {
public:
    // The base close runs first and is recorded, and only then is the failure thrown.
    bool fail_close = false;
    // Polled every 10 ms. While it reads false, close does not finish.
    std::shared_ptr<std::atomic<bool>> released;  // null: closes at once

    asio::awaitable<void> close() override {
        while (released && !released->load()) co_await vemo_tools::testing::sleep_for(10ms);
        co_await FakeCodeInterpreterClient::close();
        if (fail_close) throw aws::HttpClientError("close failed");
    }
};

TEST_F(BedrockSandboxTest, ClosingTheClientFailsOrIsCancelled) {
    auto client = std::make_shared<ClosingClient>();
    auto o = options();
    o.client_factory = [client]() -> std::shared_ptr<aws::CodeInterpreterClient> { return client; };
    auto sandbox = make(o);
    run_coro(sandbox->execute_code("1"));
    // A failing close is logged as a warning only. The fields are still cleared.
    client->fail_close = true;
    run_coro(sandbox->terminate());
    EXPECT_THAT(messages(logs, vemo_core::LogLevel::warning),
                ::testing::ElementsAre("Error closing client context: close failed"));
    EXPECT_EQ(sandbox->sandbox_id(), std::nullopt);

    // A cancellation while the close is pending propagates at once and keeps the fields.
    client->fail_close = false;
    run_coro(sandbox->execute_code("1"));
    // Now close never finishes. Cancelling terminate while it waits on close leaves the id and the
    // started flag in place. A cancelled stop, by contrast, still resets them.
    client->released = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(is_cancelled(cancel_after(sandbox->terminate(), 30ms)));
    EXPECT_EQ(sandbox->sandbox_id(), "fake-session-2");
    EXPECT_TRUE(sandbox->_started());
}

// The factory throws before any client exists, so there is no session to stop and no client to
// close.
TEST_F(BedrockSandboxTest, AClientThatCannotBeMadeLeavesNothingToRollBack) {
    auto o = options();
    o.client_factory = []() -> std::shared_ptr<aws::CodeInterpreterClient> {
        throw aws::ConfigError("no region");
    };
    auto sandbox = make(o);
    // The factory's failure surfaces as a SandboxStartError.
    EXPECT_THROW(run_coro(sandbox->execute_code("1")), SandboxStartError);
    EXPECT_TRUE(fake->calls().empty());
    // No warning is written, since there was no teardown to fail.
    EXPECT_TRUE(messages(logs, vemo_core::LogLevel::warning).empty());
}

// A rollback whose teardown outlasts its wait (10 s) finishes after a newer session has started:
// it closes its own client and leaves the newer session alone.
TEST_F(BedrockSandboxTest, ALateRollbackNeverResetsANewerSession) {
    // Shared with `first`: its close blocks until the scenario sets this flag.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto first = std::make_shared<ClosingClient>();
    first->released = released;
    auto later = std::make_shared<ClosingClient>();
    // Counts factory calls. The first call gets `first`, whose install fails; every later call
    // gets `later`.
    auto made = std::make_shared<int>(0);
    auto o = options();
    o.additional_packages = {"numpy"};
    o.client_factory = [=]() -> std::shared_ptr<aws::CodeInterpreterClient> {
        return (*made)++ == 0 ? first : later;
    };
    auto sandbox = make(o);
    // The install on the first session fails, which starts a rollback whose close is held by
    // `released`.
    first->push_invoke({.events = {aws_fake::output("", "ERROR: broken index", true)}});  // the install fails
    // The newer session reports its own id, so a late reset by the old rollback would show up as a
    // changed id.
    later->push_start(aws::StartSessionResponse{.session_id = "newer"});
    later->push_invoke({});
    later->push_invoke({.events = {aws_fake::output("2\n")}});

    // The first run fails once the rollback's wait has ended. The second run then starts the newer
    // session while the old close is still held, and only afterwards is the old close released.
    auto scenario = [&]() -> asio::awaitable<void> {
        std::exception_ptr failed;
        try {
            co_await sandbox->execute_code("1");
        } catch (...) {
            failed = std::current_exception();
        }
        EXPECT_TRUE(failed) << "the install's failure, once the rollback's wait has ended";
        const ExecutionResult second = co_await sandbox->execute_code("print(2)");
        EXPECT_EQ(second.stdout, "2\n");
        released->store(true);
        // Polls up to 3000 times at 10 ms, about 30 s, for the released close to be recorded.
        for (int polls = 0; first->count("close") == 0 && polls < 3000; ++polls) {
            co_await vemo_tools::testing::sleep_for(10ms);
        }
        EXPECT_EQ(first->count("close"), 1u) << "the late teardown ended";
        // The old rollback, finishing late, closed only its own client and left the newer
        // session's id and started flag alone.
        EXPECT_EQ(sandbox->sandbox_id(), "newer");
        EXPECT_TRUE(sandbox->_started());
    };
    run_coro(scenario());
    EXPECT_EQ(later->count("start"), 1u);
}

// Holds the session start's call, or the package install's, once, until released.
class HeldClient final : public FakeCodeInterpreterClient {
public:
    // With hold_install false, the start's answer is held through the fake's before_start_answer
    // hook. With true, the first invocation whose code contains "pip" is held instead.
    explicit HeldClient(bool hold_install) : hold_install_(hold_install) {
        if (!hold_install) before_start_answer = [this] { return hold(); };
    }
    // `arrived` is set when the hold is reached. `release` lets the held call go on.
    const std::shared_ptr<support::detail::Event> arrived = std::make_shared<support::detail::Event>();
    const std::shared_ptr<support::detail::Event> release = std::make_shared<support::detail::Event>();

    // Only the install is held. It is recognised by "pip" in its code, and every other invocation
    // passes straight through.
    asio::awaitable<aws::InvokeResponse> invoke_code_interpreter(aws::InvokeRequest request) override {
        if (hold_install_ && request.arguments && request.arguments->at("code").get<std::string>().find("pip") !=
                                                      std::string::npos) {
            co_await hold();
        }
        co_return co_await FakeCodeInterpreterClient::invoke_code_interpreter(std::move(request));
    }

private:
    // exchange returns the previous value, so only the first call holds. Later calls return at
    // once, so a second start or install is never held.
    asio::awaitable<void> hold() {
        if (held_.exchange(true)) co_return;
        arrived->set();
        co_await support::detail::Event::wait(release);
    }
    const bool hold_install_;
    // Atomic because the multi-threaded cases can reach hold() from several threads.
    std::atomic<bool> held_{false};
};

// The runs whose code reached the service: every invocation but the package install's.
std::size_t runs_sent(const FakeCodeInterpreterClient& client) {
    std::size_t n = 0;
    for (const auto& call : client.calls()) {
        n += call.operation == "invoke" &&
             !(call.arguments && call.arguments->at("code").get<std::string>().find("pip") != std::string::npos);
    }
    return n;
}

// The records of a start that a terminate or the object's destruction ended: an ordinary teardown,
// said below ERROR and without an error code, never a failed start.
void expect_ended_by_teardown(const vemo_core::ScopedLogCapture& logs) {
    EXPECT_THAT(messages(logs, vemo_core::LogLevel::error), ::testing::IsEmpty());
    for (const auto& record : logs.records()) EXPECT_FALSE(record.fields.contains("error_code")) << record.message;
    EXPECT_THAT(messages(logs, vemo_core::LogLevel::info),
                ::testing::Contains("The Bedrock session start was ended by the sandbox's teardown (terminate or "
                                    "destruction): its session fake-session-1 is stopped, never used"));
}

// A terminate while the first runs' shared start is in flight: the start fails for every run that
// waited for it, the session it made is stopped once and never used, and the next run starts a new
// one. The start's exchange cannot be cut (the service may have made the session): terminate waits
// within its limit for the start to stop it. On one thread the service answers once terminate waits;
// on several, only after terminate's limit has passed, and a run that comes meanwhile waits for the
// ended start and then starts anew. A terminate during the install cancels the install.
TEST_F(BedrockSandboxTest, TerminateDuringTheStartLeavesNoSessionBehind) {
    struct Row {
        bool during_install;
        int threads;
    };
    // Each row is where the start is held (the start call or the install) and how many threads run
    // the io_context.
    for (const Row row : {Row{false, 1}, Row{true, 1}, Row{false, 4}, Row{true, 4}}) {
        const bool during_install = row.during_install;
        // Only the held start call on several threads outlasts terminate. There terminate's 1 s
        // limit passes before release, which comes only after terminate returns.
        const bool outlasts_terminate = !during_install && row.threads > 1;
        SCOPED_TRACE(fmt::format("{}, {} thread(s)", during_install ? "during the install" : "during the start call",
                                 row.threads));
        logs.clear();
        auto client = std::make_shared<HeldClient>(during_install);
        auto sandbox = make_on(client, during_install);

        asio::io_context io;
        std::vector<std::future<ExecutionResult>> results;
        // The first run begins the start. With one thread a second run joins it, so there are two
        // waiters whose start is ended.
        results.push_back(asio::co_spawn(asio::make_strand(io), sandbox->execute_code("1"), asio::use_future));
        if (row.threads == 1) results.push_back(asio::co_spawn(io, sandbox->execute_code("2"), asio::use_future));
        std::optional<std::size_t> stops_at_return;
        std::future<ExecutionResult> late;
        // Waiting on `arrived` makes terminate begin only once the start is held, so it always
        // lands mid-start.
        auto terminate = [&]() -> asio::awaitable<void> {
            co_await support::detail::Event::wait(client->arrived);
            TerminateOptions limit;
            if (outlasts_terminate) {
                limit.timeout = 1s;
            } else if (row.threads == 1) {
                // Runs once terminate has come to wait for the start.
                asio::post(io, [client] { client->release->set(); });
            }
            co_await sandbox->terminate(limit);
            // Stops recorded at the moment terminate returned: 1 when it waited for the start to
            // stop its session, 0 when its limit ran out first.
            stops_at_return = client->count("stop");
            if (outlasts_terminate) {
                // A run that arrives while the ended start still holds the service. It must wait
                // for that start to finish and then start anew.
                client->push_invoke({.events = {aws_fake::output("late\n")}});
                late = asio::co_spawn(asio::make_strand(io), sandbox->execute_code("print('late')"), asio::use_future);
            }
            // Always released at the end, so the held call can answer and io.run can return.
            client->release->set();
        };
        auto terminated = asio::co_spawn(asio::make_strand(io), terminate(), asio::use_future);
        std::vector<std::thread> pool;
        // Each thread runs until the io_context is out of work, and the joins wait for all of it.
        for (int t = 0; t < row.threads; ++t) pool.emplace_back([&] { io.run(); });
        for (auto& t : pool) t.join();
        terminated.get();
        // Every early run must fail with the exact teardown message at the session-start stage.
        // None may return a result.
        for (auto& result : results) {
            try {
                (void)result.get();
                ADD_FAILURE() << "a run went on after terminate";
            } catch (const SandboxStartError& e) {
                EXPECT_STREQ(e.what(), "Failed to start Bedrock session: the sandbox was terminated while its session was starting");
                EXPECT_EQ(e.stage, Stage::SESSION_START);
            }
        }
        // The stop count at terminate's return distinguishes the two paths. A terminate that
        // waited returns after the stop; one that hit its limit returns before it.
        EXPECT_EQ(stops_at_return, outlasts_terminate ? 0u : 1u) << "terminate returned once the session was stopped";
        // Only the late run's code reached a session. The early runs never sent theirs.
        EXPECT_EQ(runs_sent(*client), outlasts_terminate ? 1u : 0u) << "no run but the late one reached a session";
        std::vector<std::string> stopped;
        for (const auto& call : client->calls()) {
            if (call.operation == "stop") stopped.push_back(call.session_id.value_or(""));
        }
        // The session the ended start made is stopped exactly once, whichever path stopped it.
        EXPECT_THAT(stopped, ::testing::ElementsAre("fake-session-1")) << "the session made is stopped, once";
        expect_ended_by_teardown(logs);
        if (outlasts_terminate) {
            EXPECT_EQ(late.get().stdout, "late\n");
            EXPECT_EQ(sandbox->sandbox_id(), "fake-session-2");
            EXPECT_THAT(messages(logs, vemo_core::LogLevel::warning),
                        ::testing::Contains(::testing::StartsWith("The session start in flight had not ended when "
                                                                  "terminate did")));
        } else {
            EXPECT_EQ(sandbox->sandbox_id(), std::nullopt);
            EXPECT_FALSE(sandbox->_started());
            // The next start installs again. The earlier install was cut while held, before it
            // reached the fake, so it took no script, and a fresh one is needed here.
            if (during_install) client->push_invoke({});
        }
        // The run afterwards starts a second session whichever path was taken. In the late case it
        // reuses the session the late run started.
        client->push_invoke({.events = {aws_fake::output("3\n")}});
        EXPECT_EQ(run(sandbox, "print(3)").stdout, "3\n");
        EXPECT_EQ(sandbox->sandbox_id(), "fake-session-2");
        EXPECT_EQ(client->count("start"), 2u);
    }
}

// The object is destroyed while its session start is in flight, the run that began it cancelled.
// During the start call the start goes on until the service answers, then stops the session it
// made. During the install, which needs nothing of the object (owned here by a unique_ptr), the
// destruction ends the install at once, as terminate does, and the session is stopped without
// waiting for the install's answer.
TEST_F(BedrockSandboxTest, DestroyingTheSandboxDuringTheStartLeavesNoSessionBehind) {
    for (const bool during_install : {false, true}) {
        SCOPED_TRACE(during_install ? "during the install" : "during the start call");
        logs.clear();
        auto client = std::make_shared<HeldClient>(during_install);
        auto o = options();
        if (during_install) o.additional_packages = {"numpy"};
        o.client_factory = [client]() -> std::shared_ptr<aws::CodeInterpreterClient> { return client; };
        // Owned by a unique_ptr, so destruction happens at reset() with no shared ownership to
        // keep the object alive.
        auto sandbox = std::make_unique<BedrockAgentCoreSandbox>(std::move(o));
        asio::io_context io;
        asio::cancellation_signal cancel;
        std::exception_ptr outcome;
        spawn_cancellable(io, sandbox->execute_code("1"), cancel, outcome);
        // run_until_parked runs the loop until nothing more can proceed without outside help, here
        // the held call.
        vemo_tools::testing::run_until_parked(io);  // held in the start call or the install
        // Terminal cancellation of the run that began the start. The start itself keeps going.
        cancel.emit(asio::cancellation_type::terminal);
        vemo_tools::testing::run_until_parked(io);
        EXPECT_TRUE(is_cancelled(outcome));
        sandbox.reset();
        // Lets the destruction's work proceed. During the install the session is stopped now;
        // during the start call there is still no id to stop.
        vemo_tools::testing::run_until_parked(io);
        EXPECT_EQ(client->count("stop"), during_install ? 1u : 0u)
            << "a destruction during the install stops the session at once; during the start call, once it answers";
        client->release->set();
        // Bounded by 120 s. io.stopped() below confirms that all work, including the detached
        // start, finished.
        io.run_for(120s);
        ASSERT_TRUE(io.stopped()) << "the start still ran after 120 s";
        EXPECT_EQ(client->count("start"), 1u);
        // However it ended, the one session was stopped once and the client closed once, and no
        // user code was sent.
        EXPECT_EQ(client->count("stop"), 1u) << "the session made is stopped, once";
        EXPECT_EQ(client->count("close"), 1u);
        EXPECT_EQ(runs_sent(*client), 0u);
        expect_ended_by_teardown(logs);
    }
}

// The start needs nothing of the object, so a sandbox with packages runs whoever owns it: a
// std::shared_ptr, a std::unique_ptr, or the stack.
TEST_F(BedrockSandboxTest, ASandboxWithPackagesRunsWhoeverOwnsIt) {
    enum class Owner { shared, unique, stack };
    for (const Owner owner : {Owner::shared, Owner::unique, Owner::stack}) {
        SCOPED_TRACE(owner == Owner::shared ? "std::shared_ptr" : owner == Owner::unique ? "std::unique_ptr" : "the stack");
        auto client = std::make_shared<FakeCodeInterpreterClient>();
        auto o = options();
        o.additional_packages = {"numpy"};
        o.client_factory = [client]() -> std::shared_ptr<aws::CodeInterpreterClient> { return client; };
        client->push_invoke({});  // the install
        client->push_invoke({.events = {aws_fake::output("2\n")}});
        // Takes a plain reference, so the same steps serve all three owners. A start with an
        // install works without shared ownership of the sandbox.
        const auto use = [](BedrockAgentCoreSandbox& sandbox) {
            const ExecutionResult result = run_coro(sandbox.execute_code("print(1 + 1)"));
            run_coro(sandbox.terminate());
            return result;
        };
        std::optional<ExecutionResult> result;
        if (owner == Owner::shared) {
            result = use(*std::make_shared<BedrockAgentCoreSandbox>(std::move(o)));
        } else if (owner == Owner::unique) {
            result = use(*std::make_unique<BedrockAgentCoreSandbox>(std::move(o)));
        } else {
            BedrockAgentCoreSandbox sandbox(std::move(o));
            result = use(sandbox);
        }
        EXPECT_EQ(result->status, ExecutionStatus::SUCCESS) << result->error;
        EXPECT_EQ(result->stdout, "2\n");
        std::vector<std::string> sent;
        // The code of each invocation in order: the install's, then the run's.
        for (const auto& call : client->calls())
            if (call.operation == "invoke") sent.push_back(call.arguments->at("code").get<std::string>());
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_THAT(sent[0], HasSubstr("numpy")) << "the packages were installed first";
        EXPECT_EQ(client->count("stop"), 1u);
    }
}

// ---- the wire client against a local endpoint -------------------------------------------------

namespace th = vemo_tools::sdk::http::testing;

// Points a real client at the local test endpoint with fixed test credentials. Retry delays are in
// milliseconds so retries end quickly. The shared config and credentials files point at paths that
// do not exist, so no local file can supply settings.
aws::ClientConfig wire_config(std::string endpoint) {
    aws::ClientConfig c;
    c.region = "us-east-1";
    c.endpoint_url = std::move(endpoint);
    c.credentials = aws::Credentials{.access_key_id = "AKIDTEST", .secret_access_key = "TESTSECRETKEY"};
    c.retry = aws::RetryOptions{.base_delay = 1ms, .throttling_base_delay = 1ms, .max_delay = 20ms};
    c.environment = aws::Environment(std::map<std::string, std::string>{{"AWS_CONFIG_FILE", "/nonexistent"},
                                                                       {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}});
    return c;
}

// Each factory call builds a new real client from the same config.
BedrockClientFactory wire_factory(std::string endpoint) {
    return [config = wire_config(std::move(endpoint))]() -> std::shared_ptr<aws::CodeInterpreterClient> {
        return aws::make_code_interpreter_client(config);
    };
}

// The session calls' answers; `invoke` answers the tool calls.
aws_test::Handler agentcore(std::function<aws_test::Answer(const std::string& tool)> invoke) {
    return [invoke = std::move(invoke)](const th::ReceivedRequest& r) -> aws_test::Answer {
        if (r.target.find("/tools/invoke") == std::string::npos)
            return {200, R"({"codeInterpreterIdentifier":"aws.codeinterpreter.v1","sessionId":"S1"})"};
        return invoke(nlohmann::json::parse(r.body).at("name").get<std::string>());
    };
}

// The content type marks the body as an AWS event stream, so the client decodes `frames` as event
// messages.
aws_test::Answer stream_answer(std::string frames) {
    return {200, std::move(frames), {{"content-type", "application/vnd.amazon.eventstream"}}};
}

// Encodes one event message of type "result", with a JSON payload.
std::string result_frame(const std::string& json) {
    return aws::event_stream::encode({{{":event-type", std::string("result")},
                                       {":content-type", std::string("application/json")},
                                       {":message-type", std::string("event")}},
                                      json});
}

// The service answers the run with 500 and then refuses every connection: the run went out once,
// and whether the code ran is unknown, never a retry-safe "error".
TEST_F(BedrockSandboxTest, ARunAnsweredWithAServerErrorIsUnknownAndNeverSentAgain) {
    // The handler answers every tool call with a 500 and the InternalServerException error type.
    // The test expects the server to see exactly two requests, the start and one run, and no
    // second run after the 500.
    asio::io_context io;
    aws_test::ClosingServer server(io, 2, agentcore([](const std::string&) {
        return aws_test::Answer{500, R"({"message":"Internal failure"})", {{"x-amzn-errortype", "InternalServerException"}}};
    }));
    auto o = options();
    o.client_factory = wire_factory(server.url());
    auto sandbox = make(o);
    const ExecutionResult r = th::run(io, sandbox->execute_code("print(1)"));
    EXPECT_EQ(r.status, ExecutionStatus::UNKNOWN);
    EXPECT_THAT(r.error, HasSubstr("InternalServerException"));
    ASSERT_TRUE(r.failure.has_value());
    // The request went out, so whether the code ran is unknown, and the result must not be marked
    // retry-safe.
    EXPECT_FALSE(r.failure->retry_safe);
    ASSERT_EQ(server.requests().size(), 2u) << "the start and one run";
    EXPECT_THAT(server.requests()[1].target, HasSubstr("/tools/invoke"));
    th::run(io, sandbox->terminate());
    EXPECT_EQ(sandbox->sandbox_id(), std::nullopt);
}

// A run's failure texts (the `error` drawn from stderr, the exception a stream ends with and its log
// record) mask the credentials the request was signed with, next to every word boundary; its
// output comes back byte-exact.
TEST_F(BedrockSandboxTest, FailureTextsMaskTheCredentialsAndOutputKeepsThem) {
    // Captured by reference: the handler reads the current row's text on each request.
    std::string text;  // the row's text, with a secret in it
    asio::io_context io;
    // The answer is a flagged result whose stdout is the text and whose stderr is "ValueError: "
    // plus the text. When the text ends in '!', an exception frame with the text as its message
    // follows.
    aws_test::ClosingServer server(io, 1000, agentcore([&](const std::string&) {
        const nlohmann::json result = {{"content", nlohmann::json::array()},
                                       {"structuredContent", {{"stdout", text}, {"stderr", "ValueError: " + text}}},
                                       {"isError", true}};
        const std::string exception = aws::event_stream::encode(
            {{{":exception-type", std::string("ValidationException")}, {":message-type", std::string("exception")}},
             nlohmann::json{{"message", text}}.dump()});
        return stream_answer(result_frame(result.dump()) + (text.back() == '!' ? exception : ""));
    }));
    aws::ClientConfig config = wire_config(server.url());
    // Both secrets are signing credentials, so both are candidates for masking in failure texts.
    config.credentials->secret_access_key = std::string(vemo_test::LONG_SECRET);
    config.credentials->session_token = std::string(vemo_test::SHORT_SECRET);
    auto o = options();
    o.client_factory = [config]() -> std::shared_ptr<aws::CodeInterpreterClient> {
        return aws::make_code_interpreter_client(config);
    };
    auto sandbox = make(o);
    for (const auto& row : vemo_test::secret_boundaries()) {
        for (const std::string_view secret : {vemo_test::SHORT_SECRET, vemo_test::LONG_SECRET}) {
            SCOPED_TRACE(std::string(row.name) + ": " + std::string(secret));
            // Going by this expression, the long secret is masked in every row, the short one only
            // in rows marked short_masked.
            const bool masked = row.short_masked || secret == vemo_test::LONG_SECRET;
            // The expected form of the text in failure texts: masked or verbatim, as `masked`
            // decides.
            const std::string shown = masked ? vemo_test::fill(row.text, support::SecretString::MASK)
                                             : vemo_test::fill(row.text, secret);
            text = vemo_test::fill(row.text, secret);
            // The error drawn from stderr shows the masked form, while stdout and stderr come back
            // byte-exact.
            const ExecutionResult flagged = th::run(io, sandbox->execute_code("raise ValueError(key)"));
            EXPECT_EQ(flagged.error, "ValueError: " + shown);
            EXPECT_EQ(flagged.stdout, text);
            EXPECT_EQ(flagged.stderr, "ValueError: " + text);

            // An upload refused by the same result: its display of the result masks alike.
            ExecuteCodeOptions upload;
            // An upload gets the same flagged result, so the write fails, and the failure text
            // must mask the secret the same way.
            upload.files = {vemo_inference::Attachment::from_bytes("1", "a.csv")};
            const ExecutionResult refused = th::run(io, sandbox->execute_code("print(1)", std::move(upload)));
            EXPECT_THAT(refused.error, StartsWith("Failed to upload 1 file(s)"));
            EXPECT_THAT(refused.error, HasSubstr(masked ? std::string(support::SecretString::MASK) : std::string(secret)));
            if (masked) {
                EXPECT_THAT(refused.error, ::testing::Not(HasSubstr(secret)));
            }

            // The trailing '!' makes the handler append the exception frame, so the stream ends
            // with an exception.
            text += '!';  // ends the stream with an exception
            logs.clear();
            const ExecutionResult broken = th::run(io, sandbox->execute_code("raise ValueError(key)"));
            EXPECT_EQ(broken.status, ExecutionStatus::UNKNOWN);
            EXPECT_THAT(broken.error, HasSubstr(shown + "!"));
            EXPECT_EQ(broken.stdout, text);
            std::vector<vemo_core::LogRecord> keep;
            const vemo_core::LogRecord* record = find_record(logs, "Error parsing execution response: ", keep);
            ASSERT_NE(record, nullptr);
            EXPECT_THAT(record->message, HasSubstr(shown + "!"));
            if (masked) {
                // When masking applies, neither the result's error nor the log record may contain
                // the secret anywhere.
                EXPECT_THAT(broken.error + record->message, ::testing::Not(HasSubstr(secret)));
            }
        }
    }
    th::run(io, sandbox->terminate());
}

// A first readFiles event that cannot be read fails the parse, not the call: the download is a
// success without content, and the parse failure is logged.
TEST_F(BedrockSandboxTest, AMalformedFirstReadFilesEventIsAParseFailureOfASuccessfulDownload) {
    vemo_tools::testing::ScopedRecorder recorder;
    const std::string file = result_frame(R"({"content":[{"type":"resource","resource":{"type":"text","text":"data"}}]})");
    std::string corrupt = file;
    // The last four bytes of an event-stream message are its CRC, so flipping the low bit of the
    // final byte breaks the checksum.
    corrupt.back() = static_cast<char>(corrupt.back() ^ 1);
    struct Row {
        const char* name;
        std::string first_event;
        std::string log;
    };
    // Each first event is unreadable and followed by a valid file frame. The download still yields
    // no content, so a later good event does not rescue it.
    const std::vector<Row> rows = {
        {"payload not JSON", result_frame("{not json") + file,
         "Error parsing file response: event stream: malformed result event (the payload is not a JSON object)"},
        {"content not a list", result_frame(R"({"content":"data"})") + file,
         "Error parsing file response: event stream: malformed result event (content is not a list)"},
        {"corrupt checksum", corrupt + file, "Error parsing file response: event stream: "},
    };
    asio::io_context io;
    std::string read_files;
    // readFiles gets the current `read_files` body. Every other tool gets an empty stream.
    th::TestServer server(io, aws_test::routes(agentcore([&](const std::string& tool) {
        return stream_answer(tool == "readFiles" ? read_files : std::string());
    })));
    auto o = options();
    o.client_factory = wire_factory(server.url());
    auto sandbox = make(o);
    // A download never starts a session, so a run starts one first.
    EXPECT_EQ(th::run(io, sandbox->execute_code("1")).status, ExecutionStatus::SUCCESS);

    read_files = file;
    // A readable frame yields its text, showing that the endpoint and the parse work before the
    // broken rows.
    EXPECT_EQ(th::run(io, sandbox->download_file("/x")), "data") << "the endpoint serves a readable file";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs.clear();
        read_files = row.first_event;
        // No content, one ERROR record for the parse, and no warning. The download span still
        // reports success because the call itself succeeded.
        EXPECT_EQ(th::run(io, sandbox->download_file("/x")), std::nullopt);
        EXPECT_THAT(messages(logs, vemo_core::LogLevel::error), ::testing::ElementsAre(StartsWith(row.log)));
        EXPECT_TRUE(messages(logs, vemo_core::LogLevel::warning).empty());
        const auto spans = recorder->finished_spans();
        EXPECT_EQ(spans.back().name, SpanName::DOWNLOAD);
        EXPECT_EQ(std::get<std::string>(*spans.back().attribute(SpanAttr::STATUS)), "success");
    }
    th::run(io, sandbox->terminate());
}

// ---- files -----------------------------------------------------------------------------------

TEST_F(BedrockSandboxTest, UploadsGoInOneWriteAndEveryFailedFileIsReported) {
    auto sandbox = make();
    const std::string binary("\x00\x01\xff", 3);
    // The second file holds a NUL and a 0xFF byte, so the blob encoding is checked on non-text
    // bytes.
    std::vector<vemo_inference::Attachment> files = {{"a.csv", "x,y\n1,2\n"}, {"b.bin", binary}, {"c.txt", "c"}};

    // The files go first in one writeFiles call, then the code goes in a separate invocation.
    fake->push_invoke({});  // writeFiles
    fake->push_invoke({.events = {aws_fake::output("ok\n")}});
    ExecuteCodeOptions plain;
    plain.files = files;
    EXPECT_EQ(run(sandbox, "read", std::move(plain)).status, ExecutionStatus::SUCCESS);
    // Call order: index 0 is the start, 1 is the write, and 2 is the run.
    const auto write = fake->calls().at(1);
    EXPECT_EQ(write.name, "writeFiles");
    ASSERT_EQ(write.arguments->at("content").size(), 3u);
    // Each entry pairs the path with the base64 of the file's bytes.
    EXPECT_EQ(write.arguments->at("content")[0], (nlohmann::json{{"path", "a.csv"}, {"blob", support::base64_encode("x,y\n1,2\n")}}));
    EXPECT_EQ(write.arguments->at("content")[1]["blob"], support::base64_encode(binary));

    fake->push_invoke({});
    fake->push_invoke({});
    ExecuteCodeOptions in_dir;
    in_dir.files = {files[0]};
    in_dir.upload_dir = "/data/";
    run(sandbox, "read", std::move(in_dir));
    // upload_dir "/data/" is prefixed to the name. Index 3 is this row's write, since each row
    // adds a write and a run.
    EXPECT_EQ(fake->calls().at(3).arguments->at("content")[0]["path"], "/data/a.csv");
    fake->push_invoke({});
    fake->push_invoke({});
    ExecuteCodeOptions empty_dir;
    empty_dir.files = {files[0]};
    empty_dir.upload_dir = "";
    run(sandbox, "read", std::move(empty_dir));
    // An empty upload_dir leaves the bare name.
    EXPECT_EQ(fake->calls().at(5).arguments->at("content")[0]["path"], "a.csv");

    // The first and third files fail: one error naming both, and the code is not sent.
    auto failed = [](std::string text) {
        aws::CodeInterpreterResult r;
        r.content.push_back(aws::ContentBlock{.type = "text", .text = std::move(text)});
        r.is_error = true;
        return aws::StreamEvent{.result = std::move(r)};
    };
    logs.clear();
    // Three events for three files: the first and third are flagged, while the middle one is
    // clean.
    fake->push_invoke({.events = {failed("bad a"), aws_fake::output(""), failed("bad c")}});
    const auto invokes_before = fake->count("invoke");
    ExecuteCodeOptions failing;
    failing.files = files;
    const ExecutionResult r = run(sandbox, "read", std::move(failing));
    EXPECT_EQ(r.status, ExecutionStatus::ERROR);
    // The count in the text is the 3 files sent. Only the two flagged results are shown, in dict
    // form, joined by "; ".
    EXPECT_EQ(r.error,
              "Failed to upload 3 file(s) to sandbox backend 'bedrock': "
              "{'content': [{'type': 'text', 'text': 'bad a'}], 'isError': True}; "
              "{'content': [{'type': 'text', 'text': 'bad c'}], 'isError': True}");
    // An upload failure carries no FailureDetail.
    EXPECT_FALSE(r.failure.has_value());
    // Only the write went out; the code was never sent.
    EXPECT_EQ(fake->count("invoke"), invokes_before + 1) << "no executeCode after a failed upload";
    EXPECT_EQ(fake->calls().back().name, "writeFiles");
    EXPECT_THAT(messages(logs, vemo_core::LogLevel::error), ::testing::Contains(StartsWith("Upload before execution failed: ")));
    std::vector<vemo_core::LogRecord> keep;
    const auto* upload_warning = find_record(logs, "Failed to upload 3 file(s) to sandbox backend 'bedrock'", keep);
    ASSERT_NE(upload_warning, nullptr);
    EXPECT_EQ(upload_warning->level, vemo_core::LogLevel::warning);
    EXPECT_EQ(upload_warning->fields["error_code"], "execution");

    // The write call itself fails.
    fake->push_invoke({.error = aws_fake::connection_error()});
    ExecuteCodeOptions unreachable;
    unreachable.files = {files[0]};
    EXPECT_THAT(run(sandbox, "read", std::move(unreachable)).error,
                HasSubstr("'bedrock': scripted: could not connect to the AWS endpoint"));
}

TEST_F(BedrockSandboxTest, DownloadsReadOneFileWithinTheLimitAndAlwaysCloseTheStream) {
    vemo_tools::testing::ScopedRecorder recorder;
    auto sandbox = make();
    // With no session, a download is refused with SandboxNotInitializedError rather than starting
    // one.
    try {
        run_coro(sandbox->download_file("/x"));
        ADD_FAILURE() << "downloaded without a session";
    } catch (const SandboxNotInitializedError& e) {
        EXPECT_STREQ(e.what(), "Sandbox is not started");
        EXPECT_EQ(e.stage, Stage::NOT_INITIALIZED);
    }
    EXPECT_TRUE(fake->calls().empty()) << "a download never starts a session";

    fake->push_invoke({});
    run(sandbox, "1");
    // Builds a result event carrying one image block with the given data.
    auto image = [](std::string data) {
        aws::CodeInterpreterResult r;
        r.content.push_back(aws::ContentBlock{.type = "image", .data = std::move(data)});
        return aws::StreamEvent{.result = std::move(r)};
    };
    struct Row {
        const char* name;
        aws_fake::InvokeScript script;
        std::optional<support::Bytes> expected;
        const char* status;
        std::string warning = {};
    };
    // The first content block with data wins: a blob's bytes, a text resource, or an image's data,
    // while an empty image is skipped. A stream with no content, or one that breaks, is a success
    // without content. A refusal is an error with a warning, and a stall is a time-out.
    const std::vector<Row> rows = {
        {"blob", {.events = {aws_fake::file_content("file:///x", std::string("\x00\xff", 2))}}, std::string("\x00\xff", 2), "success"},
        {"text before a later event", {.events = {aws_fake::output("noise"), aws_fake::file_content("u", "héllo", true), aws_fake::file_content("u", "second")}},
         "héllo", "success"},
        {"image first", {.events = {image("PNG"), aws_fake::file_content("u", "r")}}, "PNG", "success"},
        {"empty image, then a resource", {.events = {image(""), aws_fake::file_content("u", "r", true)}}, "r", "success"},
        {"no content", {.events = {aws_fake::output("File not found: /x", "", true)}}, std::nullopt, "success"},
        {"stream breaks", {.after_events = aws_fake::broken_stream()}, std::nullopt, "success"},
        {"refused", {.error = aws_fake::client_error(404, "ResourceNotFoundException", "no")}, std::nullopt, "error",
         "Failed to download file /x: ResourceNotFoundException (HTTP 404): no"},
        {"stalls", {.hang_after_events = true}, std::nullopt, "timeout", "Download of /x exceeded timeout of 0.05 seconds"},
    };
    for (const auto& row : rows) {
        logs.clear();
        fake->push_invoke(row.script);
        // Some rows never open a stream (a refusal), so the closed check applies only to rows that
        // opened one.
        const auto streams_before = fake->streams().size();
        // A short limit only where it is to fire.
        DownloadOptions o{.timeout = row.status == std::string("timeout") ? support::Seconds(0.05) : support::Seconds(30)};
        EXPECT_EQ(run_coro(sandbox->download_file("/x", o)), row.expected) << row.name;
        // The readFiles call asks for exactly the one path.
        EXPECT_EQ(fake->calls().back().arguments, (nlohmann::json{{"paths", {"/x"}}})) << row.name;
        if (fake->streams().size() > streams_before) {
            EXPECT_TRUE(fake->streams().back()->closed) << row.name;
        }
        const auto spans = recorder->finished_spans();
        EXPECT_EQ(std::get<std::string>(*spans.back().attribute(SpanAttr::STATUS)), row.status) << row.name;
        const auto warnings = messages(logs, vemo_core::LogLevel::warning);
        if (row.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << row.name;
        } else {
            EXPECT_THAT(warnings, ::testing::ElementsAre(row.warning)) << row.name;
        }
    }
    std::vector<vemo_core::LogRecord> keep;
    // A broken stream gives no content and is logged as a parse error of the file response.
    fake->push_invoke({.after_events = aws_fake::broken_stream()});
    logs.clear();
    (void)run_coro(sandbox->download_file("/x"));
    EXPECT_NE(find_record(logs, "Error parsing file response: ", keep), nullptr);
    fake->push_invoke({.hang_after_events = true});
    logs.clear();
    (void)run_coro(sandbox->download_file("/x", DownloadOptions{.timeout = 0.05s}));
    // The time-out record carries the download error code.
    EXPECT_EQ(find_record(logs, "Download of", keep)->fields["error_code"], "download");

    fake->push_invoke({.hang_after_events = true});
    // A download cancelled mid-stream still closes its stream before the cancellation propagates.
    EXPECT_TRUE(is_cancelled(cancel_after(sandbox->download_file("/x"), 30ms)));
    EXPECT_TRUE(fake->streams().back()->closed) << "closed before the cancellation goes on";
}

// ---- commands, set_timeout -------------------------------------------------------------------

TEST_F(BedrockSandboxTest, CommandsRunAsAPythonWrapperInTheSameSession) {
    // A command becomes a Python script. It sets each env entry in os.environ, runs the command
    // through subprocess with shell=True, prints its stdout unchanged, writes its stderr, and
    // exits with its return code.
    EXPECT_EQ(BedrockAgentCoreSandbox::_command_script("ls -l", nlohmann::ordered_json{{"A", "1"}}),
              "import os\n"
              "os.environ['A'] = '1'\n"
              "import subprocess\n"
              "_r = subprocess.run('ls -l', shell=True, capture_output=True, text=True)\n"
              "print(_r.stdout, end='')\n"
              "import sys; sys.stderr.write(_r.stderr); sys.exit(_r.returncode)\n");
    // A missing env gives the same script as an empty object.
    EXPECT_EQ(BedrockAgentCoreSandbox::_command_script("x", std::nullopt),
              BedrockAgentCoreSandbox::_command_script("x", nlohmann::ordered_json::object()));
    // Quoting follows Python repr: the string is single-quoted with quotes, newlines and
    // backslashes escaped. A string that contains ' but no " is double-quoted unescaped, as "it's"
    // shows.
    EXPECT_THAT(BedrockAgentCoreSandbox::_command_script("echo 'it''s'\n\"q\" \\", std::nullopt),
                HasSubstr("subprocess.run('echo \\'it\\'\\'s\\'\\n\"q\" \\\\', shell"));
    EXPECT_THAT(BedrockAgentCoreSandbox::_command_script("it's", std::nullopt), HasSubstr("run(\"it's\", shell"));

    vemo_tools::testing::ScopedRecorder recorder;
    auto sandbox = make();
    fake->push_invoke({.events = {aws_fake::output("out\n")}});
    ExecuteCommandOptions o;
    o.env = nlohmann::ordered_json{{"A", "1"}};
    const ExecutionResult r = run_coro(sandbox->execute_command("echo out", std::move(o)));
    EXPECT_EQ(r.status, ExecutionStatus::SUCCESS);
    // The result's code is the generated script, and that is also what was sent to the service.
    EXPECT_EQ(r.code, BedrockAgentCoreSandbox::_command_script("echo out", nlohmann::ordered_json{{"A", "1"}}));
    EXPECT_EQ(fake->calls().back().arguments->at("code"), r.code);
    const auto spans = recorder->finished_spans();
    EXPECT_EQ(spans.back().name, SpanName::EXECUTE_COMMAND);
    EXPECT_EQ(std::get<std::string>(*spans.back().attribute(SpanAttr::SANDBOX_ID)), "fake-session-1");
    EXPECT_EQ(std::get<std::string>(*spans.back().attribute(SpanAttr::STATUS)), "success");

    ExecuteCommandOptions bad;
    // A non-string env value (1) gives an ERROR result instead of a script.
    bad.env = nlohmann::ordered_json{{"A", 1}};
    EXPECT_EQ(run_coro(sandbox->execute_command("true", std::move(bad))).status, ExecutionStatus::ERROR);

    logs.clear();
    // set_timeout only warns. The session timeout stays at its construction value.
    run_coro(sandbox->set_timeout(900));
    EXPECT_THAT(messages(logs, vemo_core::LogLevel::warning),
                ::testing::ElementsAre("set_timeout(900) has no effect on BedrockAgentCoreSandbox. Pass session_timeout "
                                       "to __init__ instead."));
    EXPECT_EQ(sandbox->session_timeout, 600);
}

// ---- concurrent first calls ------------------------------------------------------------------

// Records, for every run's call, whether the package install had already answered.
class InstallOrderClient final : public FakeCodeInterpreterClient {
public:
    // Set once the install's answer has come back.
    std::atomic<bool> installed{false};
    // Counts runs that were invoked before the install had answered. It must stay 0.
    std::atomic<int> early_runs{0};

    // The install is recognised by "pip" and delayed 50 ms, which widens the window in which a run
    // could slip in early.
    asio::awaitable<aws::InvokeResponse> invoke_code_interpreter(aws::InvokeRequest request) override {
        const bool install = request.arguments && request.arguments->at("code").get<std::string>().find("pip") !=
                                                      std::string::npos;
        if (!install && !installed.load()) ++early_runs;
        if (install) co_await vemo_tools::testing::sleep_for(50ms);
        aws::InvokeResponse response = co_await FakeCodeInterpreterClient::invoke_code_interpreter(std::move(request));
        if (install) installed = true;
        co_return response;
    }
};

// Several first calls at once on `threads` threads: they arrive while the one start is installing.
TEST_F(BedrockSandboxTest, ConcurrentFirstCallsShareOneStartAndWaitForTheInstall) {
    for (int threads : {1, 4}) {
        auto client = std::make_shared<InstallOrderClient>();
        auto o = options();
        o.additional_packages = {"numpy"};
        o.client_factory = [client]() -> std::shared_ptr<aws::CodeInterpreterClient> { return client; };
        auto sandbox = make(o);
        // Six first calls, each on its own strand, all spawned before any thread runs.
        constexpr int n = 6;
        asio::io_context io;
        std::vector<std::future<ExecutionResult>> results;
        for (int i = 0; i < n; ++i) {
            results.push_back(asio::co_spawn(asio::make_strand(io),
                                             sandbox->execute_code("print(" + std::to_string(i) + ")"), asio::use_future));
        }
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) pool.emplace_back([&] { io.run(); });
        for (auto& t : pool) t.join();
        for (auto& r : results) EXPECT_EQ(r.get().status, ExecutionStatus::SUCCESS) << threads;
        EXPECT_EQ(client->count("start"), 1u) << threads;
        // One install plus one invocation per run: 1 + 6 = 7.
        EXPECT_EQ(client->count("invoke"), 1u + n) << threads;
        EXPECT_EQ(client->early_runs.load(), 0) << threads << ": a run went out before the install had answered";
    }
}

// A session start is the sandbox's setup: a run's limit ends that run's wait for the start's
// exchange with the service, never the start. Two runs with a limit and one without arrive
// together while the service holds its answer until both limited runs have left: each leaves at its
// limit as an "error" (its code never sent) with a text and a WARNING that say a start is still
// under way and no failed stage; the start goes on, serves the run without a limit and the runs
// after it, and is the only session the service made, stopped by terminate.
TEST_F(BedrockSandboxTest, ARunsLimitEndsItsWaitForTheSessionStartNeverTheStart) {
    // The exact text each limited run must return and log: its 200 ms limit ran out while it
    // waited for the start.
    const std::string waited =
        "Timed out waiting for a Bedrock session start still under way: operation timed out after 0.2 seconds";
    // Holds the start call, so every run waits for the start.
    auto client = std::make_shared<HeldClient>(false);
    auto sandbox = make_on(client);
    // Only the unlimited run's code is sent, so only its script is needed.
    client->push_invoke({.events = {aws_fake::output("u\n")}});

    asio::io_context io;
    std::vector<std::optional<ExecutionResult>> limited(2);
    // The run that finishes second sees both slots filled and releases the held start answer.
    auto run_limited = [&](std::size_t i) -> asio::awaitable<void> {
        ExecuteCodeOptions options;
        options.timeout = 200ms;
        limited[i] = co_await sandbox->execute_code("print(1)", std::move(options));
        if (limited[0] && limited[1]) client->release->set();  // the service answers once both have left
    };
    // A limited run begins the start.
    asio::co_spawn(io, run_limited(0), asio::detached);
    ExecuteCodeOptions unlimited;
    // 0s here is the run without a limit.
    unlimited.timeout = 0s;
    auto waiting = asio::co_spawn(io, sandbox->execute_code("print('u')", std::move(unlimited)), asio::use_future);
    asio::co_spawn(io, run_limited(1), asio::detached);
    io.run_for(120s);
    ASSERT_TRUE(io.stopped()) << "a run or the start still ran after 120 s";
    for (const auto& result : limited) {
        ASSERT_TRUE(result.has_value());
        // An ERROR with no FailureDetail: the code was never sent, so no stage failed.
        EXPECT_EQ(result->status, ExecutionStatus::ERROR);
        EXPECT_EQ(result->error, waited);
        EXPECT_FALSE(result->failure.has_value());
    }
    EXPECT_EQ(waiting.get().stdout, "u\n");
    EXPECT_EQ(client->count("start"), 1u);
    EXPECT_EQ(runs_sent(*client), 1u) << "only the run without a limit";
    EXPECT_TRUE(messages(logs, vemo_core::LogLevel::error).empty()) << "no start failed";
    // One warning per limited run, with the same text.
    EXPECT_THAT(messages(logs, vemo_core::LogLevel::warning), ::testing::ElementsAre(waited, waited));
    std::vector<vemo_core::LogRecord> keep;
    const auto* record = find_record(logs, waited, keep);
    ASSERT_NE(record, nullptr);
    // The wait's warning carries no error code, since it is not a failure of the start.
    EXPECT_FALSE(record->fields.contains("error_code")) << record->fields.dump();

    client->push_invoke({.events = {aws_fake::output("2\n")}});
    EXPECT_EQ(run(sandbox, "print(2)").stdout, "2\n");
    EXPECT_EQ(sandbox->sandbox_id(), "fake-session-1");
    run_coro(sandbox->terminate());
    EXPECT_EQ(client->count("start"), client->count("stop")) << "no session left running";
}

// A run cancelled while it waits for the session start, the one that began it: the cancellation
// ends its wait, not the start (during the start call or the install), whose session serves the
// run still waiting and the next.
TEST_F(BedrockSandboxTest, ACancelledRunLeavesTheSessionStartGoing) {
    for (const bool during_install : {false, true}) {
        SCOPED_TRACE(during_install ? "during the install" : "during the start call");
        logs.clear();
        auto client = std::make_shared<HeldClient>(during_install);
        auto sandbox = make_on(client, during_install);
        // When the install is held, its script must be there for it once released; the run's
        // script follows.
        if (during_install) client->push_invoke({});
        client->push_invoke({.events = {aws_fake::output("2\n")}});
        asio::io_context io;
        asio::cancellation_signal cancel;
        std::exception_ptr first;
        spawn_cancellable(io, sandbox->execute_code("1"), cancel, first);
        auto second = asio::co_spawn(io, sandbox->execute_code("print(2)"), asio::use_future);
        // Both runs now wait on the held start, or on the install.
        vemo_tools::testing::run_until_parked(io);  // both wait for the held start
        cancel.emit(asio::cancellation_type::terminal);
        // Only the first run's wait is ended. The held start is untouched.
        vemo_tools::testing::run_until_parked(io);
        EXPECT_TRUE(is_cancelled(first));
        client->release->set();
        io.run_for(120s);
        ASSERT_TRUE(io.stopped()) << "a run or the start still ran after 120 s";
        EXPECT_EQ(second.get().stdout, "2\n");
        EXPECT_EQ(client->count("start"), 1u);
        // The start went on after the cancellation: one session, never stopped, serving the second
        // run and the next.
        EXPECT_EQ(client->count("stop"), 0u);
        EXPECT_EQ(sandbox->sandbox_id(), "fake-session-1");
        EXPECT_TRUE(messages(logs, vemo_core::LogLevel::error).empty());
        client->push_invoke({.events = {aws_fake::output("3\n")}});
        EXPECT_EQ(run(sandbox, "print(3)").stdout, "3\n");
        EXPECT_EQ(client->count("start"), 1u);
    }
}

// The package install is the session's setup: a run's limit neither ends it nor counts its time.
// The install answers only once the runs' limit has passed twice over. The first run, and one
// that arrives during the install, both run on the one session; runs that keep silent after the
// install still end at their limit, counted from the install's end: each had what was left of its
// limit when the install began (for the first) or when it came to wait for it (for the second).
TEST_F(BedrockSandboxTest, AnInstallLongerThanTheRunsLimitIsLeftOutOfIt) {
    using Clock = std::chrono::steady_clock;
    // Wide enough that a run answered at once is never cut by what is left of it after the install.
    constexpr std::chrono::seconds limit(2);
    // Covers runs answered at once, and silent runs whose limit must still fire after the install.
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent runs after the install" : "runs answered at once");
        logs.clear();
        auto client = std::make_shared<HeldClient>(true);
        auto o = options();
        o.additional_packages = {"numpy"};
        o.client_factory = [client]() -> std::shared_ptr<aws::CodeInterpreterClient> { return client; };
        auto sandbox = make(o);
        // The install's script, consumed once the hold is released.
        client->push_invoke({});  // the install
        for (int i = 0; i < 2; ++i) {
            // Two run scripts: either a hang, so the run's remaining limit ends it, or an
            // immediate output.
            client->push_invoke(silent ? aws_fake::InvokeScript{.hang = true}
                                       : aws_fake::InvokeScript{.events = {aws_fake::output("ok\n")}});
        }

        // Each run notes when it was called and when it returned.
        struct Run {
            Clock::time_point called, answered;
            std::optional<ExecutionResult> result;
        };
        Run first, second;
        // Notes the call time and the return time of a run with the 2 s limit.
        const auto limited = [&](Run& run) -> asio::awaitable<void> {
            ExecuteCodeOptions options;
            options.timeout = limit;
            run.called = Clock::now();
            run.result = co_await sandbox->execute_code("print('ok')", std::move(options));
            run.answered = Clock::now();
        };
        std::optional<Clock::time_point> arrived;
        // Records when the install reached the hold. The first run's limit stops counting from
        // then.
        const auto install_arrives = [&]() -> asio::awaitable<void> {
            co_await support::detail::Event::wait(client->arrived);
            arrived = Clock::now();
        };

        asio::io_context io;
        asio::co_spawn(io, install_arrives(), asio::detached);
        asio::co_spawn(io, limited(first), asio::detached);
        // Runs until the first run sits on the held install.
        vemo_tools::testing::run_until_parked(io);
        ASSERT_TRUE(arrived.has_value()) << "the install was not reached";
        asio::co_spawn(io, limited(second), asio::detached);
        vemo_tools::testing::run_until_parked(io);
        // The second run is parked waiting for the install by now. Its limit stops counting at
        // about this moment.
        const Clock::time_point waiting = Clock::now();  // the second run waits for the install
        // Blocks the thread, with the loop idle, until 4 s after the second run was called, so the
        // install lasts twice the limit.
        std::this_thread::sleep_until(second.called + 2 * limit);
        const Clock::time_point released = Clock::now();
        client->release->set();
        io.run_for(120s);
        ASSERT_TRUE(io.stopped()) << "a run or the install still ran after 120 s";
        ASSERT_TRUE(first.result.has_value());
        ASSERT_TRUE(second.result.has_value());
        EXPECT_EQ(client->count("start"), 1u);
        EXPECT_EQ(client->count("stop"), 0u);
        EXPECT_EQ(client->count("invoke"), 3u) << "the install, then both runs";
        EXPECT_TRUE(sandbox->_started());
        EXPECT_TRUE(messages(logs, vemo_core::LogLevel::error).empty());
        // Both runs must have lived through the 4 s install. Answered runs succeed; silent runs
        // time out with the full 2 s named.
        for (const Run* run : {&first, &second}) {
            const ExecutionResult& result = *run->result;
            if (!silent) {
                EXPECT_EQ(result.status, ExecutionStatus::SUCCESS) << result.error;
                EXPECT_EQ(result.stdout, "ok\n");
                continue;
            }
            EXPECT_EQ(result.status, ExecutionStatus::TIMEOUT);
            EXPECT_EQ(result.error, "Execution exceeded timeout of 2 seconds");
        }
        if (silent) {
            // The time after release is at least the limit left when the install arrived. For
            // example, a first run called 0.01 s before arrival has 1.99 s left, so it must answer
            // no sooner than 1.99 s after release.
            EXPECT_GE(first.answered - released, limit - (*arrived - first.called));
            // For the second run, the time left is what remained when it came to wait on the
            // install.
            EXPECT_GE(second.answered - released, limit - (waiting - second.called));
        }
    }
}

// Two runs share the one failing start: both get its SandboxStartError, only one start call is
// made, and exactly one ERROR record is written.
TEST_F(BedrockSandboxTest, WaitersOfAFailedStartGetItsFailure) {
    auto sandbox = make();
    fake->push_start(aws_fake::client_error(403, "AccessDeniedException"));
    asio::io_context io;
    auto a = asio::co_spawn(io, sandbox->execute_code("1"), asio::use_future);
    auto b = asio::co_spawn(io, sandbox->execute_code("2"), asio::use_future);
    io.run();
    EXPECT_THROW(a.get(), SandboxStartError);
    EXPECT_THROW(b.get(), SandboxStartError);
    EXPECT_EQ(fake->count("start"), 1u);
    EXPECT_THAT(messages(logs, vemo_core::LogLevel::error), ::testing::SizeIs(1)) << "one start failed, once";
}

}  // namespace
