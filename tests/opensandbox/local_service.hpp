#pragma once
// Starting the local OpenSandbox (tests/peers/opensandbox/server.mjs) on a free loopback port,
// driving its fault switches, and running node scripts. Tests skip without node or python3, except
// under CI=true, where a missing peer fails.

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/mcp/peer_process.hpp"
#include "tests/vemo_test_peers.hpp"
#include "vemo_tools/sdk/http/client.hpp"
#include "vemo_tools/support/async.hpp"

extern char** environ;

namespace vemo_test::opensandbox {

using ::vemo_test::peers_dir;

inline std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string c = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(c.c_str(), X_OK) == 0) return c;
    }
    return std::nullopt;
}

// Skips (or fails under CI=true) when node or python3 is missing, or `npm_package` is not installed.
#define VEMO_REQUIRE_LOCAL_OPENSANDBOX(npm_package)                                                        \
    do {                                                                                                   \
        std::string missing_;                                                                              \
        if (!::vemo_test::opensandbox::find_program("node")) missing_ = "node is not installed";          \
        else if (!::vemo_test::opensandbox::find_program("python3")) missing_ = "python3 is not installed"; \
        else if (std::string(npm_package).size() &&                                                        \
                 ::access((::vemo_test::opensandbox::peers_dir() + "/node_modules/" + npm_package).c_str(), \
                          R_OK) != 0)                                                                      \
            missing_ = std::string(npm_package) + " is not installed (run scripts/bootstrap)";             \
        if (!missing_.empty()) VEMO_PEER_UNAVAILABLE(missing_);                                            \
    } while (0)

using vemo_tools::support::block_on;

// Starts `argv` with extra environment entries; stdout and stderr go to `log_path`. With `stdin_fd`
// the child reads that descriptor as its stdin, else /dev/null.
inline pid_t spawn_with(const std::vector<std::string>& argv_s, const std::vector<std::string>& extra_env,
                        const std::string& log_path, int stdin_fd = -1) {
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    for (const auto& e : extra_env) env_s.push_back(e);
    std::vector<char*> argv, envp;
    for (auto& s : const_cast<std::vector<std::string>&>(argv_s)) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv_s[0]);
    return pid;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Waits for `pid`; SIGTERM after `limit`, SIGKILL 5 s later. Returns the exit status (or -signal).
inline int wait_for(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool terminated = false;
    for (;;) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        const auto now = std::chrono::steady_clock::now();
        if (now > deadline && !terminated) {
            ::kill(pid, SIGTERM);
            terminated = true;
        } else if (now > deadline + std::chrono::seconds(5)) {
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Puts an executable `name` running `script` first on this process's PATH, which a local service
// started afterwards, and every command it runs, inherit. Returns the program's path.
inline std::string stub_program(const std::string& name, const std::string& script) {
    const std::string dir = ::testing::TempDir() + "opensandbox-stubs-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    const std::string program = dir + "/" + name;
    std::ofstream(program) << script;
    ::chmod(program.c_str(), 0700);
    const char* path = std::getenv("PATH");
    const std::string current = path ? path : "";
    if (current.rfind(dir + ":", 0) != 0) ::setenv("PATH", (dir + ":" + current).c_str(), 1);
    return program;
}

// The local service runs no kernel server on the kernel port: a stand-in curl, first on the PATH the
// service (and so every command it runs) inherits, answers the backend's readiness probe.
inline void answer_kernel_probe() { stub_program("curl", "#!/bin/sh\necho '{\"version\": \"local\"}'\n"); }

class LocalOpenSandbox {
public:
    // `extra_env`: further settings of the service ("OPEN_SANDBOX_START_MS=0").
    explicit LocalOpenSandbox(std::string api_key = "", int ping_ms = 3000,
                              const std::vector<std::string>& extra_env = {})
        : port_(free_port()), log_(::testing::TempDir() + "local-opensandbox-" + std::to_string(port_) + ".log") {
        std::vector<std::string> env{"PORT=" + std::to_string(port_), "OPEN_SANDBOX_PING_MS=" + std::to_string(ping_ms),
                                     "OPEN_SANDBOX_EXIT_ON_EOF=1"};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        if (!api_key.empty()) env.push_back("OPEN_SANDBOX_REQUIRE_KEY=" + api_key);
        // The service stops when this pipe closes, also when the test process dies.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        lifeline_ = fds[1];
        try {
            pid_ = spawn_with({*find_program("node"), peers_dir() + "/opensandbox/server.mjs"}, env, log_, fds[0]);
        } catch (...) {
            ::close(fds[0]);
            throw;
        }
        ::close(fds[0]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!port_open(port_)) {
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("the local OpenSandbox did not listen: " + read_file(log_));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~LocalOpenSandbox() {
        stop();
        ::unlink(log_.c_str());
    }
    LocalOpenSandbox(const LocalOpenSandbox&) = delete;
    LocalOpenSandbox& operator=(const LocalOpenSandbox&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string domain() const { return "127.0.0.1:" + std::to_string(port_); }

    // A control route: POST with `body` when given, else GET; the JSON answer (null when empty).
    nlohmann::json control(const std::string& route, const std::optional<nlohmann::json>& body = std::nullopt) const {
        namespace http = vemo_tools::sdk::http;
        http::Request r;
        r.method = body ? "POST" : "GET";
        r.url = http::Url::parse("http://" + domain() + "/__control/" + route);
        if (body) r.body = body->dump();
        const http::Client client;
        const auto response = block_on(client.request(std::move(r)));
        if (response.status >= 300) throw std::runtime_error("control route failed: " + route);
        return response.body.empty() ? nlohmann::json() : nlohmann::json::parse(response.body);
    }
    // Sets the fault switches; waits out a listener closed by "refuse_ms".
    void faults(const nlohmann::json& list) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            try {
                control("faults", list);
                return;
            } catch (const vemo_tools::support::ConnectionError&) {
                if (std::chrono::steady_clock::now() > deadline) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

private:
    void stop() {
        if (lifeline_ >= 0) ::close(lifeline_);
        lifeline_ = -1;
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        wait_for(pid_, std::chrono::seconds(5));
        pid_ = -1;
    }

    int port_;
    std::string log_;
    pid_t pid_ = -1;
    int lifeline_ = -1;
};

}  // namespace vemo_test::opensandbox
