#include "vemo_tools/sdk/mcp/stdio.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vemo_tools/sdk/mcp/codec.hpp"
#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/sdk/mcp/log.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/clock.hpp"
#include "vemo_tools/support/json.hpp"

extern char** environ;

namespace vemo_tools::sdk::mcp {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::string_view kStdioLogger = "vemo_tools.sdk.mcp.stdio";
constexpr std::size_t kMaxLine = 64u << 20;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

[[noreturn]] void throw_errno(int err, const char* what) {
    throw std::system_error(err, std::generic_category(), what);
}

// A close-on-exec descriptor numbered 3 or above, so that dup2 onto 0 or 1 in the child always
// yields a descriptor that survives exec.
Fd high_fd(int fd) {
    if (fd > 2) return Fd(fd);
    Fd old(fd);
    int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (h < 0) throw_errno(errno, "failed to start the MCP server process");
    return Fd(h);
}

std::pair<Fd, Fd> make_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw_errno(errno, "failed to start the MCP server process");
    Fd r(p[0]);
    Fd w(p[1]);
    return {high_fd(r.release()), high_fd(w.release())};
}

std::string resolve_command(const std::string& command, const std::string* path_value) {
    if (command.empty()) throw_errno(ENOENT, "failed to start the MCP server process");
    if (command.find('/') != std::string::npos) return command;
    const std::string path = path_value ? *path_value : std::string("/bin:/usr/bin");
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + command;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    throw_errno(ENOENT, "failed to start the MCP server process");
}

// write(2) that reports a closed pipe as EPIPE instead of raising SIGPIPE in the host.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set;
    sigset_t old_set;
    sigset_t pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t n = ::write(fd, data, size);
    int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = err;
    return n;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

class StdioTransport final : public Transport {
public:
    StdioTransport(const asio::any_io_executor& ex, pid_t pid, Fd in, Fd out, detail::TextCodec codec)
        : in_(ex), out_(ex), pid_(pid), codec_(std::move(codec)) {
        in_.assign(in.release());
        out_.assign(out.release());
        in_.non_blocking(true);
        int pfd = open_pidfd(pid);
        if (pfd >= 0) {
            pidfd_.emplace(ex);
            pidfd_->assign(pfd);
        }
    }

