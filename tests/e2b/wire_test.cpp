// The E2B wire clients against the local E2B service on real sockets: every call of the sandbox
// and template sides, configuration resolution, and the mapping of service faults onto kinds.

#include "tests/e2b/wire_peer.hpp"
#include "tests/http/test_server.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/sdk/e2b/wire.hpp"
#include "vemo_tools/sdk/e2b/wire_detail.hpp"
#include "vemo_tools/sdk/http/http.hpp"
#include "vemo_tools/support/async.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <utility>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace wire_test {

namespace e2b = vemo_tools::sdk::e2b;
namespace http = vemo_tools::sdk::http;
using vemo_test::e2b::LocalE2B;
using vemo_test::e2b::run;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* api_key = "local-test-key";

// Points both the control-plane API and the sandbox traffic at the one local service, so no
// sandbox host is built from an id and a domain. Tests that want built hosts reset sandbox_url
// afterwards. The 20 ms poll interval keeps the template builds' status polling short.
e2b::WireOptions options_for(const LocalE2B& peer) {
    e2b::WireOptions options;
    options.api_key = vemo_tools::support::SecretString(api_key);
    options.api_url = peer.url();
    options.sandbox_url = peer.url();
    options.poll_interval = 20ms;
    return options;
}

// Takes the client and the options by value, so both live in the coroutine frame for as long as
// run() drives it, not in a caller's temporary. The helpers below follow the same pattern.
boost::asio::awaitable<std::shared_ptr<e2b::AsyncSandbox>> create(std::shared_ptr<e2b::SandboxClient> client,
                                                                  e2b::SandboxCreateOptions options) {
    co_return co_await client->create(std::move(options));
}

