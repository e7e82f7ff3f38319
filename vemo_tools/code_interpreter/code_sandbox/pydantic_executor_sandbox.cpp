// The class is deprecated for its users; its own definitions name it freely.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "vemo_tools/code_interpreter/code_sandbox/pydantic_executor_sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/constants.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/base64.hpp"
#include "vemo_tools/support/child_process.hpp"
#include "vemo_tools/support/deprecation.hpp"
#include "vemo_tools/support/json.hpp"
#include "vemo_tools/support/text.hpp"
#include "vemo_tools/support/utf8.hpp"
#include "vemo_tools/support/validation.hpp"

#ifndef VEMO_TOOLS_WITH_RUN_PYTHON
// Defaults to built; create tests this macro at run time and throws ImportError through not_built
// only when the build set it to 0.
#define VEMO_TOOLS_WITH_RUN_PYTHON 1
#endif

namespace vemo_tools::code_interpreter::code_sandbox {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace pydantic_executor_sandbox_detail {

namespace cp = support::child_process;

// Shared context for every failure while making pipes, resolving the program and spawning; start
// wraps each of them in SandboxStartError.
constexpr const char* kStartFailed = "failed to start the MCP server process";
// 64 MiB: the longest answer line read_line accepts, for a finished line and for an unfinished one
// still growing in the buffer.
constexpr std::size_t kMaxAnswerLine = 64u << 20;
// 1 MiB: when the buffer is fully taken and its capacity is above this, read_line frees it instead
// of keeping the room a long line needed.
constexpr std::size_t kKeptReadRoom = 1u << 20;

const vemo_core::Logger& logger() {
    static const vemo_core::Logger instance =
        vemo_core::LoggerManager().get_logger("vemo_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox");
    return instance;
}

// The server's output ended before it answered.
class NoResponse : public std::runtime_error {
public:
    // Derives from std::runtime_error, so execute_code passes its message through as the run's
    // error text; it is the one runtime error there that also retires the server.
    NoResponse() : std::runtime_error("No response from MCP server") {}
};

// An answer line past the size bound: the rest of it is still in the pipe.
class AnswerTooLong : public std::length_error {
public:
    // Derives from std::length_error, not runtime_error, so execute_code reports it under
    // "Execution failed:" and retires the server.
    AnswerTooLong() : std::length_error("an answer line of the MCP server exceeds 64 MiB") {}
};

// Lowers only A to Z, byte by byte and independent of locale; other bytes, UTF-8 sequences
// included, pass unchanged, so "Python" and "PYTHON" both pass the language checks.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

// A watch of `fd` on the caller's executor, through a descriptor of its own, so that no
// descriptor of the sandbox is bound to an executor that may be gone when the sandbox is.
asio::posix::stream_descriptor watch(const asio::any_io_executor& ex, int fd) {
    // F_DUPFD_CLOEXEC duplicates the descriptor with close-on-exec set, so later spawned children
    // do not inherit the copy and closing the watch leaves the original open.
    const int watched = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) throw std::system_error(errno, std::generic_category(), "watching the MCP server's pipe failed");
    asio::posix::stream_descriptor pipe(ex);
    boost::system::error_code failed;
    pipe.assign(watched, failed);
    // On a failed assign the descriptor object does not own the duplicate, so it is closed here
    // before throwing.
    if (failed) {
        ::close(watched);
        throw std::system_error(failed.value(), std::generic_category(), "watching the MCP server's pipe failed");
    }
    return pipe;
}

// Suspends until `fd` is ready for `type`.
asio::awaitable<void> wait_ready(int fd, asio::posix::descriptor_base::wait_type type) {
    // A fresh watch for each wait: the duplicate closes when this coroutine frame ends, right
    // after the single wait completes.
    auto ready = watch(co_await asio::this_coro::executor, fd);
    co_await ready.async_wait(type, asio::use_awaitable);
}

// The end of an exchange, however the server floods it: checked after every line and every read.
struct Deadline {
    // An absolute steady-clock instant, unaffected by wall-clock changes; `limit` is kept only for
    // the text of the time-out error.
    std::chrono::steady_clock::time_point at;
    support::Seconds limit;

    explicit Deadline(support::Seconds limit)
        : at(std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)),
          limit(limit) {}

    void check() const {
        // Throws through the shared time-out helper, so execute_code classifies it like a
        // with_timeout expiry, with status TIMEOUT.
        if (std::chrono::steady_clock::now() >= at) support::detail::throw_timeout(limit);
    }
};

// The first "\n" or "\r" of data[from, to), else `to`; eight bytes a step, one pass.
std::size_t find_line_end(const char* data, std::size_t from, std::size_t to) {
    // Each step loads eight bytes with memcpy, so no alignment is needed, and tests both
    // terminators at once; XORing with `c` copied into every byte turns the bytes equal to `c`
    // into zero bytes, which the subtraction test detects.
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    const auto holds = [](std::uint64_t word, char c) {
        const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
        return ((x - kOnes) & ~x & kHighs) != 0;  // some byte of `word` is `c`
    };
    // The word loop only skips ahead: on a hit it stops at the start of that word, and the byte
    // loop below finds the exact place and also covers a tail shorter than eight bytes. E.g. from
    // 0, to 11, "\n" at 9: the first word misses, `from` becomes 8, 3 bytes remain, and the byte
    // loop stops at 9.
    for (; to - from >= 8; from += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + from, 8);
        if (holds(word, '\n') || holds(word, '\r')) break;
    }
    while (from < to && data[from] != '\n' && data[from] != '\r') ++from;
    return from;
}

