// vemo_mcp_bench: times rounds of open -> initialize -> list tools -> call "echo" -> close against
// the reference MCP server (@modelcontextprotocol/server-everything) over streamable HTTP and over
// stdio, once with this library's client and once with the official TypeScript SDK client
// (mcp_rounds.mjs beside this file), and prints both medians and their ratio.
//
// For stdio it also times the server process on its own, with no client library involved:
//   server start = posix_spawn of `node server-everything stdio` until the answer to an initialize
//                  request written on its stdin has been read from its stdout;
//   bare round   = the same process and start, then fixed JSON lines for notifications/initialized,
//                  tools/list and tools/call "echo", each answer awaited, stdin closed, until the
//                  process has exited and been reaped: the floor of a stdio round for any client
//                  that lets the server exit on its own.
//
// It then times large tool results (4, 16 and 64 MB of text from one call), 100 calls in flight
// and 100 calls one after another on one session against the test peers' SDK server
// (tests/peers/fixtures/sdk_server.mjs), over streamable HTTP and stdio, with both clients
// (mcp_load.mjs for the TypeScript SDK), and the calls one after another once more against the same
// server started with --linger (each event stream's body left open after its answer). Each case
// runs in a client process of its own (this program, started again with --client), which reports
// its own CPU time per trial and peak resident memory (RUSAGE_SELF: a stdio server is not counted);
// over HTTP the server's count gives the connections the case used.
//
// Usage: vemo_mcp_bench [--rounds N] [--warmup W] [--trials T] [--only http|stdio|load]
//   N timed rounds (default 20) after W untimed ones (default 2), per client and transport;
//   T timed trials (default 5, after one untimed) per load case, client and transport.
//   Needs node on PATH and the npm peers in tests/peers (scripts/bootstrap, or npm ci there).
//   Results go to stdout; the servers' own stderr passes through to stderr.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "tests/mcp/peer_process.hpp"
#include "vemo_tools/mcp/client/session.hpp"
#include "vemo_tools/sdk/http/client.hpp"
#include "vemo_tools/sdk/mcp/stdio.hpp"
#include "vemo_tools/sdk/mcp/types.hpp"
#include "vemo_tools/support/async.hpp"

#ifndef VEMO_BENCH_PEERS_DIR
#error "VEMO_BENCH_PEERS_DIR must name tests/peers"
#endif
#ifndef VEMO_BENCH_SCRIPT_DIR
#error "VEMO_BENCH_SCRIPT_DIR must name the directory of mcp_rounds.mjs"
#endif

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace mcp = vemo_tools::sdk::mcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using vemo_tools::mcp::client::MCPConfiguration;

const std::string kPeers = VEMO_BENCH_PEERS_DIR;
const std::string kEverything = kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kScript = std::string(VEMO_BENCH_SCRIPT_DIR) + "/mcp_rounds.mjs";
const std::string kLoadScript = std::string(VEMO_BENCH_SCRIPT_DIR) + "/mcp_load.mjs";
const std::string kSdkServer = kPeers + "/fixtures/sdk_server.mjs";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Our environment, with `extra` ("NAME=value") added when given.
std::vector<std::string> host_env(const std::string& extra = "") {
    std::vector<std::string> env;
    if (!extra.empty()) env.push_back(extra);
    const std::string name = extra.substr(0, extra.find('=') + 1);
    for (char** e = environ; *e; ++e)
        if (name.empty() || std::string_view(*e).substr(0, name.size()) != name) env.emplace_back(*e);
    return env;
}

// What our stdio client gives a server started without "env", so that the bare server runs alike.
std::vector<std::string> stdio_server_env() {
    std::vector<std::string> env;
    for (auto name : mcp::DEFAULT_INHERITED_ENV_VARS)
        if (const char* v = std::getenv(std::string(name).c_str())) env.push_back(fmt::format("{}={}", name, v));
    return env;
}

enum Io : unsigned { kPipeIn = 1, kPipeOut = 2, kQuiet = 4 };