// The exception an operation ends with (none when it succeeds).
std::exception_ptr failure_of(const std::function<void()>& op) {
    try {
        op();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Only std::exception types are caught here. Callers pass it a non-null failure: after an
// EXPECT_EQ, gtest evaluates the streamed message only when the expectation fails, and that is
// when failure is not null.
std::string what_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Matches E and every type derived from E, because the rethrown object is caught by reference to
// E. plain_sandbox_error relies on this to tell a base kind apart from its subclasses.
template <class E>
bool holds(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

// One fault row: the fault armed on the service, the call made, the kind and message expected.
struct FaultCase {
    // Shown by SCOPED_TRACE, so a failed assertion names its row.
    std::string name;
    // Passed to the service as it stands; a null value arms nothing, for rows that test a limit of
    // the client's own.
    Json fault;
    std::function<void()> call;
    // An empty function means the call is expected to succeed.
    std::function<bool(const std::exception_ptr&)> kind;
    // Must appear in what(); an empty string matches any message, so such rows check only the
    // kind.
    std::string message_part;
};

// Each row runs against a cleared service. Clearing before every row, and once more after the
// loop, keeps a fault that a row armed but its call never used from reaching the next row or the
// test's later calls.
void check_cases(const LocalE2B& peer, const std::vector<FaultCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.fault(nullptr);
        // A null fault leaves the service answering normally, as in "run over its limit", where
        // the client's own deadline is under test.
        if (!c.fault.is_null()) peer.fault(c.fault);
        const auto failure = failure_of(c.call);
        // Success expected: the message is rendered only if something was thrown after all.
        if (!c.kind) {
            EXPECT_EQ(failure, nullptr) << what_of(failure);
            continue;
        }
        // ASSERT_NE returns from check_cases itself. Once a call that should fail succeeds, the
        // remaining rows and the final clearing are skipped.
        ASSERT_NE(failure, nullptr);
        // The dynamic type name of the thrown object shows which kind arrived instead of the one
        // expected.
        EXPECT_TRUE(c.kind(failure)) << vemo_tools::support::type_name(
            *vemo_tools::support::exception_object(failure)) << ": " << what_of(failure);
        EXPECT_THAT(what_of(failure), ::testing::HasSubstr(c.message_part));
    }
    peer.fault(nullptr);
}

template <class E>
std::function<bool(const std::exception_ptr&)> is() {
    return [](const std::exception_ptr& p) { return holds<E>(p); };
}

// SandboxException but none of its more specific kinds.
bool plain_sandbox_error(const std::exception_ptr& p) {
    // Excludes exactly these three subclasses. A row checked with this predicate fails if the
    // client turned the fault into a timeout, a rate limit or an exit-status error.
    return holds<e2b::SandboxException>(p) && !holds<e2b::TimeoutException>(p) &&
           !holds<e2b::RateLimitException>(p) && !holds<e2b::CommandExitException>(p);
}

// Each test gets a fresh local service and a sandbox client configured by options_for, so faults
// and sandboxes never carry over between tests.
class WireTest : public ::testing::Test {
protected:
    void SetUp() override {
        VEMO_REQUIRE_LOCAL_E2B(false);
        peer = std::make_unique<LocalE2B>();
        client = e2b::make_wire_sandbox_client(options_for(*peer));
    }

    // Blocks until the sandbox exists. extra carries further create options as JSON, such as envs,
    // metadata or request_timeout, and is handed to create unchanged.
    std::shared_ptr<e2b::AsyncSandbox> start(nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
        e2b::SandboxCreateOptions options;
        options.timeout = 120;
        options.extra = std::move(extra);
        return run(create(client, std::move(options)));
    }

    std::unique_ptr<LocalE2B> peer;
    std::shared_ptr<e2b::SandboxClient> client;
};

boost::asio::awaitable<e2b::Execution> run_code(std::shared_ptr<e2b::AsyncSandbox> sandbox, std::string code,
                                                e2b::RunCodeOptions options) {
    co_return co_await sandbox->run_code(std::move(code), std::move(options));
}

boost::asio::awaitable<e2b::CommandResult> run_command(std::shared_ptr<e2b::AsyncSandbox> sandbox, std::string cmd,
                                                       e2b::CommandRunOptions options) {
    co_return co_await sandbox->commands()->run(std::move(cmd), std::move(options));
}

boost::asio::awaitable<std::vector<e2b::WriteInfo>> write(std::shared_ptr<e2b::AsyncSandbox> sandbox,
                                                          std::vector<e2b::WriteEntry> entries) {
    co_return co_await sandbox->files()->write_files(std::move(entries));
}

boost::asio::awaitable<std::string> read(std::shared_ptr<e2b::AsyncSandbox> sandbox, std::string path) {
    e2b::ReadOptions options;
    co_return co_await sandbox->files()->read(std::move(path), std::move(options));
}

boost::asio::awaitable<void> kill(std::shared_ptr<e2b::AsyncSandbox> sandbox) { co_await sandbox->kill(); }

boost::asio::awaitable<void> set_timeout(std::shared_ptr<e2b::AsyncSandbox> sandbox, std::int64_t seconds) {
    co_await sandbox->set_timeout(seconds);
}

boost::asio::awaitable<std::string> download_url(std::shared_ptr<e2b::AsyncSandbox> sandbox, std::string path) {
    co_return co_await sandbox->download_url(std::move(path));
}

// Drives a real sandbox through commands, files, signed URLs, code runs, lease changes and
// teardown, with no fault armed.
TEST_F(WireTest, SandboxCallsDoRealWork) {
    // A is set for the whole sandbox at creation; B is set below for one call only.
    const auto sandbox = start({{"envs", {{"A", "1"}}}, {"metadata", {{"user", "u1"}}}});
    ASSERT_TRUE(sandbox->sandbox_id().has_value());

    // Commands: through the shell, with the sandbox's and the call's environment.
    e2b::CommandRunOptions with_env;
    with_env.envs = nlohmann::ordered_json{{"B", "2"}};
    // The expected stdout "hello\n1 2\n" shows that both environments reach the shell. The stderr
    // line is kept apart from stdout.
    const auto hello = run(run_command(sandbox, "echo hello; echo warn >&2; echo $A $B", with_env));
    EXPECT_EQ(hello.stdout, "hello\n1 2\n");
    EXPECT_EQ(hello.stderr, "warn\n");
    EXPECT_EQ(hello.exit_code, 0);
    // Output large enough that messages and lines arrive split across reads.
    EXPECT_EQ(run(run_command(sandbox, "head -c 300000 /dev/zero | tr '\\0' a", {})).stdout, std::string(300000, 'a'));
    const auto long_line = run(run_code(sandbox, "print('b' * 200000)", {}));
    ASSERT_TRUE(long_line.logs.has_value());
    // A 200000-character line arrives as a single log element, not split at read boundaries.
    EXPECT_THAT(long_line.logs->stdout, ::testing::ElementsAre(std::string(200000, 'b') + "\n"));
    // A nonzero exit is thrown, not returned. The exception still carries the collected stdout and
    // stderr and the daemon's "exit status 3" text.
    const auto exited = failure_of([&] { run(run_command(sandbox, "echo out; echo err >&2; exit 3", {})); });
    ASSERT_TRUE(holds<e2b::CommandExitException>(exited));
    try {
        std::rethrow_exception(exited);
    } catch (const e2b::CommandExitException& e) {
        EXPECT_EQ(e.exit_code(), 3);
        EXPECT_EQ(e.stdout(), "out\n");
        EXPECT_EQ(e.stderr(), "err\n");
        EXPECT_EQ(e.error(), "exit status 3");
    }

    // Files: a batch in one request, binary-safe, read back by the daemon and by the shell.
    const std::string binary("\0\x01\xff\r\n--x", 8);
    // Two entries go in one call. The relative path is found below by `cat rel/dir/b.txt`, so it
    // resolves against the directory the shell starts in.
    const auto written = run(write(sandbox, {{.path = "/home/user/a.bin", .data = binary},
                                             {.path = "rel/dir/b.txt", .data = "B"}}));
    ASSERT_EQ(written.size(), 2u);
    // The reply keeps the path as it was given; name is its last component.
    EXPECT_EQ(written[0].path, "/home/user/a.bin");
    EXPECT_EQ(written[1].name, "b.txt");
    EXPECT_EQ(run(read(sandbox, "/home/user/a.bin")), binary);
    EXPECT_EQ(run(run_command(sandbox, "cat rel/dir/b.txt", {})).stdout, "B");
    // A missing file is a plain sandbox error, not one of the more specific kinds.
    EXPECT_TRUE(plain_sandbox_error(failure_of([&] { run(read(sandbox, "/home/user/missing")); })));

    // A signed URL that a plain GET without credentials reads.
    const auto url = run(download_url(sandbox, "/home/user/a.bin"));
    // The path is percent-encoded in the query, and the signature carries the v1_ prefix.
    EXPECT_THAT(url, ::testing::HasSubstr("path=%2Fhome%2Fuser%2Fa.bin&signature=v1_"));
    EXPECT_THAT(url, ::testing::Not(::testing::HasSubstr("username=")));  // a current daemon has its default
    http::Request get;
    get.url = http::Url::parse(url);
    // A fresh http::Client with no headers set: the signature in the URL alone must authorize the
    // read.
    const auto fetched = run(http::Client().request(std::move(get)));
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, binary);
    http::Request forged;
    // Keeps everything up to "signature=" and swaps in a made-up value; the service must refuse it
    // with 401.
    forged.url = http::Url::parse(url.substr(0, url.find("signature=")) + "signature=v1_forged");
    EXPECT_EQ(run(http::Client().request(std::move(forged))).status, 401);

    // Code: state kept between runs, output handed over line by line, errors as records.
    std::vector<std::string> lines;
    e2b::RunCodeOptions streamed;
    // value_or("?") makes a message that carries no line visible in the comparison below.
    streamed.on_stdout = [&](const e2b::OutputMessage& m) { lines.push_back(m.line.value_or("?")); };
    streamed.on_stderr = [&](const e2b::OutputMessage& m) { lines.push_back("err:" + m.line.value_or("?")); };
    // x is set here and read by the next run, and the two prints go to different streams.
    const auto first = run(run_code(sandbox, "import sys\nx = 20\nprint('a')\nprint('b', file=sys.stderr)", streamed));
    EXPECT_FALSE(first.error.has_value());
    const auto second = run(run_code(sandbox, "print(x + 1)", streamed));
    // Callbacks fire across both runs, in the order the lines were printed, with stdout and stderr
    // interleaved. "21\n" proves that x = 20 survived between runs.
    EXPECT_THAT(lines, ::testing::ElementsAre("a\n", "err:b\n", "21\n"));
    ASSERT_TRUE(second.logs.has_value());
    EXPECT_THAT(second.logs->stdout, ::testing::ElementsAre("21\n"));
    // A Python exception in the run comes back as an error record in the Execution, not as a
    // thrown C++ exception.
    const auto failed = run(run_code(sandbox, "def f():\n    return 1/0\nf()", {}));
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_EQ(failed.error->name, "ZeroDivisionError");
    EXPECT_EQ(failed.error->value, "division by zero");
    EXPECT_THAT(failed.error->traceback.value_or(""), ::testing::HasSubstr("in f"));
    e2b::RunCodeOptions with_envs;
    with_envs.envs = nlohmann::ordered_json{{"RUN_ENV", "r"}};
    // envs for a single run reach os.environ.
    EXPECT_THAT(run(run_code(sandbox, "import os\nprint(os.environ['RUN_ENV'])", with_envs)).logs->stdout,
                ::testing::ElementsAre("r\n"));

    // Lease and teardown: a second kill finds the sandbox gone, which is what a kill asks for.
    run(set_timeout(sandbox, 30));
    run(kill(sandbox));
    // Asks the service directly, with the same key, so the check does not depend on the client
    // under test.
    EXPECT_EQ(peer->raw("GET", "/sandboxes/" + *sandbox->sandbox_id(), {{"X-API-KEY", api_key}}).status, 404);
    // Must not throw: a 404 from kill counts as success, matching the "kill of a sandbox already
    // gone" row of the control-plane faults.
    run(kill(sandbox));
    // set_timeout, unlike kill, reports a missing sandbox as an error.
    EXPECT_TRUE(plain_sandbox_error(failure_of([&] { run(set_timeout(sandbox, 30)); })));
}

// A daemon older than 0.4.0 has no default user: as the official SDK does, every command, file
// call and signed URL names "user"; the service refuses calls that name none.
TEST_F(WireTest, DaemonsBefore040AreToldTheDefaultUser) {
    // The creation reply reports daemon version 0.3.9, which decides whether the client names the
    // user.
    peer->fault({{"route", "create"}, {"kind", "envd"}, {"version", "0.3.9"}});
    const auto sandbox = start();
    EXPECT_EQ(run(run_command(sandbox, "echo old", {})).stdout, "old\n");
    // A single write and a batch write both go through with the user named, as do reads by
    // absolute and by relative path.
    run(write(sandbox, {{.path = "/home/user/o.txt", .data = "O"}}));
    run(write(sandbox, {{.path = "p.txt", .data = "P"}, {.path = "q.txt", .data = "Q"}}));
    EXPECT_EQ(run(read(sandbox, "/home/user/o.txt")), "O");
    EXPECT_EQ(run(read(sandbox, "q.txt")), "Q");
    const auto url = run(download_url(sandbox, "/home/user/p.txt"));
    // username=user comes first in the query, and the signature covers it.
    EXPECT_THAT(url, ::testing::HasSubstr("/files?username=user&path=%2Fhome%2Fuser%2Fp.txt&signature=v1_"));
    http::Request get;
    get.url = http::Url::parse(url);
    const auto fetched = run(http::Client().request(std::move(get)));
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "P");

    http::Request unnamed;  // the signature covers the user: without it, it is refused
    // Joins the URL up to "username=" with the rest from "path=". For example,
    // "…/files?username=user&path=%2F…&signature=v1_…" becomes "…/files?path=%2F…&signature=v1_…",
    // which is refused with 401.
    unnamed.url = http::Url::parse(url.substr(0, url.find("username=")) + url.substr(url.find("path=")));
    EXPECT_EQ(run(http::Client().request(std::move(unnamed))).status, 401);

    // The service's check bites: a call that names no user is refused.
    peer->fault({{"route", "create"}, {"kind", "envd"}, {"version", "0.3.0"}});
    // Creates a second sandbox over the raw API, without the client, so the daemon's own check is
    // tested and not the client's choice of parameters.
    const auto created = Json::parse(peer->raw("POST", "/v2/sandboxes",
                                               {{"X-API-KEY", api_key}, {"Content-Type", "application/json"}},
                                               R"({"templateID": "t"})")
                                         .body);
    // The sandbox id and the access token that the daemon routes of the local service take from
    // each request.
    const http::Headers envd{{"E2b-Sandbox-Id", created["sandboxID"].get<std::string>()},
                             {"X-Access-Token", created["envdAccessToken"].get<std::string>()}};
    // Without a username the old daemon answers 400. With one the request passes that check and
    // fails only because x does not exist.
    EXPECT_EQ(peer->raw("GET", "/files?path=x", envd).status, 400);
    EXPECT_EQ(peer->raw("GET", "/files?path=x&username=user", envd).status, 404);  // read, but there is no x
    run(kill(sandbox));
}

