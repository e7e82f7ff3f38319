/*
 * Starts an MCP server as a child process and exchanges newline-delimited JSON messages with it
 * over two pipes. stdio_client builds the child's environment from selected host variables plus
 * the configured ones, resolves the command with that PATH, spawns it, and hands the parent's pipe
 * ends to a StdioTransport. send encodes each message, adds a newline and writes it while holding
 * a WriteTurn, so only one writer touches the pipe at a time. receive reads chunks into a
 * LineBuffer and turns each complete line into JSON with stdio_message, skipping lines that are
 * not JSON. close shuts the server's input and escalates from waiting, to SIGTERM, to SIGKILL,
 * while the destructor kills and reaps without waiting.
 */
#include "vemo_tools/sdk/mcp/stdio.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <deque>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vemo_tools/sdk/mcp/codec.hpp"
#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/sdk/mcp/log.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/child_process.hpp"
#include "vemo_tools/support/clock.hpp"
#include "vemo_tools/support/json.hpp"

namespace vemo_tools::sdk::mcp {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace child_process = support::child_process;

namespace {

constexpr std::string_view kStdioLogger = "vemo_tools.sdk.mcp.stdio";
constexpr std::size_t kMaxLine = MAX_MESSAGE_SIZE;
// Buffers that grew past this for one large message are given back once it is read.
constexpr std::size_t kKeptBuffer = 1u << 20;
// One read takes what the pipe holds (64 KiB by default), many lines at once.
constexpr std::size_t kReadSize = 64u << 10;

constexpr const char* kStartFailed = "failed to start the MCP server process";

// One writer at a time on one strand, in turn; a waiter that is cancelled leaves the queue.
class WriteTurn {
public:
    // The first caller takes the turn at once. Later callers queue a Waiter and sleep on its event
    // until release hands them the turn in arrival order.
    awaitable<void> acquire() {
        if (!busy_) {
            busy_ = true;
            co_return;
        }
        auto waiter = std::make_shared<Waiter>();
        queue_.push_back(waiter);
        std::exception_ptr failure;
        try {
            // The event is reached through an aliasing pointer that shares ownership of the whole
            // Waiter, so the waiter stays alive for as long as the wait holds it.
            std::shared_ptr<support::detail::Event> event(waiter, &waiter->event);
            co_await support::detail::Event::wait(std::move(event));
        } catch (...) {
            failure = std::current_exception();
        }
        // If the wait failed after release had already handed this waiter the turn, the turn is
        // passed on. Otherwise the waiter is still queued and is erased, so no later release hands
        // the turn to a caller that has left.
        if (!failure) co_return;
        if (waiter->handed) release();
        else queue_.erase(std::find(queue_.begin(), queue_.end(), waiter));
        std::rethrow_exception(failure);
    }

    void release() noexcept {
        // With nobody queued, the turn becomes free. Otherwise it passes straight to the oldest
        // waiter without busy_ ever dropping, so a newcomer calling acquire cannot slip in ahead
        // of the queue.
        if (queue_.empty()) {
            busy_ = false;
            return;
        }
        auto next = std::move(queue_.front());
        queue_.pop_front();
        // handed is set before the event fires, so a waiter cancelled at that same moment knows it
        // owns the turn and must pass it on.
        next->handed = true;
        next->event.set();
    }

private:
    struct Waiter {
        support::detail::Event event;
        bool handed = false;
    };
    bool busy_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

class StdioTransport final : public Transport {
public:
    StdioTransport(const asio::any_io_executor& ex, pid_t pid, child_process::Fd in, child_process::Fd out,
                   detail::TextCodec codec)
        : in_(ex), out_(ex), pid_(pid), codec_(std::move(codec)) {
        // Ownership of both descriptors moves into asio. in_ is made non-blocking because
        // write_all writes to it directly and only waits when the pipe is full.
        in_.assign(in.release());
        out_.assign(out.release());
        in_.non_blocking(true);
        // A negative pidfd leaves pidfd_ empty, and wait_exit then passes -1 to
        // child_process::wait_exit.
        int pfd = child_process::open_pidfd(pid);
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
        // The killed process is reaped on the worker pool: the caller's thread never waits for it.
        if (!reaped_) child_process::kill_and_reap(pid_);
    }