    ~StdioTransport() override {
        boost::system::error_code ignored;
        in_.close(ignored);
        out_.close(ignored);
        if (pidfd_) pidfd_->close(ignored);
        if (reaped_) return;
        signal_group(SIGKILL);
        if (try_reap()) return;
        // The killed process is reaped on the worker pool: the caller's thread never waits for it.
        asio::post(support::worker_pool(), [pid = pid_] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        });
    }

    awaitable<void> send(std::string message, std::optional<std::int64_t> /*request_id*/) override {
        if (closed_ || !in_.is_open()) throw TransportClosed("the MCP server's input is closed");
        std::string bytes = codec_.encode(message);
        bytes.push_back('\n');
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write_no_sigpipe(in_.native_handle(), bytes.data() + done, bytes.size() - done);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                co_await in_.async_wait(asio::posix::descriptor_base::wait_write, use_awaitable);
                continue;
            }
            if (err == EPIPE) throw TransportClosed("the MCP server process stopped reading its input");
            throw std::system_error(err, std::generic_category(), "writing to the MCP server failed");
        }
    }

    awaitable<Json> receive() override {
        for (;;) {
            if (closed_) throw TransportClosed("the stdio transport is closed");
            boost::system::error_code ec;
            std::size_t n = co_await asio::async_read_until(out_, asio::dynamic_buffer(rbuf_, kMaxLine), '\n',
                                                             asio::redirect_error(use_awaitable, ec));
            if (ec == asio::error::not_found) throw ProtocolError("a message of the MCP server exceeds the size limit");
            if (ec == asio::error::eof || ec == asio::error::bad_descriptor) co_await ended();
            if (ec) throw boost::system::system_error(ec);
            std::string_view line(rbuf_.data(), n - 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            bool blank = line.find_first_not_of(" \t") == std::string_view::npos;
            std::string text;
            try {
                if (!blank) text = codec_.decode(line);
            } catch (...) {
                rbuf_.erase(0, n);  // a line that fails to decode is not read again
                throw;
            }
            rbuf_.erase(0, n);
            if (blank) continue;
            try {
                co_return support::parse_json(text);
            } catch (const support::JsonNestingError& e) {
                support::raise_from(ProtocolError(std::string("malformed message from the MCP server: ") + e.what()),
                                    std::current_exception());
            } catch (const support::JsonError&) {
                // Servers and the tools they start write log lines to stdout too.
                log_debug(kStdioLogger, "Skipping a line that is not JSON", {{"bytes", text.size()}});
            }
        }
    }

    awaitable<void> close() override {
        if (closed_) co_return;
        closed_ = true;
        boost::system::error_code ignored;
        in_.close(ignored);
        if (!co_await wait_exit(PROCESS_TERMINATION_TIMEOUT)) {
            log_debug(kStdioLogger, "Terminating the MCP server process");
            signal_group(SIGTERM);
            if (!co_await wait_exit(PROCESS_TERMINATION_TIMEOUT)) {
                log_debug(kStdioLogger, "Killing the MCP server process");
                signal_group(SIGKILL);
                co_await wait_exit(std::nullopt);
            }
        }
        out_.close(ignored);
        if (pidfd_) pidfd_->close(ignored);
    }

    [[nodiscard]] std::string_view kind() const noexcept override { return "stdio"; }

private:
    awaitable<void> ended() {
        co_await wait_exit(Seconds(0.2));
        if (reaped_ && WIFEXITED(status_))
            throw TransportClosed(fmt::format("the MCP server process exited with status {}", WEXITSTATUS(status_)));
        if (reaped_ && WIFSIGNALED(status_))
            throw TransportClosed(fmt::format("the MCP server process was killed by signal {}", WTERMSIG(status_)));
        throw TransportClosed("the MCP server process closed its output");
    }

    void signal_group(int sig) noexcept {
        if (reaped_) return;
        ::kill(-pid_, sig);
        ::kill(pid_, sig);
    }

    bool try_reap() noexcept {
        if (reaped_) return true;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
        } else if (r < 0 && errno == ECHILD) {
            reaped_ = true;  // reaped elsewhere (SIGCHLD ignored by the host, or a waitpid(-1))
        }
        return reaped_;
    }

    awaitable<bool> wait_exit(std::optional<Seconds> limit) {
        using namespace asio::experimental::awaitable_operators;
        if (try_reap()) co_return true;
        auto ex = co_await asio::this_coro::executor;
        const auto deadline = limit ? support::deadline_after(*limit) : std::chrono::steady_clock::time_point::max();
        if (pidfd_ && pidfd_->is_open()) {
            if (!limit) {
                co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read, use_awaitable);
            } else {
                asio::steady_timer timer(ex, deadline);
                co_await (pidfd_->async_wait(asio::posix::descriptor_base::wait_read, use_awaitable) ||
                          timer.async_wait(use_awaitable));
            }
            co_return try_reap();
        }
        for (auto step = std::chrono::milliseconds(1);; step = std::min(step * 2, std::chrono::milliseconds(50))) {
            if (try_reap()) co_return true;
            if (std::chrono::steady_clock::now() >= deadline) co_return false;
            asio::steady_timer timer(ex, std::min(std::chrono::steady_clock::now() + step, deadline));
            co_await timer.async_wait(use_awaitable);
        }
    }

    asio::posix::stream_descriptor in_;
    asio::posix::stream_descriptor out_;
    std::optional<asio::posix::stream_descriptor> pidfd_;
    pid_t pid_;
    bool reaped_ = false;
    bool closed_ = false;
    int status_ = 0;
    std::string rbuf_;
    detail::TextCodec codec_;
};

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnResources() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnResources(const SpawnResources&) = delete;
    SpawnResources& operator=(const SpawnResources&) = delete;
};