// The daemon's output in base64 as the official SDK's decoder reads it: unpadded, URL-safe.
TEST_F(WireTest, CommandOutputInAnyBase64TheSdkReads) {
    const auto sandbox = start();
    // Makes the daemon send its output in unpadded, URL-safe base64. It is armed again before the
    // second command, so that command meets the same encoding.
    peer->fault({{"route", "start"}, {"kind", "rawurl"}});
    // The stderr byte "x" does not enter stdout.
    EXPECT_EQ(run(run_command(sandbox, "printf 'hi?hi'; printf x >&2", {})).stdout, "hi?hi");  // "aGk_aGk"
    peer->fault({{"route", "start"}, {"kind", "rawurl"}});
    // A nonzero exit with output already streamed, under the same encoding.
    const auto exited = failure_of([&] { run(run_command(sandbox, "printf hi; exit 4", {})); });
    ASSERT_TRUE(holds<e2b::CommandExitException>(exited)) << what_of(exited);
    try {
        std::rethrow_exception(exited);
    } catch (const e2b::CommandExitException& e) {
        EXPECT_EQ(e.stdout(), "hi");  // the output collected before the exit is kept
    }
    run(kill(sandbox));
}

// Text the service cannot take, and answers the client cannot use, are the layer's kinds.
TEST_F(WireTest, NoPlainStandardExceptionLeavesTheClient) {
    const auto sandbox = start();
    // The byte \xff is not valid UTF-8. Code text, command text, a command's envs and a sandbox's
    // creation envs each holding one must end in a plain SandboxException, not a JSON library or
    // standard exception.
    const std::string not_utf8 = "print('\xff')";
    EXPECT_TRUE(plain_sandbox_error(failure_of([&] { run(run_code(sandbox, not_utf8, {})); })));
    EXPECT_TRUE(plain_sandbox_error(failure_of([&] { run(run_command(sandbox, "echo \xff", {})); })));
    e2b::CommandRunOptions bad_env;
    bad_env.envs = nlohmann::ordered_json{{"A", "\xff"}};
    EXPECT_TRUE(plain_sandbox_error(failure_of([&] { run(run_command(sandbox, "true", bad_env)); })));
    EXPECT_TRUE(plain_sandbox_error(failure_of([&] { (void)start({{"envs", {{"A", "\xfe"}}}}); })));
    run(kill(sandbox));

    // An id that would move the sandbox's hosts elsewhere (no sandbox URL set: hosts are built).
    auto options = options_for(*peer);
    // Without a sandbox URL, the client builds each sandbox's host from its id and the domain
    // below.
    options.sandbox_url.reset();
    options.domain = "example.test";
    const auto hosts_built = e2b::make_wire_sandbox_client(options);
    // Each id holds a character ('.', '#', space, '/', '@') that would change the host or the
    // shape of the URL. The client must refuse the creation reply with RemoteProtocolError.
    for (const std::string id : {"x.evil#", "a b", "a/b", "a@b"}) {
        SCOPED_TRACE(id);
        peer->fault({{"route", "create"}, {"kind", "id"}, {"id", id}});
        const auto failure = failure_of([&] { run(create(hosts_built, {})); });
        EXPECT_TRUE(holds<http::RemoteProtocolError>(failure)) << what_of(failure);
    }
    peer->fault({{"route", "create"}, {"kind", "id"}, {"id", "sbxGood-1"}});
    const auto good = run(create(hosts_built, {}));
    // A well-formed id yields the host "49983-<id>.<domain>" over https.
    EXPECT_THAT(run(download_url(good, "f")), ::testing::StartsWith("https://49983-sbxGood-1.example.test/files?"));
    run(kill(good));
}

// The service makes a sandbox before the client reads the reply: a reply whose hosts the client
// refuses leaves none running, its sandbox killed by id, and a kill that fails too is only logged
// (the refusal is what the caller sees). A domain that spells out the default port is the same host.
TEST_F(WireTest, ARefusedCreationReplyLeavesNoSandboxRunning) {
    // Collects warnings, so the test can check that the failed cleanup was logged and nothing
    // else.
    vemo_core::ScopedLogCapture logs(vemo_core::LogLevel::warning);
    auto options = options_for(*peer);
    options.sandbox_url.reset();
    options.domain = "example.test";
    const auto hosts_built = e2b::make_wire_sandbox_client(options);
    const Json kill_fails = {{"route", "kill"}, {"kind", "status"}, {"status", 500}};
    struct Case {
        const char* name;
        Json faults;
        int left;  // sandboxes still running afterwards
    };
    // The first three refusals are cleaned up, so 0 sandboxes are left. In the fourth, the domain
    // "a b" is refused and the cleanup kill is answered with 500, so sbxKept stays running and 1
    // is left.
    for (const auto& c : {Case{"an id that moves the host", {{"route", "create"}, {"kind", "id"}, {"id", "x.evil#"}}, 0},
                          Case{"a domain with a path", {{"route", "create"}, {"kind", "id"}, {"domain", "evil.example/x"}}, 0},
                          Case{"a domain with an empty port", {{"route", "create"}, {"kind", "id"}, {"domain", "example.test:"}}, 0},
                          Case{"the kill fails as well",
                               Json::array({{{"route", "create"}, {"kind", "id"}, {"id", "sbxKept"}, {"domain", "a b"}}, kill_fails}),
                               1}}) {
        SCOPED_TRACE(c.name);
        // Clears first, then arms. A JSON array arms several routes at once, here a create fault
        // and a kill fault together.
        peer->fault(nullptr);
        peer->fault(c.faults);
        const auto failure = failure_of([&] { run(create(hosts_built, {})); });
        // The caller sees the refusal of the reply, even when the kill afterwards fails as well.
        EXPECT_TRUE(holds<http::RemoteProtocolError>(failure)) << what_of(failure);
        // The service's own count of live sandboxes shows whether the kill by id happened.
        EXPECT_EQ(peer->stats()["sandboxes"].get<int>(), c.left);
    }
    std::vector<std::string> warnings;
    // Only records from the sandbox logger count, so warnings from other parts of the library
    // cannot satisfy or break the check.
    for (const auto& record : logs.records())
        if (record.logger == "vemo_tools.sdk.e2b.sandbox") warnings.push_back(record.message);
    EXPECT_THAT(warnings, ::testing::ElementsAre(::testing::StartsWith(
                              "Failed to kill E2B sandbox sbxKept after refusing its creation reply: ")));
    http::Headers with_key;
    with_key.add("X-API-KEY", api_key);
    // Removes the sandbox that was kept. The 204 also shows that it was still running, as the
    // count said.
    EXPECT_EQ(peer->raw("DELETE", "/sandboxes/sbxKept", with_key).status, 204);

    // Mixed case and an explicit :443 are accepted. The URL keeps both as the service sent them.
    peer->fault({{"route", "create"}, {"kind", "id"}, {"id", "sbxPort-1"}, {"domain", "Example.test:443"}});
    const auto default_port = run(create(hosts_built, {}));
    EXPECT_THAT(run(download_url(default_port, "f")),
                ::testing::StartsWith("https://49983-sbxPort-1.Example.test:443/files?"));
    // Only the accepted sandbox is running; nothing was left over from the refused cases.
    EXPECT_EQ(peer->stats()["sandboxes"].get<int>(), 1);
    run(kill(default_port));
}

