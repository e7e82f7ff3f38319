// The wire client against the local OpenSandbox on real sockets, and the official SDK against the
// same service.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/code_interpreter/run_coro.hpp"
#include "tests/opensandbox/local_service.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/sdk/opensandbox/wire_client.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/json.hpp"

namespace {

namespace asio = boost::asio;
namespace os = vemo_tools::sdk::opensandbox;
namespace http = vemo_tools::sdk::http;
namespace support = vemo_tools::support;
using vemo_test::opensandbox::block_on;
using vemo_test::opensandbox::LocalOpenSandbox;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The service is started requiring this key, every connection config here sends it, and the tests
// later scan captured log records and error texts to check that the key appears in none of them.
const std::string API_KEY = "sk-local-test-0123456789";

// ASSERT_TRUE for coroutine bodies.
#define CO_ASSERT_TRUE(cond)                   \
    do {                                       \
        if (!(cond)) {                         \
            ADD_FAILURE() << "failed: " #cond; \
            co_return;                         \
        }                                      \
    } while (0)

// Builds the settings every handle uses to reach the service: its loopback domain, the shared key
// and a per-request time-out. The 60 s default is for calls that must not time out; a short value
// such as 500 ms gives the "quick" handles whose requests are meant to time out.
os::ConnectionConfig config_for(const LocalOpenSandbox& service, support::Seconds timeout = 60s) {
    os::ConnectionConfig c;
    c.domain = service.domain();
    c.api_key = support::SecretString(API_KEY);
    c.request_timeout = timeout;
    return c;
}

// Create options shared by most tests: the connection settings, an image with registry
// credentials, and a 20 ms health-check polling interval so that waiting for a new sandbox to
// become ready costs little time.
os::SandboxCreateOptions create_options(const LocalOpenSandbox& service) {
    os::SandboxCreateOptions o;
    o.connection_config = config_for(service);
    o.image = os::SandboxImageSpec{"python:3.12", os::SandboxImageAuth{"user", support::SecretString("pull-secret")}};
    o.health_check_polling_interval = 20ms;
    return o;
}

// The text of an error and every cause beneath it.
std::string chain_text(const std::exception_ptr& p) {
    // Builds one "type: message" line per exception, starting with the outermost and following its
    // causes. It returns an empty string when `p` yields no exception object. The result serves as
    // a failure message and is also searched for the key and the token.
    std::string out;
    if (const auto* e = support::exception_object(p)) {
        support::walk_cause_chain(*e, [&out](const std::exception& x) {
            out += support::type_name(x) + ": " + x.what() + "\n";
            return false;
        });
    }
    return out;
}

// Concatenates the message texts in arrival order. For example, messages "a" and "b\n" give
// "ab\n".
std::string joined(const std::vector<os::OutputMessage>& messages) {
    std::string s;
    for (const auto& m : messages) s += m.text;
    return s;
}

// Runs the official SDK's check script under node against the same kind of service and expects
// exit status 0. The script's log is printed only on failure and is then removed.
TEST(OpenSandboxPeer, OfficialSdkAgreesWithTheLocalService) {
    // Needs the npm package to be present under the peers directory's node_modules. Without it the
    // test is skipped, or fails under CI.
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("@alibaba-group/opensandbox");
    const std::string log = ::testing::TempDir() + "opensandbox-sdk-check-" + std::to_string(::getpid()) + ".log";
    const pid_t pid = vemo_test::opensandbox::spawn_with(
        {*vemo_test::opensandbox::find_program("node"), vemo_test::opensandbox::peers_dir() + "/opensandbox/sdk_check.mjs"},
        {}, log);
    // `wait_for` sends SIGTERM after 90 s and returns minus the signal number for a killed script,
    // so a hung script also fails this check.
    EXPECT_EQ(vemo_test::opensandbox::wait_for(pid, 90s), 0) << vemo_test::opensandbox::read_file(log);
    ::unlink(log.c_str());
}

// One sandbox, used from creation to close, through the asynchronous wire client: info and
// renewal, code runs, contexts, commands, files, the server proxy and errors after kill. It then
// checks what the service recorded.
TEST(OpenSandboxPeer, RoundTripThroughTheLocalService) {
    // An empty package name skips the node_modules check, so only node and python3 are required.
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    // The service is started requiring API_KEY, so any request sent without it would be refused.
    LocalOpenSandbox service(API_KEY);
    // Collects the log records written during the session, which are checked for the key after the
    // coroutine ends.
    vemo_core::ScopedLogCapture capture;
    auto client = os::make_wire_client();
    block_on([&]() -> asio::awaitable<void> {
        auto create = create_options(service);
        create.env = {{"A", "1"}};
        auto sandbox = co_await client->create_sandbox(std::move(create));
        const auto info = co_await sandbox->get_info();
        EXPECT_EQ(info.id, sandbox->id());
        EXPECT_EQ(info.status.state, "Running");
        EXPECT_EQ(info.image, "python:3.12");
        EXPECT_TRUE(info.expires_at);
        // `renew` returns an optional new expiry. It must be present and later than the expiry
        // reported at creation.
        const auto renewed = co_await sandbox->renew(900s);
        CO_ASSERT_TRUE(renewed);
        EXPECT_GT(*renewed, *info.expires_at);

        // Two runs share the kernel's state; events arrive in order.
        const os::CodeInterpreterCreateOptions interpreter_options;
        auto interpreter = co_await client->create_code_interpreter(sandbox, interpreter_options);
        auto codes = interpreter->codes();
        std::vector<std::string> events;
        os::RunCodeOptions first;
        first.handlers.on_init = [&](const os::ExecutionInit& i) { events.push_back("init:" + i.id.value_or("")); };
        first.handlers.on_stdout = [&](const os::OutputMessage& m) { events.push_back("out:" + m.text); };
        first.handlers.on_stderr = [&](const os::OutputMessage& m) { events.push_back("err:" + m.text); };
        first.handlers.on_execution_complete = [&](const os::ExecutionComplete&) { events.push_back("complete"); };
        // The first run sets x for the second run, and writes one line to stdout and one to
        // stderr. Its handlers record every event in the order it arrives.
        const auto run1 = co_await codes->run("import sys\nx = 41\nprint('a')\nprint('b', file=sys.stderr)\n", first);
        EXPECT_TRUE(run1.success());
        EXPECT_EQ(joined(run1.logs.stdout), "a\n");
        EXPECT_EQ(joined(run1.logs.stderr), "b\n");
        // At least init, one output and complete must be present before the front and back of the
        // list are read.
        CO_ASSERT_TRUE(events.size() >= 3u);
        EXPECT_EQ(events.front(), "init:" + run1.id.value_or("?"));
        EXPECT_EQ(events.back(), "complete");
        std::string order;
        // Keeps the first three characters of each event. For init, out, err, complete this gives
        // "iniouterrcom", where the last "out" is at 3 and the first "err" at 6, so stdout came
        // entirely before stderr.
        for (const auto& e : events) order += e.substr(0, 3);
        EXPECT_LT(order.rfind("out"), order.find("err")) << order;

        const os::RunCodeOptions plain;
        // Works only if the default context kept x = 41 from the first run. The result is 42 and
        // the execution count is 2.
        const auto run2 = co_await codes->run("x + 1", plain);
        EXPECT_EQ(run2.text(), "42");
        EXPECT_EQ(run2.execution_count, 2);
        // A NameError after a print: the run carries the error, is not complete, and still has the
        // stdout that came before the error.
        const auto run3 = co_await codes->run("print('before')\nundefined_name", plain);
        CO_ASSERT_TRUE(run3.error);
        EXPECT_EQ(run3.error->name, "NameError");
        EXPECT_NE(run3.error->value.find("undefined_name"), std::string::npos);
        EXPECT_FALSE(run3.error->traceback.empty());
        EXPECT_FALSE(run3.complete);
        EXPECT_EQ(run3.text(), "before\n");

        // A context of its own does not see the default context's state.
        const auto context = co_await codes->create_context("python");
        CO_ASSERT_TRUE(context.id);
        os::RunCodeOptions in_context;
        in_context.context = context;
        const auto isolated = co_await codes->run("x", in_context);
        CO_ASSERT_TRUE(isolated.error);
        EXPECT_EQ(isolated.error->name, "NameError");

        // Commands: exit code and environment.
        auto commands = sandbox->commands();
        os::RunCommandOptions with_env;
        // The value contains a space. The command quotes "$FOO", so echo prints it unchanged as
        // one argument.
        with_env.envs = nlohmann::ordered_json{{"FOO", "bar baz"}};
        // A non-zero exit code is reported both as exit_code and as an error named
        // CommandExecError, alongside the separate stdout and stderr.
        const auto failed = co_await commands->run("echo \"$FOO\"; echo oops >&2; exit 7", with_env);
        EXPECT_EQ(failed.exit_code, 7);
        EXPECT_EQ(joined(failed.logs.stdout), "bar baz\n");
        EXPECT_EQ(joined(failed.logs.stderr), "oops\n");
        CO_ASSERT_TRUE(failed.error);
        EXPECT_EQ(failed.error->name, "CommandExecError");
        const os::RunCommandOptions no_options;
        const auto fine = co_await commands->run("printf ok", no_options);
        EXPECT_EQ(fine.exit_code, 0);
        EXPECT_TRUE(fine.success());

        // Binary files in one upload, read back byte for byte and seen by commands.
        std::string binary;
        // All 256 byte values, followed by a CRLF line shaped like a multipart boundary and then
        // the same bytes again. This checks that the upload body passes any byte sequence through
        // without change.
        for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
        binary += "\r\n--opensandbox_0000\r\n\r\n" + binary;
        // The second entry has a space and double quotes in its path, a missing parent directory
        // and mode 600. The command below checks that mode.
        std::vector<os::WriteEntry> entries{{"/tmp/files/bin.dat", binary}, {"/tmp/files/sub/t \"q\".txt", "text\n", 600}};
        auto files = sandbox->files();
        co_await files->write_files(std::move(entries));
        // Counts the upload requests the service recorded. Two entries must give two upload
        // requests.
        int uploads = 0;  // one request per file, as the official SDK sends them
        for (const auto& r : service.control("requests"))
            uploads += r["url"].get<std::string>().find("/files/upload") != std::string::npos ? 1 : 0;
        EXPECT_EQ(uploads, 2);
        EXPECT_EQ(co_await files->read_bytes("/tmp/files/bin.dat"), binary);
        EXPECT_EQ(co_await files->read_bytes("/tmp/files/sub/t \"q\".txt"), "text\n");
        // cat prints the content, and stat -c %a prints the octal mode, which must be the 600
        // given in the write entry.
        const auto listing = co_await commands->run("cat 'tmp/files/sub/t \"q\".txt'; stat -c %a 'tmp/files/sub/t \"q\".txt'",
                                                    no_options);
        EXPECT_EQ(joined(listing.logs.stdout), "text\n600\n");
        // An entry with a path only. The directory is created with its parents, and the command
        // below expects mode 755.
        std::vector<os::WriteEntry> dirs{{"/tmp/dirs/a/b"}};
        co_await files->create_directories(std::move(dirs));
        const auto made = co_await commands->run("test -d tmp/dirs/a/b && stat -c %a tmp/dirs/a/b", no_options);
        EXPECT_EQ(joined(made.logs.stdout), "755\n");

        // Through the service's own proxy.
        os::SandboxConnectOptions via_proxy;
        via_proxy.connection_config = config_for(service);
        via_proxy.connection_config.use_server_proxy = true;
        via_proxy.health_check_polling_interval = 20ms;
        auto proxied = co_await client->connect_sandbox(sandbox->id(), via_proxy);
        const auto through = co_await proxied->commands()->run("printf proxied", no_options);
        EXPECT_EQ(joined(through.logs.stdout), "proxied");

        // After kill, get_info must fail with the API error of a missing sandbox. The captured
        // exception is rethrown so that its status, code and request id can be checked.
        co_await sandbox->kill();
        std::exception_ptr gone;
        try {
            co_await sandbox->get_info();
        } catch (...) {
            gone = std::current_exception();
        }
        try {
            std::rethrow_exception(gone);
        } catch (const os::SandboxApiException& e) {
            EXPECT_EQ(e.status_code(), 404);
            EXPECT_EQ(e.code(), "DOCKER::SANDBOX_NOT_FOUND");
            EXPECT_TRUE(e.request_id());
        }
        // After close the handle refuses further calls with the base sandbox exception type.
        co_await sandbox->close();
        EXPECT_THROW(co_await sandbox->get_info(), os::SandboxException);
    }());
    // Neither the message nor the structured fields of any captured log record may contain the
    // key.
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find(API_KEY), std::string::npos) << r.message;
        EXPECT_EQ(r.fields.dump().find(API_KEY), std::string::npos);
    }
    // Every request carried the key; the create body carried the pull credentials.
    const auto requests = service.control("requests");
    ASSERT_FALSE(requests.empty());
    // `value` falls back to "" when the header is absent, so a request sent without the key fails
    // this check instead of throwing.
    for (const auto& r : requests) EXPECT_EQ(r["headers"].value("open-sandbox-api-key", ""), API_KEY) << r["url"];
    // One request carries the use_server_proxy=true query for the endpoint lookup, and one goes
    // through the proxy path of the command route. Together they make 2.
    int proxied = 0;
    for (const auto& r : requests) {
        const auto url = r["url"].get<std::string>();
        proxied += url.find("use_server_proxy=true") != std::string::npos ? 1 : 0;
        proxied += url.find("/proxy/44772/command") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(proxied, 2);
}