// One started server: its process and our ends of its pipes (non-blocking).
struct ServerProcess {
    // pid stays -1 until a spawn, and `reaped` stays true, so the destructor never signals
    // anything for a server that was never started.
    pid_t pid = -1;
    cp::Fd in;
    cp::Fd out;
    cp::Fd pidfd;
    // The output read and not yet taken: lines are taken by moving `taken` on, so that draining
    // the buffer costs the same whatever the shape of its lines.
    std::string rbuf;
    std::size_t taken = 0;    // where the next line starts
    std::size_t scanned = 0;  // where the search for its end goes on
    bool after_cr = false;    // the last line ended with "\r": a "\n" right after it is part of that end
    bool eof = false;
    // Scratch space for one asynchronous read of up to 64 KiB; what it receives is appended to
    // rbuf.
    std::vector<char> chunk = std::vector<char>(65536);
    bool reaped = true;  // until a process is started

    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    // Closes our pipe ends first, so the server sees end of input, then kills and reaps a server
    // that no one waited for, leaving no zombie.
    ~ServerProcess() {
        in.reset();
        out.reset();
        if (!reaped && pid > 0) cp::kill_and_reap(pid);
    }

    asio::awaitable<void> write_all(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // Writes without raising SIGPIPE; a server that closed its input yields EPIPE, which
            // execute_code reads as a lost connection.
            ssize_t n = cp::write_no_sigpipe(in.get(), bytes.data() + done, bytes.size() - done);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            const int err = errno;
            if (err == EINTR) continue;
            // The pipe is non-blocking: a full pipe suspends on a write-readiness wait instead of
            // blocking the thread, then the remaining bytes are retried.
            if (err == EAGAIN || err == EWOULDBLOCK) {
                co_await wait_ready(in.get(), asio::posix::descriptor_base::wait_write);
                continue;
            }
            throw std::system_error(err, std::generic_category(), "writing to the MCP server failed");
        }
    }

    // The next line without its end ("\n", "\r" or "\r\n"), read through `pipe` (a watch of
    // `out`); valid until the next call. None at the end of the output.
    asio::awaitable<std::optional<std::string_view>> read_line(asio::posix::stream_descriptor& pipe,
                                                                const Deadline& deadline) {
        for (;;) {
            // A "\r" that ended the last line may be followed by a "\n" that arrives only in a
            // later read; it is swallowed here, once, before searching. E.g. "a\r" then "\nb\n"
            // gives the lines "a" and "b", with no empty line between them.
            if (after_cr && taken < rbuf.size()) {
                if (rbuf[taken] == '\n') scanned = ++taken;
                after_cr = false;
            }
            const char* data = rbuf.data();
            // The search resumes at `scanned`, so bytes checked in earlier rounds are not checked
            // again when more data arrives.
            const std::size_t end = scanned = find_line_end(data, scanned, rbuf.size());
            if (end < rbuf.size()) {
                const std::string_view line(data + taken, end - taken);
                after_cr = data[end] == '\r';
                // The view points into rbuf; `taken` and `scanned` move past the terminator, and
                // the view stays valid because rbuf is compacted or grown only on a later call.
                taken = scanned = end + 1;
                if (line.size() > kMaxAnswerLine) throw AnswerTooLong();
                co_return line;
            }
            // Checked before reading more, so a line that never ends cannot grow rbuf much beyond
            // 64 MiB plus one chunk.
            if (rbuf.size() - taken > kMaxAnswerLine) throw AnswerTooLong();
            if (eof) {
                // At the end of output a last line without a terminator is still returned; only an
                // empty remainder gives none.
                if (taken == rbuf.size()) co_return std::nullopt;
                const std::string_view rest(data + taken, rbuf.size() - taken);
                taken = scanned = rbuf.size();
                co_return rest;
            }
            // Only the unfinished line is kept, moved once: a long line stays at the front. The
            // room a long line took is given back once it is taken.
            if (taken == rbuf.size() && rbuf.capacity() > kKeptReadRoom) rbuf = std::string();
            else rbuf.erase(0, taken);
            // Compaction moves `scanned` back by the same amount as the removed prefix, so the
            // search goes on where it stopped, now counted from 0.
            scanned -= taken;
            taken = 0;
            // Checked before every read, so a server that keeps the pipe full cannot hold a turn
            // past the deadline, even when async_read_some never has to wait.
            deadline.check();
            auto [failed, n] =
                co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            // End of file is recorded, not thrown: the loop runs once more to return any buffered
            // remainder, and then none.
            if (failed == asio::error::eof) {
                eof = true;
            } else if (failed == asio::error::operation_aborted) {
                // operation_aborted keeps its Boost error type instead of being rewrapped as a
                // std::system_error of the generic category like the other read failures.
                throw boost::system::system_error(failed);
            } else if (failed) {
                throw std::system_error(failed.value(), std::generic_category(), "reading from the MCP server failed");
            }
            rbuf.append(chunk.data(), n);
        }
    }

    asio::awaitable<bool> wait_exit(std::optional<support::Seconds> limit) {
        // Once reaped it returns true without waiting; a limit that expires leaves `reaped` false,
        // so a later wait or the destructor's kill still collects the process.
        if (reaped) co_return true;
        const std::optional<int> status = co_await cp::wait_exit(pid, pidfd.get(), limit);
        reaped = status.has_value();
        co_return reaped;
    }
};