// A child process with pipes to its stdin and from its stdout as asked; an output not piped goes to
// /dev/null, stderr too with kQuiet, else stderr is ours.
class Child {
public:
    // `env_s` is the whole environment, as "NAME=value".
    Child(std::vector<std::string> argv_s, std::vector<std::string> env_s, unsigned io) {
        const bool pipe_in = io & kPipeIn, pipe_out = io & kPipeOut;
        std::vector<char*> argv, envp;
        for (auto& s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : env_s) envp.push_back(s.data());
        envp.push_back(nullptr);
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (pipe_in && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (pipe_out && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (pipe_in) posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        if (pipe_out) posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        if (!pipe_out) posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (io & kQuiet) posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (pipe_in) ::close(in[0]);
        if (pipe_out) ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) {
            close_in();
            if (out_ >= 0) ::close(out_);
            throw std::runtime_error(fmt::format("cannot start {}: {}", argv_s[0], std::strerror(rc)));
        }
    }
    ~Child() {
        close_in();
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write_all(const std::string& s) const {
        for (std::size_t done = 0; done < s.size();) {
            ssize_t n = ::write(in_, s.data() + done, s.size() - done);
            if (n < 0) throw std::runtime_error("write to child failed");
            done += static_cast<std::size_t>(n);
        }
    }
    // Everything up to and including the next newline, or what is left at end of output.
    std::string read_line() {
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl + 1);
                buf_.erase(0, nl + 1);
                return line;
            }
            char chunk[4096];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::exchange(buf_, std::string());
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::string read_to_end() {
        std::string all;
        for (std::string l; !(l = read_line()).empty();) all += l;
        return all;
    }
    void close_in() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // The exit status as waitpid reports it.
    int wait() {
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return st;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buf_;
};

std::string find_node() {
    if (auto node = vemo_test::find_node()) return *node;
    throw std::runtime_error("node is not on PATH");
}

using vemo_test::free_port;
using vemo_test::port_open;

awaitable<void> one_round(mcp::ClientSession& s) {
    co_await s.initialize();
    auto tools = co_await s.list_tools();
    if (std::none_of(tools.tools.begin(), tools.tools.end(), [](auto& t) { return t.name == "echo"; }))
        throw std::runtime_error("the server has no echo tool");
    mcp::Json args{{"message", "bench"}};
    auto result = co_await s.call_tool("echo", std::move(args));
    auto* text = result.content.empty() ? nullptr : std::get_if<mcp::TextContent>(&result.content.front());
    if (!text || text->text != "Echo: bench") throw std::runtime_error("unexpected echo result");
}

awaitable<std::vector<double>> timed_rounds(MCPConfiguration config, int rounds, int warmup) {
    std::vector<double> times;
    for (int i = 0; i < warmup + rounds; ++i) {
        auto start = Clock::now();
        co_await vemo_tools::mcp::client::with_session(config, one_round);
        if (i >= warmup) times.push_back(ms_since(start));
    }
    co_return times;
}

std::vector<double> our_rounds(const MCPConfiguration& config, int rounds, int warmup) {
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, timed_rounds(config, rounds, warmup), asio::use_future);
    ctx.run();
    return fut.get();
}

std::vector<double> ts_rounds(const std::string& node, int rounds, int warmup, const std::vector<std::string>& target) {
    std::vector<std::string> argv{node, kScript, kPeers, std::to_string(rounds), std::to_string(warmup)};
    argv.insert(argv.end(), target.begin(), target.end());
    Child c(argv, host_env(), kPipeOut);
    std::string out = c.read_to_end();
    int st = c.wait();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) throw std::runtime_error("mcp_rounds.mjs failed");
    return nlohmann::json::parse(out).get<std::vector<double>>();
}

struct ServerTimes {
    std::vector<double> start;
    std::vector<double> bare_round;
};

// Reads lines until the response with this id, skipping the server's notifications.
void await_response(Child& c, int id) {
    for (;;) {
        std::string line = c.read_line();
        if (line.empty()) throw std::runtime_error("the server ended before answering");
        auto msg = nlohmann::json::parse(line, nullptr, false);
        if (msg.is_object() && !msg.contains("method") && msg.value("id", nlohmann::json()) == id) return;
    }
}

