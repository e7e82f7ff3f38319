#pragma once
// Child processes spoken to over pipes: owned descriptors, a spawn that never goes through a shell,
// writes that report a closed pipe as EPIPE instead of a SIGPIPE in the host, and reaping.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vemo_tools/support/types.hpp"

namespace vemo_tools::support::child_process {

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    void reset() noexcept;
    [[nodiscard]] int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// A close-on-exec pipe (read end, write end), both numbered 3 or above, so that dup2 onto 0 or 1 in
// the child always yields a descriptor that survives exec. std::system_error(`what`) on failure.
std::pair<Fd, Fd> make_pipe(const char* what);

// The program file `command` names: itself when it holds a "/", else the first executable regular
// file of that name on `path_value` (nullptr: "/bin:/usr/bin"). std::system_error(ENOENT, `what`)
// when there is none.
std::string resolve_command(const std::string& command, const std::string* path_value, const char* what);

// write(2) that reports a closed pipe as EPIPE instead of raising SIGPIPE in the host.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size);

// A pidfd of `pid` (readable once it has exited), or -1 where the kernel has none.
int open_pidfd(pid_t pid);

struct SpawnOptions {
    std::string program;             // as resolve_command returns it
    std::vector<std::string> argv;   // argv[0] included
    // The whole environment ("NAME=value"); none: the host's.
    std::optional<std::vector<std::string>> env;
    std::optional<std::string> cwd;
    int stdin_fd = -1;   // dup2'ed onto 0 when >= 0
    int stdout_fd = -1;  // dup2'ed onto 1 when >= 0
    // -1: the host's standard error; otherwise dup2'ed onto 2.
    int stderr_fd = -1;
};

// Starts the program in a process group of its own, with an empty signal mask and the default
// disposition of the signals a host commonly handles or ignores. std::system_error(`what`) when it
// cannot be started.
pid_t spawn(SpawnOptions options, const char* what);

// Signals the process group of `pid` and the process itself; nothing for a `pid` of 0 or less.
void signal_group(pid_t pid, int sig) noexcept;

// Reaps `pid` if it has exited: its wait status, or none while it runs. A process reaped elsewhere
// (ECHILD) reads as exited with status 0.
std::optional<int> try_reap(pid_t pid) noexcept;

// Waits for `pid` to exit and reaps it: its wait status, or none when `limit` (none: no limit)
// expired first. Watches `pidfd` when it is one (>= 0; only borrowed), else polls.
boost::asio::awaitable<std::optional<int>> wait_exit(pid_t pid, int pidfd, std::optional<Seconds> limit);

// Kills the group of `pid` and reaps it, on the worker pool when it is not gone at once: the
// caller's thread never waits for it.
void kill_and_reap(pid_t pid) noexcept;

}  // namespace vemo_tools::support::child_process