// The run waits for a file that the test writes only once the run's first line has reached it, so
// the run can end only if that line was handed over while it went on.
boost::asio::awaitable<e2b::Execution> run_answering_first_line(std::shared_ptr<e2b::AsyncSandbox> sandbox) {
    // Captured so the callback can start the write on the run's own executor.
    const auto executor = co_await boost::asio::this_coro::executor;
    // The callbacks take answered by reference. It lives in this coroutine's frame, which stays
    // alive until run_code completes.
    bool answered = false;
    e2b::RunCodeOptions options;
    options.on_stdout = [&, sandbox, executor](const e2b::OutputMessage&) {
        // std::exchange returns the previous value, so only the first stdout message starts the
        // write; every later line does nothing.
        if (std::exchange(answered, true)) return;
        // Detached, because the callback must return for the run to go on; the write finishes on
        // its own.
        boost::asio::co_spawn(executor, write(sandbox, {{.path = "go", .data = "go"}}), boost::asio::detached);
    };
    // The Python side polls for "go" every 0.01 s, up to 6000 times, which is about 60 s. It
    // prints "answered" only if the file appeared.
    co_return co_await sandbox->run_code(
        "import os, time\nprint('early')\nfor _ in range(6000):\n    if os.path.exists('go'): break\n"
        "    time.sleep(0.01)\nprint('answered' if os.path.exists('go') else 'never answered')",
        std::move(options));
}

TEST_F(WireTest, HandsEachLineOverWhileTheRunGoesOn) {
    const auto sandbox = start();
    // Returns only after the Python loop has ended, either with the file found or after about 60
    // s.
    const auto execution = run(run_answering_first_line(sandbox));
    ASSERT_TRUE(execution.logs.has_value());
    // "answered\n" can only appear if the first line reached the callback while the run was still
    // going.
    EXPECT_THAT(execution.logs->stdout, ::testing::ElementsAre("early\n", "answered\n"));
    run(kill(sandbox));
}

// Runs a whole session in one coroutine and joins what it saw into one string: three streamed
// lines, a command's stdout and a file's contents.
boost::asio::awaitable<std::string> session_on_strand(std::shared_ptr<e2b::SandboxClient> client) {
    e2b::SandboxCreateOptions create_options;
    auto sandbox = co_await client->create(std::move(create_options));
    std::string seen;
    e2b::RunCodeOptions options;
    // seen is captured by reference; it lives in this coroutine's frame through the run.
    options.on_stdout = [&](const e2b::OutputMessage& m) { seen += m.line.value_or(""); };
    co_await sandbox->run_code("for i in range(3): print(i)", std::move(options));
    e2b::CommandRunOptions command;
    // stdout is optional in CommandResult; value_or adds nothing if it is absent.
    seen += (co_await sandbox->commands()->run("echo cmd", std::move(command))).stdout.value_or("");
    std::vector<e2b::WriteEntry> entries{{.path = "f.txt", .data = "file"}};
    co_await sandbox->files()->write_files(std::move(entries));
    e2b::ReadOptions read_options;
    // Reads back the four bytes written just above, which end the expected string.
    seen += co_await sandbox->files()->read("f.txt", std::move(read_options));
    co_await sandbox->kill();
    co_return seen;
}

