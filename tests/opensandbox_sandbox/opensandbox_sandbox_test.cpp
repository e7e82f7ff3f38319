// The OpenSandbox backend on the in-process fake of the OpenSandbox layer (and, where a run must
// stream and then stall, on small stubs of the layer's interfaces).

#include "vemo_tools/code_interpreter/code_sandbox/opensandbox_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "tests/code_interpreter/run_coro.hpp"
#include "tests/opensandbox/fake_opensandbox.hpp"
#include "tests/tracing/scoped_recorder.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/opensandbox_snapshots.hpp"
#include "vemo_tools/code_interpreter/observability.hpp"
#include "vemo_tools/sdk/http/errors.hpp"
#include "vemo_tools/support/errors.hpp"

namespace {

namespace asio = boost::asio;
namespace os = vemo_tools::sdk::opensandbox;
namespace http = vemo_tools::sdk::http;
namespace support = vemo_tools::support;
using namespace vemo_tools::code_interpreter;
using namespace vemo_tools::code_interpreter::code_sandbox;
using namespace std::chrono_literals;
using vemo_test::opensandbox::event;
using vemo_test::opensandbox::FakeOpenSandbox;
using vemo_test::opensandbox::transport_error;
using vemo_tools::testing::cancel_after;
using vemo_tools::testing::failure_of;
using vemo_tools::testing::run_coro;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// Gathers the message text of every captured record at one level, in capture order. Tests compare
// the whole vector, so any extra record at that level fails the comparison.
std::vector<std::string> messages_at(const vemo_core::ScopedLogCapture& logs, vemo_core::LogLevel level) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.level == level) out.push_back(r.message);
    return out;
}

// Casts the exception behind a failure pointer to E, or to a class derived from E. If the failure
// has any other type, it throws with the formatted cause chain. An EXPECT_NO_THROW around this
// call then fails and shows the real error.
template <class E>
const E& as(const std::exception_ptr& p) {
    const auto* e = dynamic_cast<const E*>(support::exception_object(p));
    if (e == nullptr) throw std::runtime_error("unexpected failure: " + format_error_chain(p));
    return *e;
}

// A command stream that ends in a stdout line of "OK". The readiness probe takes this as a live
// kernel server.
std::vector<json> probe_ok() {
    return {event("init", {{"text", "cmd"}}), event("stdout", {{"text", "{}OK\n"}}), event("execution_complete")};
}

// Each test gets a fresh fake and a fresh log capture. The fake is held by shared_ptr, so a test
// may swap in a new one. options() reads the fake when it is called, so sandboxes made after a
// swap talk to the new fake.
class OpenSandboxTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeOpenSandbox> fake = std::make_shared<FakeOpenSandbox>();
    vemo_core::ScopedLogCapture logs;

    OpenSandboxTest() {
        // The kernel server answers the readiness probe at once.
        fake->on_command = [](const std::string& cmd, const os::RunCommandOptions&) {
            // A prefix test: rfind from position 0 matches only commands that begin with the
            // probe's curl call. Every other command finishes with an id and no output.
            if (cmd.rfind("curl -sf ", 0) == 0) return probe_ok();
            return std::vector<json>{event("init", {{"text", "cmd-1"}}), event("execution_complete")};
        };
    }

    // Client handles come from the current fake. The short backoff keeps the pauses between
    // retried creations from slowing the tests.
    OpenSandboxCreateOptions options() {
        OpenSandboxCreateOptions o;
        o.client = fake->client();
        o.client_sync = fake->client_sync();
        o.create_backoff = 10ms;
        return o;
    }
    // Runs creation to its end on the test's own event loop and hands back the finished sandbox.
    std::shared_ptr<OpenSandbox> make(OpenSandboxCreateOptions o) { return run_coro(OpenSandbox::create(std::move(o))); }
    std::shared_ptr<OpenSandbox> make() { return make(options()); }
    // Number of calls the fake has recorded for one operation name, such as "kill" or "codes.run".
    int count(const std::string& op) const { return fake->count(op); }
};

// ---- Creation -----------------------------------------------------------------------------------

TEST_F(OpenSandboxTest, ProviderCallCarriesTheStartupSettingsAndTheCallersOptions) {
    // Every caller setting is set here, so the single recorded provider call shows where each one
    // lands: connection, lifetime, env, resources or leftover extras.
    auto o = options();
    o.api_key = support::SecretString("key-1");
    o.domain = "os.example:9000";
    o.ready_timeout = 42s;
    o.extra = {{"timeout", 120},
               {"env", {{"JUPYTER_TOKEN", "mine"}, {"EXTRA", "1"}}},
               {"metadata", {{"team", "a"}}},
               {"resource_requests", {{"cpu", "2"}}}};
    auto sandbox = make(std::move(o));
    ASSERT_EQ(fake->created.size(), 1u);
    const os::SandboxCreateOptions& sent = fake->created[0];
    ASSERT_TRUE(sent.image);
    // With neither snapshot option set, the start is from the default image and no snapshot id is
    // sent.
    EXPECT_EQ(sent.image->image, std::string(OpenSandboxConfig::DEFAULT_IMAGE));
    EXPECT_FALSE(sent.snapshot_id);
    EXPECT_EQ(sent.connection_config.domain, "os.example:9000");
    EXPECT_EQ(sent.connection_config.api_key->reveal(), "key-1");
    EXPECT_EQ(sent.connection_config.request_timeout, 42s);
    EXPECT_TRUE(sent.connection_config.use_server_proxy);
    EXPECT_EQ(sent.ready_timeout, 42s);
    EXPECT_EQ(sent.timeout, support::Seconds(120));  // the legacy option is the lifetime, not a request field
    // The provider's own health wait is turned off. Readiness is judged afterwards by the
    // backend's directory step and the kernel probe, which are tested further down.
    EXPECT_TRUE(sent.skip_health_check);
    EXPECT_EQ(*sent.resource_requests, (nlohmann::ordered_json{{"cpu", "2"}}));
    EXPECT_EQ(sent.entrypoint, (std::vector<std::string>{"bash", "/opt/opensandbox/code-interpreter.sh"}));
    // The injected names keep their places; the caller's value wins.
    EXPECT_EQ(sent.env, (nlohmann::ordered_json{{"JUPYTER_HOST", "http://127.0.0.1:44771"},
                                                {"JUPYTER_TOKEN", "mine"},
                                                {"EXECD_API_GRACE_SHUTDOWN", "0s"},
                                                {"EXTRA", "1"}}));
    // Of the four caller extras, "timeout", "env" and "resource_requests" were taken into named
    // fields. Only "metadata" is passed on as is.
    EXPECT_EQ(sent.extra, (nlohmann::ordered_json{{"metadata", {{"team", "a"}}}}));
    // The daemon check made the upload directory; the handles are set.
    EXPECT_EQ(fake->directories, (std::vector<std::string>{"/tmp/files"}));
    EXPECT_TRUE(sandbox->sandbox);
    EXPECT_TRUE(sandbox->interpreter);
    EXPECT_EQ(sandbox->sandbox_id(), "fake-sbx-1");
}