// A run hands its connection back once its body has ended after its terminal event: one
// kept-alive connection serves a whole session of commands, or of code runs.
TEST(OpenSandboxPeer, AWholeSessionOfRunsKeepsOneConnection) {
    // Twenty runs per case on one sandbox, done first for commands and then for code runs. The
    // service's connection count must grow by only the one connection the wire client keeps alive.
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    LocalOpenSandbox service(API_KEY);
    using Run = std::function<asio::awaitable<os::Execution>(std::shared_ptr<os::Client>, std::shared_ptr<os::Sandbox>)>;
    const std::vector<std::pair<const char*, Run>> cases{
        {"commands",
         [](std::shared_ptr<os::Client>, std::shared_ptr<os::Sandbox> sandbox) -> asio::awaitable<os::Execution> {
             const os::RunCommandOptions options;
             co_return co_await sandbox->commands()->run("echo 1", options);
         }},
        {"code runs",
         [](std::shared_ptr<os::Client> client, std::shared_ptr<os::Sandbox> sandbox) -> asio::awaitable<os::Execution> {
             const os::CodeInterpreterCreateOptions interpreter_options;
             // Each code-run call creates its own interpreter, so these requests also have to
             // reuse the same connection.
             const auto interpreter = co_await client->create_code_interpreter(sandbox, interpreter_options);
             const os::RunCodeOptions options;
             co_return co_await interpreter->codes()->run("print(1)", options);
         }},
    };
    auto client = os::make_wire_client();
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        const Run& run = call;  // a lambda cannot capture a structured binding (clang 14)
        // The service's connection count before the session. The control queries use a separate
        // HTTP client, so they add connections of their own.
        const long before = service.control("state")["connections"].get<long>();
        block_on([&]() -> asio::awaitable<void> {
            auto create = create_options(service);
            auto sandbox = co_await client->create_sandbox(std::move(create));
            // If a run did not hand back its connection, each of the 20 runs would open a new one,
            // and the difference below would be near 20 rather than 1.
            for (int i = 0; i < 20; ++i) {
                auto call = run(client, sandbox);  // named: see the GCC 12 coroutine notes
                EXPECT_EQ(joined((co_await std::move(call)).logs.stdout), "1\n");
            }
            co_await sandbox->kill();
        }());
        // Less the count's own connection.
        EXPECT_EQ(service.control("state")["connections"].get<long>() - before - 1, 1);
    }
}

