#pragma once
// The local E2B service (tests/peers/e2b/server.mjs) as a test peer: started on a free loopback
// port, stopped (its sandboxes cleaned up) when the object goes away.

#include "tests/mcp/peer_process.hpp"
#include "tests/vemo_test_peers.hpp"
#include "vemo_tools/sdk/e2b/sandbox.hpp"
#include "vemo_tools/sdk/e2b/template.hpp"
#include "vemo_tools/sdk/http/http.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vemo_test::e2b {

using ::vemo_test::peers_dir;
inline std::string server_script() { return peers_dir() + "/e2b/server.mjs"; }
inline bool sdk_installed() { return ::access((peers_dir() + "/node_modules/e2b/package.json").c_str(), R_OK) == 0; }

inline bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (::access(((dir.empty() ? "." : dir) + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Skips when node or python3 (or, with `sdk`, the npm peers) are missing; under CI=true it fails.
#define VEMO_REQUIRE_LOCAL_E2B(sdk)                                                             \
    do {                                                                                        \
        if (!::vemo_test::find_node()) VEMO_PEER_UNAVAILABLE("node is not installed");          \
        if (!::vemo_test::e2b::on_path("python3")) VEMO_PEER_UNAVAILABLE("python3 is not installed"); \
        if ((sdk) && !::vemo_test::e2b::sdk_installed())                                        \
            VEMO_PEER_UNAVAILABLE("npm peers are not installed (run scripts/bootstrap)");        \
    } while (0)

// Runs the coroutine on a fresh io_context until no work is left.
template <class Awaitable>
auto run(Awaitable a) {
    boost::asio::io_context ctx;
    auto fut = boost::asio::co_spawn(ctx, std::move(a), boost::asio::use_future);
    ctx.run();
    return fut.get();
}

class LocalE2B {
public:
    // `ca_file`: the authority that signed the certificate given in `args` (--tls-cert), for the
    // control calls of the test.
    explicit LocalE2B(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                      std::optional<std::string> ca_file = std::nullopt)
        : port_(free_port()), scheme_(args.empty() ? "http" : "https"), ca_file_(std::move(ca_file)) {
        std::vector<std::string> argv_s{"node", server_script()};
        for (auto& a : args) argv_s.push_back(a);
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("PORT=", 0) != 0) env_s.emplace_back(*e);
        }
        env_s.push_back("PORT=" + std::to_string(port_));
        for (auto& e : env) env_s.push_back(e);
        std::vector<char*> argv, envp;
        for (auto& s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : env_s) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        const char* debug = std::getenv("VEMO_TEST_PEER_STDERR");
        if (debug == nullptr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const std::string node = find_node().value();
        const int rc = ::posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start node");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!port_open(port_)) {
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("the local E2B service did not listen");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~LocalE2B() { stop(); }
    LocalE2B(const LocalE2B&) = delete;
    LocalE2B& operator=(const LocalE2B&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

    // Arms one fault (an object, see server.mjs) or clears them all (null).
    void fault(const nlohmann::json& fault) const { control(fault.is_null() ? "DELETE" : "POST", "/_faults", fault); }
    [[nodiscard]] nlohmann::json stats() const { return nlohmann::json::parse(control("GET", "/_stats", {})); }

    // A plain request to the service, outside the client under test.
    [[nodiscard]] vemo_tools::sdk::http::Response raw(std::string method, std::string target,
                                                     vemo_tools::sdk::http::Headers headers = {},
                                                     std::string body = {}) const {
        namespace http = vemo_tools::sdk::http;
        http::Request request;
        request.method = std::move(method);
        request.url = http::Url::parse(url() + target);
        request.headers = std::move(headers);
        request.body = std::move(body);
        return run(client().request(std::move(request)));
    }

    // SIGTERM lets the service remove its sandboxes; SIGKILL if it does not go.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    [[nodiscard]] vemo_tools::sdk::http::Client client() const {
        return vemo_tools::sdk::http::Client({.ca_file = ca_file_});
    }

    std::string control(const std::string& method, const std::string& target, const nlohmann::json& body) const {
        if (scheme_ != "http" && !ca_file_) throw std::logic_error("control calls need the plain service or its CA");
        namespace http = vemo_tools::sdk::http;
        http::Request request;
        request.method = method;
        request.url = http::Url::parse(url() + target);
        if (!body.is_null()) {
            request.headers.add("Content-Type", "application/json");
            request.body = body.dump();
        }
        return run(client().request(std::move(request))).body;
    }

    int port_;
    std::string scheme_;
    std::optional<std::string> ca_file_;
    pid_t pid_ = -1;
};

// Points the environment at `url` (the service, or an endpoint in front of it), as a user would
// point the official SDK at it, with the default clients reset to the wire clients.
class PointedAt {
public:
    explicit PointedAt(const std::string& url) {
        ::setenv("E2B_API_URL", url.c_str(), 1);
        ::setenv("E2B_SANDBOX_URL", url.c_str(), 1);
        ::unsetenv("E2B_API_KEY");
        vemo_tools::sdk::e2b::set_default_sandbox_client(nullptr);
        vemo_tools::sdk::e2b::set_default_template_client(nullptr);
    }
    explicit PointedAt(const LocalE2B& peer) : PointedAt(peer.url()) {}
    ~PointedAt() {
        ::unsetenv("E2B_API_URL");
        ::unsetenv("E2B_SANDBOX_URL");
    }
    PointedAt(const PointedAt&) = delete;
    PointedAt& operator=(const PointedAt&) = delete;
};

}  // namespace vemo_test::e2b