    awaitable<void> send(std::string message, std::optional<std::int64_t> /*request_id*/) override {
        if (closed_ || !in_.is_open()) throw TransportClosed("the MCP server's input is closed");
        // A UTF-8 codec sends the text unchanged; any other codec converts it first.
        std::string bytes = codec_.utf8() ? std::move(message) : codec_.encode(message);
        bytes.push_back('\n');
        co_await turn_.acquire();
        // The guard releases the turn on every exit path, including an exception or cancellation
        // inside write_all.
        struct Release {
            WriteTurn& turn;
            ~Release() { turn.release(); }
        } release{turn_};
        // What a cancelled writer left unwritten goes first: every line reaches the server whole.
        if (!tail_.empty()) {
            // tail_ is cleared explicitly because a moved-from string's contents are unspecified.
            // If this write is cancelled as well, write_all stores the new remainder.
            std::string tail = std::move(tail_);
            tail_.clear();
            co_await write_all(tail);
        }
        co_await write_all(bytes);
    }

    awaitable<Json> receive() override {
        for (;;) {
            if (closed_) throw TransportClosed("the stdio transport is closed");
            if (const auto line = lines_.next_line()) {
                // After each line the decode buffer is dropped if it grew past kKeptBuffer, so one
                // large message does not keep its memory.
                struct Release {
                    std::string& decoded;
                    ~Release() {
                        if (decoded.capacity() > kKeptBuffer) std::string().swap(decoded);
                    }
                } release{decoded_};
                // A line that yields no message (blank, or log output) is passed over and the next
                // line is tried.
                if (auto message = detail::stdio_message(*line, codec_, decoded_, true)) co_return std::move(*message);
                continue;
            }
            // prepare throws ProtocolError for a line longer than kMaxLine; the buffer then
            // discards the rest of that line.
            const auto [space, size] = lines_.prepare(kReadSize);
            boost::system::error_code ec;
            const std::size_t n = co_await out_.async_read_some(asio::buffer(space, size),
                                                                asio::redirect_error(use_awaitable, ec));
            lines_.commit(n);
            // End of file or a closed descriptor means the server is gone. ended() always throws,
            // so control does not reach the next check.
            if (ec == asio::error::eof || ec == asio::error::bad_descriptor) co_await ended();
            if (ec) throw boost::system::system_error(ec);
        }
    }

    awaitable<void> close() override {
        if (closed_) co_return;
        closed_ = true;
        boost::system::error_code ignored;
        in_.close(ignored);
        // Closing stdin first lets the server exit on its own. Each stage waits up to
        // PROCESS_TERMINATION_TIMEOUT before escalating, and after SIGKILL the wait has no limit.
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
    // Writes all of `bytes`; when cancelled part way, keeps the rest in tail_ for the next writer.
    awaitable<void> write_all(std::string& bytes) {
        // done counts the bytes already written, so short writes and EINTR just resume the loop.
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (!in_.is_open()) throw TransportClosed("the MCP server's input is closed");
            ssize_t n = child_process::write_no_sigpipe(in_.native_handle(), bytes.data() + done, bytes.size() - done);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                boost::system::error_code ec;
                co_await in_.async_wait(asio::posix::descriptor_base::wait_write, asio::redirect_error(use_awaitable, ec));
                // Only a cancellation after a partial write keeps anything. For example, with a
                // 100-byte line of which 40 bytes were written, tail_ holds the last 60 bytes so
                // the next sender finishes the line first. If nothing was written yet, the whole
                // line is dropped.
                if (ec == asio::error::operation_aborted && done > 0) tail_.assign(bytes, done);
                if (ec) throw boost::system::system_error(ec);
                continue;
            }
            if (err == EPIPE) throw TransportClosed("the MCP server process stopped reading its input");
            throw std::system_error(err, std::generic_category(), "writing to the MCP server failed");
        }
    }

    awaitable<void> ended() {
        // Waits at most 0.2 s for the exit status, so the message can report an exit code or
        // signal. Without a status, the generic message is used.
        co_await wait_exit(Seconds(0.2));
        if (reaped_ && WIFEXITED(status_))
            throw TransportClosed(fmt::format("the MCP server process exited with status {}", WEXITSTATUS(status_)));
        if (reaped_ && WIFSIGNALED(status_))
            throw TransportClosed(fmt::format("the MCP server process was killed by signal {}", WTERMSIG(status_)));
        throw TransportClosed("the MCP server process closed its output");
    }

