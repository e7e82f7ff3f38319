// vemo_e2b_bench: this library's E2B wire client against the official E2B JavaScript SDKs, both
// talking to the local E2B service (tests/peers/e2b/server.mjs) over loopback TLS with a test
// certificate authority made at run time. Each side does N sequential run_code("print(1)") calls,
// N sequential commands.run("echo 1") calls and N round trips of a 1 KiB file (write, read back) in
// one sandbox; the bench prints the time per call of each, their ratio, and the TCP connections the
// service accepted during each phase. This library's client then runs the commands once more against
// the service leaving each command's body open after its last message (its "linger" fault).
//
// Usage: vemo_e2b_bench [--rounds N]    (default 50)
//   Needs node, python3 and openssl on PATH and the npm peers in tests/peers (scripts/bootstrap).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/mcp/peer_process.hpp"
#include "vemo_tools/sdk/e2b/wire.hpp"
#include "vemo_tools/sdk/http/http.hpp"

#ifndef VEMO_BENCH_PEERS_DIR
#error "VEMO_BENCH_PEERS_DIR must name tests/peers"
#endif
#ifndef VEMO_BENCH_SCRIPT_DIR
#error "VEMO_BENCH_SCRIPT_DIR must name the directory of e2b_rounds.cjs"
#endif

extern char** environ;

namespace {

namespace e2b = vemo_tools::sdk::e2b;
namespace http = vemo_tools::sdk::http;
using Clock = std::chrono::steady_clock;

template <class Awaitable>
auto run(Awaitable a) {
    boost::asio::io_context ctx;
    auto fut = boost::asio::co_spawn(ctx, std::move(a), boost::asio::use_future);
    ctx.run();
    return fut.get();
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A CA and a server certificate for 127.0.0.1 signed by it, in `dir`.
void make_test_ca(const std::string& dir) {
    const std::string q = "'" + dir + "'";
    shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=vemo-bench-ca -keyout " + q +
          "/ca.key -out " + q + "/ca.pem 2>/dev/null");
    shell("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + q + "/server.key -out " + q +
          "/server.csr 2>/dev/null");
    shell("printf 'subjectAltName=IP:127.0.0.1\\n' > " + q + "/san.ext");
    shell("openssl x509 -req -in " + q + "/server.csr -CA " + q + "/ca.pem -CAkey " + q +
          "/ca.key -CAcreateserial -days 1 -extfile " + q + "/san.ext -out " + q + "/server.pem 2>/dev/null");
}

pid_t spawn(std::vector<std::string> argv_s, std::vector<std::string> extra_env, bool quiet_stdout) {
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    for (auto& e : extra_env) env_s.push_back(e);
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet_stdout) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv_s[0]);
    return pid;
}

struct Phase {
    double ms = 0;
    long connections = 0;
};

// The phases of one client's run, in the order they run.
struct Phases {
    Phase execute;
    Phase command;
    Phase files;
    Phase lingering;  // commands whose body stays open after their last message (ours alone)
};

class Bench {
public:
    Bench(std::string url, std::string ca) : url_(std::move(url)), ca_(std::move(ca)) {}

    [[nodiscard]] long connections() const { return run(connections_now()); }

    // One io_context for the whole session, as an application keeps one: connections are reused.
    [[nodiscard]] Phases ours(int rounds) const {
        e2b::WireOptions options;
        options.api_key = vemo_tools::support::SecretString("bench-key");
        options.api_url = url_;
        options.sandbox_url = url_;
        options.ca_file = ca_;
        const long before = connections();
        auto phases = run(session(e2b::make_wire_sandbox_client(options), rounds));
        whole_run_ = connections() - before - 1;
        return phases;
    }

    // Connections the last ours() run opened, from create to kill.
    [[nodiscard]] long whole_run() const { return whole_run_; }

    // The stats calls reuse a pooled connection where one is idle, so a phase's difference is its own.
    boost::asio::awaitable<long> connections_now() const {
        const auto body = co_await control("GET", "/_stats");
        co_return nlohmann::json::parse(body)["connections"].get<long>();
    }

    // A call to the service's test hooks; its answer's body.
    boost::asio::awaitable<std::string> control(std::string method, std::string target, std::string body = {}) const {
        http::Request request;
        request.method = std::move(method);
        request.url = http::Url::parse(url_ + target);
        if (!body.empty()) request.headers.add("Content-Type", "application/json");
        request.body = std::move(body);
        http::ClientOptions client_options;
        client_options.ca_file = ca_;
        const http::Client client(std::move(client_options));
        co_return (co_await client.request(std::move(request))).body;
    }

    template <class Round>
    boost::asio::awaitable<Phase> phase(int rounds, Round round) const {
        Phase result;
        const long before = co_await connections_now();
        const auto started = Clock::now();
        for (int i = 0; i < rounds; ++i) co_await round();
        result.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        result.connections = co_await connections_now() - before;
        co_return result;
    }