ServerTimes server_times(const std::string& node, int rounds, int warmup) {
    const std::string init =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
        "\n";
    const std::string rest = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                             "\n"
                             R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                             "\n"
                             R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo",)"
                             R"("arguments":{"message":"bench"}}})"
                             "\n";
    ServerTimes t;
    for (int i = 0; i < warmup + rounds; ++i) {
        auto begin = Clock::now();
        Child c({node, kEverything, "stdio"}, stdio_server_env(), kPipeIn | kPipeOut);
        c.write_all(init);
        await_response(c, 1);
        double started = ms_since(begin);
        c.write_all(rest);
        await_response(c, 2);
        await_response(c, 3);
        c.close_in();
        c.read_to_end();
        c.wait();
        if (i >= warmup) {
            t.start.push_back(started);
            t.bare_round.push_back(ms_since(begin));
        }
    }
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_row(const std::string& label, const std::vector<double>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    fmt::print("  {:<44} median {:8.2f} ms   min {:8.2f}   max {:8.2f}\n", label, median(v), *lo, *hi);
}

void bench_http(const std::string& node, int rounds, int warmup) {
    int port = free_port();
    Child server({node, kEverything, "streamableHttp"}, host_env("PORT=" + std::to_string(port)), kQuiet);
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!port_open(port)) {
        if (Clock::now() > deadline) throw std::runtime_error("server-everything did not listen");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
    MCPConfiguration config{{"url", url}, {"transport", "streamable_http"}};
    auto ours = our_rounds(config, rounds, warmup);
    auto ts = ts_rounds(node, rounds, warmup, {"http", url});
    fmt::print("streamable HTTP ({} rounds after {} warm-up, one server for all):\n", rounds, warmup);
    print_row("vemo_tools client", ours);
    print_row("TypeScript SDK client", ts);
    fmt::print("  TypeScript SDK / vemo_tools (median)          {:.2f}x\n", median(ts) / median(ours));
    std::fflush(stdout);
}

void bench_stdio(const std::string& node, int rounds, int warmup) {
    MCPConfiguration config{{"command", node}, {"args", {kEverything, "stdio"}}, {"transport", "stdio"}};
    auto ours = our_rounds(config, rounds, warmup);
    auto ts = ts_rounds(node, rounds, warmup, {"stdio", node, kEverything, "stdio"});
    auto server = server_times(node, rounds, warmup);
    fmt::print("stdio ({} rounds after {} warm-up, one server process per round):\n", rounds, warmup);
    print_row("vemo_tools client", ours);
    print_row("TypeScript SDK client", ts);
    print_row("server start (spawn -> initialize answered)", server.start);
    print_row("bare round (no client library)", server.bare_round);
    fmt::print("  TypeScript SDK / vemo_tools (median)          {:.2f}x\n", median(ts) / median(ours));
    fmt::print("  vemo_tools / server start (median)            {:.2f}x\n", median(ours) / median(server.start));
    fmt::print("  vemo_tools / bare round (median)              {:.2f}x\n", median(ours) / median(server.bare_round));
    std::fflush(stdout);
}

// --- Large results and calls in flight -------------------------------------------------------

constexpr int kInFlight = 100;
constexpr int kInSequence = 100;

struct LoadCase {
    std::string what;  // "big", "inflight" or "sequence"
    long amount;       // bytes of the result, or calls in flight, or calls one after another
};

// What tools/call "t0" answers for `i`.
std::string t0_answer(int i) { return nlohmann::json{{"text", std::to_string(i)}}.dump(); }

// One trial of a case on an initialized session.
awaitable<void> load_trial(mcp::ClientSession& s, const LoadCase& c) {
    if (c.what == "big") {
        mcp::Json args{{"bytes", c.amount}};
        auto r = co_await s.call_tool("big", std::move(args));
        auto* text = r.content.empty() ? nullptr : std::get_if<mcp::TextContent>(&r.content.front());
        if (!text || static_cast<long>(text->text.size()) < c.amount - 3) throw std::runtime_error("short result");
        co_return;
    }
    auto one = [&s](int i) -> awaitable<std::string> {
        mcp::Json args{{"text", std::to_string(i)}};
        auto r = co_await s.call_tool("t0", std::move(args));
        co_return std::get<mcp::TextContent>(r.content.at(0)).text;
    };
    if (c.what == "sequence") {
        for (int i = 0; i < c.amount; ++i)
            if (co_await one(i) != t0_answer(i)) throw std::runtime_error("unexpected answer");
        co_return;
    }
    std::vector<awaitable<std::string>> calls;
    for (int i = 0; i < c.amount; ++i) calls.push_back(one(i));
    auto texts = co_await vemo_tools::support::gather(std::move(calls));
    for (int i = 0; i < c.amount; ++i)
        if (texts[static_cast<std::size_t>(i)] != t0_answer(i)) throw std::runtime_error("unexpected answer");
}

// CPU time (user and system) of this process so far, in ms.
double cpu_ms() {
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(self.ru_utime) + ms(self.ru_stime);
}

struct Trials {
    std::vector<double> times;
    std::vector<double> cpu;
};

awaitable<Trials> load_trials(MCPConfiguration config, LoadCase c, int trials) {
    auto s = co_await vemo_tools::mcp::client::create_session(std::move(config));
    co_await s->initialize();
    co_await load_trial(*s, c);  // warm-up
    Trials t;
    for (int i = 0; i < trials; ++i) {
        const auto start = Clock::now();
        const double cpu = cpu_ms();
        co_await load_trial(*s, c);
        t.times.push_back(ms_since(start));
        t.cpu.push_back(cpu_ms() - cpu);
    }
    co_await s->close();
    co_return t;
}

// The client side of a case in this process (the --client mode): prints the times as JSON.
int run_client(int argc, char** argv) {
    // --client <trials> big|inflight|sequence <amount> http <url> | stdio <command> [args...]
    if (argc < 7) throw std::invalid_argument("bad --client arguments");
    const int trials = std::atoi(argv[2]);
    LoadCase c{argv[3], std::atol(argv[4])};
    const std::string mode = argv[5];
    MCPConfiguration config;
    if (mode == "http") {
        config = {{"url", argv[6]}, {"transport", "streamable_http"}};
    } else {
        nlohmann::ordered_json args = nlohmann::ordered_json::array();
        for (int i = 7; i < argc; ++i) args.push_back(argv[i]);
        config = {{"command", argv[6]}, {"args", args}, {"transport", "stdio"}};
    }
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, load_trials(std::move(config), std::move(c), trials), asio::use_future);
    ctx.run();
    auto t = fut.get();
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);  // this process alone: a stdio server is not counted
    std::printf("%s\n", nlohmann::json{{"times", t.times}, {"cpu", t.cpu}, {"peak_kb", self.ru_maxrss}}.dump().c_str());
    return 0;
}