// One turn at a time on the server: runs and terminate queue in arrival order.
class Turns : public std::enable_shared_from_this<Turns> {
public:
    // A move-only guard for one turn: the destructor releases only when it still holds the Turns,
    // so a moved-from guard, whose pointer is null, releases nothing.
    class Held {
    public:
        explicit Held(std::shared_ptr<Turns> turns) : turns_(std::move(turns)) {}
        Held(Held&& o) noexcept = default;
        Held& operator=(Held&&) = delete;
        ~Held() {
            if (turns_) turns_->release();
        }

    private:
        std::shared_ptr<Turns> turns_;
    };

    // A free Turns is taken at once under the mutex; otherwise a per-caller event is queued, and
    // release hands the turn straight to the first queued event, so busy_ stays true across the
    // handoff and callers are served in arrival order.
    asio::awaitable<Held> acquire() {
        auto event = std::make_shared<support::detail::Event>();
        bool free = false;
        {
            std::lock_guard lock(mutex_);
            free = !busy_;
            if (free) busy_ = true;
            else waiting_.push_back(event);
        }
        if (free) co_return Held(shared_from_this());
        std::exception_ptr failure;
        try {
            co_await support::detail::Event::wait(event);
        } catch (...) {
            failure = std::current_exception();
        }
        // On a failed wait, such as a cancellation, the event is removed if it is still queued; if
        // it is gone, release has already handed this caller the turn, which must be passed on or
        // every later caller would wait forever.
        if (failure) {
            bool handed = false;
            {
                std::lock_guard lock(mutex_);
                auto it = std::find(waiting_.begin(), waiting_.end(), event);
                if (it != waiting_.end()) waiting_.erase(it);
                else handed = true;
            }
            if (handed) release();  // the turn arrived as the wait was cancelled: pass it on
            std::rethrow_exception(failure);
        }
        co_return Held(shared_from_this());
    }

private:
    // busy_ is cleared only when no one waits; otherwise the turn moves to the first waiter
    // without ever becoming free, so a new arrival cannot jump the queue. The event is set outside
    // the lock.
    void release() {
        std::shared_ptr<support::detail::Event> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                busy_ = false;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        next->set();
    }

    std::mutex mutex_;
    bool busy_ = false;
    std::deque<std::shared_ptr<support::detail::Event>> waiting_;
};

struct StartSettings {
    std::string program;
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> env;
    std::optional<std::string> cwd;
    support::Seconds handshake_timeout;
};

// The server and the JSON-RPC exchanges with it. Everything but the atomics is used only by the
// holder of a turn.
struct Channel {
    // Must be owned by a shared_ptr, because acquire calls shared_from_this to give each Held its
    // own reference.
    std::shared_ptr<Turns> turns = std::make_shared<Turns>();
    StartSettings settings;
    std::unique_ptr<ServerProcess> process;
    // The atomics are read without a turn: by the initialized, request_id and server_pid accessors
    // and by the terminated check made before acquiring.
    std::atomic<bool> terminated{false};
    std::atomic<bool> initialized{false};
    // Ids start at 1 and only grow, across restarts too, so a late answer to an abandoned request
    // never matches a newer id.
    std::atomic<std::int64_t> request_id{0};
    std::atomic<std::int64_t> pid{0};

    std::int64_t next_request_id() { return ++request_id; }

    void set_process(std::unique_ptr<ServerProcess> p) {
        process = std::move(p);
        // Mirrors the pid into the atomic for server_pid; replacing the process runs
        // ServerProcess's destructor, which kills and reaps a server not yet reaped, and dropping
        // it also clears `initialized`.
        pid = process ? process->pid : 0;
        if (!process) initialized = false;
    }

    // One request and its answer within `limit`; answers to other ids and server messages that
    // answer nothing are skipped. The result object, or an empty one.
    asio::awaitable<ordered_json> send_mcp_request(std::string method, ordered_json params, bool bypass_init_check,
                                                   support::Seconds limit) {
        // bypass_init_check is true only for the initialize request itself, which has to be sent
        // before `initialized` is set.
        if (!process) throw std::runtime_error("MCP server process not started");
        if (!bypass_init_check && !initialized) throw std::runtime_error("MCP server not initialized");
        MCPRequest request{.id = next_request_id(), .method = method, .params = std::move(params)};
        std::string line = request.line();
        // The same limit bounds both: with_timeout stops a wait that never ends, and Deadline
        // stops a loop that never waits because the server floods its output.
        auto exchange = answer_of(request.id, std::move(method), std::move(line), Deadline(limit));
        co_return co_await support::with_timeout(std::move(exchange), limit);
    }

