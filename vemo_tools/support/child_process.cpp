/*
 * Starts programs with posix_spawn and manages their descriptors, signals and exit. make_pipe and
 * Fd provide owned close-on-exec descriptors, which spawn dup2s onto the child's standard streams.
 * resolve_command chooses the program path that spawn runs. Once the child runs, signal_group,
 * try_reap and wait_exit observe it and end it, and kill_and_reap ends it without blocking the
 * caller.
 */
#include "vemo_tools/support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <algorithm>
#include <chrono>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/clock.hpp"

extern char** environ;

namespace vemo_tools::support::child_process {

namespace {

[[noreturn]] void throw_errno(int err, const char* what) {
    throw std::system_error(err, std::generic_category(), what);
}

Fd high_fd(int fd, const char* what) {
    // Descriptors 0 to 2 are moved to 3 or above; `old` closes the low one when this returns, and
    // also when the dup fails and it throws.
    if (fd > 2) return Fd(fd);
    Fd old(fd);
    int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (h < 0) throw_errno(errno, what);
    return Fd(h);
}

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

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
}

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::pair<Fd, Fd> make_pipe(const char* what) {
    int p[2];
    // O_CLOEXEC keeps both ends out of every child except through the dup2 actions spawn adds,
    // which clear the flag on the copy.
    if (::pipe2(p, O_CLOEXEC) != 0) throw_errno(errno, what);
    Fd r(p[0]);
    Fd w(p[1]);
    // Braced initialisation runs left to right, so if moving the read end throws, w still owns the
    // write end and closes it.
    return {high_fd(r.release(), what), high_fd(w.release(), what)};
}

std::string resolve_command(const std::string& command, const std::string* path_value, const char* what) {
    if (command.empty()) throw_errno(ENOENT, what);
    if (command.find('/') != std::string::npos) return command;
    // Without a PATH value the search covers "/bin:/usr/bin".
    const std::string path = path_value ? *path_value : std::string("/bin:/usr/bin");
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry stands for the current directory: "a::b" searches a, then ".", then b.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + command;
        struct stat st {};
        // Only a regular file that this process may execute is chosen; a directory or a
        // non-executable file of that name is skipped.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    throw_errno(ENOENT, what);
}

ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set;
    sigset_t old_set;
    sigset_t pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // A SIGPIPE already pending before the write is left alone; only one that the write itself
    // raises is consumed.
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    // While blocked, the SIGPIPE from a write to a closed pipe stays pending on this thread
    // instead of acting on the host.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t n = ::write(fd, data, size);
    int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        timespec zero{0, 0};
        // A zero timeout takes the pending signal without waiting; it is retried only when
        // interrupted.
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    // Restores the write's errno, which the signal calls above may have changed.
    errno = err;
    return n;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // The syscall number may exist while the running kernel lacks the call; that also yields -1.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

pid_t spawn(SpawnOptions options, const char* what) {
    std::vector<char*> argv;
    // Pointers into options' own strings, which stay valid because options is held by value for
    // the whole call; both arrays end with nullptr.
    for (auto& a : options.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.env) {
        for (auto& e : *options.env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    SpawnResources res;
    if (options.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&res.actions, options.stdin_fd, STDIN_FILENO);
    if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&res.actions, options.stdout_fd, STDOUT_FILENO);
    if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&res.actions, options.stderr_fd, STDERR_FILENO);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&res.actions, options.cwd->c_str());
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored dispositions survive exec, so the child gets the defaults for these signals whatever
    // the host set.
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP,
                  SIGTTIN, SIGTTOU})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&res.attr, &none);
    posix_spawnattr_setsigdefault(&res.attr, &defaults);
    // Its own process group, so that signals also reach processes the program started.
    posix_spawnattr_setpgroup(&res.attr, 0);
    posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, options.program.c_str(), &res.actions, &res.attr, argv.data(),
                           options.env ? envp.data() : environ);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) throw_errno(rc, what);
    return pid;
}

void signal_group(pid_t pid, int sig) noexcept {
    if (pid <= 0) return;  // kill() would read 0 and -1 as "every process we may signal"
    ::kill(-pid, sig);
    ::kill(pid, sig);
}

std::optional<int> try_reap(pid_t pid) noexcept {
    // A pid of 0 or less reads as exited with status 0, without calling waitpid, which would wait
    // for a whole group or any child.
    if (pid <= 0) return 0;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno == ECHILD) return 0;  // reaped elsewhere (SIGCHLD ignored by the host, or a waitpid(-1))
    return std::nullopt;
}

asio::awaitable<std::optional<int>> wait_exit(pid_t pid, int pidfd, std::optional<Seconds> limit) {
    // A child that has already exited costs no timer and no descriptor.
    if (auto status = try_reap(pid)) co_return status;
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = limit ? deadline_after(*limit) : std::chrono::steady_clock::time_point::max();
    if (pidfd >= 0) {
        // Works on a duplicate so the stream_descriptor closes its own copy and the caller's pidfd
        // stays open.
        const int watched = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
        if (watched >= 0) {
            asio::posix::stream_descriptor exited(ex, watched);
            if (!limit) {
                co_await exited.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
            } else {
                // A parallel group, not the || operator: that one turns a cancellation into
                // multiple_exceptions, which no caller recognises as a cancellation.
                asio::steady_timer timer(ex, deadline);
                (void)co_await asio::experimental::make_parallel_group(
                    exited.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
                    timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::deferred);
                // Whichever wait finished, reaping decides: an exit wins even when the timer fired
                // at the same time.
                if (auto status = try_reap(pid)) co_return status;
                // Still running while neither wait has ended by itself means this coroutine was
                // cancelled, which is reported as operation_aborted.
                const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none)
                    throw boost::system::system_error(asio::error::operation_aborted);
                co_return std::nullopt;
            }
            // A readable pidfd means the process exited, so this reap normally returns its status.
            co_return try_reap(pid);
        }
    }
    // Polls after 1, 2, 4, 8, 16 and 32 ms, then every 50 ms, never sleeping past the deadline.
    for (auto step = std::chrono::milliseconds(1);; step = std::min(step * 2, std::chrono::milliseconds(50))) {
        if (auto status = try_reap(pid)) co_return status;
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        asio::steady_timer timer(ex, std::min(std::chrono::steady_clock::now() + step, deadline));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void kill_and_reap(pid_t pid) noexcept {
    if (pid <= 0) return;
    signal_group(pid, SIGKILL);
    // A child that the kill already ended is reaped here without leaving this thread.
    if (try_reap(pid)) return;
    try {
        // The blocking waitpid runs on the worker pool, so the caller's thread does not wait for
        // the child to die.
        asio::post(worker_pool(), [pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        });
    } catch (...) {  // no pool to post to: reap here rather than leave a zombie
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace vemo_tools::support::child_process