struct LoadResult {
    double median_ms;
    double median_cpu_ms;
    double peak_mb;
    long connections = -1;  // accepted by an HTTP server during the run; -1 when not counted
};

// The TCP connections an HTTP server of the peers has accepted (its GET /_stats), this ask's own included.
long accepted(const std::string& mcp_url) {
    namespace http = vemo_tools::sdk::http;
    http::Request request{.url = http::Url::parse(mcp_url.substr(0, mcp_url.rfind('/')) + "/_stats")};
    const auto reply = vemo_tools::support::block_on(http::Client().request(std::move(request)));
    return nlohmann::json::parse(reply.body).at("connections").get<long>();
}

// Runs a client process, returns the medians of its trials and its own peak resident memory; with
// `stats_of` (an HTTP server's MCP URL), the connections that server accepted meanwhile.
LoadResult measure(std::vector<std::string> argv, const std::string& stats_of = "") {
    const long before = stats_of.empty() ? 0 : accepted(stats_of);
    Child c(std::move(argv), host_env(), kPipeOut);
    std::string out = c.read_to_end();
    int st = c.wait();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) throw std::runtime_error("a load client failed");
    auto report = nlohmann::json::parse(out);
    LoadResult r{median(report.at("times").get<std::vector<double>>()), median(report.at("cpu").get<std::vector<double>>()),
                 report.at("peak_kb").get<double>() / 1024.0};
    if (!stats_of.empty()) r.connections = accepted(stats_of) - before - 1;
    return r;
}