    // The timer of with_timeout ends a wait; `deadline` ends a server that never lets the reads wait.
    asio::awaitable<ordered_json> answer_of(std::int64_t id, std::string method, std::string line, Deadline deadline) {
        // Watches `out` on the current executor for this exchange only; the duplicate closes when
        // the exchange ends.
        auto pipe = watch(co_await asio::this_coro::executor, process->out.get());
        co_await process->write_all(line);
        for (;;) {
            std::optional<std::string_view> read = co_await process->read_line(pipe, deadline);
            deadline.check();
            // End of output before any matching answer becomes NoResponse, which execute_code
            // reports before it retires the server.
            if (!read) throw NoResponse();
            const std::string_view text = support::strip(*read);
            if (text.empty()) continue;
            ordered_json value = support::parse_json(text);
            if (value.is_object()) {
                // Objects with a "method" are the server's own requests or notifications and are
                // skipped, as is an integer id that differs; a missing or non-integer id falls
                // through to validation and fails there.
                if (value.contains("method")) continue;  // a message of the server's own
                auto found = value.find("id");
                if (found != value.end() && found->is_number_integer() && found->get<std::int64_t>() != id)
                    continue;  // the late answer of an abandoned request
            }
            MCPResponse response = MCPResponse::validate(value);
            // An error object wins over a result, and an empty error object is ignored. The
            // message says "initialization" only for the initialize method.
            if (response.error && !response.error->empty())
                throw std::runtime_error(fmt::format("MCP {} error: {}",
                                                     method == "initialize" ? "initialization" : "communication",
                                                     support::py_repr(*response.error)));
            if (response.result && !response.result->empty()) co_return std::move(*response.result);
            // A missing, null or empty result all give an empty object, which execute_code then
            // reports as an empty response.
            co_return ordered_json::object();
        }
    }

    asio::awaitable<void> send_initialize_request() {
        ordered_json params = {{"protocolVersion", "2024-11-05"},
                               {"capabilities", {{"tools", ordered_json::object()}}},
                               {"clientInfo", {{"name", "pydantic-code-executor"}, {"version", "1.0.0"}}}};
        // The handshake's answer content is dropped, since only its arrival within
        // handshake_timeout matters; the initialized notification follows without waiting for any
        // reply.
        co_await send_mcp_request("initialize", std::move(params), true, settings.handshake_timeout);
        co_await process->write_all(R"({"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}})"
                                    "\n");
    }

    // Starts the server and completes the handshake. SandboxStartError when either fails; the
    // process is then killed and reaped.
    asio::awaitable<void> start() {
        std::exception_ptr failure;
        try {
            auto p = std::make_unique<ServerProcess>();
            auto [in_r, in_w] = cp::make_pipe(kStartFailed);
            auto [out_r, out_w] = cp::make_pipe(kStartFailed);
            // The program is resolved against the PATH the server itself will see, so a custom
            // environment with its own PATH changes which binary runs.
            cp::SpawnOptions spawn{.program = cp::resolve_command(settings.program, path_of_server(), kStartFailed),
                                   .argv = settings.argv,
                                   .env = settings.env,
                                   .cwd = settings.cwd,
                                   .stdin_fd = in_r.get(),
                                   .stdout_fd = out_w.get()};
            p->pid = cp::spawn(std::move(spawn), kStartFailed);
            p->reaped = false;
            // Our copies of the child's ends are closed after the spawn; otherwise reading the
            // output would never reach end of file after the server exits.
            in_r.reset();
            out_w.reset();
            ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
            ::fcntl(out_r.get(), F_SETFL, ::fcntl(out_r.get(), F_GETFL) | O_NONBLOCK);
            p->in = std::move(in_w);
            p->out = std::move(out_r);
            p->pidfd = cp::Fd(cp::open_pidfd(p->pid));
            // Installed before the handshake so that send_mcp_request can reach the process; a
            // failed handshake clears it again below.
            set_process(std::move(p));
            co_await send_initialize_request();
            // Set only after the handshake succeeds; until then every request that does not bypass
            // the check fails with "MCP server not initialized".
            initialized = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return;
        set_process(nullptr);  // kills and reaps a started server
        const std::exception& error = support::ordinary_error(failure);
        // The first failure is chained as the cause, and the stage is recorded as PROCESS_START
        // whichever step failed.
        support::raise_from(SandboxStartError(std::string("Failed to initialize MCP server: ") + error.what(),
                                              {.stage = Stage::PROCESS_START}),
                            failure);
    }

    // PATH as the server's own environment gives it, where the caller set one.
    [[nodiscard]] const std::string* path_of_server() {
        // Without an environment the child inherits the host's, so the host PATH applies; with
        // one, the last "PATH=" entry wins and no such entry means no PATH. E.g. {"A=1",
        // "PATH=/x", "PATH=/y"} gives /y.
        if (!settings.env) {
            const char* host = std::getenv("PATH");
            host_path_ = host ? std::optional<std::string>(host) : std::nullopt;
        } else {
            host_path_.reset();
            for (const auto& entry : *settings.env)
                if (entry.rfind("PATH=", 0) == 0) host_path_ = entry.substr(5);
        }
        // The pointer refers to host_path_ and stays valid only until the next call.
        return host_path_ ? &*host_path_ : nullptr;
    }

    // Ends the server: the shutdown notification when it is ready, SIGTERM, at most `wait` for it
    // to exit, then SIGKILL and a wait without a limit.
    asio::awaitable<void> stop(support::Seconds wait) {
        if (!process) co_return;
        // Only an initialized server gets the notice, bounded by `wait`; a failure to send it is
        // logged, and shutdown goes on with signals.
        if (initialized) {
            std::exception_ptr failure;
            try {
                auto notify = process->write_all(
                    R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {}})"
                    "\n");
                co_await support::with_timeout(std::move(notify), wait);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                const std::exception& error = support::ordinary_error(failure);
                logger().warning(std::string("Error during MCP shutdown: ") + error.what());
            }
        }
        // Signals go to the process group, and a reaped process is not signalled. If the server
        // does not exit within `wait`, SIGKILL follows with a wait that has no limit.
        if (!process->reaped) cp::signal_group(process->pid, SIGTERM);
        const bool exited = co_await process->wait_exit(wait);
        if (!exited) {
            cp::signal_group(process->pid, SIGKILL);
            co_await process->wait_exit(std::nullopt);
        }
        set_process(nullptr);
    }

    // Ends the server after a run overran its deadline or found it gone; the next run starts a new one.
    asio::awaitable<void> retire() {
        std::exception_ptr failure;
        try {
            co_await stop(support::Seconds(MCP_EXIT_TIMEOUT));
        } catch (...) {
            failure = std::current_exception();
        }
        // If stopping fails, the process is still dropped, its destructor killing and reaping it,
        // so the next run starts a new server.
        if (failure) {
            set_process(nullptr);
            (void)support::ordinary_error(failure);
        }
    }