// Snapshots through the blocking client: creation while held in "Creating", refused deletion,
// paging by name and state, restoring a sandbox from a snapshot, and deletion.
TEST(OpenSandboxPeer, SnapshotsThroughTheBlockingClient) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    LocalOpenSandbox service(API_KEY);
    // The blocking variant of the wire client. Its calls return results directly, without
    // block_on.
    auto client = os::make_wire_client_sync();
    auto sandbox = client->create_sandbox(create_options(service));
    // The marker file is what the restored sandbox must contain later.
    const auto marked = sandbox->commands()->run("echo built > marker.txt", os::RunCommandOptions());
    EXPECT_EQ(marked.exit_code, 0);

    auto manager = client->create_manager(config_for(service));
    const std::string name = "template a/b";
    std::vector<std::string> ids;
    // While the hold is on, the service keeps new snapshots in "Creating", so the state checks and
    // the refused deletion below cannot race with completion.
    service.control("snapshot_hold", json{{"hold", true}});  // "Creating" until the checks below are done
    for (int i = 0; i < 3; ++i) {
        const auto s = sandbox->create_snapshot(name);
        ASSERT_TRUE(s.status);
        EXPECT_EQ(s.status->state, "Creating");
        EXPECT_EQ(s.name, name);
        ids.push_back(s.id);
    }
    // A snapshot with another name. The name filter below must leave it out, and it is deleted on
    // its own at the end.
    const auto other = manager->create_snapshot(sandbox->id(), std::string("other"));
    // The first snapshot is still being created, so deleting it is refused with an API error.
    EXPECT_THROW(manager->delete_snapshot(ids[0]), os::SandboxApiException);  // still being created
    service.control("snapshot_hold", json{{"hold", false}});
    for (const auto& id : ids) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Polls each snapshot until it is Ready. ASSERT_LT ends the test if it is still not Ready
        // after 60 s.
        while (manager->get_snapshot(id).status->state != "Ready") {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(20ms);
        }
    }

    std::vector<std::string> listed;
    int pages = 0;
    // Three Ready snapshots named `name` with a page size of 2 give two pages, holding 2 and then
    // 1 items. The loop stops when pagination is absent or reports no next page.
    for (int page = 1;; ++page) {
        os::SnapshotFilter filter;
        filter.name = name;
        filter.states = {"Ready"};
        filter.page = page;
        filter.page_size = 2;
        const auto result = manager->list_snapshots(filter);
        ++pages;
        for (const auto& s : result.items) listed.push_back(s.id);
        if (!result.pagination || !result.pagination->has_next_page) break;
    }
    EXPECT_EQ(pages, 2);
    // The ids from the pages, in order, must equal the ids in creation order.
    EXPECT_EQ(listed, ids);
    os::SnapshotFilter failed_only;
    failed_only.name = name;
    failed_only.states = {"Failed"};
    EXPECT_TRUE(manager->list_snapshots(failed_only).items.empty());

    // A sandbox made from a snapshot has the snapshotted files.
    auto from_snapshot = create_options(service);
    // The image is cleared so that the sandbox is created from the snapshot id alone.
    from_snapshot.image.reset();
    from_snapshot.snapshot_id = ids[0];
    auto restored = client->create_sandbox(from_snapshot);
    const auto cat = restored->commands()->run("cat marker.txt", os::RunCommandOptions());
    EXPECT_EQ(joined(cat.logs.stdout), "built\n");
    restored->kill();
    restored->close();

    for (const auto& id : ids) manager->delete_snapshot(id);
    manager->delete_snapshot(other.id);
    os::SnapshotFilter by_name;
    by_name.name = name;
    EXPECT_TRUE(manager->list_snapshots(by_name).items.empty());
    // A deleted snapshot must be reported as not found. If the lookup does not throw, ADD_FAILURE
    // records it.
    try {
        (void)manager->get_snapshot(ids[0]);
        ADD_FAILURE() << "deleted snapshot still found";
    } catch (const os::SandboxApiException& e) {
        EXPECT_EQ(e.code(), "SNAPSHOT::NOT_FOUND");
    }
    sandbox->kill();
    sandbox->close();
    // Both the original and the restored sandbox have been killed, so the service holds none.
    EXPECT_EQ(service.control("state")["sandboxes"], 0);
}