// With no caller env, exactly three names are injected: the host, the token and the grace setting
// seen in the creation test.
TEST_F(OpenSandboxTest, StartupSettingsAndTransientKinds) {
    nlohmann::ordered_json none = nlohmann::ordered_json::object();
    const auto plain = OpenSandbox::_startup_kwargs(std::nullopt, none);
    EXPECT_EQ(plain.entrypoint, (std::vector<std::string>{"bash", "/opt/opensandbox/code-interpreter.sh"}));
    ASSERT_EQ(plain.env.size(), 3u);
    EXPECT_EQ(plain.env["JUPYTER_TOKEN"], opensandbox_jupyter_token().reveal());
    // The token comes from a shared accessor, so the env value and the accessor must agree.
    EXPECT_GE(opensandbox_jupyter_token().reveal().size(), 32u);  // 128 bits and more
    // A null "env" counts as no env. The key is also removed from the caller's object, as the
    // later check on with_env shows.
    nlohmann::ordered_json with_env = {{"env", nullptr}, {"other", 1}};
    const auto own = OpenSandbox::_startup_kwargs(std::vector<std::string>{"run.sh"}, with_env);
    EXPECT_EQ(own.entrypoint, (std::vector<std::string>{"run.sh"}));
    EXPECT_EQ(own.env.size(), 3u);
    EXPECT_EQ(with_env, (nlohmann::ordered_json{{"other", 1}}));
    nlohmann::ordered_json empty_list = nlohmann::ordered_json::object();
    // An empty entrypoint list falls back to the default bash launcher rather than starting
    // nothing.
    EXPECT_EQ(OpenSandbox::_startup_kwargs(std::vector<std::string>{}, empty_list).entrypoint.front(), "bash");

    // A subclass of the pool-empty error still counts as transient, so the check goes by
    // inheritance and not by exact type.
    struct DerivedEmpty : os::PoolEmptyException {};
    EXPECT_TRUE(OpenSandbox::_is_transient_create_error(os::SandboxReadyTimeoutException("t")));
    EXPECT_TRUE(OpenSandbox::_is_transient_create_error(os::SandboxUnhealthyException("u")));
    EXPECT_TRUE(OpenSandbox::_is_transient_create_error(DerivedEmpty()));
    EXPECT_TRUE(OpenSandbox::_is_transient_create_error(os::PoolAcquireFailedException()));
    EXPECT_TRUE(OpenSandbox::_is_transient_create_error(os::PoolStateStoreUnavailableException()));
    // A pool that is not running, a plain timeout and a plain connection error are lasting and are
    // not retried.
    EXPECT_FALSE(OpenSandbox::_is_transient_create_error(os::PoolNotRunningException()));
    EXPECT_FALSE(OpenSandbox::_is_transient_create_error(support::TimeoutError("t")));
    EXPECT_FALSE(OpenSandbox::_is_transient_create_error(support::ConnectionError("c")));
    // Only the outer type counts. A start error whose cause is a readiness timeout is still not
    // transient, so a wrapped failure is never retried twice.
    EXPECT_FALSE(OpenSandbox::_is_transient_create_error(
        support::with_cause(SandboxStartError("s", {.stage = Stage::CREATE}),
                            std::make_exception_ptr(os::SandboxReadyTimeoutException("t")))));
}

// Resolving a snapshot name picks the newest Ready snapshot whose name matches. A given snapshot
// id is used without any lookup. Both failure cases stop before the provider is called.
TEST_F(OpenSandboxTest, SnapshotChoice) {
    const auto t0 = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto snap = [&](std::string id, std::string name, std::string state, int age) {
        os::SnapshotInfo s;
        s.id = std::move(id);
        s.name = std::move(name);
        s.status = os::Status{std::move(state)};
        s.created_at = t0 - std::chrono::seconds(age);
        return s;
    };
    // For "tpl", the newest-unready entry is skipped as not Ready, and "other" is skipped because
    // the match is case-sensitive. That leaves "new" (10 s old) over "old" (30 s old).
    fake->snapshots = {snap("old", "tpl", "Ready", 30), snap("new", "tpl", "Ready", 10),
                       snap("newest-unready", "tpl", "Creating", 1), snap("other", "TPL", "Ready", 0)};
    struct Case {
        std::optional<std::string> id;
        std::optional<std::string> name;
        std::string started_from;  // empty: no sandbox
        std::optional<std::string> template_attr;
        std::string error;  // the failure's text, when it fails
    };
    // Cases, in order: default image with no template attribute; an id used directly; a name
    // resolved to "new"; a name with no Ready match; and both options given, which is refused.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::string(OpenSandboxConfig::DEFAULT_IMAGE), std::nullopt, ""},
        {"snap-x", std::nullopt, "snap-x", "snap-x", ""},
        {std::nullopt, "tpl", "new", "tpl", ""},
        {std::nullopt, "missing", "", std::nullopt, "No Ready OpenSandbox snapshot named 'missing'"},
        {"snap-x", "tpl", "", std::nullopt, "Provide at most one of snapshot_id or snapshot_name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.value_or("-") + " / " + c.name.value_or("-"));
        // A recorder per case, so the single-span check sees only this case's creation.
        vemo_tools::testing::ScopedRecorder recorder;
        fake->created.clear();
        auto o = options();
        o.snapshot_id = c.id;
        o.snapshot_name = c.name;
        const std::exception_ptr failure = failure_of(OpenSandbox::create(std::move(o)));
        if (!c.error.empty()) {
            ASSERT_TRUE(failure);
            EXPECT_EQ(std::string(support::exception_object(failure)->what()), c.error);
            // Giving both options is a plain argument error. A name that finds nothing is a start
            // error at the resolve stage.
            if (c.id && c.name) EXPECT_NO_THROW((void)as<std::invalid_argument>(failure));
            else EXPECT_EQ(as<SandboxStartError>(failure).stage, Stage::SNAPSHOT_RESOLVE);
            EXPECT_TRUE(fake->created.empty());
            continue;
        }
        ASSERT_FALSE(failure) << format_error_chain(failure);
        ASSERT_EQ(fake->created.size(), 1u);
        const auto& sent = fake->created[0];
        EXPECT_EQ(sent.snapshot_id ? *sent.snapshot_id : sent.image->image, c.started_from);
        // Exactly one of snapshot id and image is sent, never both and never neither.
        EXPECT_EQ(sent.snapshot_id.has_value(), !sent.image.has_value());
        const auto spans = recorder->finished_spans();
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_EQ(spans[0].name, SpanName::CREATE);
        EXPECT_EQ(std::get<std::string>(*spans[0].attribute(SpanAttr::BACKEND)), "opensandbox");
        EXPECT_EQ(std::get<std::string>(*spans[0].attribute(SpanAttr::SANDBOX_ID)), "fake-sbx-1");
        const auto* template_attr = spans[0].attribute(SpanAttr::TEMPLATE_ID);
        // The template attribute carries the snapshot id or name as the caller gave it, not the
        // resolved id. Its absence means a plain image start.
        if (c.template_attr) EXPECT_EQ(std::get<std::string>(*template_attr), *c.template_attr);
        else EXPECT_EQ(template_attr, nullptr);
    }
}