std::vector<std::string> build_environment(const StdioServerParameters& p, const std::string*& path_value,
                                           std::string& path_storage) {
    // The inherited host variables, with the given ones over them (in the inherited order, then
    // the rest in theirs).
    std::vector<std::pair<std::string, std::string>> merged;
    for (std::string_view name : DEFAULT_INHERITED_ENV_VARS)
        if (const char* v = std::getenv(std::string(name).c_str())) merged.emplace_back(name, v);
    if (p.env) {
        for (const auto& [k, v] : *p.env) {
            auto same = std::find_if(merged.begin(), merged.end(), [&k = k](const auto& e) { return e.first == k; });
            if (same != merged.end()) same->second = v;
            else merged.emplace_back(k, v);
        }
    }
    std::vector<std::string> env;
    path_value = nullptr;
    for (const auto& [k, v] : merged) {
        env.push_back(k + "=" + v);
        if (k == "PATH") {
            path_storage = v;
            path_value = &path_storage;
        }
    }
    return env;
}

}  // namespace

StdioServerParameters StdioServerParameters::from_json(const Json& config) {
    if (!config.is_object()) throw support::TypeError("stdio server parameters must be a mapping");
    StdioServerParameters p;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = config.find(key);
        if (it == config.end()) return std::nullopt;
        if (!it->is_string()) throw support::TypeError(fmt::format("'{}' must be text", key));
        return it->get<std::string>();
    };
    if (auto c = text("command")) p.command = std::move(*c);
    else if (!config.contains("command")) throw support::TypeError("'command' is required");
    if (auto it = config.find("args"); it != config.end()) {
        if (!it->is_array()) throw support::TypeError("'args' must be a list of texts");
        for (const auto& a : *it) {
            if (!a.is_string()) throw support::TypeError("'args' must be a list of texts");
            p.args.push_back(a.get<std::string>());
        }
    }
    if (auto it = config.find("env"); it != config.end() && !it->is_null()) {
        if (!it->is_object()) throw support::TypeError("'env' must be a mapping of texts");
        p.env.emplace();
        for (const auto& [k, v] : it->items()) {
            if (!v.is_string()) throw support::TypeError("'env' must be a mapping of texts");
            p.env->emplace_back(k, v.get<std::string>());
        }
    }
    if (auto it = config.find("cwd"); it != config.end() && !it->is_null()) p.cwd = text("cwd");
    if (auto e = text("encoding")) p.encoding = std::move(*e);
    if (auto h = text("encoding_error_handler")) p.encoding_error_handler = std::move(*h);
    return p;
}

awaitable<std::unique_ptr<Transport>> stdio_client(StdioServerParameters params) {
    auto ex = co_await asio::this_coro::executor;
    detail::TextCodec codec(params.encoding, params.encoding_error_handler);
    const std::string* path_value = nullptr;
    std::string path_storage;
    std::vector<std::string> env = build_environment(params, path_value, path_storage);
    const std::string program = resolve_command(params.command, path_value);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(params.command.c_str()));
    for (auto& a : params.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto [in_r, in_w] = make_pipe();
    auto [out_r, out_w] = make_pipe();

    SpawnResources res;
    posix_spawn_file_actions_adddup2(&res.actions, in_r.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&res.actions, out_w.get(), STDOUT_FILENO);
    if (params.cwd) posix_spawn_file_actions_addchdir_np(&res.actions, params.cwd->c_str());
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP,
                  SIGTTIN, SIGTTOU})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&res.attr, &none);
    posix_spawnattr_setsigdefault(&res.attr, &defaults);
    // Its own process group, so that close() also reaches processes the server started.
    posix_spawnattr_setpgroup(&res.attr, 0);
    posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &res.actions, &res.attr, argv.data(), envp.data());
    if (rc != 0) throw_errno(rc, "failed to start the MCP server process");
    in_r.reset();
    out_w.reset();
    log_debug(kStdioLogger, "Started the MCP server process", {{"pid", pid}});
    co_return std::make_unique<StdioTransport>(ex, pid, std::move(in_w), std::move(out_r), std::move(codec));
}

}  // namespace vemo_tools::sdk::mcp