// A listening socket whose accept queue is full: a further connect stalls in the handshake.
class StalledListener {
public:
    // Binds to port 0 and reads back the port the kernel chose. The listener has a backlog of 0
    // and never accepts. Eight non-blocking connects fill its queue without blocking the
    // constructor, and the 50 ms pause gives their handshakes time to settle before a test
    // connects.
    StalledListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 8; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
        std::this_thread::sleep_for(50ms);
    }
    // Closing the fillers and the listener releases the port.
    ~StalledListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    [[nodiscard]] int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// True when the exception held by `p` is a T or a type derived from T.
template <class T>
bool is_a(const std::exception_ptr& p) {
    return dynamic_cast<const T*>(support::exception_object(p)) != nullptr;
}

// A new sandbox, a second handle of it whose requests are limited to 500 ms, and that handle's kernel.
struct QuickHandles {
    // The handle from creation, which the test later kills.
    std::shared_ptr<os::Sandbox> sandbox;
    // Connected by id with a 500 ms request limit and no health check.
    std::shared_ptr<os::Sandbox> quick;
    // The interpreter's code runs on the quick handle, so they share its 500 ms request limit.
    std::shared_ptr<os::Codes> codes;
};

// Creates a sandbox and connects a second, quick handle to it by id. It then builds an interpreter
// on that handle with its health check skipped, so the setup makes no extra readiness requests
// through the 500 ms handle.
asio::awaitable<QuickHandles> open_quick(std::shared_ptr<os::Client> client, const LocalOpenSandbox* service) {
    QuickHandles out;
    out.sandbox = co_await client->create_sandbox(create_options(*service));
    os::SandboxConnectOptions connect;
    connect.connection_config = config_for(*service, 500ms);
    connect.skip_health_check = true;
    out.quick = co_await client->connect_sandbox(out.sandbox->id(), connect);
    os::CodeInterpreterCreateOptions no_check;
    no_check.skip_health_check = true;
    out.codes = (co_await client->create_code_interpreter(out.quick, no_check))->codes();
    co_return out;
}

