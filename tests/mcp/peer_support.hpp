/*
 * Gives MCP tests a way to run a coroutine to completion, find the npm peer scripts, list this
 * process's children from /proc, and start node HTTP peers. HttpPeer takes a port from free_port,
 * spawns node with PORT set to it, and polls port_open until the peer listens; its destructor
 * kills and reaps it. remaining_children polls the children list until only known pids are left or
 * a deadline passes, which lets a test's teardown report anything it started that still runs.
 */
#pragma once
// Running coroutines, locating node and the npm peers, and watching child processes in MCP tests.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/mcp/peer_process.hpp"
#include "tests/vemo_test_peers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

// Read by HttpPeer to copy this process's environment into the child's.
extern char** environ;

namespace vemo_test {

// Entry script of the everything server among the installed npm peers.
inline std::string everything_js() {
    return peers_dir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
inline std::string fixture(const std::string& name) { return peers_dir() + "/fixtures/" + name; }

// Calls VEMO_PEER_UNAVAILABLE with a reason when node is not on PATH or the everything script
// cannot be read; the do-while(0) lets the macro stand as one statement.
#define VEMO_REQUIRE_PEERS()                                                          \
    do {                                                                              \
        if (!::vemo_test::find_node()) VEMO_PEER_UNAVAILABLE("node is not installed"); \
        if (::access(::vemo_test::everything_js().c_str(), R_OK) != 0)                \
            VEMO_PEER_UNAVAILABLE("npm peers are not installed (run scripts/bootstrap)"); \
    } while (0)

// Runs the coroutine on a fresh io_context until no work is left, so nothing can stay behind.
template <class Awaitable>
auto run(Awaitable a) {
    boost::asio::io_context ctx;
    auto fut = boost::asio::co_spawn(ctx, std::move(a), boost::asio::use_future);
    ctx.run();
    // get rethrows any exception the coroutine ended with, so a failure inside it reaches the
    // test.
    return fut.get();
}

// Direct children of this process (zombies included), as pid and command line.
struct Child {
    pid_t pid;
    std::string cmdline;
};
// Lists numeric /proc entries whose parent pid, read from their stat line, is this process.
inline std::vector<Child> children() {
    std::vector<Child> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not wholly a positive number, such as "self".
        if (*end != '\0' || pid <= 0) continue;
        std::string line;
        try {
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            // A process that exits between readdir and the open gives no line and is skipped.
            if (!std::getline(stat, line)) continue;
        } catch (const std::ios_base::failure&) {
            continue;
        }
        // The command name in stat sits in parentheses and may itself hold spaces or ')', so
        // fields are taken after the last ')'.
        auto close_paren = line.rfind(')');
        if (close_paren == std::string::npos) continue;
        // Skipping ") " leaves the state then the parent pid: "123 (node) S 456 ..." gives state
        // 'S', ppid 456.
        std::istringstream rest(line.substr(close_paren + 2));
        char state;
        long ppid;
        rest >> state >> ppid;
        if (ppid != self) continue;
        std::string c;
        try {
            std::ifstream cmd("/proc/" + std::string(e->d_name) + "/cmdline");
            c.assign(std::istreambuf_iterator<char>(cmd), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;  // reaped while being read (libstdc++ throws on ESRCH whatever the mask): gone
        }
        // cmdline separates arguments with NUL bytes; spaces make it printable.
        for (char& ch : c)
            if (ch == '\0') ch = ' ';
        out.push_back({static_cast<pid_t>(pid), c});
    }
    ::closedir(d);
    return out;
}

// Children other than the HTTP peers a test started itself.
inline std::vector<Child> stray_children(const std::vector<pid_t>& known = {}) {
    std::vector<Child> out;
    for (auto& c : children()) {
        bool k = false;
        for (pid_t p : known) k = k || p == c.pid;
        if (!k) out.push_back(c);
    }
    return out;
}

// The same after giving processes that are being reaped off the caller's thread time to go.
inline std::vector<Child> remaining_children(const std::vector<pid_t>& known = {}) {
    // Polls every 20 ms for up to 30 s; whatever is still there at the deadline is returned for
    // the caller to report.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto left = stray_children(known);
        if (left.empty() || std::chrono::steady_clock::now() > deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline std::string describe(const std::vector<Child>& cs) {
    std::string s;
    for (auto& c : cs) s += std::to_string(c.pid) + ": " + c.cmdline + "\n";
    return s;
}

// A node server on a free loopback port (env PORT), stopped and reaped on destruction.
class HttpPeer {
public:
    // Starts node with the script and args, PORT set to a free port, and stdout and stderr sent to
    // /dev/null, then waits up to 20 s for the port to accept connections.
    HttpPeer(const std::string& script, std::vector<std::string> args) : port_(free_port()) {
        std::vector<std::string> argv_s{"node", script};
        for (auto& a : args) argv_s.push_back(a);
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("PORT=", 0) != 0) env_s.emplace_back(*e);
        env_s.push_back("PORT=" + std::to_string(port_));
        std::vector<char*> argv, envp;
        // The char* pointers point into argv_s and env_s, which outlive the posix_spawn call.
        for (auto& s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : env_s) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // value() throws bad_optional_access when node is not on PATH.
        std::string node = find_node().value();
        int rc = ::posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start node");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!port_open(port_)) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("peer did not listen");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // SIGKILL then waitpid, so the peer leaves no zombie for a later children() check.
    ~HttpPeer() {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    int port_;
    // Stays -1 until posix_spawn fills it.
    pid_t pid_ = -1;
};

}  // namespace vemo_test