private:
    std::optional<std::string> host_path_;
};

// "Execution timed out after 30 seconds".
std::string timed_out_text(support::Seconds limit) {
    // E.g. a limit of 30 gives "Execution timed out after 30 seconds"; number_text formats the
    // count.
    return fmt::format("Execution timed out after {} seconds", support::number_text(limit.count()));
}

bool is_broken_connection(const std::exception& error) {
    // Only generic-category EPIPE, ECONNRESET and ECONNABORTED count as broken here, such as a
    // write to a closed pipe; other errors go to the shared connection check.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const int code = system->code().value();
        return system->code().category() == std::generic_category() &&
               (code == EPIPE || code == ECONNRESET || code == ECONNABORTED);
    }
    return support::is_connection_error(error);
}

// An error of the operating system (a pipe that cannot be read or watched): not one of the
// channel's own runtime errors, though C++ derives it from std::runtime_error.
bool is_os_error(const std::exception& error) {
    // Boost's system_error is included because read_line rethrows a cancelled read as one.
    return dynamic_cast<const std::system_error*>(&error) != nullptr ||
           dynamic_cast<const boost::system::system_error*>(&error) != nullptr;
}

// The text of the answer: the "text" of every item of type "text", joined.
std::string joined_text(const ordered_json& answer) {
    // No content, or content that is not an array, gives empty text, which execute_code reports as
    // an empty response; non-text items and non-string texts are skipped, but an item that is not
    // an object throws.
    std::string text;
    auto content = answer.find("content");
    if (content == answer.end() || !content->is_array()) return text;
    for (const auto& item : *content) {
        if (!item.is_object()) throw support::TypeError("an item of the answer's content is not a mapping");
        auto type = item.find("type");
        if (type == item.end() || !type->is_string() || type->get<std::string>() != "text") continue;
        auto part = item.find("text");
        if (part != item.end() && part->is_string()) text += part->get<std::string>();
    }
    return text;
}

// The failure text of an answer flagged as an error.
std::string error_answer_text(const ordered_json& answer) {
    // Only the first content item's text is used. Content that is present but empty or not an
    // array throws out_of_range, which execute_code reports as "Execution failed: ...". A
    // non-string text is shown as its JSON.
    auto content = answer.find("content");
    if (content == answer.end()) return "Unknown error";
    if (!content->is_array() || content->empty()) throw std::out_of_range("the error answer has no content item");
    const ordered_json& first = content->front();
    if (!first.is_object()) throw support::TypeError("an item of the answer's content is not a mapping");
    auto text = first.find("text");
    if (text == first.end()) return "Unknown error";
    return text->is_string() ? text->get<std::string>() : text->dump();
}

[[noreturn]] void not_built() {
    throw support::ImportError(
        "Run-python support is required for PydanticExecutorSandbox. Enable it with: cmake "
        "-DVEMO_TOOLS_WITH_RUN_PYTHON=ON");
}

}  // namespace pydantic_executor_sandbox_detail

namespace detail_ns = pydantic_executor_sandbox_detail;

// ---- Records ------------------------------------------------------------------------------------

void CodeExecutionRequest::validate() const {
    // Gathers every violation before throwing, so one error names all bad fields.
    support::ValidationErrors errors;
    if (code.empty()) errors.add("code", "String should have at least 1 character");
    if (language != "python") errors.add("language", "String should match pattern '^python$'");
    // A NaN timeout fails this test and gets the first message; the upper bound is
    // MAX_MCP_RUN_TIMEOUT, while the 300 in the second message is fixed text.
    if (!(timeout >= 0)) errors.add("timeout", "Input should be greater than or equal to 0");
    else if (!(timeout <= MAX_MCP_RUN_TIMEOUT)) errors.add("timeout", "Input should be less than or equal to 300");
    if (max_output_length < 1) errors.add("max_output_length", "Input should be greater than or equal to 1");
    errors.throw_if_any("CodeExecutionRequest");
}

CodeExecutionRequest CodeExecutionRequest::build(std::string code, std::string language, double timeout,
                                                 const ordered_json& extra) {
    // max_output_length keeps its default unless `extra` provides an integer; other keys of
    // `extra` are ignored.
    CodeExecutionRequest request{.code = std::move(code), .language = std::move(language), .timeout = timeout};
    support::ValidationErrors errors;
    if (extra.is_object()) {
        // A "language" key in `extra` stands for a second value of that field and throws TypeError
        // at once instead of being gathered.
        if (extra.contains("language"))
            throw support::TypeError("CodeExecutionRequest got multiple values for keyword argument 'language'");
        if (auto it = extra.find("max_output_length"); it != extra.end()) {
            if (it->is_number_integer()) request.max_output_length = it->get<std::int64_t>();
            else errors.add("max_output_length", "Input should be a valid integer");
        }
    }
    try {
        request.validate();
    } catch (const support::ValidationError& e) {
        // Field errors from validate join those from reading `extra`, so both kinds appear in one
        // ValidationError.
        for (const auto& field : e.errors()) errors.add(field.field, field.message);
    }
    errors.throw_if_any("CodeExecutionRequest");
    return request;
}