// Runs a table of failure cases. For each row it sets the service's fault switches, runs one call
// and expects a failure whose outer type and cause match the row. The error text must contain
// neither the key nor the execd token.
TEST(OpenSandboxPeer, FailureKindsOnRealSockets) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    LocalOpenSandbox service(API_KEY);
    auto client = os::make_wire_client();
    std::shared_ptr<os::Sandbox> sandbox, quick, patient, holder;
    std::shared_ptr<os::Codes> patient_codes;
    block_on([&]() -> asio::awaitable<void> {
        sandbox = co_await client->create_sandbox(create_options(service));
        // More handles of the same sandbox: one with a short request time-out for the rows that
        // are to time out, and ones with long time-outs for the rows that must not.
        os::SandboxConnectOptions connect;
        // The quick handle times out after 500 ms. The patient and holder handles have 60 s, so
        // only the intended rows time out.
        connect.connection_config = config_for(service, 500ms);
        connect.skip_health_check = true;
        quick = co_await client->connect_sandbox(sandbox->id(), connect);
        connect.connection_config = config_for(service, 60s);
        patient = co_await client->connect_sandbox(sandbox->id(), connect);
        // Used only by "pool wait" to occupy the pool's connections, so that the patient handle
        // stays free for other rows.
        holder = co_await client->connect_sandbox(sandbox->id(), connect);
        os::CodeInterpreterCreateOptions no_check;
        no_check.skip_health_check = true;
        patient_codes = (co_await client->create_code_interpreter(patient, no_check))->codes();
    }());
    std::string token;
    // Keeps the most recent x-execd-access-token header seen. `value` returns the previous token
    // when a request lacks the header.
    for (const auto& r : service.control("requests")) token = r["headers"].value("x-execd-access-token", token);
    // An empty token would make the secrecy check below useless, so the test stops here.
    ASSERT_FALSE(token.empty());

    StalledListener stalled;
    // A port from free_port with no listener started on it, so connecting there is refused.
    const int closed_port = vemo_test::free_port();
    // Returns a coroutine factory for one port. The port is captured by value, everything else by
    // reference. Its 300 ms request limit lets the "connect stall" row end quickly.
    const auto create_at = [&](int port) {
        return [&, port]() -> asio::awaitable<void> {
            auto o = create_options(service);
            o.connection_config.domain = "127.0.0.1:" + std::to_string(port);
            o.connection_config.request_timeout = 300ms;
            co_await client->create_sandbox(std::move(o));
        };
    };
    // Captures a reference to the shared_ptr variable itself, so code_run uses whatever
    // patient_codes holds when the row runs.
    const auto run_on = [](std::shared_ptr<os::Codes>& codes) {
        return [&codes]() -> asio::awaitable<void> {
            const os::RunCodeOptions plain;
            co_await codes->run("print('one')\nprint('two')\n", plain);
        };
    };
    const auto code_run = run_on(patient_codes);
    const auto info = [&]() -> asio::awaitable<void> { co_await patient->get_info(); };
    const auto quick_info = [&]() -> asio::awaitable<void> { co_await quick->get_info(); };
    // Ends the held requests of "pool wait"; outlives them.
    std::vector<std::shared_ptr<asio::cancellation_signal>> release;
    // Counts the GET requests the service has recorded so far.
    const auto service_requests = [&] {
        int n = 0;
        for (const auto& r : service.control("requests")) n += r["method"] == "GET" ? 1 : 0;
        return n;
    };

    // `faults` is set before `op` runs; `kind` checks the thrown error itself, and `cause` checks
    // what that error's cause() returns.
    struct Row {
        std::string name;
        json faults;
        std::function<asio::awaitable<void>()> op;
        std::function<bool(const std::exception_ptr&)> kind;
        std::function<bool(const std::exception_ptr&)> cause;  // of the error's own cause
    };
    // Accepts only an error without a cause.
    const auto none = [](const std::exception_ptr& p) { return p == nullptr; };
    // Matches an API error with exactly this HTTP status and error code.
    const auto api = [](int status, std::string code) {
        return [status, code](const std::exception_ptr& p) {
            const auto* e = dynamic_cast<const os::SandboxApiException*>(support::exception_object(p));
            return e && e->status_code() == status && e->code() == code;
        };
    };
    // "refused", "connect stall" and "empty pool" go through create_at, which creates a sandbox at
    // the given port. The rows using info and code_run reuse the patient handles, and "read stall"
    // and "no answer" use the quick handle.
    const std::vector<Row> rows = {
        {"refused", json::array(), create_at(closed_port), is_a<os::SandboxConnectionException>, is_a<http::ConnectError>},
        // Refused for long enough that the call meets it however slow the machine; faults() waits it out.
        {"refused by the service", json::array({{{"refuse_ms", 2000}}}), info, is_a<os::SandboxConnectionException>,
         is_a<http::ConnectError>},
        {"connect stall", json::array(), create_at(stalled.port()), is_a<os::SandboxTimeoutException>,
         is_a<http::ConnectTimeout>},
        {"pool wait", json::array({{{"match", "GET /v1/sandboxes/"}, {"hang", true}, {"times", 64}}}),
         [&]() -> asio::awaitable<void> {
             // Every connection the pool allows to the host is held by a request left unanswered,
             // and the service has them all before the next request asks for a connection.
             auto executor = co_await asio::this_coro::executor;
             // Starts 64 get_info calls on the holder handle, which the fault leaves unanswered.
             // Each is spawned detached and bound to its own cancellation signal.
             const int before = service_requests();
             for (int i = 0; i < 64; ++i) {
                 release.push_back(std::make_shared<asio::cancellation_signal>());
                 auto held = holder->get_info();
                 asio::co_spawn(executor, std::move(held), asio::bind_cancellation_slot(release.back()->slot(), asio::detached));
             }
             // Waits until the service has seen 64 more GETs, or for at most 1500 polls of 20 ms
             // each (30 s).
             for (int polls = 0; service_requests() < before + 64 && polls < 1500; ++polls) {
                 co_await vemo_tools::testing::sleep_for(20ms);
             }
             std::exception_ptr failure;
             try {
                 // Every pooled connection is held, so the quick handle's call can only wait for
                 // one and ends after its 500 ms limit with a pool time-out.
                 co_await quick->get_info();
             } catch (...) {
                 failure = std::current_exception();
             }
             // Cancels the held calls before the failure is rethrown, so that no request is still
             // hanging when the next row runs.
             for (const auto& r : release) r->emit(asio::cancellation_type::terminal);
             if (failure) std::rethrow_exception(failure);
         },
         is_a<os::SandboxTimeoutException>, is_a<http::PoolTimeout>},
        // A whole reply has the request limit as its deadline, which comes before the idle limit.
        {"read stall", json::array({{{"match", "GET /v1/sandboxes/"}, {"delay_ms", 3000}, {"times", 1}}}), quick_info,
         is_a<os::SandboxTimeoutException>, is_a<http::TotalTimeout>},
        {"no answer", json::array({{{"match", "GET /v1/sandboxes/"}, {"hang", true}, {"times", 1}}}), quick_info,
         is_a<os::SandboxTimeoutException>, is_a<http::TotalTimeout>},
        {"cut stream", json::array({{{"match", "/code"}, {"cut_after", 2}, {"times", 1}}}), code_run,
         is_a<os::SandboxConnectionException>, is_a<http::ReadError>},
        {"stream ended early", json::array({{{"match", "/code"}, {"end_after", 2}, {"times", 1}}}), code_run,
         is_a<os::SandboxConnectionException>, is_a<http::ReadError>},
        {"404", json::array(),
         [&]() -> asio::awaitable<void> {
             // The id contains a space and a slash. The check after the loop finds it
             // percent-encoded in the endpoint path.
             os::SandboxConnectOptions o;
             o.connection_config = config_for(service);
             co_await client->connect_sandbox("no such/sandbox", o);
         },
         api(404, "DOCKER::SANDBOX_NOT_FOUND"), none},
        {"5xx", json::array({{{"match", "GET /v1/sandboxes/"}, {"status", 503}, {"times", 1}}}), info,
         api(503, "GENERAL::UNKNOWN_ERROR"), none},
        {"5xx on a stream", json::array({{{"match", "/code"}, {"status", 500}, {"code", "RUNTIME_ERROR"}, {"times", 1}}}),
         code_run, api(500, "RUNTIME_ERROR"), none},
        {"download of a missing file", json::array(),
         [&]() -> asio::awaitable<void> { co_await patient->files()->read_bytes("/no/such/file"); },
         api(404, "UNEXPECTED_RESPONSE"), none},
        {"empty pool", json::array({{{"match", "POST /v1/sandboxes"}, {"status", 503}, {"code", "KUBERNETES::POOL_EMPTY"}, {"times", 1}}}),
         create_at(service.port()), is_a<os::PoolEmptyException>, none},
        {"malformed reply", json::array({{{"match", "GET /v1/sandboxes/"}, {"raw", "{\"id\": "}, {"times", 1}}}), info,
         [](const std::exception_ptr& p) {
             // A reply the client cannot parse is a sandbox error with code UNEXPECTED_RESPONSE
             // that is not an API error, and its cause is the JSON error.
             const auto* e = dynamic_cast<const os::SandboxException*>(support::exception_object(p));
             return e && !is_a<os::SandboxApiException>(p) && e->code() == "UNEXPECTED_RESPONSE";
         },
         is_a<support::JsonError>},
        {"garbage, then the end of the stream", json::array({{{"match", "/code"}, {"raw", "{\"type\":\"init\"}\ngarbage\n"},
                                           {"content_type", "text/event-stream"}, {"times", 1}}}),
         code_run, is_a<os::SandboxConnectionException>, is_a<http::ReadError>},
        {"daemon never ready", json::array({{{"match", "/ping"}, {"status", 503}, {"code", "UNAVAILABLE"}}}),
         [&]() -> asio::awaitable<void> {
             // This ping fault has no "times", so every readiness probe gets 503, and creation
             // gives up after its 300 ms ready limit.
             auto o = create_options(service);
             o.ready_timeout = 300ms;
             co_await client->create_sandbox(std::move(o));
         },
         is_a<os::SandboxReadyTimeoutException>, none},
    };
    // The rows run in the table's order, all on one service.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A run cut short by the previous row may still hold its kernel, which refuses another.
        const auto settle_by = std::chrono::steady_clock::now() + 30s;
        while (service.control("state")["running"] != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), settle_by);
            std::this_thread::sleep_for(20ms);
        }
        // faults() retries while the listener is closed by "refuse_ms", so setting and clearing
        // switches works even after the "refused by the service" row.
        service.faults(row.faults);
        std::exception_ptr error;
        try {
            block_on(row.op());
        } catch (...) {
            error = std::current_exception();
        }
        // The switches are cleared right after the call, before any ASSERT can end the test, so a
        // failing row leaves none of them set.
        service.faults(json::array());
        ASSERT_TRUE(error) << "no failure";
        EXPECT_TRUE(row.kind(error)) << chain_text(error);
        // Every row's error must be a SandboxException, whose cause() is what the row's `cause`
        // check examines.
        const auto* base = dynamic_cast<const os::SandboxException*>(support::exception_object(error));
        ASSERT_NE(base, nullptr) << chain_text(error);
        EXPECT_TRUE(row.cause(base->cause())) << chain_text(error);
        const auto text = chain_text(error);
        EXPECT_EQ(text.find(API_KEY), std::string::npos) << text;
        EXPECT_EQ(text.find(token), std::string::npos) << text;
    }
    // Ids are percent-encoded in paths; the half-built sandbox of "daemon never ready" was deleted.
    const auto requests = service.control("requests");
    bool encoded = false;
    int deletes = 0;
    for (const auto& r : requests) {
        const auto url = r["url"].get<std::string>();
        encoded = encoded || url.rfind("/v1/sandboxes/no%20such%2Fsandbox/endpoints/44772", 0) == 0;
        deletes += r["method"] == "DELETE" ? 1 : 0;
    }
    EXPECT_TRUE(encoded);
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(service.control("state")["sandboxes"], 1);
    block_on(sandbox->kill());
}