std::string self_exe() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) throw std::runtime_error("cannot find this program");
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// An SDK server of the peers over HTTP (with `extra` arguments), once it listens; its MCP URL.
std::string start_sdk_server(const std::string& node, std::optional<Child>& server, std::vector<std::string> extra) {
    const int port = free_port();
    std::vector<std::string> argv{node, kSdkServer, "--http"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server.emplace(std::move(argv), host_env("PORT=" + std::to_string(port)), kQuiet);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!port_open(port)) {
        if (Clock::now() > deadline) throw std::runtime_error("sdk_server.mjs did not listen");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fmt::format("http://127.0.0.1:{}/mcp", port);
}

void bench_load(const std::string& node, int trials) {
    std::optional<Child> honest;
    std::optional<Child> lingering;
    const std::string url = start_sdk_server(node, honest, {});
    const std::string linger_url = start_sdk_server(node, lingering, {"--linger"});
    const std::vector<LoadCase> cases = {{"big", 4'000'000}, {"big", 16'000'000}, {"big", 64'000'000},
                                         {"inflight", kInFlight}, {"sequence", kInSequence}};
    const std::string self = self_exe();
    fmt::print("large results and calls ({} trials after 1 warm-up; median time and client CPU of a trial, or of "
               "one call in a sequence; peak RSS of the client process; over HTTP the connections the server "
               "accepted):\n",
               trials);
    struct Row {
        std::string transport;
        LoadCase c;
        std::vector<std::string> target;
    };
    std::vector<Row> rows;
    for (const std::string transport : {"http", "stdio"}) {
        for (const auto& c : cases) {
            rows.push_back({transport, c,
                            transport == "http" ? std::vector<std::string>{"http", url}
                                                : std::vector<std::string>{"stdio", node, kSdkServer}});
        }
    }
    rows.push_back({"http, body left open", {"sequence", kInSequence}, {"http", linger_url}});
    for (const auto& [transport, c, target] : rows) {
        std::vector<std::string> ours{self, "--client", std::to_string(trials), c.what, std::to_string(c.amount)};
        std::vector<std::string> ts{node, kLoadScript, kPeers, std::to_string(trials), c.what, std::to_string(c.amount)};
        ours.insert(ours.end(), target.begin(), target.end());
        ts.insert(ts.end(), target.begin(), target.end());
        const std::string stats_of = target.front() == "http" ? target.back() : "";
        const LoadResult a = measure(ours, stats_of);
        const LoadResult b = measure(ts, stats_of);
        const double per = c.what == "sequence" ? static_cast<double>(c.amount) : 1.0;
        const std::string label = c.what == "big"        ? fmt::format("{} MB result", c.amount / 1'000'000)
                                  : c.what == "inflight" ? fmt::format("{} calls in flight", c.amount)
                                                         : fmt::format("1 of {} calls in sequence", c.amount);
        const auto side = [per](const LoadResult& r) {
            std::string text = fmt::format("{:9.3f} ms cpu {:9.3f} ms {:7.1f} MB", r.median_ms / per,
                                           r.median_cpu_ms / per, r.peak_mb);
            if (r.connections >= 0) text += fmt::format(" {:3} conn", r.connections);
            return text;
        };
        fmt::print("  {:<20} {:<26} vemo_tools {} | TypeScript SDK {} | ours/SDK time {:.2f}x cpu {:.2f}x memory {:.2f}x\n",
                   transport, label, side(a), side(b), a.median_ms / b.median_ms, a.median_cpu_ms / b.median_cpu_ms,
                   a.peak_mb / b.peak_mb);
        std::fflush(stdout);
    }
}

int positive(const char* s, const char* what) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (*end != '\0' || v < 0 || v > 100000) throw std::invalid_argument(fmt::format("bad {}: {}", what, s));
    return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 1 && std::string(argv[1]) == "--client") return run_client(argc, argv);
        int rounds = 20, warmup = 2, trials = 5;
        std::string only;
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "--trials" && i + 1 < argc) {
                trials = positive(argv[++i], "--trials");
            } else if (a == "--rounds" && i + 1 < argc) {
                rounds = positive(argv[++i], "--rounds");
            } else if (a == "--warmup" && i + 1 < argc) {
                warmup = positive(argv[++i], "--warmup");
            } else if (a == "--only" && i + 1 < argc &&
                       (std::string(argv[i + 1]) == "http" || std::string(argv[i + 1]) == "stdio" ||
                        std::string(argv[i + 1]) == "load")) {
                only = argv[++i];
            } else {
                std::fprintf(stderr, "usage: %s [--rounds N] [--warmup W] [--trials T] [--only http|stdio|load]\n",
                             argv[0]);
                return 2;
            }
        }
        if (rounds == 0) throw std::invalid_argument("--rounds must be at least 1");
        if (::access(kEverything.c_str(), R_OK) != 0)
            throw std::runtime_error("npm peers are missing: run scripts/bootstrap (or npm ci in " + kPeers + ")");
        ::signal(SIGPIPE, SIG_IGN);
        std::string node = find_node();
        if (only.empty() || only == "http") bench_http(node, rounds, warmup);
        if (only.empty() || only == "stdio") bench_stdio(node, rounds, warmup);
        if (only.empty() || only == "load") bench_load(node, std::max(trials, 1));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vemo_mcp_bench: %s\n", e.what());
        return 1;
    }
}