// Seven snapshots listed two per page. Only s0, s3 and s6 carry the exact name, since the others
// differ by a space or by case.
TEST_F(OpenSandboxTest, SnapshotScanPagesMatchesExactlyAndStopsAtItsBound) {
    const auto t0 = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    for (int i = 0; i < 7; ++i) {
        os::SnapshotInfo s;
        s.id = fmt::format("s{}", i);
        s.name = i % 3 == 0 ? "tpl" : (i == 1 ? " tpl" : "Tpl");
        s.status = os::Status{"Ready"};
        // Times are s0 at 0 s, s3 at 3 s and s6 at 0 s. The expected order s3, s0, s6 puts the
        // newest first and keeps listing order for the tie.
        s.created_at = t0 + std::chrono::seconds(i == 6 ? 0 : i);  // s0 and s6 tie
        fake->snapshots.push_back(s);
    }
    auto manager = fake->client_sync()->create_manager({});
    const auto found = list_snapshots_named(*manager, "tpl", {.ready_only = true, .page_size = 2});
    std::vector<std::string> ids;
    for (const auto& s : found) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"s3", "s0", "s6"}));
    // Seven items at two per page make four pages, and the scan reads every one of them.
    EXPECT_EQ(fake->count("list_snapshots"), 4);
    EXPECT_EQ(fake->page_size_seen, 2);

    // A failing page: one warning and nothing, not a partial answer.
    fake->fail("list_snapshots", std::make_exception_ptr(os::SandboxApiException("boom", 500, "X")));
    // The lookup turns a listing failure into no snapshot plus one warning. It does not throw.
    EXPECT_EQ(newest_ready_snapshot_id("tpl", {.connection_config = {}, .client = fake->client_sync()}), std::nullopt);
    EXPECT_EQ(messages_at(logs, vemo_core::LogLevel::warning),
              (std::vector<std::string>{"OpenSandbox snapshot lookup failed for 'tpl': boom"}));

    // A listing that never ends stops at the bound, with a warning, keeping what it found.
    class Endless final : public os::SandboxManagerSync {
    public:
        // Every page claims that another follows. Only page 1 holds an item, so the scan can stop
        // only at its page bound.
        int pages = 0;
        os::PagedSnapshotInfos list_snapshots(const os::SnapshotFilter& filter) override {
            ++pages;
            os::PagedSnapshotInfos out;
            os::SnapshotInfo s;
            s.id = "p" + std::to_string(*filter.page);
            s.name = "tpl";
            if (*filter.page == 1) out.items.push_back(s);
            out.pagination = os::PaginationInfo{*filter.page, 1, 0, 0, true};
            return out;
        }
        os::SnapshotInfo get_snapshot(const std::string&) override { return {}; }
        os::SnapshotInfo create_snapshot(const std::string&, const std::optional<std::string>&) override { return {}; }
        void delete_snapshot(const std::string&) override {}
        void close() override {}
    } endless;
    // ready_only is off because the stub gives no status, so the page-1 item is kept.
    const auto bounded = list_snapshots_named(endless, "tpl", {.ready_only = false});
    EXPECT_EQ(endless.pages, SNAPSHOT_LIST_MAX_PAGES);
    ASSERT_EQ(bounded.size(), 1u);
    EXPECT_THAT(messages_at(logs, vemo_core::LogLevel::warning).back(), HasSubstr("stopped after 1000 pages"));
}

TEST_F(OpenSandboxTest, TransientFailuresAreRetriedWithTheirRollbackAndLastingOnesAreNot) {
    // Twice not ready, then ready: three attempts (none had a sandbox to roll back).
    fake->fail("create_sandbox", std::make_exception_ptr(os::SandboxReadyTimeoutException("slow pull")), 2);
    auto o = options();
    o.extra = {{"env", {{"A", "1"}}}};
    auto sandbox = make(std::move(o));
    ASSERT_EQ(count("create_sandbox"), 3);
    // Each attempt must rebuild its request from the caller's options, so the last attempt still
    // carries the caller's env.
    EXPECT_EQ(fake->created.back().env["A"], "1");  // every attempt gets the caller's "env"
    EXPECT_EQ(messages_at(logs, vemo_core::LogLevel::info).size(), 2u);

    // A transient failure after the sandbox exists: rolled back, then retried.
    fake->fail("create_code_interpreter", std::make_exception_ptr(os::SandboxUnhealthyException("sick")));
    make();
    EXPECT_EQ(count("kill"), 1);
    EXPECT_EQ(count("close"), 1);

    struct Case {
        std::exception_ptr error;
        int attempts;
        std::optional<int> retries = std::nullopt;
    };
    // A 403 and a stopped pool fail on the first call. A readiness timeout with create_retries set
    // to 1 also makes one call, so the option is the total number of attempts.
    const std::vector<Case> lasting = {
        {std::make_exception_ptr(os::SandboxApiException("quota", 403, "QUOTA")), 1},
        {std::make_exception_ptr(os::PoolNotRunningException("pool down")), 1},
        {std::make_exception_ptr(os::SandboxReadyTimeoutException("slow")), 1, 1},
    };
    for (const auto& c : lasting) {
        const int before = count("create_sandbox");
        fake->fail("create_sandbox", c.error, 3);
        auto lo = options();
        if (c.retries) lo.create_retries = *c.retries;
        const auto failure = failure_of(OpenSandbox::create(std::move(lo)));
        const auto& start = as<SandboxStartError>(failure);
        EXPECT_EQ(start.stage, Stage::CREATE);
        EXPECT_THAT(start.what(), StartsWith("Failed to start OpenSandbox: "));
        // The start error's cause is the very exception object the provider threw, not a copy of
        // its text.
        EXPECT_EQ(support::exception_object(support::cause_of(start)), support::exception_object(c.error));
        EXPECT_EQ(count("create_sandbox") - before, c.attempts);
        // Each lasting case queued three failures but used at most one. A new fake drops the rest
        // so they do not leak into the next case.
        fake = std::make_shared<FakeOpenSandbox>();  // drop the queued failures
        fake->on_command = [](const std::string&, const os::RunCommandOptions&) { return probe_ok(); };
    }
    // Zero attempts are refused before any provider call.
    auto zero = options();
    zero.create_retries = 0;
    const auto refused = failure_of(OpenSandbox::create(std::move(zero)));
    EXPECT_EQ(std::string(as<std::invalid_argument>(refused).what()), "`attempts` must be at least 1");
    auto twice = options();
    // "session_timeout" among the extras is refused with a type error. Neither this call nor the
    // zero case reaches the provider, which the zero count on the replacement fake confirms.
    twice.extra = {{"session_timeout", 5}};
    EXPECT_NO_THROW((void)as<support::TypeError>(failure_of(OpenSandbox::create(std::move(twice)))));
    EXPECT_EQ(count("create_sandbox"), 0);
}