// A streamed run has no idle limit: silence longer than the request time-out is not a failure, a
// stalled stream ends only by the caller's limit, and lines the stream cannot read are skipped.
TEST(OpenSandboxPeer, StreamedRunsWaitOutSilenceAndSkipUnreadableLines) {
    // Streamed runs on the quick, 500 ms handle: silence is waited out, a stalled stream is ended
    // only by cancellation, and unreadable stream lines are skipped.
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    // A ping interval of 600 s means no keep-alive event is sent during the test, so the stream is
    // completely silent while the code sleeps.
    LocalOpenSandbox service(API_KEY, 600000);  // no keep-alive events
    auto client = os::make_wire_client();
    // The quick handle, and the code runs built on it, limit each request to 500 ms.
    const QuickHandles handles = block_on(open_quick(client, &service));
    const auto& sandbox = handles.sandbox;
    const auto& quick = handles.quick;  // requests limited to 500 ms
    const auto& codes = handles.codes;

    // The code sleeps four times the request limit without a byte on the wire.
    const os::RunCodeOptions plain;
    // A 2 s sleep is four times the 500 ms request limit, yet the run completes with its output.
    const auto quiet = block_on(codes->run("import time\ntime.sleep(2)\nprint('late')\n", plain));
    EXPECT_TRUE(quiet.success());
    EXPECT_EQ(quiet.text(), "late\n");
    const os::RunCommandOptions no_options;
    // The same holds for a streamed command.
    const auto quiet_command = block_on(quick->commands()->run("sleep 2; printf done", no_options));
    EXPECT_EQ(quiet_command.exit_code, 0);
    EXPECT_EQ(joined(quiet_command.logs.stdout), "done");

    // The stream stops after its first event and stays open, for one request only.
    service.faults(json::array({{{"match", "/code"}, {"stall_after", 1}, {"times", 1}}}));
    // Ended by the caller (as a time limit ends it), not by the request time-out.
    const auto stalled = vemo_tools::testing::cancel_after(codes->run("print('one')\nprint('two')\n", plain), 1500ms);
    // The run ends by the 1.5 s cancellation rather than by a time-out error, which shows that the
    // 500 ms request limit does not apply to the stream.
    EXPECT_TRUE(support::is_cancellation(stalled)) << chain_text(stalled);
    const auto closed_by = std::chrono::steady_clock::now() + 30s;  // a loaded machine may be slow to notice
    // Cancelling must close the stream. The service's count of open streams returning to 0
    // confirms that.
    while (service.control("state")["openStreams"] != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), closed_by) << "the stalled stream stays open";
        std::this_thread::sleep_for(20ms);
    }

    // The stream holds an init event, a non-JSON line, a "data:" line, an object without a type, a
    // stdout event and completion. Only the stdout text may reach the result, and the run still
    // succeeds.
    const std::string stream = "{\"type\":\"init\",\"text\":\"e\"}\ngarbage\ndata: [1]\n{\"text\":\"no type\"}\n"
                               "{\"type\":\"stdout\",\"text\":\"kept\\n\"}\n{\"type\":\"execution_complete\"}\n";
    service.faults(json::array({{{"match", "/code"}, {"raw", stream}, {"content_type", "text/event-stream"}, {"times", 1}}}));
    // The raw fault replaces the answer, so the code sent here is never run.
    const auto read = block_on(codes->run("ignored", plain));
    EXPECT_TRUE(read.success());
    EXPECT_EQ(read.text(), "kept\n");
    block_on(sandbox->kill());
}