std::string MCPRequest::line() const {
    // Params that are not an object are rejected before serialising; the handshake and
    // execute_code always pass objects.
    if (!params.is_object()) {
        support::ValidationErrors errors;
        errors.add("params", "Input should be a valid dictionary");
        errors.throw_if_any("MCPRequest");
    }
    // One compact JSON object per line: the trailing newline is what read_line on the other side
    // splits messages on.
    ordered_json value = {{"jsonrpc", jsonrpc}, {"id", id}, {"method", method}, {"params", params}};
    std::string out = value.dump();
    out.push_back('\n');
    return out;
}

MCPResponse MCPResponse::validate(const ordered_json& value) {
    support::ValidationErrors errors;
    // A value that is not an object throws at once; otherwise every field problem is gathered. For
    // result and error, absent or null leaves none, and any other non-object is an error.
    if (!value.is_object()) {
        errors.add("", "Input should be a valid dictionary");
        errors.throw_if_any("MCPResponse");
    }
    MCPResponse response;
    auto jsonrpc = value.find("jsonrpc");
    if (jsonrpc == value.end()) errors.add("jsonrpc", "Field required");
    else if (!jsonrpc->is_string()) errors.add("jsonrpc", "Input should be a valid string");
    else response.jsonrpc = jsonrpc->get<std::string>();
    auto id = value.find("id");
    if (id == value.end()) errors.add("id", "Field required");
    else if (!id->is_number_integer()) errors.add("id", "Input should be a valid integer");
    else response.id = id->get<std::int64_t>();
    for (const char* key : {"result", "error"}) {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) continue;
        if (!it->is_object()) {
            errors.add(key, "Input should be a valid dictionary");
            continue;
        }
        (std::string_view(key) == "result" ? response.result : response.error) = *it;
    }
    errors.throw_if_any("MCPResponse");
    return response;
}

// ---- Construction and teardown ------------------------------------------------------------------

PydanticExecutorSandbox::PydanticExecutorSandbox(Token, Options options)
    : language_(options.language),
      mcp_server_path_(options.mcp_server_path && !options.mcp_server_path->empty() ? *options.mcp_server_path
                                                                                      : std::string("deno")),
      mcp_args_{"run", "-N", "-R=node_modules", "-W=node_modules", "--node-modules-dir=auto", options.mcp_server_spec,
                "stdio"},
      options_(std::move(options)),
      channel_(std::make_shared<Channel>()) {
    // argv[0] is the program path itself, followed by the fixed arguments with the server spec.
    // Environment pairs become NAME=value entries, and an unset environment leaves settings.env
    // empty, so the child inherits the host's.
    auto& settings = channel_->settings;
    settings.program = mcp_server_path_;
    settings.argv.push_back(mcp_server_path_);
    settings.argv.insert(settings.argv.end(), mcp_args_.begin(), mcp_args_.end());
    if (options_.env) {
        settings.env.emplace();
        for (const auto& [name, value] : *options_.env) settings.env->push_back(name + "=" + value);
    }
    settings.cwd = options_.cwd;
    settings.handshake_timeout = options_.handshake_timeout;
}

PydanticExecutorSandbox::~PydanticExecutorSandbox() = default;

asio::awaitable<std::shared_ptr<PydanticExecutorSandbox>> PydanticExecutorSandbox::create(Options options,
                                                                                          support::SourceLocation location) {
    support::warn_deprecated(PYDANTIC_EXECUTOR_DEPRECATION, location);
    // Checked after the deprecation warning and before any process work.
    if (!VEMO_TOOLS_WITH_RUN_PYTHON) detail_ns::not_built();
    // Every exchange keeps a finite deadline.
    if (!std::isfinite(options.handshake_timeout.count()) || !(options.handshake_timeout.count() > 0))
        throw std::invalid_argument("`handshake_timeout` must be positive and finite");
    // answer_margin is added to the limit of every run, so it must be finite; zero is allowed.
    if (!std::isfinite(options.answer_margin.count()) || !(options.answer_margin.count() >= 0))
        throw std::invalid_argument("`answer_margin` must be finite and not negative");
    // The language check runs after construction, and the server is started only once it passes,
    // so a wrong language never spawns a process.
    auto sandbox = std::make_shared<PydanticExecutorSandbox>(Token(), std::move(options));
    if (detail_ns::ascii_lower(sandbox->language_) != "python")
        throw std::invalid_argument("PydanticCodeExecutor only supports Python language");
    // Starting under a turn keeps any run or terminate from interleaving with the handshake; the
    // guard releases the turn when create returns or throws.
    auto turn = co_await sandbox->channel_->turns->acquire();
    co_await sandbox->channel_->start();
    co_return sandbox;
}

std::optional<std::int64_t> PydanticExecutorSandbox::server_pid() const noexcept {
    // 0 stands for no process, as set_process stores it.
    const std::int64_t pid = channel_->pid.load();
    if (pid == 0) return std::nullopt;
    return pid;
}