    void signal_group(int sig) noexcept {
        // Sends the signal to the child's process group, and only while it is still unreaped.
        if (!reaped_) child_process::signal_group(pid_, sig);
    }

    bool try_reap() noexcept {
        if (reaped_) return true;
        // A non-blocking reap: the status is stored once, and every later call returns true at
        // once.
        if (auto status = child_process::try_reap(pid_)) {
            reaped_ = true;
            status_ = *status;
        }
        return reaped_;
    }

    awaitable<bool> wait_exit(std::optional<Seconds> limit) {
        if (reaped_) co_return true;
        // The pidfd is passed only while it is open; otherwise -1 is passed.
        const int pidfd = pidfd_ && pidfd_->is_open() ? pidfd_->native_handle() : -1;
        if (auto status = co_await child_process::wait_exit(pid_, pidfd, limit)) {
            reaped_ = true;
            status_ = *status;
        }
        co_return reaped_;
    }

    asio::posix::stream_descriptor in_;
    asio::posix::stream_descriptor out_;
    std::optional<asio::posix::stream_descriptor> pidfd_;
    pid_t pid_;
    bool reaped_ = false;
    bool closed_ = false;
    int status_ = 0;
    detail::LineBuffer lines_{kMaxLine};
    std::string decoded_;  // a line that had to be decoded
    detail::TextCodec codec_;
    WriteTurn turn_;
    std::string tail_;
};

// path_value points into path_storage when the result has a PATH, and is nullptr otherwise, so the
// caller must keep path_storage alive. Example: host PATH=/usr/bin with env {PATH: /opt/bin, FOO:
// 1} gives PATH=/opt/bin in the inherited position, then FOO=1.
std::vector<std::string> build_environment(const StdioServerParameters& p, const std::string*& path_value,
                                           std::string& path_storage) {
    // The inherited host variables, with the given ones over them (in the inherited order, then
    // the rest in theirs).
    std::vector<std::pair<std::string, std::string>> merged;
    for (std::string_view name : DEFAULT_INHERITED_ENV_VARS)
        if (const char* v = std::getenv(std::string(name).c_str())) merged.emplace_back(name, v);
    if (p.env) {
        for (const auto& [k, v] : *p.env) {
            // A name given twice in p.env finds the entry that the first one made, so the later
            // value wins.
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

namespace detail {

// Returns nullopt for a blank line or one that is not JSON. It throws ProtocolError only for
// nesting that is too deep. storage holds the converted text when the codec must decode.
std::optional<Json> stdio_message(std::string_view line, const TextCodec& codec, std::string& storage,
                                  bool padded) {
    // Drops the CR of a CRLF line ending.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
    const std::string_view text = codec.decode(line, storage);
    // A JSON text starts with one of these once its whitespace (or a byte order mark) is passed: a
    // log line mostly shows what it is at its first byte.
    const std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos ||
        std::string_view("{[\"-0123456789tfn\xEF").find(text[start]) == std::string_view::npos) {
        log_debug(kStdioLogger, "Skipping a line that is not JSON", {{"bytes", text.size()}});
        return std::nullopt;
    }
    support::JsonRefusal refusal;
    // The parser reads in place only if the caller says the buffer is padded and the text was not
    // copied by decoding.
    const support::JsonParseOptions options{.padded = padded && text.data() == line.data()};
    if (auto message = support::try_parse_json(text, &refusal, options)) return message;
    if (refusal.too_deep)
        support::raise_from(ProtocolError("malformed message from the MCP server: " + refusal.message),
                            std::make_exception_ptr(support::JsonNestingError(refusal.message)));
    // Servers and the tools they start write log lines to stdout too.
    log_debug(kStdioLogger, "Skipping a line that is not JSON", {{"bytes", text.size()}});
    return std::nullopt;
}

// begin_ marks the first unread byte, and scanned_ marks how far the search for a newline has
// already gone. A partial line is therefore not searched again after each read.
std::optional<std::string_view> LineBuffer::next_line() {
    // Once everything has been consumed, the buffer restarts at its front without moving any
    // bytes.
    if (begin_ == bytes_.size()) {
        begin_ = scanned_ = 0;
        bytes_.clear();
    }
    // Given back once what it holds is small beside it: never while a large line is still growing
    // in it (that holds at least half of it).
    if (bytes_.capacity() > kKeptBuffer && bytes_.size() - begin_ < std::min(kKeptBuffer, bytes_.capacity() / 4)) {
        compact();
        bytes_.shrink(kReadSize);
    }
    for (;;) {
        const std::size_t readable = bytes_.size();
        const std::size_t from = std::max(begin_, scanned_);
        const void* hit = readable > from ? std::memchr(bytes_.data() + from, '\n', readable - from) : nullptr;
        if (!hit) {
            scanned_ = readable;
            return std::nullopt;
        }
        const auto end = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes_.data());
        const std::size_t start = begin_;
        begin_ = scanned_ = end + 1;
        // The first newline after a refused line ends it. The bytes before that newline have
        // already been discarded.
        if (skipping_) {
            skipping_ = false;  // the end of a refused line
            continue;
        }
        return std::string_view(bytes_.data() + start, end - start);
    }
}

std::pair<char*, std::size_t> LineBuffer::prepare(std::size_t want) {
    // While a refused line continues, each new read overwrites the bytes of the last one.
    if (skipping_) {
        begin_ = scanned_ = 0;  // more of a refused line: not kept
        bytes_.clear();
    }
    compact();
    // A full buffer with no newline is refused. Its memory is freed and skipping_ drops everything
    // up to the next newline. Example: with max_line_ = 10 and ten bytes that contain no newline,
    // the next prepare throws.
    if (bytes_.size() >= max_line_) {
        bytes_ = support::PaddedBuffer();
        begin_ = scanned_ = 0;
        skipping_ = true;
        throw ProtocolError("a message of the MCP server exceeds the size limit");
    }
    // The space offered is capped, so the buffer never grows past max_line_.
    const std::size_t space = std::min(want, max_line_ - bytes_.size());
    bytes_.reserve(bytes_.size() + space, max_line_);
    return {bytes_.data() + bytes_.size(), space};
}

void LineBuffer::commit(std::size_t n) { bytes_.resize(bytes_.size() + n); }

// The unread bytes moved to the front: once per read, never once per line.
void LineBuffer::compact() {
    if (begin_ == 0) return;
    std::memmove(bytes_.data(), bytes_.data() + begin_, bytes_.size() - begin_);
    // scanned_ is at or past begin_ here, so subtracting begin_ keeps it on the same byte.
    scanned_ -= begin_;
    bytes_.resize(bytes_.size() - begin_);
    begin_ = 0;
}

}  // namespace detail

// "command" is required, and a non-text value for any text key throws. A null "env" or "cwd"
// counts as absent. Keys that are not read here are ignored.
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
    // The command is resolved against the child's PATH rather than this process's PATH.
    const std::string program = child_process::resolve_command(params.command, path_value, kStartFailed);

    auto [in_r, in_w] = child_process::make_pipe(kStartFailed);
    auto [out_r, out_w] = child_process::make_pipe(kStartFailed);
    // argv[0] is the command as written, while program is its resolved path.
    std::vector<std::string> argv{params.command};
    argv.insert(argv.end(), params.args.begin(), params.args.end());
    child_process::SpawnOptions spawn{.program = program, .argv = std::move(argv), .env = std::move(env),
                                      .cwd = params.cwd, .stdin_fd = in_r.get(), .stdout_fd = out_w.get()};
    const pid_t pid = child_process::spawn(std::move(spawn), kStartFailed);
    // The parent closes its copies of the child's pipe ends. Closing in_ then gives the server end
    // of file, and the child's exit gives receive end of file.
    in_r.reset();
    out_w.reset();
    log_debug(kStdioLogger, "Started the MCP server process", {{"pid", pid}});
    co_return std::make_unique<StdioTransport>(ex, pid, std::move(in_w), std::move(out_r), std::move(codec));
}

}  // namespace vemo_tools::sdk::mcp