// Infinity is no limit wherever the layer takes one: a sandbox that never expires, a health check
// and a command without a deadline. NaN is refused before anything is sent.
TEST(OpenSandboxPeer, InfiniteLimitsAreNoLimitsAndNaNIsRefused) {
    // An infinite lifetime, ready limit and command timeout are accepted as no limit. NaN is
    // rejected with invalid_argument before any request is sent.
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    LocalOpenSandbox service(API_KEY);
    auto client = os::make_wire_client();
    const support::Seconds inf(std::numeric_limits<double>::infinity());
    const support::Seconds nan(std::nan(""));
    block_on([&]() -> asio::awaitable<void> {
        auto forever = create_options(service);
        forever.timeout = inf;
        forever.ready_timeout = inf;
        auto sandbox = co_await client->create_sandbox(std::move(forever));
        const auto info = co_await sandbox->get_info();
        // With an infinite lifetime the service reports no expiry.
        EXPECT_FALSE(info.expires_at) << "the create request asked for an expiry";
        os::RunCommandOptions unlimited;
        unlimited.timeout = inf;
        const auto ran = co_await sandbox->commands()->run("printf ok", unlimited);
        EXPECT_EQ(ran.exit_code, 0);
        EXPECT_EQ(joined(ran.logs.stdout), "ok");

        // The number of recorded requests before the NaN calls. It must be unchanged afterwards,
        // which shows the check happens before sending.
        const int sent = static_cast<int>(service.control("requests").size());
        os::RunCommandOptions not_a_number;
        not_a_number.timeout = nan;
        EXPECT_THROW(co_await sandbox->commands()->run("printf ok", not_a_number), std::invalid_argument);
        auto nan_lifetime = create_options(service);
        nan_lifetime.timeout = nan;
        EXPECT_THROW(co_await client->create_sandbox(std::move(nan_lifetime)), std::invalid_argument);
        EXPECT_EQ(static_cast<int>(service.control("requests").size()), sent);
        co_await sandbox->kill();
    }());
}

// Interrupts a running loop from a concurrent task. Then it cancels a second run and checks that
// its stream is closed while the loop keeps running, until an explicit interrupt stops it.
TEST(OpenSandboxPeer, InterruptStopsARunningLoopAndCancellationClosesTheStream) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    LocalOpenSandbox service(API_KEY);
    auto client = os::make_wire_client();
    std::shared_ptr<os::Sandbox> sandbox;
    std::shared_ptr<os::Codes> codes;
    block_on([&]() -> asio::awaitable<void> {
        sandbox = co_await client->create_sandbox(create_options(service));
        const os::CodeInterpreterCreateOptions check;
        codes = (co_await client->create_code_interpreter(sandbox, check))->codes();
    }());
    // An endless loop that prints an increasing n every 20 ms. The flush makes each number reach
    // the stream right away.
    const std::string loop = "import time\nn = 0\nwhile True:\n    n += 1\n    print(n, flush=True)\n    time.sleep(0.02)\n";

    // Interrupt from a concurrent task once the loop prints: the run ends with the kernel's error.
    block_on([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        os::RunCodeOptions o;
        std::optional<std::string> id;
        bool sent = false;
        // The execution id comes with init, and the interrupt needs it.
        o.handlers.on_init = [&](const os::ExecutionInit& i) { id = i.id; };
        // The handler cannot await, so the interrupt is spawned as a separate task. `sent` makes
        // the first output with a known id the only trigger.
        o.handlers.on_stdout = [&](const os::OutputMessage&) {
            if (sent || !id) return;
            sent = true;
            auto interrupt = codes->interrupt(*id);
            asio::co_spawn(executor, std::move(interrupt), asio::detached);
        };
        // The run ends with the kernel's KeyboardInterrupt error.
        const auto run = co_await codes->run(loop, std::move(o));
        CO_ASSERT_TRUE(run.error);
        EXPECT_EQ(run.error->name, "KeyboardInterrupt");
        const os::RunCodeOptions plain;
        // The kernel is still usable after the interrupt and kept n from the loop.
        const auto after = co_await codes->run("n > 0", plain);
        EXPECT_EQ(after.text(), "True");
    }());

    // Cancelling the awaiting task closes the stream's connection.
    std::optional<std::string> id;
    {
        // A separate io_context whose cancellation signal is emitted from a posted handler,
        // outside the run's own call chain.
        asio::io_context io;
        asio::cancellation_signal cancel;
        std::exception_ptr outcome;
        os::RunCodeOptions o;
        o.handlers.on_init = [&](const os::ExecutionInit& i) { id = i.id; };
        bool cancelled = false;
        o.handlers.on_stdout = [&](const os::OutputMessage&) {
            // std::exchange returns the old flag, so only the first stdout message posts the
            // cancellation.
            if (std::exchange(cancelled, true)) return;
            asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
        };
        auto run = codes->run(loop, std::move(o));
        asio::co_spawn(io, std::move(run),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, const os::Execution&) {
                           outcome = e;
                       }));
        // Returns once the run has completed, which here means by cancellation.
        io.run();
        EXPECT_TRUE(support::is_cancellation(outcome)) << chain_text(outcome);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    json state;
    // `state` is refreshed in the condition. The loop waits until no stream is open and the
    // service counts exactly one stream closed by the client.
    while ((state = service.control("state"))["openStreams"] != 0 || state["closedByClient"] != 1) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << state.dump();
        std::this_thread::sleep_for(20ms);
    }
    // Closing the stream does not stop the code: the service still reports one running execution.
    EXPECT_EQ(state["running"], 1);  // the kernel runs on until interrupted
    ASSERT_TRUE(id);
    // The interrupt uses the id from init and must bring the running count to 0 within another 30
    // s.
    block_on(codes->interrupt(*id));
    while (service.control("state")["running"] != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline + 30s);
        std::this_thread::sleep_for(20ms);
    }
    block_on(sandbox->kill());
}

}  // namespace