    boost::asio::awaitable<Phases> session(std::shared_ptr<e2b::SandboxClient> client, int rounds) const {
        e2b::SandboxCreateOptions create_options;
        const auto sandbox = co_await client->create(std::move(create_options));
        e2b::RunCodeOptions warm_up;
        co_await sandbox->run_code("print(0)", std::move(warm_up));  // the interpreter starts: not timed
        e2b::CommandRunOptions first;
        co_await sandbox->commands()->run("true", std::move(first));  // as the SDK's first command: not timed

        // Each round is named before it is awaited (GCC 12, README).
        const auto code_round = [&]() -> boost::asio::awaitable<void> {
            e2b::RunCodeOptions run_options;
            const auto execution = co_await sandbox->run_code("print(1)", std::move(run_options));
            if (!execution.logs || execution.logs->stdout.empty() || execution.logs->stdout[0] != "1\n") {
                throw std::runtime_error("unexpected output");
            }
        };
        const auto command_round = [&]() -> boost::asio::awaitable<void> {
            e2b::CommandRunOptions run_options;
            const auto result = co_await sandbox->commands()->run("echo 1", std::move(run_options));
            if (result.stdout != "1\n" || result.exit_code != 0) throw std::runtime_error("unexpected command result");
        };
        std::string data(1024, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
        const auto file_round = [&]() -> boost::asio::awaitable<void> {
            std::vector<e2b::WriteEntry> entries{{.path = "/home/user/round.bin", .data = data}};
            co_await sandbox->files()->write_files(std::move(entries));
            e2b::ReadOptions read;
            const auto back = co_await sandbox->files()->read("/home/user/round.bin", read);
            if (back != data) throw std::runtime_error("unexpected file content");
        };
        Phases phases;
        phases.execute = co_await phase(rounds, code_round);
        phases.command = co_await phase(rounds, command_round);
        phases.files = co_await phase(rounds, file_round);
        const auto linger = nlohmann::json{{"route", "start"}, {"kind", "linger"}, {"count", -1}}.dump();
        co_await control("POST", "/_faults", linger);
        phases.lingering = co_await phase(rounds, command_round);
        co_await control("DELETE", "/_faults");
        co_await sandbox->kill();
        co_return phases;
    }

    [[nodiscard]] Phases official(int rounds) const {
        const long before = connections();
        const std::string out_file = std::filesystem::temp_directory_path() / "vemo_e2b_bench_js.json";
        const std::string command = "NODE_EXTRA_CA_CERTS='" + ca_ + "' E2B_API_KEY=bench-key E2B_API_URL=" + url_ +
                                    " E2B_SANDBOX_URL=" + url_ + " node '" VEMO_BENCH_SCRIPT_DIR "/e2b_rounds.cjs' '" +
                                    VEMO_BENCH_PEERS_DIR + "' " + std::to_string(rounds) + " > '" + out_file + "'";
        shell(command);
        // Less the script's own stats calls (two per phase) and this one.
        official_whole_run_ = connections() - before - 1 - 6;
        FILE* file = std::fopen(out_file.c_str(), "r");
        std::string text(4096, '\0');
        text.resize(std::fread(text.data(), 1, text.size(), file));
        std::fclose(file);
        std::filesystem::remove(out_file);
        const auto result = nlohmann::json::parse(text);
        const auto read = [&](const char* name) {
            return Phase{result[name]["ms"].get<double>(), result[name]["connections"].get<long>()};
        };
        return {read("execute"), read("command"), read("files"), Phase{}};
    }

    // Connections the last official() run opened, from create to kill.
    [[nodiscard]] long official_whole_run() const { return official_whole_run_; }

private:
    std::string url_;
    std::string ca_;
    mutable long whole_run_ = 0;
    mutable long official_whole_run_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 50;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    }
    const auto node = vemo_test::find_node();
    if (!node) {
        fmt::print(stderr, "node is not on PATH\n");
        return 2;
    }
    char dir_template[] = "/tmp/vemo-e2b-bench-XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    pid_t server = -1;
    int status = 0;
    try {
        make_test_ca(dir);
        const int port = vemo_test::free_port();
        server = spawn({*node, VEMO_BENCH_PEERS_DIR "/e2b/server.mjs", "--tls-cert", dir + "/server.pem",
                        "--tls-key", dir + "/server.key"},
                       {"PORT=" + std::to_string(port)}, true);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!vemo_test::port_open(port)) {
            if (Clock::now() > deadline) throw std::runtime_error("the local E2B service did not listen");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const Bench bench("https://127.0.0.1:" + std::to_string(port), dir + "/ca.pem");
        const auto ours = bench.ours(rounds);
        const auto official = bench.official(rounds);

        fmt::print("E2B over loopback TLS, {} sequential rounds each, one sandbox per client\n\n", rounds);
        fmt::print("{:<26}{:>16}{:>20}{:>8}{:>16}{:>20}\n", "", "vemo (ms/call)", "official (ms/call)", "ratio",
                   "vemo (conns)", "official (conns)");
        const auto row = [&](const char* name, const Phase& a, const Phase& b) {
            fmt::print("{:<26}{:>16.3f}{:>20.3f}{:>8.2f}{:>16}{:>20}\n", name, a.ms / rounds, b.ms / rounds, a.ms / b.ms,
                       a.connections, b.connections);
        };
        row("run_code(\"print(1)\")", ours.execute, official.execute);
        row("commands.run(\"echo 1\")", ours.command, official.command);
        fmt::print("{:<26}{:>16.3f}{:>20}{:>8}{:>16}{:>20}\n", "  its body left open", ours.lingering.ms / rounds, "-",
                   "-", ours.lingering.connections, "-");
        row("1 KiB file write + read", ours.files, official.files);
        fmt::print("\nconnections accepted by the service for a whole run (create, the phases, kill): vemo {} ({} of "
                   "them for the bodies left open), official SDK {}\n",
                   bench.whole_run(), ours.lingering.connections, bench.official_whole_run());
    } catch (const std::exception& e) {
        fmt::print(stderr, "vemo_e2b_bench: {}\n", e.what());
        status = 1;
    }
    if (server > 0) {
        ::kill(server, SIGTERM);
        int ignored = 0;
        ::waitpid(server, &ignored, 0);
    }
    std::filesystem::remove_all(dir);
    return status;
}