// Each operation resumes on its own executor: four sessions on strands of a four-thread pool.
TEST_F(WireTest, SessionsRunOnStrandsOfAThreadPool) {
    // Four sessions share one client. Each runs on its own strand, so its steps never overlap each
    // other, while different sessions can run on different threads.
    boost::asio::io_context context(4);
    std::vector<std::future<std::string>> sessions;
    for (int i = 0; i < 4; ++i) {
        // Spawned before any thread runs the context, so context.run() has work at once and
        // returns only when all four sessions have ended.
        sessions.push_back(boost::asio::co_spawn(boost::asio::make_strand(context), session_on_strand(client),
                                                 boost::asio::use_future));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
    for (auto& t : threads) t.join();
    // get() rethrows any exception a session ended with. Each string must be "0\n1\n2\ncmd\nfile".
    for (auto& s : sessions) EXPECT_EQ(s.get(), "0\n1\n2\ncmd\nfile");
}

// Cancels once the operation is under way: when the file it writes first is there to read.
boost::asio::awaitable<void> cancel_once_written(std::shared_ptr<e2b::AsyncSandbox> sandbox, std::string path,
                                                 std::shared_ptr<boost::asio::cancellation_signal> signal) {
    // Watches for up to 60 s, polling every 20 ms.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        // A read that fails with a SandboxException is taken to mean the file is not written yet,
        // and the loop tries again.
        try {
            e2b::ReadOptions options;  // named: see the GCC 12 coroutine notes
            co_await sandbox->files()->read(path, std::move(options));
            break;
        } catch (const e2b::SandboxException&) {
        }
        // Even after giving up, the loop still falls through to emit, so the operation is ended
        // and context.run() can return.
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the operation never started";
            break;
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // A terminal cancellation on the slot that is bound to the operation's completion.
    signal->emit(boost::asio::cancellation_type::terminal);
}

// Cancelling the caller's task ends a run and a command at once, whatever the service still does.
TEST_F(WireTest, CancellationEndsRunsAndCommands) {
    // One sandbox serves both cases, so the command case runs after the cancelled code run.
    const auto sandbox = start();
    for (const bool command : {false, true}) {
        SCOPED_TRACE(command ? "command" : "code run");
        // A fresh io_context per case, so run() returns once this case's operation and its watcher
        // are done.
        boost::asio::io_context context;
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        e2b::CommandRunOptions no_limit;
        // A timeout of 0 s means no limit of the caller's: only the cancellation can end the 30 s
        // sleep early.
        no_limit.timeout = 0s;
        // Both immediately invoked lambdas return awaitable<void>, so either can be chosen. They
        // capture nothing; the sandbox and the options are copied into each coroutine's frame,
        // which outlives the temporary lambda.
        auto op = command ? [](auto s, auto o) -> boost::asio::awaitable<void> {
            co_await s->commands()->run("touch started-command; sleep 30", std::move(o));
        }(sandbox, no_limit)
                          : [](auto s) -> boost::asio::awaitable<void> {
            e2b::RunCodeOptions options;
            co_await s->run_code("import time\nopen('started-code', 'w').close()\ntime.sleep(30)", std::move(options));
        }(sandbox);
        // Binds the signal's slot to this operation, so the emit in cancel_once_written reaches
        // it.
        auto done = boost::asio::co_spawn(context, std::move(op),
                                          boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
        // The marker file is the first thing each operation does, so the cancellation arrives
        // while the operation is under way.
        boost::asio::co_spawn(context, cancel_once_written(sandbox, command ? "started-command" : "started-code", signal),
                              boost::asio::detached);
        // Returns when both coroutines have finished.
        context.run();
        try {
            // Must throw operation_aborted. Returning normally would mean the operation waited out
            // the whole sleep.
            done.get();
            ADD_FAILURE() << "the cancelled call returned";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
        }
    }
}

// The connections the service accepted while `session` ran on one io_context (one pool, as an
// application keeps one), less the count's own.
long connections_during(const LocalE2B& peer, boost::asio::awaitable<void> session) {
    // Read before the session starts, so it counts the connections accepted so far.
    const long before = peer.stats()["connections"].get<long>();
    run(std::move(session));
    // Subtracts 1 for the second stats call's own connection. For example, before = 10, and the
    // session uses one connection, so the count reads 12 and the result is 12 − 10 − 1 = 1.
    return peer.stats()["connections"].get<long>() - before - 1;
}

using SandboxCall = std::function<boost::asio::awaitable<void>(std::shared_ptr<e2b::AsyncSandbox>)>;

// Creates one sandbox, awaits call on it `times` times in sequence, then kills it. Every request
// goes to the same service URL, so one kept-alive connection can serve them all.
boost::asio::awaitable<void> repeat_in_one_sandbox(std::shared_ptr<e2b::SandboxClient> client, SandboxCall call,
                                                   int times) {
    e2b::SandboxCreateOptions options;
    const auto sandbox = co_await client->create(std::move(options));
    for (int i = 0; i < times; ++i) {
        auto once = call(sandbox);  // named: see the GCC 12 coroutine notes
        co_await std::move(once);
    }
    co_await sandbox->kill();
}

// A streamed call hands its connection back once its body has ended (a command's after its
// end-of-stream envelope): one kept-alive connection serves a whole session.
TEST_F(WireTest, AWholeSessionOfStreamedCallsKeepsOneConnection) {
    // Both cases stream their replies, a command over its envelope stream and a code run over its
    // line stream.
    const std::vector<std::pair<const char*, SandboxCall>> cases{
        {"commands",
         [](std::shared_ptr<e2b::AsyncSandbox> sandbox) -> boost::asio::awaitable<void> {
             e2b::CommandRunOptions options;
             const auto result = co_await sandbox->commands()->run("echo 1", std::move(options));
             EXPECT_EQ(result.stdout, "1\n");
         }},
        {"code runs",
         [](std::shared_ptr<e2b::AsyncSandbox> sandbox) -> boost::asio::awaitable<void> {
             e2b::RunCodeOptions options;
             const auto execution = co_await sandbox->run_code("print(1)", std::move(options));
             EXPECT_TRUE(execution.logs && execution.logs->stdout == std::vector<std::string>{"1\n"});
         }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        // The create, 20 calls and the kill add up to 22 requests, and they must all share a
        // single connection.
        EXPECT_EQ(connections_during(*peer, repeat_in_one_sandbox(client, call, 20)), 1);
    }
}

// Two commands on one sandbox, the first under `limit`; a guard far beyond every limit of the
// library's fails the first instead of letting it hang. `after_first` runs as soon as the first has
// returned.
boost::asio::awaitable<void> two_commands(std::shared_ptr<e2b::SandboxClient> client, vemo_tools::support::Seconds limit,
                                          std::vector<std::string>& outputs, std::function<void()> after_first) {
    // Runs the first command under `limit`, wrapped in a 120 s guard, then runs after_first and a
    // second command with default options.
    e2b::SandboxCreateOptions create_options;
    const auto sandbox = co_await client->create(std::move(create_options));
    e2b::CommandRunOptions options;
    options.timeout = limit;
    // Started here and awaited through with_timeout below, so a command held open by its body
    // fails the test instead of blocking it.
    auto first = sandbox->commands()->run("echo 1", std::move(options));
    try {
        // The first output must be "1\n". A TimeoutError means the command waited for the end of
        // its body.
        outputs.push_back((co_await vemo_tools::support::with_timeout(std::move(first), 120s)).stdout.value_or(""));
    } catch (const vemo_tools::support::TimeoutError&) {
        ADD_FAILURE() << "the body left open held the command";
    }
    // Runs right after the first command returns, while its lingering connection may still be
    // open.
    after_first();
    e2b::CommandRunOptions next;
    outputs.push_back((co_await sandbox->commands()->run("echo 2", std::move(next))).stdout.value_or(""));
    co_await sandbox->kill();
}

// A body that never ends after the end-of-stream envelope, silent or sending on, holds neither
// the command nor its result, under no limit of the caller's or a far one: the command returns
// while its connection still waits for the rest of the body. That connection is closed, not kept
// (the next command opens another).
TEST_F(WireTest, ABodyLeftOpenAfterItsLastMessageHoldsNothing) {
    // filler is the number of bytes sent every 10 ms after the end-of-stream envelope; 0 leaves
    // the rest of the body silent.
    for (const int filler : {0, 4096}) {
        for (const auto limit : {0s, 300s}) {
            SCOPED_TRACE(fmt::format("{} bytes every 10 ms, limit {}s", filler, limit.count()));
            // The fault applies to the start route, so only the first command meets it.
            peer->fault({{"route", "start"}, {"kind", "linger"}, {"bytes", filler}});
            std::vector<std::string> outputs;
            const auto still_open = [this, filler] {
                // A silent rest is awaited for 1 s, far beyond this moment; filler passes the
                // bound of 64 KiB sooner, so its connection may be gone already.
                if (filler == 0) {
                    // 4096 bytes every 10 ms pass 65536 bytes after 16 sends, about 160 ms, so
                    // only the silent case can count on the socket still being open. Exactly one
                    // socket must be connected to the service at this moment.
                    EXPECT_EQ(http::testing::sockets_connected_to(static_cast<unsigned short>(peer->port())).size(), 1u)
                        << "the command waited for the rest of its body";
                }
            };
            // 2, because the lingering connection is closed, not reused, so the second command
            // opens a new one.
            EXPECT_EQ(connections_during(*peer, two_commands(client, limit, outputs, still_open)), 2);
            EXPECT_THAT(outputs, ::testing::ElementsAre("1\n", "2\n"));
        }
    }
}

TEST_F(WireTest, ConfigurationResolvesOptionThenEnvironmentThenDefault) {
    ::unsetenv("E2B_API_KEY");
    ::setenv("E2B_API_URL", peer->url().c_str(), 1);
    ::setenv("E2B_SANDBOX_URL", peer->url().c_str(), 1);
    // Built with no options, so the key and the URLs come from the environment. The key is read
    // when a call is made: this same client fails without a key and works once E2B_API_KEY is set.
    const auto from_env = e2b::make_wire_sandbox_client();

    // No key anywhere: refused before any request.
    const auto before = peer->stats()["requests"].get<int>();
    // No key anywhere, so creation fails with the authentication kind.
    const auto missing = failure_of([&] { run(create(from_env, {})); });
    EXPECT_TRUE(holds<e2b::AuthenticationException>(missing));
    // The only request counted is the stats call itself, so the client sent nothing.
    EXPECT_EQ(peer->stats()["requests"].get<int>(), before + 1);  // the stats call itself

    // The key from the environment; the URLs from the environment.
    ::setenv("E2B_API_KEY", api_key, 1);
    // The same client now succeeds, using the key and both URLs from the environment.
    const auto sandbox = run(create(from_env, {}));
    EXPECT_EQ(run(run_command(sandbox, "echo env", {})).stdout, "env\n");
    run(kill(sandbox));

    // A per-call option wins over the environment.
    ::setenv("E2B_API_URL", "http://127.0.0.1:1", 1);
    e2b::SandboxCreateOptions per_call;
    // The api_url in the create options takes the place of the environment's unusable address. The
    // creation succeeding shows the per-call value was used.
    per_call.extra = {{"api_url", peer->url()}};
    const auto overridden = run(create(from_env, per_call));
    run(kill(overridden));

    // Hosts follow the domain: the option's, else E2B_DOMAIN's, else e2b.app.
    for (const char* name : {"E2B_API_URL", "E2B_SANDBOX_URL", "E2B_DOMAIN"}) ::unsetenv(name);
    // With no domain set anywhere, the API host is "api." followed by the default domain.
    EXPECT_EQ(e2b::wire_detail::resolve({}, {}).api_url, "https://api.e2b.app");
    ::setenv("E2B_DOMAIN", "env.example", 1);
    EXPECT_EQ(e2b::wire_detail::resolve({}, {}).api_url, "https://api.env.example");
    e2b::wire_detail::ConfigOverrides domain_option;
    domain_option.domain = "option.example";
    // The domain option wins over E2B_DOMAIN, which is still set here.
    const auto resolved = e2b::wire_detail::resolve({}, domain_option);
    EXPECT_EQ(resolved.api_url, "https://api.option.example");
    EXPECT_EQ(resolved.domain, "option.example");
    // No sandbox URL is resolved, so sandbox hosts are built from the domain.
    EXPECT_FALSE(resolved.sandbox_url.has_value());
    ::unsetenv("E2B_DOMAIN");

    // Unknown further options are refused, not dropped.
    e2b::SandboxCreateOptions unknown;
    unknown.extra = {{"no_such_option", 1}};
    // An unknown option is refused with std::invalid_argument, not silently ignored.
    EXPECT_TRUE(holds<std::invalid_argument>(failure_of([&] { run(create(from_env, unknown)); })));
    // Removes the variables again, so later tests resolve their configuration as before.
    for (const char* name : {"E2B_API_KEY", "E2B_API_URL", "E2B_SANDBOX_URL"}) ::unsetenv(name);
}

// Maps control-plane answers onto exception kinds: create, kill and set_timeout.
TEST_F(WireTest, ControlPlaneFaultsMapOntoKinds) {
    const auto sandbox = start();
    e2b::SandboxCreateOptions quick;
    // A 0.5 s request timeout, used only by the row whose fault never answers.
    quick.extra = {{"request_timeout", 0.5}};
    // Creates and kills, so a row that succeeds leaves no sandbox behind.
    const auto create_call = [&] { run(kill(run(create(client, {})))); };
    check_cases(*peer, {
        {"401", {{"route", "create"}, {"kind", "status"}, {"status", 401}}, create_call,
         is<e2b::AuthenticationException>(), "Unauthorized, please check your credentials. - fault"},
        {"429 without Retry-After", {{"route", "create"}, {"kind", "status"}, {"status", 429}}, create_call,
         is<e2b::RateLimitException>(), "Rate limit exceeded, please try again later - fault"},
        {"429 with Retry-After is replayed",
         {{"route", "create"}, {"kind", "status"}, {"status", 429}, {"headers", {{"Retry-After", "0"}}}},
         create_call, nullptr, ""},
        {"500", {{"route", "create"}, {"kind", "status"}, {"status", 500}, {"message", "boom"}}, create_call,
         plain_sandbox_error, "500: boom"},
        {"503", {{"route", "create"}, {"kind", "status"}, {"status", 503}}, create_call, plain_sandbox_error,
         "Service temporarily unavailable, please retry - fault"},
        {"text body", {{"route", "create"}, {"kind", "status"}, {"status", 418}, {"body", "teapot body"}},
         create_call, plain_sandbox_error, "418: teapot body"},
        {"not JSON", {{"route", "create"}, {"kind", "badjson"}}, create_call, is<http::RemoteProtocolError>(),
         "not JSON"},
        {"nested beyond any reason",
         {{"route", "create"}, {"kind", "status"}, {"status", 201}, {"body", std::string(100000, '[') + std::string(100000, ']')}},
         create_call, is<http::RemoteProtocolError>(), "not JSON"},
        {"no answer", {{"route", "create"}, {"kind", "hang"}}, [&] { run(create(client, quick)); },
         is<http::TotalTimeout>(), ""},
        {"dropped connection", {{"route", "create"}, {"kind", "reset"}}, create_call, is<http::ReadError>(), ""},
        {"kill of a sandbox already gone", {{"route", "kill"}, {"kind", "status"}, {"status", 404}},
         [&] { run(kill(sandbox)); }, nullptr, ""},
        {"kill failing", {{"route", "kill"}, {"kind", "status"}, {"status", 500}, {"body", "teapot"}},
         [&] { run(kill(sandbox)); }, plain_sandbox_error, "500: teapot"},
        {"set_timeout of a sandbox gone", {{"route", "timeout"}, {"kind", "status"}, {"status", 404}},
         [&] { run(set_timeout(sandbox, 10)); }, plain_sandbox_error, "not found"},
    });
    // The kill rows were answered by armed faults; this kill runs with none armed.
    run(kill(sandbox));

    // Nothing listens: the HTTP client's connect error, untouched.
    auto options = options_for(*peer);
    // free_port gives a port nothing listens on. The connect error must arrive as
    // http::ConnectError, not as a sandbox kind.
    options.api_url = "http://127.0.0.1:" + std::to_string(vemo_test::free_port());
    const auto refused = failure_of([&] { run(create(e2b::make_wire_sandbox_client(options), {})); });
    EXPECT_TRUE(holds<http::ConnectError>(refused)) << what_of(refused);
}

// A sandbox whose requests give up soon: for the rows where the service never answers.
constexpr double impatient = 0.5;

// Code-run faults: unlike on the control plane, 401 and 429 here are plain sandbox errors. 502 is
// a timeout, and broken stream lines are protocol errors.
TEST_F(WireTest, CodeRunFaultsMapOntoKinds) {
    const auto sandbox = start();
    // Used only for the row whose service never answers.
    const auto impatient_sandbox = start({{"request_timeout", impatient}});
    std::vector<std::string> seen;
    e2b::RunCodeOptions streamed;
    // Records the lines streamed before a fault, so the check after the rows can confirm that a
    // cut run still handed over its first line.
    streamed.on_stdout = [&](const e2b::OutputMessage& m) { seen.push_back(m.line.value_or("")); };
    const auto code_call = [&] { run(run_code(sandbox, "print('before')\nprint('after')", streamed)); };
    // Sleeps 1.5 s under a 0.5 s limit, with nothing armed, so the client's own deadline ends the
    // run.
    const auto short_limit = [&] {
        e2b::RunCodeOptions options;
        options.timeout = 0.5s;
        run(run_code(sandbox, "import time\ntime.sleep(1.5)", options));
    };
    check_cases(*peer, {
        {"401", {{"route", "execute"}, {"kind", "status"}, {"status", 401}}, code_call, plain_sandbox_error,
         "401 Unauthorized"},
        {"429", {{"route", "execute"}, {"kind", "status"}, {"status", 429}}, code_call, plain_sandbox_error,
         "429 Too Many Requests"},
        {"500", {{"route", "execute"}, {"kind", "status"}, {"status", 500}}, code_call, plain_sandbox_error,
         "500 Internal Server Error"},
        {"502", {{"route", "execute"}, {"kind", "status"}, {"status", 502}, {"body", "gone"}}, code_call,
         is<e2b::TimeoutException>(), "gone: This error is likely due to sandbox timeout"},
        {"404", {{"route", "execute"}, {"kind", "status"}, {"status", 404}, {"body", "no such sandbox"}}, code_call,
         plain_sandbox_error, "no such sandbox"},
        {"stream cut mid-run", {{"route", "execute"}, {"kind", "cut"}}, code_call, is<http::ReadError>(), ""},
        {"line cut in half", {{"route", "execute"}, {"kind", "halfline"}}, code_call,
         is<http::RemoteProtocolError>(), "not a JSON object"},
        {"line that is not JSON", {{"route", "execute"}, {"kind", "badline"}}, code_call,
         is<http::RemoteProtocolError>(), "not a JSON object"},
        {"line past the bound the stream ends inside", {{"route", "execute"}, {"kind", "longline"}, {"bytes", (64 << 20) + (2 << 20)}},
         code_call, is<http::RemoteProtocolError>(), "not a JSON object"},
        {"no answer", {{"route", "execute"}, {"kind", "hang"}},
         [&] { run(run_code(impatient_sandbox, "print(1)", {})); }, is<e2b::TimeoutException>(), "Request timed out"},
        {"run over its limit", nullptr, short_limit, is<e2b::TimeoutException>(), "Execution timed out"},
    });
    // The cut run had streamed its first line before the break.
    EXPECT_THAT(seen, ::testing::Contains("before\n"));
    run(kill(sandbox));
    // Both sandboxes are killed with no fault armed, check_cases having cleared the last one.
    run(kill(impatient_sandbox));
}

// Command faults: here a 401 is the authentication kind, and an end-of-stream error with
// resource_exhausted is the rate-limit kind. Other statuses are plain sandbox errors whose text
// carries the stream's code and HTTP status.
TEST_F(WireTest, CommandFaultsMapOntoKinds) {
    const auto sandbox = start();
    const auto impatient_sandbox = start({{"request_timeout", impatient}});
    // Two output lines, so a stream cut between them has something to lose.
    const auto command = [&] { run(run_command(sandbox, "echo a; echo b", {})); };
    // Sleeps 5 s under a 0.5 s limit; the expected text names deadline_exceeded.
    const auto too_long = [&] {
        e2b::CommandRunOptions options;
        options.timeout = 0.5s;
        run(run_command(sandbox, "sleep 5", options));
    };
    check_cases(*peer, {
        {"401", {{"route", "start"}, {"kind", "status"}, {"status", 401}}, command,
         is<e2b::AuthenticationException>(), "[unauthenticated] HTTP 401"},
        {"404", {{"route", "start"}, {"kind", "status"}, {"status", 404}}, command, plain_sandbox_error,
         "12: [unimplemented] HTTP 404"},
        {"500", {{"route", "start"}, {"kind", "status"}, {"status", 500}}, command, plain_sandbox_error,
         "2: [unknown] HTTP 500"},
        {"503", {{"route", "start"}, {"kind", "status"}, {"status", 503}}, command, plain_sandbox_error,
         "Sandbox is probably not running anymore"},
        {"end of stream with an error", {{"route", "start"}, {"kind", "end_error"}}, command, plain_sandbox_error,
         "[not_found] cwd missing"},
        {"end of stream rate-limited",
         {{"route", "start"}, {"kind", "end_error"}, {"code", "resource_exhausted"}, {"message", "slow down"}},
         command, is<e2b::RateLimitException>(), "[resource_exhausted] slow down"},
        {"stream cut mid-run", {{"route", "start"}, {"kind", "cut"}}, command, is<http::ReadError>(), ""},
        {"no answer", {{"route", "start"}, {"kind", "hang"}}, [&] { run(run_command(impatient_sandbox, "true", {})); },
         is<e2b::TimeoutException>(), "handshake timed out"},
        {"command over its limit", nullptr, too_long, is<e2b::TimeoutException>(), "deadline_exceeded"},
    });
    run(kill(sandbox));
    run(kill(impatient_sandbox));
}

// File faults: 401, 429 and 502 map to the authentication, rate-limit and timeout kinds, other
// statuses are plain sandbox errors, and an unusable write reply is a protocol error.
TEST_F(WireTest, FileFaultsMapOntoKinds) {
    const auto sandbox = start();
    const auto read_call = [&] { run(read(sandbox, "/home/user/x")); };
    // A single-entry write, so the reply is expected to be a list of one entry.
    const auto write_call = [&] { run(write(sandbox, {{.path = "x", .data = "x"}})); };
    check_cases(*peer, {
        {"401", {{"route", "files_read"}, {"kind", "status"}, {"status", 401}}, read_call,
         is<e2b::AuthenticationException>(), "fault"},
        {"404", {{"route", "files_read"}, {"kind", "status"}, {"status", 404}}, read_call, plain_sandbox_error,
         "fault"},
        {"429", {{"route", "files_read"}, {"kind", "status"}, {"status", 429}}, read_call,
         is<e2b::RateLimitException>(), "fault: The requests are being rate limited."},
        {"502", {{"route", "files_read"}, {"kind", "status"}, {"status", 502}}, read_call,
         is<e2b::TimeoutException>(), "sandbox timeout"},
        {"503", {{"route", "files_read"}, {"kind", "status"}, {"status", 503}, {"message", "busy"}}, read_call,
         plain_sandbox_error, "503: busy"},
        {"write 507", {{"route", "files_write"}, {"kind", "status"}, {"status", 507}, {"message", "disk full"}},
         write_call, plain_sandbox_error, "disk full"},
        {"write reply not JSON", {{"route", "files_write"}, {"kind", "badjson"}}, write_call,
         is<http::RemoteProtocolError>(), "not JSON"},
        {"write reply an empty list", {{"route", "files_write"}, {"kind", "status"}, {"status", 200}, {"body", Json::array()}},
         write_call, is<http::RemoteProtocolError>(), "not a list"},
    });
    run(kill(sandbox));
}

// sandbox_url is set, so ids appear only in request paths. Each must be percent-encoded once,
// including an id that already holds "%2F".
TEST_F(WireTest, IdsInPathsArePercentEncoded) {
    for (const std::string id : {"odd/id", "odd%2Fid", "sp ace"}) {
        SCOPED_TRACE(id);
        // The creation reply carries this id in place of one the service would choose.
        peer->fault({{"route", "create"}, {"kind", "id"}, {"id", id}});
        const auto sandbox = start();
        // The id is kept exactly as the service sent it, not decoded or normalized.
        EXPECT_EQ(sandbox->sandbox_id(), id);
        // Reaches this sandbox's own route: an id split at "/" or decoded twice would not be found.
        run(set_timeout(sandbox, 60));
        run(kill(sandbox));
        // Fails after the kill, which shows that the kill reached the same sandbox.
        EXPECT_TRUE(plain_sandbox_error(failure_of([&] { run(set_timeout(sandbox, 60)); })));
    }
}

// With "echo" armed, the service puts the request it received into its error body; the client must
// mask the credentials before the text reaches what().
TEST_F(WireTest, SecretsNeverReachErrorTexts) {
    const auto sandbox = start();
    peer->fault({{"route", "create"}, {"kind", "status"}, {"status", 500}, {"echo", true}});
    const auto create_failure = what_of(failure_of([&] { run(create(client, {})); }));
    // The API key shows up only as a masked value after "key=".
    EXPECT_THAT(create_failure, ::testing::HasSubstr("key=**********"));
    EXPECT_THAT(create_failure, ::testing::Not(::testing::HasSubstr(api_key)));

    peer->fault({{"route", "files_read"}, {"kind", "status"}, {"status", 500}, {"echo", true}});
    const auto read_failure = what_of(failure_of([&] { run(read(sandbox, "x")); }));
    // The daemon's access token is masked the same way on file calls.
    EXPECT_THAT(read_failure, ::testing::HasSubstr("token=**********"));
    // The service itself sends the key back as an error message; the command's error text must
    // still not contain it.
    peer->fault({{"route", "start"}, {"kind", "end_error"}, {"message", api_key}});
    EXPECT_THAT(what_of(failure_of([&] { run(run_command(sandbox, "true", {})); })),
                ::testing::Not(::testing::HasSubstr(api_key)));
    run(kill(sandbox));
}

// Template builds: the client builds a definition, starts the build, and polls until the service
// reports it ready, handing each log line to on_build_logs.
TEST_F(WireTest, TemplateBuildsPollUntilReadyWithLogs) {
    const auto templates = e2b::make_wire_template_client(options_for(*peer));
    const e2b::ApiOptions api;
    // The alias does not exist before the build.
    EXPECT_FALSE(templates->exists("wire-t", api));

    auto definition = templates->new_template();
    // Base image with registry login, one RUN step, and a start command that waits for port 8000.
    definition->from_image("python:3.12", e2b::ImageRegistryLogin{.username = "u", .password = "p"})
        .run_cmd("pip install -q numpy")
        .set_start_cmd("python -m http.server", templates->wait_for_port(8000));
    std::vector<std::string> logs;
    e2b::BuildOptions options{.alias = "wire-t", .cpu_count = 2, .memory_mb = 1024,
                              .on_build_logs = [&](const e2b::BuildLogEntry& e) { logs.push_back(e.message); },
                              .api = {}};
    // Blocks until the service reports the build done, polling at the 20 ms interval set in
    // options_for.
    const auto info = templates->build(*definition, options);
    EXPECT_EQ(info.alias, "wire-t");
    EXPECT_FALSE(info.template_id.empty());
    EXPECT_THAT(logs, ::testing::Contains(::testing::HasSubstr("RUN pip install -q numpy")));
    // The last log line handed over is the service's ready message.
    EXPECT_EQ(logs.back(), "Template is ready");
    EXPECT_TRUE(templates->exists("wire-t", api));
    const auto tags = templates->get_tags("wire-t", api);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].tag, "default");
    // The one tag is "default", and it points at the build just made.
    EXPECT_EQ(tags[0].build_id, info.build_id);

    // A Dockerfile's instructions become the definition.
    auto from_dockerfile = templates->new_template();
    // A named stage, an ENV with two variables and quotes, a continued RUN line and a WORKDIR.
    from_dockerfile->from_dockerfile("FROM python:3.12 AS base\nENV A=1 B=\"2\"\nRUN echo \\\n  hi\nWORKDIR /app\n");
    logs.clear();
    options.alias = "wire-d";
    templates->build(*from_dockerfile, options);
    // Quotes are dropped and each variable becomes name and value.
    EXPECT_THAT(logs, ::testing::Contains("ENV A 1 B 2"));
    // The backslash-newline is removed and the lines are joined: "echo " followed by "  hi" gives
    // three spaces.
    EXPECT_THAT(logs, ::testing::Contains(::testing::HasSubstr("RUN echo   hi")));
    auto unsupported = templates->new_template();
    // COPY is refused while the Dockerfile is read, before any build starts.
    EXPECT_THROW(unsupported->from_dockerfile("FROM x\nCOPY a b\n"), std::invalid_argument);
    auto not_utf8 = templates->new_template();
    not_utf8->from_image("img", std::nullopt).run_cmd("echo \xff");
    // The non-UTF-8 byte is refused at build time with BuildException.
    EXPECT_THROW(templates->build(*not_utf8, options), e2b::BuildException);

    // A build the service fails: its reason.
    peer->fault({{"route", "build_fail"}, {"kind", "fail"}, {"message", "step 1 failed"}});
    options.alias = "wire-f";
    try {
        templates->build(*definition, options);
        ADD_FAILURE() << "the failed build returned";
    } catch (const e2b::BuildException& e) {
        EXPECT_STREQ(e.what(), "step 1 failed");
    }
    // The failed build leaves the alias known to the service, but with no tags.
    EXPECT_TRUE(templates->exists("wire-f", api));
    EXPECT_TRUE(templates->get_tags("wire-f", api).empty());

    // Credentials per call: a refused key is the authentication kind.
    peer->fault({{"route", "template_exists"}, {"kind", "status"}, {"status", 401}});
    // Each call takes its own ApiOptions; a refused key ends in AuthenticationException.
    EXPECT_THROW((void)templates->exists("wire-t", api), e2b::AuthenticationException);
    peer->fault({{"route", "template_request"}, {"kind", "status"}, {"status", 400}, {"message", "bad name"}});
    // A 400 when the build is requested becomes a BuildException.
    EXPECT_THROW(templates->build(*definition, options), e2b::BuildException);
}

// The service checks a Dockerfile's step list against the list the official SDK builds for it (the
// official SDK's own build passes the same check, in sdk_check.cjs).
TEST_F(WireTest, DockerfileStepsAreTheOfficialSdks) {
    // Test cases shared with the service, each holding a Dockerfile and the step list and base
    // image that the service expects for it.
    std::ifstream file(vemo_test::e2b::peers_dir() + "/e2b/dockerfile_steps.json");
    ASSERT_TRUE(file.good());
    const Json cases = Json::parse(file);
    ASSERT_FALSE(cases.empty());
    const auto templates = e2b::make_wire_template_client(options_for(*peer));
    // Zero CPU count and memory; only the step list is under test here.
    e2b::BuildOptions options{.alias = "dockerfile-check", .cpu_count = 0, .memory_mb = 0, .on_build_logs = {}, .api = {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        // The service compares the steps and base image it receives with these, and refuses the
        // build if they differ. So a build that returns means they matched.
        peer->fault({{"route", "template_start"}, {"kind", "expect_steps"}, {"steps", c["steps"]},
                     {"fromImage", c["fromImage"]}});
        auto definition = templates->new_template();
        definition->from_dockerfile(c["dockerfile"].get<std::string>());
        EXPECT_NO_THROW(templates->build(*definition, options));
    }
    // The check bites: the file's steps alone are not what the SDK sends.
    peer->fault({{"route", "template_start"}, {"kind", "expect_steps"}, {"steps", cases[0]["steps"]}});
    auto bare = templates->new_template();
    bare->from_image("python:3.12", std::nullopt).run_cmd("apt-get update && apt-get install -y curl");
    try {
        templates->build(*bare, options);
        ADD_FAILURE() << "a different step list was accepted";
    } catch (const e2b::BuildException& e) {
        // The refusal reaches the caller as a BuildException that carries the service's reason.
        EXPECT_THAT(e.what(), ::testing::HasSubstr("the steps differ"));
    }
}

}  // namespace wire_test