TEST_F(OpenSandboxTest, EveryStepAfterTheProviderCallRollsTheSandboxBack) {
    // One case per step after the provider call. Each step fails once with a non-transient 500
    // error, so there is one attempt with a rollback.
    struct Case {
        std::string op;  // the failing step
        std::optional<Stage> stage;  // none: the install's own error
        std::string text;
    };
    // The directory step fails as the daemon probe, with a message naming the image. The package
    // install fails with its own error text, so its expected prefix is empty.
    const std::vector<Case> cases = {
        {"get_info", Stage::CREATE, "Failed to start OpenSandbox: info down"},
        {"files.create_directories", Stage::EXECD_PROBE, "Image 'snap-1' does not appear"},
        {"create_code_interpreter", Stage::INTERPRETER_INIT, "Failed to start OpenSandbox: no kernel"},
        {"codes.run", Stage::PACKAGE_INSTALL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        fake = std::make_shared<FakeOpenSandbox>();
        fake->on_command = [](const std::string&, const os::RunCommandOptions&) { return probe_ok(); };
        const std::string message = c.op == "get_info" ? "info down" : "no kernel";
        fake->fail(c.op, std::make_exception_ptr(os::SandboxApiException(message, 500, "X")));
        auto o = options();
        o.snapshot_id = "snap-1";
        // An extra package makes creation run an install step through the kernel, which the last
        // case makes fail.
        o.additional_packages = {"numpy"};
        const auto failure = failure_of(OpenSandbox::create(std::move(o)));
        const auto& error = as<CodeInterpreterError>(failure);
        EXPECT_EQ(error.stage, *c.stage);
        EXPECT_THAT(error.what(), StartsWith(c.text));
        // Rollback ends with close, after a single kill.
        EXPECT_EQ(fake->calls().back(), "close:fake-sbx-1");
        EXPECT_EQ(count("kill"), 1);
        EXPECT_EQ(count("create_sandbox"), 1);  // none of these is transient
    }
}

TEST_F(OpenSandboxTest, CancellationAtEachAwaitOfCreationPassesThroughWithItsRollback) {
    struct Case {
        std::string op;
        bool rolled_back;
    };
    // Only a hang in the provider call leaves no handle to roll back. A hang at every later await
    // must kill and close the sandbox before the cancellation goes on.
    const std::vector<Case> cases = {
        {"create_sandbox", false},  {"get_info", true},   {"files.create_directories", true},
        {"commands.run", true},     {"create_code_interpreter", true}, {"codes.run", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        fake = std::make_shared<FakeOpenSandbox>();
        fake->hang(c.op);
        auto o = options();
        o.additional_packages = {"numpy"};
        // The hung step never returns, so the cancellation after 50 ms is the only way out.
        const auto outcome = cancel_after(OpenSandbox::create(std::move(o)), 50ms);
        EXPECT_TRUE(support::is_cancellation(outcome)) << format_error_chain(outcome);
        EXPECT_EQ(count("kill"), c.rolled_back ? 1 : 0);
        EXPECT_EQ(count("close"), c.rolled_back ? 1 : 0);
        // Cancelling creation never interrupts a kernel execution, not even while the install step
        // is running.
        EXPECT_EQ(count("codes.interrupt"), 0);
    }
}

TEST_F(OpenSandboxTest, KernelProbeWaitsForOkAndNeverFails) {
    // A bare provider handle, so the probe runs alone without the rest of creation.
    auto handle = run_coro(fake->client()->create_sandbox(os::SandboxCreateOptions()));
    int probes = 0;
    fake->on_command = [&probes](const std::string& cmd, const os::RunCommandOptions&) {
        EXPECT_EQ(cmd, "curl -sf http://127.0.0.1:44771/api && echo OK || echo FAIL");
        ++probes;
        // First a FAIL reply, then O and K in two messages. Each message is judged alone, so only
        // the third reply ends the wait.
        if (probes == 1) return std::vector<json>{event("stdout", {{"text", "FAIL\n"}}), event("execution_complete")};
        if (probes == 2)  // "O" and "K" apart are not "OK"
            return std::vector<json>{event("stdout", {{"text", "O"}}), event("stdout", {{"text", "K"}}),
                                     event("execution_complete")};
        return probe_ok();
    };
    run_coro(OpenSandbox::_probe_jupyter(handle, 60s));  // returns at the first OK
    EXPECT_EQ(probes, 3);

    // Enough queued failures to outlast the budget. The probe keeps retrying until 0.6 s have
    // passed, then returns with no error and no log.
    fake->fail("commands.run", std::make_exception_ptr(os::SandboxApiException("down", 502, "X")), 1000);
    const auto start = std::chrono::steady_clock::now();
    run_coro(OpenSandbox::_probe_jupyter(handle, 0.6s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 0.6s);
    EXPECT_TRUE(logs.records().empty());
    const int before = count("commands.run");
    // A zero budget sends no probe at all.
    run_coro(OpenSandbox::_probe_jupyter(handle, 0s));
    EXPECT_EQ(count("commands.run"), before);

    // A probe that never answers (a command stream has no idle limit) ends with the budget.
    fake->hang("commands.run");
    // A hung probe call is abandoned when the budget runs out. The probe still returns normally
    // instead of waiting forever.
    run_coro(OpenSandbox::_probe_jupyter(handle, 0.3s));
    fake->hang("commands.run", false);
}

// ---- Stubs of a sandbox and a kernel that stream, then stall ------------------------------------

// A kernel run that hands `events` to the handlers, then either completes or waits until cancelled.
class StubCodes final : public os::Codes {
public:
    // Events are applied in order through the execution builder, so the run's handlers see each
    // one before any stall.
    std::vector<json> events;
    // When true, the run never finishes by itself. Only cancellation, such as a local time limit,
    // ends it.
    bool stall = true;
    // When set, interrupt records the id and then throws this.
    std::exception_ptr interrupt_failure;
    std::vector<std::string> interrupts;

    asio::awaitable<os::CodeContext> create_context(std::string) override { co_return os::CodeContext{}; }
    asio::awaitable<os::Execution> run(std::string, os::RunCodeOptions options) override {
        os::wire::ExecutionBuilder builder(options.handlers, false);
        for (const auto& e : events) builder.apply(e);
        if (stall) {
            // A timer set to the largest time point never fires, so only cancellation wakes this
            // wait.
            asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return builder.take();
    }
    asio::awaitable<void> interrupt(std::string id) override {
        interrupts.push_back(id);
        // The id is recorded before the failure is thrown, so a failed interrupt still shows in
        // the list.
        if (interrupt_failure) std::rethrow_exception(interrupt_failure);
        co_return;
    }
};

// Hands out one shared stub, so a test configures runs and reads interrupts through kernel->stub.
class StubInterpreter final : public os::CodeInterpreter {
public:
    std::shared_ptr<StubCodes> stub = std::make_shared<StubCodes>();
    std::shared_ptr<os::Codes> codes() override { return stub; }
    std::shared_ptr<os::Sandbox> sandbox() override { return nullptr; }
};

// A finished command record, as given.
class StubCommands final : public os::Commands {
public:
    os::Execution result;
    std::vector<std::optional<nlohmann::ordered_json>> envs;
    asio::awaitable<os::Execution> run(std::string, os::RunCommandOptions options) override {
        envs.push_back(options.envs);
        co_return result;
    }
    asio::awaitable<void> interrupt(std::string) override { co_return; }
};

// A sandbox handle whose operations all succeed with empty values. It lets command tests run
// without going through creation.
class StubSandbox final : public os::Sandbox {
public:
    std::shared_ptr<StubCommands> stub = std::make_shared<StubCommands>();
    const std::string& id() const noexcept override { return id_; }
    std::shared_ptr<os::Commands> commands() override { return stub; }
    std::shared_ptr<os::Filesystem> files() override { return nullptr; }
    asio::awaitable<os::SandboxInfo> get_info() override { co_return os::SandboxInfo{}; }
    asio::awaitable<os::Endpoint> get_endpoint(int) override { co_return os::Endpoint{}; }
    asio::awaitable<void> kill() override { co_return; }
    asio::awaitable<void> close() override { co_return; }
    asio::awaitable<std::optional<os::TimePoint>> renew(support::Seconds) override { co_return std::nullopt; }

private:
    std::string id_ = "stub-sbx";
};

// ---- Code execution -----------------------------------------------------------------------------

TEST_F(OpenSandboxTest, FinishedRunsBecomeSuccessOrTheCodesError) {
    // The stderr messages a\n, b\n\n and x\r\n reach the callback as a, b and x\r, and the record
    // is a\nb\nx\r. Line feeds are trimmed but the carriage return stays.
    auto sandbox = make();
    fake->on_code = [](const std::string& code, const os::RunCodeOptions& o) {
        EXPECT_EQ(o.language, "python");
        std::vector<json> events{event("init", {{"text", "exec-1"}}), event("stdout", {{"text", "out\n"}}),
                                 event("stderr", {{"text", "a\n"}}), event("stderr", {{"text", "b\n\n"}}),
                                 event("stderr", {{"text", "x\r\n"}})};
        if (code == "raise")
            events.push_back(event("error", {{"error", {{"ename", "ValueError"}, {"evalue", "bad"}, {"traceback", json::array()}}}}));
        else
            events.push_back(event("execution_complete"));
        return events;
    };
    std::vector<std::string> lines;
    ExecuteCodeOptions run;
    run.on_stderr = [&lines](std::string_view line) { lines.emplace_back(line); };
    const auto ok = run_coro(sandbox->execute_code("fine", std::move(run)));
    EXPECT_EQ(ok.status, ExecutionStatus::SUCCESS);
    EXPECT_EQ(ok.stdout, "out\n");
    EXPECT_EQ(ok.stderr, "a\nb\nx\r");
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "x\r"}));  // one call per message

    // A kernel error ends the run as ERROR, with "name: value" as both error and text. Stdout
    // streamed before the error is kept, and exit_code becomes 1.
    const auto raised = run_coro(sandbox->execute_code("raise"));
    EXPECT_EQ(raised.status, ExecutionStatus::ERROR);
    EXPECT_EQ(raised.error, "ValueError: bad");
    EXPECT_EQ(raised.text, "ValueError: bad");
    EXPECT_EQ(raised.stdout, "out\n");
    EXPECT_EQ(raised.exit_code, 1);
    // Both runs finished on their own, so nothing was interrupted.
    EXPECT_EQ(count("codes.interrupt"), 0);
}

TEST_F(OpenSandboxTest, LocalTimeLimitInterruptsTheKernelExecutionItRecorded) {
    auto sandbox = make();
    auto kernel = std::make_shared<StubInterpreter>();
    // The stub kernel streams and then stalls, so each run ends by the 0.2 s local limit.
    sandbox->interpreter = kernel;
    struct Case {
        std::vector<json> events;
        std::vector<std::string> interrupts;
        std::string stdout;
    };
    // Cases: output split across messages joins to 1\n2\n3; with two inits, the latest id is the
    // one interrupted; without an init, or with one that has no id, there is nothing to interrupt.
    const std::vector<Case> cases = {
        {{event("init", {{"text", "exec-1"}}), event("stdout", {{"text", "1\n2"}}), event("stdout", {{"text", "\n3"}})},
         {"exec-1"},
         "1\n2\n3"},
        {{event("init", {{"text", "first"}}), event("init", {{"text", "second"}})}, {"second"}, ""},
        {{event("stdout", {{"text", "early\n"}})}, {}, "early"},  // no init: no interrupt
        {{event("init")}, {}, ""},                                 // an init without id
    };
    for (const auto& c : cases) {
        kernel->stub->events = c.events;
        kernel->stub->interrupts.clear();
        ExecuteCodeOptions run;
        run.timeout = 0.2s;
        const auto result = run_coro(sandbox->execute_code("loop", std::move(run)));
        EXPECT_EQ(result.status, ExecutionStatus::TIMEOUT);
        EXPECT_EQ(result.error, "Execution exceeded timeout of 0.2 seconds");
        EXPECT_EQ(result.stdout, c.stdout);
        EXPECT_EQ(kernel->stub->interrupts, c.interrupts);
        // A time-out carries no failure detail, unlike transport failures.
        EXPECT_FALSE(result.failure);
    }

    // A failing interrupt is a warning; the result is still the time-out.
    kernel->stub->events = {event("init", {{"text", "exec-9"}})};
    kernel->stub->interrupt_failure = std::make_exception_ptr(os::SandboxApiException("kernel gone", 404, "X"));
    ExecuteCodeOptions run;
    run.timeout = 0.2s;
    const auto result = run_coro(sandbox->execute_code("loop", std::move(run)));
    EXPECT_EQ(result.status, ExecutionStatus::TIMEOUT);
    EXPECT_EQ(messages_at(logs, vemo_core::LogLevel::warning),
              (std::vector<std::string>{"Failed to interrupt kernel execution exec-9: kernel gone"}));

    // Cancelled by the caller: no result and no interrupt.
    kernel->stub->interrupts.clear();
    ExecuteCodeOptions unlimited;
    // A zero timeout sets no local limit, so only the outer cancellation ends the run.
    unlimited.timeout = 0s;
    EXPECT_TRUE(support::is_cancellation(cancel_after(sandbox->execute_code("loop", std::move(unlimited)), 50ms)));
    // Cancellation from outside passes through as cancellation. Only the local limit sends an
    // interrupt.
    EXPECT_TRUE(kernel->stub->interrupts.empty());
}

TEST_F(OpenSandboxTest, StreamedOutputPastTheSinkBudgetKeepsTheNewestLines) {
    auto sandbox = make();
    auto kernel = std::make_shared<StubInterpreter>();
    sandbox->interpreter = kernel;
    // Each line is 1024 characters with its break. 300 such lines plus "last" overflow the record.
    const std::string line(1023, 'x');
    kernel->stub->events = {event("init", {{"text", "exec-1"}})};
    for (int i = 0; i < 300; ++i) kernel->stub->events.push_back(event("stdout", {{"text", line + "\n"}}));
    kernel->stub->events.push_back(event("stdout", {{"text", "last\n"}}));
    ExecuteCodeOptions run;
    run.timeout = 0.3s;
    const auto result = run_coro(sandbox->execute_code("print", std::move(run)));
    // 255 of the 300 lines and "last" fit the budget; 45 lines went, each with its line break.
    EXPECT_THAT(result.stdout, StartsWith(output_truncated_notice(45 * (line.size() + 1), false) + "\n" + line));
    EXPECT_THAT(result.stdout, ::testing::EndsWith("\nlast"));
    // The count starts after the notice line. It covers 255 lines at 1024 characters each plus the
    // 4 of "last", for 261124 characters.
    EXPECT_EQ(result.stdout.size() - result.stdout.find('\n') - 1, 255 * (line.size() + 1) + 4);
}

// Concatenates a piece a given number of times. It builds multi-byte text of a known length for
// the budget cases.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The callback gets each message as it arrives; the record is the text cut at its line breaks,
// within the sink's budget whatever the length of a line.
TEST(OpenSandboxStreamedLines, EachMessageReachesTheCallbackAndTheRecordStaysBounded) {
    // The notice line that opens a cut record, given the dropped amount.
    const auto notice = [](std::size_t dropped) { return output_truncated_notice(dropped, false) + "\n"; };
    // The most characters a cut record keeps after its notice.
    const std::size_t kept = MAX_STREAMED_OUTPUT_CHARS - 1;
    struct Case {
        std::string name;
        std::vector<std::string> messages;
        std::string render;
        std::vector<std::string> forwarded;  // empty: one call per message, as sent
    };
    // Worked cases. 600 pieces of 1000 with no break form one line, and the record keeps its
    // newest kept characters. A three-byte UTF-8 character counts once against the budget, but the
    // notice counts dropped bytes: 1200 × 333 characters drop 3 × (399600 − kept) bytes.
    const std::vector<Case> cases = {
        {"a line in pieces", {"a", "b\n", "c"}, "ab\nc", {"a", "b", "c"}},
        {"line breaks sent apart", {"a", "\n", "b", "\n", "\n", ""}, "a\nb\n", {"a", "b", "", ""}},
        {"lines across messages", {"1\n2", "\n3\n\n"}, "1\n2\n3\n", {"1\n2", "3"}},
        {"a long line in small pieces", std::vector<std::string>(600, std::string(1000, 'x')),
         notice(600 * 1000 - kept) + std::string(kept, 'x'), {}},
        {"one huge message", {std::string(3 * MAX_STREAMED_OUTPUT_CHARS, 'y') + "z"},
         notice(3 * MAX_STREAMED_OUTPUT_CHARS + 1 - kept) + std::string(kept - 1, 'y') + "z", {}},
        {"multi-byte characters under the budget", std::vector<std::string>(600, repeated("\xE2\x82\xAC", 333)),
         repeated("\xE2\x82\xAC", 600 * 333), {}},
        {"multi-byte characters over it", std::vector<std::string>(1200, repeated("\xE2\x82\xAC", 333)),
         notice(3 * (1200 * 333 - kept)) + repeated("\xE2\x82\xAC", kept), {}},
        // The cut line fills the budget alone: the next line replaces it.
        {"a cut line, then short ones", {std::string(MAX_STREAMED_OUTPUT_CHARS, 'w') + "\n", "p\nq"},
         notice(MAX_STREAMED_OUTPUT_CHARS + 1) + "p\nq", {std::string(MAX_STREAMED_OUTPUT_CHARS, 'w'), "p\nq"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> forwarded;
        StreamedLines lines([&forwarded](std::string_view text) { forwarded.emplace_back(text); });
        for (const auto& m : c.messages) lines.feed(m);
        lines.finish();
        EXPECT_EQ(lines.render(), c.render);
        // An empty expectation means every message reaches the callback unchanged.
        EXPECT_EQ(forwarded, c.forwarded.empty() ? c.messages : c.forwarded);
    }
}

// Output without line breaks streams to the callback as it arrives, and a run that times out
// returns the newest part within the budget, after the truncation line.
TEST_F(OpenSandboxTest, OutputWithoutLineBreaksStreamsAndStaysWithinTheBudget) {
    auto sandbox = make();
    auto kernel = std::make_shared<StubInterpreter>();
    sandbox->interpreter = kernel;
    // 400 pieces of 1000 characters, then "last", with no line break anywhere, so the whole stream
    // is one line.
    const std::string piece(1000, 'x');
    kernel->stub->events = {event("init", {{"text", "exec-1"}})};
    for (int i = 0; i < 400; ++i) kernel->stub->events.push_back(event("stdout", {{"text", piece}}));
    kernel->stub->events.push_back(event("stdout", {{"text", "last"}}));
    std::size_t calls = 0;
    std::size_t received = 0;
    ExecuteCodeOptions run;
    run.timeout = 0.3s;  // the stub stalls after its output: the limit expires
    run.on_stdout = [&](std::string_view text) {
        ++calls;
        received += text.size();
    };
    const auto result = run_coro(sandbox->execute_code("print", std::move(run)));
    EXPECT_EQ(result.status, ExecutionStatus::TIMEOUT);
    // One callback per message, 401 in all, and none is cut: all 400004 characters reach the
    // caller even though the record is bounded.
    EXPECT_EQ(calls, 401u);
    EXPECT_EQ(received, 400u * piece.size() + 4);
    // The record keeps the newest budget-less-one characters: "last" plus budget-less-five x
    // characters, after a notice counting 400004 minus the kept amount.
    EXPECT_EQ(result.stdout,
              output_truncated_notice(400 * piece.size() + 4 - (MAX_STREAMED_OUTPUT_CHARS - 1), false) + "\n" +
                  std::string(MAX_STREAMED_OUTPUT_CHARS - 5, 'x') + "last");
    EXPECT_EQ(kernel->stub->interrupts, std::vector<std::string>{"exec-1"});
}

// Infinity is no limit for every operation that takes one; NaN is refused before anything runs.
TEST_F(OpenSandboxTest, AnInfiniteLimitIsNoLimitAndNaNIsRefused) {
    auto sandbox = make();
    // A file for the download op, so its infinite-limit run has something to return.
    fake->files["/tmp/files/f"] = "bytes";
    using Op = std::function<asio::awaitable<void>(support::Seconds)>;
    // Terminate comes last, because it clears the handles the other operations need.
    const std::vector<std::pair<std::string, Op>> ops = {
        {"execute_code",
         [&](support::Seconds limit) -> asio::awaitable<void> {
             ExecuteCodeOptions o;
             o.timeout = limit;
             const auto r = co_await sandbox->execute_code("x", std::move(o));
             EXPECT_EQ(r.status, ExecutionStatus::SUCCESS) << r.error;
         }},
        {"execute_command",
         [&](support::Seconds limit) -> asio::awaitable<void> {
             ExecuteCommandOptions o;
             o.timeout = limit;
             const auto r = co_await sandbox->execute_command("ls", std::move(o));
             EXPECT_EQ(r.status, ExecutionStatus::SUCCESS) << r.error;
         }},
        {"download_file",
         [&](support::Seconds limit) -> asio::awaitable<void> {
             const DownloadOptions o{.timeout = limit};
             std::string path = "/tmp/files/f";
             const auto content = co_await sandbox->download_file(std::move(path), o);
             EXPECT_EQ(content, "bytes");
         }},
        {"terminate",
         [&](support::Seconds limit) -> asio::awaitable<void> {
             const TerminateOptions o{.timeout = limit};
             co_await sandbox->terminate(o);
             EXPECT_FALSE(sandbox->sandbox);
         }},
    };
    // Sums every fake call these ops could make. It shows that a NaN limit is refused before any
    // of them.
    const auto reached = [this] {
        return count("codes.run") + count("commands.run") + count("files.read_bytes") + count("kill");
    };
    const int before = reached();
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        // Each op is refused with an argument error when given NaN.
        EXPECT_NO_THROW((void)as<std::invalid_argument>(failure_of(op(support::Seconds(std::nan(""))))));
    }
    EXPECT_EQ(reached(), before);
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        run_coro(op(support::Seconds(std::numeric_limits<double>::infinity())));
    }
    // The infinite runs all succeed, and the terminate among them kills exactly once.
    EXPECT_EQ(count("kill"), 1);
}

TEST_F(OpenSandboxTest, TransportFailuresAreJudgedByTheirCause) {
    auto sandbox = make();
    using Conn = os::SandboxConnectionException;
    using Time = os::SandboxTimeoutException;
    // A broken stream whose cause is a connect error. It checks that only the direct cause is
    // judged.
    const auto connect_twice_down = std::make_exception_ptr(support::with_cause(
        http::StreamBroken("reset"), std::make_exception_ptr(http::ConnectError("refused"))));
    struct Case {
        std::string name;
        std::exception_ptr error;
        ExecutionStatus status;
        std::optional<std::string> type;  // none: no failure detail
        bool retry_safe;
    };
    // The transport error's direct cause decides the result. Read timeout gives TIMEOUT with no
    // detail; connect, connect-timeout and pool-timeout give ERROR, safe to retry; read and write
    // errors give UNKNOWN, not safe. A bare error is judged by its own type, and a connect error
    // two levels down does not count.
    const std::vector<Case> cases = {
        {"read timeout", transport_error<Time>(http::ReadTimeout("no data")), ExecutionStatus::TIMEOUT, std::nullopt, false},
        {"connect error", transport_error<Conn>(http::ConnectError("refused")), ExecutionStatus::ERROR,
         "vemo_tools::sdk::http::ConnectError", true},
        {"connect timeout", transport_error<Time>(http::ConnectTimeout("slow")), ExecutionStatus::ERROR,
         "vemo_tools::sdk::http::ConnectTimeout", true},
        {"pool timeout", transport_error<Time>(http::PoolTimeout("busy")), ExecutionStatus::ERROR,
         "vemo_tools::sdk::http::PoolTimeout", true},
        {"read error", transport_error<Conn>(http::ReadError("cut")), ExecutionStatus::UNKNOWN,
         "vemo_tools::sdk::http::ReadError", false},
        {"write error", transport_error<Conn>(http::WriteError("cut")), ExecutionStatus::UNKNOWN,
         "vemo_tools::sdk::http::WriteError", false},
        {"no cause", std::make_exception_ptr(Conn("bare")), ExecutionStatus::UNKNOWN,
         "vemo_tools::sdk::opensandbox::SandboxConnectionException", false},
        {"connect error beneath the cause",
         std::make_exception_ptr(support::with_cause(Conn("deep"), connect_twice_down)), ExecutionStatus::UNKNOWN,
         "vemo_tools::sdk::http::StreamBroken", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vemo_tools::testing::ScopedRecorder recorder;
        // Each call fails once, so code and command take the same error through separate paths.
        fake->fail("codes.run", c.error);
        const auto code = run_coro(sandbox->execute_code("x"));
        fake->fail("commands.run", c.error);
        const auto command = run_coro(sandbox->execute_command("ls"));
        for (const auto* r : {&code, &command}) {
            EXPECT_EQ(r->status, c.status);
            EXPECT_EQ(r->exit_code, 1);
            // Both paths put the formatted chain into error and copy it into text. The exit code
            // is 1 whatever the status.
            EXPECT_EQ(r->text, r->error);
            EXPECT_EQ(r->error, format_error_chain(c.error));
            EXPECT_THAT(r->error, ::testing::AnyOf(StartsWith("SandboxConnectionException"), StartsWith("SandboxTimeoutException")));
            EXPECT_EQ(r->failure.has_value(), c.type.has_value());
            if (r->failure && c.type) {
                EXPECT_EQ(r->failure->exception_type, *c.type);
                EXPECT_EQ(r->failure->retry_safe, c.retry_safe);
            }
        }
        // Every span from both calls records the same status as the result.
        for (const auto& span : recorder->finished_spans())
            EXPECT_EQ(std::get<std::string>(*span.attribute(SpanAttr::STATUS)), std::string(value(c.status)));
    }
    // The formatted chain puts each cause on its own line, opening with "caused by".
    EXPECT_THAT(format_error_chain(transport_error<Conn>(http::ConnectError("refused"))), HasSubstr("\ncaused by ConnectError"));

    // A stream cut after output: the output streamed so far is kept, the outcome unknown.
    fake->on_code = [](const std::string&, const os::RunCodeOptions&) {
        return std::vector<json>{event("init", {{"text", "e"}}), event("stdout", {{"text", "partial\n"}})};
    };
    const auto cut = run_coro(sandbox->execute_code("x"));
    EXPECT_EQ(cut.status, ExecutionStatus::UNKNOWN);
    // The output received so far is kept, with its trailing line feed trimmed.
    EXPECT_EQ(cut.stdout, "partial");
    EXPECT_EQ(count("codes.interrupt"), 0);
}

TEST_F(OpenSandboxTest, UploadsGoToTheUploadDirectoryAndAFailedOneRunsNothing) {
    auto sandbox = make();
    ExecuteCodeOptions run;
    // Both files, including the binary one, go up in a single write call.
    run.files = {vemo_inference::Attachment{"a.txt", "A"}, vemo_inference::Attachment{"b.bin", std::string("\0\1", 2)}};
    EXPECT_EQ(run_coro(sandbox->execute_code("x", run)).status, ExecutionStatus::SUCCESS);
    EXPECT_EQ(fake->files.at("/tmp/files/a.txt"), "A");
    EXPECT_EQ(fake->files.at("/tmp/files/b.bin"), std::string("\0\1", 2));
    EXPECT_EQ(count("files.write_files"), 1);
    ExecuteCodeOptions elsewhere = run;
    // The trailing slashes collapse, so the files land at /data/a.txt and /data/b.bin.
    elsewhere.upload_dir = "/data//";
    run_coro(sandbox->execute_code("x", std::move(elsewhere)));
    // The upload is the call just before the code run that follows it.
    EXPECT_EQ(fake->calls().at(fake->calls().size() - 2), "files.write_files:/data/a.txt,/data/b.bin");

    fake->fail("files.write_files", std::make_exception_ptr(os::SandboxApiException("disk full", 507, "X")));
    const int runs = count("codes.run");
    // The failed upload becomes an ERROR result that counts the files, and the code never runs.
    const auto failed = run_coro(sandbox->execute_code("x", std::move(run)));
    EXPECT_EQ(failed.status, ExecutionStatus::ERROR);
    EXPECT_EQ(failed.error, "Failed to upload 2 file(s) to sandbox backend 'opensandbox': disk full");
    EXPECT_EQ(count("codes.run"), runs);
}

TEST_F(OpenSandboxTest, NothingRunsWithoutASandbox) {
    // A default-constructed backend holds no handles and reports python and no id.
    auto fresh = std::make_shared<OpenSandbox>();
    EXPECT_EQ(fresh->language, "python");
    EXPECT_FALSE(fresh->sandbox_id());
    for (auto failure : {failure_of(fresh->execute_code("x")), failure_of(fresh->execute_command("ls")),
                         failure_of(fresh->download_file("/f"))}) {
        const auto& e = as<SandboxNotInitializedError>(failure);
        EXPECT_EQ(std::string(e.what()), "Sandbox is not initialized");
        EXPECT_EQ(e.stage, Stage::NOT_INITIALIZED);
    }
    // A zero timeout, which a live sandbox refuses in the terminate test, passes here because
    // there is nothing to kill.
    run_coro(fresh->terminate(TerminateOptions{.timeout = support::Seconds(0)}));  // nothing to do
    run_coro(fresh->set_timeout(120));
    EXPECT_EQ(messages_at(logs, vemo_core::LogLevel::debug),
              (std::vector<std::string>{"set_timeout(120) is a no-op for OpenSandbox"}));
}

// ---- Commands -----------------------------------------------------------------------------------

TEST_F(OpenSandboxTest, CommandOutcomesAndTheirErrorText) {
    // A stub handle is set directly, so each case controls the finished command record exactly.
    auto sandbox = std::make_shared<OpenSandbox>();
    auto stub = std::make_shared<StubSandbox>();
    sandbox->sandbox = stub;
    auto msgs = [](std::vector<std::string> texts) {
        std::vector<os::OutputMessage> out;
        for (auto& t : texts) out.push_back(os::OutputMessage{std::move(t)});
        return out;
    };
    struct Case {
        std::string name;
        std::vector<std::string> stdout, stderr;
        std::optional<int> exit_code;
        std::optional<os::ExecutionError> error;
        ExecutionStatus status;
        std::string out, err, error_text;
    };
    const os::ExecutionError reported{"CommandExecError", "boom"};
    // Error text comes from non-blank stderr (trimmed) first, then a reported error, then a
    // nonzero exit code. A reported error makes the run fail even with exit code 0.
    const std::vector<Case> cases = {
        {"clean", {"a\n", "b\n\n", "c\r\n"}, {}, std::nullopt, std::nullopt, ExecutionStatus::SUCCESS, "a\nb\nc\r", "", ""},
        {"exit 2", {}, {}, 2, std::nullopt, ExecutionStatus::ERROR, "", "", "command exited with code 2"},
        {"stderr wins", {}, {"  warn\n", "detail\n"}, 1, reported, ExecutionStatus::ERROR, "", "  warn\ndetail", "warn\ndetail"},
        {"blank stderr", {}, {" \n", "\n"}, 1, std::nullopt, ExecutionStatus::ERROR, "", " \n", "command exited with code 1"},
        {"reported error", {}, {}, 0, reported, ExecutionStatus::ERROR, "", "", "CommandExecError: boom"},
        {"error over exit code", {}, {}, 3, reported, ExecutionStatus::ERROR, "", "", "CommandExecError: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub->stub->result = os::Execution{};
        stub->stub->result.logs.stdout = msgs(c.stdout);
        stub->stub->result.logs.stderr = msgs(c.stderr);
        stub->stub->result.exit_code = c.exit_code;
        stub->stub->result.error = c.error;
        const auto r = run_coro(sandbox->execute_command("cmd"));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.stdout, c.out);
        EXPECT_EQ(r.stderr, c.err);
        EXPECT_EQ(r.error, c.error_text);
        EXPECT_EQ(r.text, c.error_text.empty() ? c.out : c.error_text);
        // The exit code is reduced to 0 for success and 1 otherwise. The real code, such as 2 or
        // 3, appears only in the error text.
        EXPECT_EQ(r.exit_code, c.status == ExecutionStatus::SUCCESS ? 0 : 1);
        EXPECT_EQ(r.code, "cmd");
    }
    stub->stub->envs.clear();
    run_coro(sandbox->execute_command("cmd"));
    ExecuteCommandOptions empty_env;
    empty_env.env = nlohmann::ordered_json::object();
    run_coro(sandbox->execute_command("cmd", std::move(empty_env)));
    ASSERT_EQ(stub->stub->envs.size(), 2u);
    // With no env given, none is sent. An empty object is sent as an empty object and is not
    // dropped.
    EXPECT_FALSE(stub->stub->envs[0]);
    EXPECT_EQ(*stub->stub->envs[1], nlohmann::ordered_json::object());
}

TEST_F(OpenSandboxTest, CommandTimeLimitDropsOutputAndStopsNothing) {
    auto sandbox = make();
    // The command never finishes, so only the 0.2 s limit ends it.
    fake->hang("commands.run");
    ExecuteCommandOptions limited;
    limited.timeout = 0.2s;
    const auto r = run_coro(sandbox->execute_command("sleep 100", std::move(limited)));
    EXPECT_EQ(r.status, ExecutionStatus::TIMEOUT);
    EXPECT_EQ(r.error, "Execution exceeded timeout of 0.2 seconds");
    EXPECT_EQ(r.stdout, "");
    // A command time-out abandons the call without interrupting anything, unlike a code run.
    EXPECT_EQ(count("commands.interrupt") + count("codes.interrupt"), 0);
    ExecuteCommandOptions bad_env;
    // A non-string env value becomes an ERROR result rather than an exception.
    bad_env.env = nlohmann::ordered_json{{"A", 1}};
    EXPECT_EQ(run_coro(sandbox->execute_command("x", std::move(bad_env))).status, ExecutionStatus::ERROR);
}

// ---- Teardown and files -------------------------------------------------------------------------

TEST_F(OpenSandboxTest, TerminateKillsThenClosesAndKeepsTheHandlesUntilAKillSucceeds) {
    auto sandbox = make();
    // A zero timeout is refused before any kill.
    const auto invalid = failure_of(sandbox->terminate(TerminateOptions{.timeout = support::Seconds(0)}));
    EXPECT_EQ(std::string(as<std::invalid_argument>(invalid).what()), "`timeout` must be positive");
    EXPECT_EQ(count("kill"), 0);

    // Three failed kills use up every attempt. The terminate error's cause text is "busy", close
    // is never called, and the handles and id stay so terminate can be tried again.
    fake->fail("kill", std::make_exception_ptr(os::SandboxApiException("busy", 500, "X")), 3);
    // A budget that three attempts and their pauses stay well within.
    const auto failed = failure_of(sandbox->terminate(TerminateOptions{.timeout = support::Seconds(6)}));
    const auto& error = as<SandboxTerminateError>(failed);
    EXPECT_EQ(std::string(error.what()), "Failed to terminate OpenSandbox: busy");
    EXPECT_EQ(error.stage, Stage::TERMINATE);
    EXPECT_EQ(count("kill"), 3);
    EXPECT_EQ(count("close"), 0);
    EXPECT_TRUE(sandbox->sandbox);
    EXPECT_EQ(sandbox->sandbox_id(), "fake-sbx-1");

    // A hung kill is cut off by the 0.3 s budget and also ends as a terminate error.
    fake->hang("kill");
    EXPECT_NO_THROW((void)as<SandboxTerminateError>(
        failure_of(sandbox->terminate(TerminateOptions{.timeout = support::Seconds(0.3)}))));
    fake->hang("kill", false);

    // Gone already ("not found"), and a failing close: both still end with empty handles.
    fake->fail("kill", std::make_exception_ptr(os::SandboxApiException("no such sandbox", 404, "SANDBOX_NOT_FOUND")));
    fake->fail("close", std::make_exception_ptr(os::SandboxException("closed")));
    vemo_tools::testing::ScopedRecorder recorder;
    run_coro(sandbox->terminate());
    EXPECT_FALSE(sandbox->sandbox);
    EXPECT_FALSE(sandbox->interpreter);
    EXPECT_FALSE(sandbox->sandbox_id());
    const auto spans = recorder->finished_spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, SpanName::TERMINATE);
    EXPECT_EQ(std::get<std::string>(*spans[0].attribute(SpanAttr::SANDBOX_ID)), "fake-sbx-1");
    const int kills = count("kill");
    // With the handles cleared, a second terminate does not call kill.
    run_coro(sandbox->terminate());
    EXPECT_EQ(count("kill"), kills);
}

TEST_F(OpenSandboxTest, HalfBuiltTeardownWarnsOfAFailedKillAndStillCloses) {
    // A bare provider handle stands in for a sandbox whose creation failed part way.
    auto handle = run_coro(fake->client()->create_sandbox(os::SandboxCreateOptions()));
    fake->fail("kill", std::make_exception_ptr(os::SandboxApiException("busy", 500, "X")), 3);
    fake->fail("close", std::make_exception_ptr(os::SandboxException("closed")));
    // The rollback helper never throws. It makes three kill attempts, with two info records among
    // them, then one warning, and it closes even though the close fails.
    run_coro(OpenSandbox::_teardown_sandbox(handle));
    EXPECT_EQ(count("kill"), 3);
    EXPECT_EQ(fake->calls().back(), "close:fake-sbx-1");
    EXPECT_EQ(messages_at(logs, vemo_core::LogLevel::info).size(), 2u);
    EXPECT_EQ(messages_at(logs, vemo_core::LogLevel::warning),
              (std::vector<std::string>{"Failed to kill a half-built OpenSandbox: Failed to terminate OpenSandbox: busy"}));
}

TEST_F(OpenSandboxTest, DownloadReturnsTheBytesOrNone) {
    auto sandbox = make();
    // An empty file must come back as an empty string, which is distinct from no file.
    fake->files["/tmp/files/empty"] = "";
    fake->files["/tmp/files/data"] = std::string("\0\xff", 2);
    vemo_tools::testing::ScopedRecorder recorder;
    EXPECT_EQ(run_coro(sandbox->download_file("/tmp/files/data")), std::string("\0\xff", 2));
    EXPECT_EQ(run_coro(sandbox->download_file("/tmp/files/empty")), std::string());
    // A missing file is no file: nothing is thrown and nothing is logged.
    EXPECT_EQ(run_coro(sandbox->download_file("/tmp/files/missing")), std::nullopt);
    EXPECT_TRUE(logs.records().empty());
    fake->hang("files.read_bytes");
    // A hung read is cut off by its limit, returns no file, and logs one record tagged with a
    // download error code.
    EXPECT_EQ(run_coro(sandbox->download_file("/slow", DownloadOptions{.timeout = support::Seconds(0.2)})), std::nullopt);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "Download of /slow exceeded timeout of 0.2 seconds");
    EXPECT_EQ(logs.records()[0].fields, (nlohmann::ordered_json{{"error_code", "download"}}));
    std::vector<std::string> statuses;
    for (const auto& span : recorder->finished_spans())
        statuses.push_back(std::get<std::string>(*span.attribute(SpanAttr::STATUS)));
    // One span per download. The missing file counts as an error and the hung read as a time-out.
    EXPECT_EQ(statuses, (std::vector<std::string>{"success", "success", "error", "timeout"}));
}

// A derived class gets instances of itself, through its own creation attempt.
class TracingSandbox : public OpenSandbox {
public:
    using OpenSandbox::OpenSandbox;
    // Counts calls to this class's own creation attempt. It shows that create runs through the
    // derived class's _create_once.
    static inline int attempts = 0;
    // Same name and signature as the base attempt, so create for this class runs this version,
    // which counts and then hands the work to the base.
    static asio::awaitable<std::shared_ptr<OpenSandbox>> _create_once(OpenSandboxCreateOnceArgs args, OpenSandboxClass cls) {
        ++attempts;
        co_return co_await OpenSandbox::_create_once(std::move(args), std::move(cls));
    }
};

TEST_F(OpenSandboxTest, CreateOnADerivedClassMakesThatClass) {
    auto o = options();
    // Creating through the template gives a pointer to the derived type, and the object really is
    // of that type.
    std::shared_ptr<TracingSandbox> made = run_coro(OpenSandbox::create<TracingSandbox>(std::move(o)));
    EXPECT_EQ(TracingSandbox::attempts, 1);
    EXPECT_NE(dynamic_cast<TracingSandbox*>(made.get()), nullptr);
}

}  // namespace