namespace {

// What one concurrent command task leaves behind: its collected stdout, its exit code, and whether
// get_info reported the sandbox as Running afterwards.
struct ConcurrentRun {
    std::string output;
    std::optional<int> exit_code;
    bool running = false;
};

// One command and one lookup; a coroutine of its own, owning what it uses.
asio::awaitable<void> command_then_info(std::shared_ptr<os::Sandbox> sandbox, int i, ConcurrentRun* out) {
    // For i = 3 the command prints "3\n" twice, 50 ms apart, and exits with 3.
    os::RunCommandOptions o;
    // Each task writes only its own ConcurrentRun, so tasks on different threads do not share
    // output.
    o.handlers.on_stdout = [out](const os::OutputMessage& m) { out->output += m.text; };
    std::string command = fmt::format("echo {0}; sleep 0.05; echo {0}; exit {0}", i);
    auto commands = sandbox->commands();
    const auto r = co_await commands->run(std::move(command), std::move(o));
    // Records the command's exit code before the info lookup.
    out->exit_code = r.exit_code;
    const auto info = co_await sandbox->get_info();
    out->running = info.status.state == "Running";
}

// Collects stdout of a loop printing 0 to 4, one per line.
asio::awaitable<void> code_run(std::shared_ptr<os::Codes> codes, std::string* out) {
    os::RunCodeOptions o;
    o.handlers.on_stdout = [out](const os::OutputMessage& m) { *out += m.text; };
    co_await codes->run("for i in range(5):\n    print(i)\n", std::move(o));
}

// Writes 100000 bytes in one entry, reads them back, and stores only the size read.
asio::awaitable<void> file_round_trip(std::shared_ptr<os::Sandbox> sandbox, std::size_t* size) {
    std::vector<os::WriteEntry> entries{{"/tmp/files/x.bin", std::string(100000, 'x')}};
    auto files = sandbox->files();
    co_await files->write_files(std::move(entries));
    *size = (co_await files->read_bytes("/tmp/files/x.bin")).size();
}

// Eight command tasks, one code run and one file round trip, run at the same time on an io_context
// driven by four threads.
TEST(OpenSandboxPeer, ConcurrentCallsOnAFourThreadIoContext) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    LocalOpenSandbox service(API_KEY);
    auto client = os::make_wire_client();
    std::shared_ptr<os::Sandbox> sandbox;
    std::shared_ptr<os::Codes> codes;
    block_on([&]() -> asio::awaitable<void> {
        sandbox = co_await client->create_sandbox(create_options(service));
        const os::CodeInterpreterCreateOptions check;
        codes = (co_await client->create_code_interpreter(sandbox, check))->codes();
    }());

    constexpr int runs = 8;
    std::vector<ConcurrentRun> results(runs);
    // Slots 0 to 7 are the commands, slot 8 the code run and slot 9 the file round trip.
    std::vector<std::exception_ptr> errors(runs + 2);
    std::string code_output;
    std::size_t file_size = 0;
    asio::io_context io;
    for (int i = 0; i < runs; ++i)
        asio::co_spawn(io, command_then_info(sandbox, i, &results[i]), [&errors, i](std::exception_ptr e) { errors[i] = e; });
    asio::co_spawn(io, code_run(codes, &code_output), [&errors](std::exception_ptr e) { errors[runs] = e; });
    asio::co_spawn(io, file_round_trip(sandbox, &file_size), [&errors](std::exception_ptr e) { errors[runs + 1] = e; });

    std::vector<std::thread> threads;
    // All four threads run the same io_context, so the coroutines may resume on any of them. The
    // results are read only after every thread has joined.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();

    for (int i = 0; i < runs + 2; ++i) EXPECT_FALSE(errors[i]) << i << ": " << chain_text(errors[i]);
    for (int i = 0; i < runs; ++i) {
        // Each command's output must be its number twice, with no lines from other commands mixed
        // in.
        EXPECT_EQ(results[i].output, fmt::format("{0}\n{0}\n", i));
        EXPECT_EQ(results[i].exit_code, i);
        EXPECT_TRUE(results[i].running);
    }
    EXPECT_EQ(code_output, "0\n1\n2\n3\n4\n");
    EXPECT_EQ(file_size, 100000u);
    block_on(sandbox->kill());
}

}  // namespace

namespace {

// Runs `op` on a fresh io_context and cancels it after `after`; returns how it ended.
std::exception_ptr cancel_after(asio::awaitable<void> op, std::chrono::milliseconds after) {
    // Cancels `op` with a terminal signal once the timer fires. io.run returns after both the
    // operation and the timer are done, and the returned pointer holds the operation's error, or
    // null if it finished without one.
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    asio::co_spawn(io, std::move(op), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { outcome = e; }));
    asio::steady_timer timer(io, after);
    timer.async_wait([&cancel](const boost::system::error_code&) { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    return outcome;
}

// Wrappers that take the sandbox by value, so the coroutine holds its own reference while
// cancel_after runs it.
asio::awaitable<void> kill_of(std::shared_ptr<os::Sandbox> sandbox) { co_await sandbox->kill(); }
asio::awaitable<void> download_of(std::shared_ptr<os::Sandbox> sandbox) {
    co_await sandbox->files()->read_bytes("/tmp/files/any");
}

TEST(OpenSandboxPeer, CancellingAnUnansweredCallReturnsAtOnce) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    LocalOpenSandbox service(API_KEY);
    auto client = os::make_wire_client();
    auto options = create_options(service);
    options.connection_config.request_timeout = 0s;  // no limit of its own: only the cancellation ends a call
    std::shared_ptr<os::Sandbox> sandbox = block_on(client->create_sandbox(options));
    // Neither switch has "times", so every DELETE and every download hangs until the switches are
    // cleared.
    service.faults(json::array({{{"match", "DELETE /v1/sandboxes/"}, {"hang", true}},
                                {{"match", "/files/download"}, {"hang", true}}}));
    // With no request limit, only the 200 ms cancellation can end these calls, and each must end
    // as a cancellation.
    EXPECT_TRUE(support::is_cancellation(cancel_after(kill_of(sandbox), 200ms)));
    EXPECT_TRUE(support::is_cancellation(cancel_after(download_of(sandbox), 200ms)));
    // After the switches are cleared, a real kill goes through and the service holds no sandbox.
    service.faults(json::array());
    block_on(sandbox->kill());
    EXPECT_EQ(service.control("state")["sandboxes"], 0);
}

}  // namespace