bool PydanticExecutorSandbox::initialized() const noexcept { return channel_->initialized.load(); }
std::int64_t PydanticExecutorSandbox::request_id() const noexcept { return channel_->request_id.load(); }

asio::awaitable<void> PydanticExecutorSandbox::terminate(TerminateOptions options) {
    // Validated before taking a turn, so a bad timeout never waits in the queue.
    if (!std::isfinite(options.timeout.count()) || !(options.timeout.count() > 0))
        throw std::invalid_argument("`timeout` must be positive and finite");
    auto channel = channel_;
    auto turn = co_await channel->turns->acquire();
    // Set under the turn before stopping: runs queued behind this one see it after acquiring and
    // fail with SandboxNotInitializedError instead of starting a new server.
    channel->terminated = true;
    std::exception_ptr failure;
    try {
        co_await channel->stop(options.timeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancelled teardown still ends the server (killed and reaped off this thread).
        if (support::is_cancellation(failure)) channel->set_process(nullptr);
        std::rethrow_exception(failure);
    }
    // Reached only when stop returned; any other failure was rethrown above, and only a
    // cancellation also dropped the process.
    channel->initialized = false;
}

// ---- Runs ---------------------------------------------------------------------------------------

// GCC 12 reports a mismatched new/delete in Asio's coroutine frame allocator for this frame; both
// sides are Asio's own aligned allocation, so the report is spurious.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<ExecutionResult> PydanticExecutorSandbox::execute_code(std::string code,
                                                                       PydanticExecuteCodeOptions options) {
    auto channel = channel_;
    // Checked twice: before queuing, to fail at once, and again after acquiring, because a
    // terminate may have taken the turn first.
    if (channel->terminated) throw SandboxNotInitializedError("Executor is not initialized");
    const double start_time = wall_clock_seconds();
    // When no limit results, the run is bounded by MAX_MCP_RUN_TIMEOUT instead, and the request
    // carries a timeout of 0.
    const std::optional<support::Seconds> effective =
        resolve_timeout(options.timeout, support::Seconds(DEFAULT_EXECUTION_TIMEOUT));
    auto turn = co_await channel->turns->acquire();
    if (channel->terminated) throw SandboxNotInitializedError("Executor is not initialized");

    // E.g. a 30 s limit and a 5 s answer margin bound the tools/call exchange at 35 s, while a
    // time-out message still says 30 seconds.
    const support::Seconds run_limit = effective.value_or(support::Seconds(MAX_MCP_RUN_TIMEOUT));
    ExecutionStatus status = ExecutionStatus::ERROR;
    std::string failure_text;
    bool retire = false;
    std::exception_ptr failure;
    try {
        std::string prepared = _prepare_code_with_files(code, options.files, options.upload_dir);
        CodeExecutionRequest request = CodeExecutionRequest::build(
            std::move(prepared), detail_ns::ascii_lower(language_), effective ? effective->count() : 0, options.extra);
        // A retired or never started server is replaced here, under the turn; a start failure
        // reaches the catch below as SandboxStartError.
        if (!channel->process) co_await channel->start();
        ordered_json params = {{"name", "run_python_code"}, {"arguments", {{"python_code", std::move(request.code)}}}};
        ordered_json answer =
            co_await channel->send_mcp_request("tools/call", std::move(params), false, run_limit + options_.answer_margin);
        const std::int64_t duration = calculate_duration_ms(start_time);
        auto is_error = answer.find("isError");
        // isError must be a true boolean; then only the first content item's text becomes the
        // error, and the server is kept.
        if (is_error != answer.end() && is_error->is_boolean() && is_error->get<bool>()) {
            failure_text = detail_ns::error_answer_text(answer);
        } else {
            std::string text = detail_ns::joined_text(answer);
            // Blank text gives an ERROR result; otherwise the XML is parsed and returned at once,
            // skipping the failure handling below.
            if (support::strip(text).empty()) failure_text = "Empty XML response from MCP server";
            else co_return _parse_xml_response(text, std::move(code), duration);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancellation never becomes a result: it propagates after the server is dropped.
        if (support::is_cancellation(failure)) {
            // The exchange may be half done: no later run may read what is left of it.
            channel->set_process(nullptr);
            std::rethrow_exception(failure);
        }
        const std::exception& error = support::ordinary_error(failure);
        // Order matters: time-outs, then broken connections, then validation, then the channel's
        // own runtime errors, and anything else last. Time-outs and lost connections both retire
        // the server.
        if (support::is_timeout_error(error)) {
            status = ExecutionStatus::TIMEOUT;
            failure_text = detail_ns::timed_out_text(run_limit);
            retire = true;
        } else if (detail_ns::is_broken_connection(error)) {
            failure_text = std::string("MCP server connection lost: ") + error.what();
            retire = true;
        } else if (dynamic_cast<const support::ValidationError*>(&error)) {
            failure_text = std::string("Validation error: ") + error.what();
        } else if (dynamic_cast<const std::runtime_error*>(&error) && !detail_ns::is_os_error(error)) {
            // Operating-system errors derive from runtime_error too and are excluded above, so
            // they are reported under "Execution failed:"; of the runtime errors only NoResponse
            // retires the server, while an MCP error answer keeps it.
            failure_text = error.what();
            retire = dynamic_cast<const detail_ns::NoResponse*>(&error) != nullptr;
        } else {
            failure_text = std::string("Execution failed: ") + error.what();
            // No later exchange could find the start of its answer.
            retire = dynamic_cast<const detail_ns::AnswerTooLong*>(&error) != nullptr;
        }
    }
    if (retire) {
        // Only a server that overran gets the shutdown notice: the others are gone or out of step.
        if (status != ExecutionStatus::TIMEOUT) channel->initialized = false;
        // retire sends the cancel notice only while `initialized` is true, then signals, waits
        // MCP_EXIT_TIMEOUT and kills if needed.
        co_await channel->retire();
    }
    // The duration is measured again here, so it includes any retire time; the status stays ERROR
    // except after a time-out.
    ExecutionResult::CreateArgs args{.error = failure_text, .duration_ms = calculate_duration_ms(start_time)};
    co_return ExecutionResult::create(status, std::move(code), std::move(args));
}
#pragma GCC diagnostic pop

asio::awaitable<std::optional<support::Bytes>> PydanticExecutorSandbox::download_file(std::string file_path,
                                                                                      DownloadOptions /*options*/) {
    // Downloads are never performed: always a warning and no bytes, whatever the options.
    detail_ns::logger().warning("File download not supported for Pydantic MCP sandbox: " + file_path);
    co_return std::nullopt;
}

// ---- Prelude and answer parsing -----------------------------------------------------------------

std::string PydanticExecutorSandbox::_prepare_code_with_files(const std::string& code,
                                                              const std::vector<vemo_inference::Attachment>& files,
                                                              const std::optional<std::string>& upload_dir) {
    // With no attachments the code passes unchanged; otherwise each file becomes a base64 literal
    // written to its upload path before the caller's code runs.
    if (files.empty()) return code;
    std::string prelude = "import base64\nimport os\n";
    for (std::size_t index = 0; index < files.size(); ++index) {
        const auto& file = files[index];
        try {
            const std::string path = build_upload_path(
                file.filename, upload_dir ? std::optional<std::string_view>(*upload_dir) : std::nullopt, DEFAULT_UPLOAD_DIR);
            const std::string literal = support::py_repr(path);
            // Indexed names keep each file's content apart within the one prelude; e.g. two files
            // give content_0 and content_1.
            const std::string variable = "content_" + std::to_string(index);
            prelude += fmt::format("{} = base64.b64decode('{}')\n", variable, support::base64_encode(file.data));
            prelude += fmt::format("os.makedirs(os.path.dirname({}) or '.', exist_ok=True)\n", literal);
            prelude += fmt::format("with open({}, 'wb') as f:\n", literal);
            prelude += fmt::format("    f.write({})\n", variable);
            // The doubled braces emit a literal f-string placeholder, so Python prints the byte
            // count when the prelude runs.
            prelude += fmt::format("print('File uploaded: ' + {} + f' ({{len({})}} bytes)')\n", literal, variable);
            prelude += "\n";
        } catch (const std::exception& e) {
            // The file name is made valid UTF-8 for the message and the first error is chained as
            // the cause; one bad file stops the whole run.
            support::raise_from(support::Chained<std::runtime_error>(fmt::format(
                                    "Failed to process file {}: {}", support::to_valid_utf8(file.filename), e.what())),
                                std::current_exception());
        }
    }
    return prelude + code;
}

// Takes the first opening tag and the first closing tag after it; a missing tag or a missing close
// gives an empty string, so nested tags of the same name are not matched. E.g.
// "<status>success</status>" with tag "status" gives "success".
std::string PydanticExecutorSandbox::_extract_xml_tag_content(std::string_view xml_text, std::string_view tag) {
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    const std::size_t start = xml_text.find(open);
    if (start == std::string_view::npos) return {};
    const std::size_t content = start + open.size();
    const std::size_t end = xml_text.find(close, content);
    if (end == std::string_view::npos) return {};
    return std::string(xml_text.substr(content, end - content));
}

ExecutionResult PydanticExecutorSandbox::_parse_xml_response(std::string_view xml_text, std::string code,
                                                             std::int64_t duration_ms) {
    try {
        const std::string status = _extract_xml_tag_content(xml_text, "status");
        std::string output = _extract_xml_tag_content(xml_text, "output");
        const std::string return_value = _extract_xml_tag_content(xml_text, "return_value");
        const std::string error = _extract_xml_tag_content(xml_text, "error");
        // Only the exact status "success" counts; a return value other than empty or the text
        // "None" is appended to the output on its own line.
        if (status == "success") {
            if (!return_value.empty() && return_value != "None") {
                if (!output.empty()) output += "\n";
                output += return_value;
            }
            return ExecutionResult::create(ExecutionStatus::SUCCESS, std::move(code),
                                           {.stdout = std::move(output), .duration_ms = duration_ms});
        }
        // A result that is not a success puts the message in both stderr and error; an empty
        // status gives "Execution failed with status: ".
        std::string message = !error.empty() ? error : "Execution failed with status: " + status;
        return ExecutionResult::create(ExecutionStatus::ERROR, std::move(code),
                                       {.stdout = std::move(output), .stderr = message, .error = message,
                                        .duration_ms = duration_ms});
    } catch (const std::exception& e) {
        // A parse failure becomes an ERROR result, with no stdout, rather than an exception.
        std::string message = std::string("Error parsing response: ") + e.what();
        return ExecutionResult::create(ExecutionStatus::ERROR, std::move(code),
                                       {.stderr = message, .error = message, .duration_ms = duration_ms});
    }
}

}  // namespace vemo_tools::code_interpreter::code_sandbox
