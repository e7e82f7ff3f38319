/*
 * Runs a test sandbox as one python3 driver process that it talks to over a Unix socket pair, one
 * JSON object per line. create builds the object, spawn starts the driver with its end of the pair
 * on fd 3, and handshake waits for its "ready" message. Every later operation goes through
 * request. request tags the message with a fresh id, writes it, and reads lines through
 * read_message until the matching "result" arrives; busy_ allows only one operation at a time.
 * When a time limit runs out, request sends SIGINT, waits interrupt_grace_ for the result, and
 * otherwise kills the process group. terminate closes the driver's input and waits for it to exit;
 * kill_and_reap, also called by the destructor, kills and reaps whatever remains.
 */
#include "tests/code_interpreter/local_python_sandbox.hpp"

#include "vemo_test_paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/base64.hpp"
#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/text.hpp"

// The host environment that spawn copies, with overrides, into the child's envp.
extern char** environ;

namespace vemo_tools::testing {

namespace asio = boost::asio;
using code_interpreter::SandboxExecutionError;
using code_interpreter::SandboxStartError;
using code_interpreter::Stage;
using code_interpreter::code_sandbox::ExecuteCodeOptions;
using code_interpreter::code_sandbox::ExecuteCommandOptions;
using code_interpreter::code_sandbox::ExecutionResult;
using code_interpreter::code_sandbox::ExecutionStatus;
using code_interpreter::code_sandbox::OutputCallback;
using code_interpreter::code_sandbox::UploadEntry;
using support::Seconds;

namespace {

// Wraps an errno value in a std::system_error of the generic category, with `what` naming the
// failed call.
std::system_error os_error(const char* what, int err) { return {err, std::generic_category(), what}; }

// RAII holder, so spawn destroys the file actions on every exit path, including when it throws.
struct SpawnFileActions {
    posix_spawn_file_actions_t actions{};
    SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Same RAII pattern for the spawn attributes.
struct SpawnAttributes {
    posix_spawnattr_t attributes{};
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// Built outside coroutines: GCC 12 cannot keep an initializer list of literals in a coroutine frame.
nlohmann::json make_request(std::string_view op, std::string_view key = {}, nlohmann::json value = nullptr) {
    // The key is added only when one is given: make_request("exec", "code", code) yields
    // {"op":"exec","code":...}, while make_request("x") yields just {"op":"x"}.
    nlohmann::json message = nlohmann::json::object();
    message["op"] = op;
    if (!key.empty()) message[std::string(key)] = std::move(value);
    return message;
}

nlohmann::json file_entry(const std::string& path, std::string_view data) {
    nlohmann::json entry = nlohmann::json::object();
    entry["path"] = path;
    // Base64 keeps binary file contents intact inside the JSON text line.
    entry["data"] = support::base64_encode(data);
    return entry;
}

// Waits on a steady_timer on the current coroutine's executor, so the thread is never blocked; the
// fractional Seconds value is cast to the clock's own duration.
asio::awaitable<void> sleep_for(Seconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Only language and additional_packages reach the base class. The rest of options is used by spawn
// and handshake through create.
LocalPythonSandbox::LocalPythonSandbox(Passkey, asio::any_io_executor executor, Options options)
    : CodeInterpreterSandbox({.language = std::move(options.language),
                              .additional_packages = std::move(options.additional_packages)}),
      socket_(std::move(executor)),
      interrupt_grace_(options.interrupt_grace) {
    // mkdtemp rewrites the X's in the buffer in place, which is why pattern is passed by data()
    // and read back afterwards; dir_ and dir_text_ then hold the same created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "vemo-local-python-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw os_error("mkdtemp", errno);
    dir_ = pattern;
    dir_text_ = pattern;
}

// The process is killed first so nothing is still writing into the directory while it is removed;
// the error_code overload keeps the destructor from throwing.
LocalPythonSandbox::~LocalPythonSandbox() {
    kill_and_reap();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::optional<pid_t> LocalPythonSandbox::pid() const noexcept {
    // pid_ is -1 before spawn, after a failed spawn and after kill_and_reap or a reaped terminate.
    return pid_ > 0 ? std::optional<pid_t>(pid_) : std::nullopt;
}

void LocalPythonSandbox::spawn(const Options& options) {
    int fds[2];
    // fds[0] stays with this object as socket_, and fds[1] becomes the child's fd 3. SOCK_CLOEXEC
    // does not affect the child's copy, because the dup2 below creates a new descriptor without
    // that flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw os_error("socketpair", errno);
    socket_.assign(asio::local::stream_protocol(), fds[0]);

    SpawnFileActions fa;
    const std::string log = (dir_ / ".driver.log").string();
    // Order matters: fd 1 must be opened on .driver.log before it is duplicated onto 2, so stdout
    // and stderr share the log that driver_log_tail reads. closefrom(4) leaves the child only fds
    // 0 to 3, and the chdir makes relative paths land in the upload directory.
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa.actions, 1, 2);
    posix_spawn_file_actions_adddup2(&fa.actions, fds[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 4);
    posix_spawn_file_actions_addchdir_np(&fa.actions, dir_text_.c_str());

    // Its own process group (so a kill reaches pip's children too), default signal handling and
    // nothing blocked, whatever the test process does with its signals.
    SpawnAttributes sa;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&sa.attributes, &none);
    posix_spawnattr_setsigdefault(&sa.attributes, &defaults);
    // A process group of 0 makes the child the leader of a new group whose id equals its pid,
    // which is what kill(-pid_) in kill_and_reap and terminate relies on.
    posix_spawnattr_setpgroup(&sa.attributes, 0);
    posix_spawnattr_setflags(&sa.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    // A host entry is dropped when its name matches any options.env key, and all options.env pairs
    // are appended afterwards. For example, a host PATH=/usr/bin with env {{"PATH","/x"}} leaves
    // only PATH=/x. An entry without '=' is compared as a whole.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : options.env) replaced = replaced || key == name;
        if (!replaced) env_strings.emplace_back(entry);
    }
    for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);
    // envp points into env_strings, which must outlive the posix_spawnp call; the trailing nullptr
    // terminates the array.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string python = options.python;
    std::string driver = VEMO_LOCAL_PYTHON_DRIVER;
    // argv needs non-const char*, hence the local copies of python and the driver path.
    std::vector<char*> argv{python.data(), driver.data(), nullptr};

    // posix_spawnp searches PATH only when python has no '/'. The parent closes fds[1] whether or
    // not the spawn succeeded, so only the child holds that end. posix_spawnp returns the error
    // number itself instead of setting errno, which is why strerror takes rc.
    const int rc = ::posix_spawnp(&pid_, python.c_str(), &fa.actions, &sa.attributes, argv.data(), envp.data());
    ::close(fds[1]);
    if (rc != 0) {
        pid_ = -1;
        throw SandboxStartError(fmt::format("cannot start {}: {}", python, std::strerror(rc)),
                                {.stage = Stage::PROCESS_START});
    }
}

asio::awaitable<std::shared_ptr<LocalPythonSandbox>> LocalPythonSandbox::create(Options options) {
    // If spawn throws, the last shared_ptr drops here and the destructor removes the directory.
    auto sandbox = std::make_shared<LocalPythonSandbox>(Passkey{}, co_await asio::this_coro::executor, options);
    sandbox->spawn(options);
    std::exception_ptr failure;
    // The exception is stored, not handled in place, because co_await may not appear inside a
    // catch handler and the rollback below must await terminate.
    try {
        co_await sandbox->handshake(options.ready_timeout);
        co_await sandbox->_setup_python_channels();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto teardown = [](std::shared_ptr<LocalPythonSandbox> s) -> asio::awaitable<void> {
            TerminateOptions options;
            co_await s->terminate(options);
        };
        // The original failure is rethrown after the rollback, so the caller sees the handshake or
        // setup error, never a teardown error.
        co_await _shielded_rollback(teardown(sandbox));
        std::rethrow_exception(failure);
    }
    co_return sandbox;
}

asio::awaitable<void> LocalPythonSandbox::handshake(Seconds limit) {
    std::exception_ptr failure;
    try {
        // The first line from the driver must arrive within limit and carry type "ready"; anything
        // else counts as a start failure.
        const auto ready = co_await support::with_timeout(read_message(), limit);
        if (ready.value("type", std::string()) != "ready") throw std::runtime_error("unexpected first message " + ready.dump());
        id_ = fmt::format("local-python-{}", pid_);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellation passes through unchanged; every other failure becomes a SandboxStartError at
    // PROCESS_START, with the log tail appended and the cause chained.
    if (support::is_cancellation(failure)) std::rethrow_exception(failure);
    support::raise_from(SandboxStartError(fmt::format("local python did not start: {}{}",
                                                      support::exception_object(failure)->what(), driver_log_tail()),
                                          {.stage = Stage::PROCESS_START}),
                        failure);
}

std::string LocalPythonSandbox::driver_log_tail() const {
    std::ifstream in(dir_ / ".driver.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps only the last 2000 characters: a 2500-character log loses its first 500.
    if (text.size() > 2000) text.erase(0, text.size() - 2000);
    // The leading newline lets callers append the tail directly to a one-line message; a missing
    // or empty log adds nothing.
    return text.empty() ? std::string() : "\n" + text;
}

asio::awaitable<nlohmann::json> LocalPythonSandbox::read_message() {
    for (;;) {
        // inbuf_ keeps bytes past the first newline, so several messages delivered by one read are
        // returned one per call. A read error or end of stream throws out of async_read_some.
        if (const auto end = inbuf_.find('\n'); end != std::string::npos) {
            auto message = nlohmann::json::parse(std::string_view(inbuf_).substr(0, end));
            inbuf_.erase(0, end + 1);
            co_return message;
        }
        char chunk[64 * 1024];
        const std::size_t n = co_await socket_.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        inbuf_.append(chunk, n);
    }
}

asio::awaitable<LocalPythonSandbox::Reply> LocalPythonSandbox::request(nlohmann::json message,
                                                                       std::optional<Seconds> limit,
                                                                       OutputCallback on_stdout,
                                                                       OutputCallback on_stderr) {
    // A closed socket means kill_and_reap or terminate already ran.
    if (!socket_.is_open()) throw code_interpreter::SandboxNotInitializedError();
    if (busy_) throw std::logic_error("LocalPythonSandbox runs one operation at a time");
    busy_ = true;
    // Idle clears busy_ on every exit from request, including exceptions and cancellation.
    struct Idle {
        bool& busy;
        ~Idle() { busy = false; }
    } idle{busy_};

    // Ids only grow, starting at 1, so a line carrying a smaller id belongs to a request that was
    // abandoned by a timeout or cancellation.
    const std::int64_t id = ++next_id_;
    message["id"] = id;
    const std::string line = message.dump() + "\n";
    co_await asio::async_write(socket_, asio::buffer(line), asio::use_awaitable);

    // Reads until this request's result; lines of an earlier, abandoned request are skipped.
    auto wait_result = [this, id, on_stdout = std::move(on_stdout),
                        on_stderr = std::move(on_stderr)]() -> asio::awaitable<nlohmann::json> {
        for (;;) {
            auto m = co_await read_message();
            if (m.value("id", std::int64_t{-1}) != id) continue;
            const auto type = m.value("type", std::string());
            if (type == "result") co_return m;
            // Any message that is neither "result" nor "stdout" goes to on_stderr.
            const auto& callback = type == "stdout" ? on_stdout : on_stderr;
            if (callback) callback(m.value("line", std::string()));
        }
    };

    std::exception_ptr failure;
    Reply reply;
    try {
        reply.message = co_await support::with_optional_timeout(wait_result(), limit);
        co_return reply;
    } catch (...) {
        failure = std::current_exception();
    }
    if (support::is_cancellation(failure)) {
        interrupt();  // the run must not go on behind the next request
        std::rethrow_exception(failure);
    }
    // Any other failure, such as end of stream, a write error or an unparsable line, leaves the
    // channel unusable, so the process is killed and reaped before the error is raised.
    if (!support::is_timeout_error(*support::exception_object(failure))) {
        kill_and_reap();
        support::raise_from(support::Chained<std::runtime_error>("local python channel failed" + driver_log_tail()), failure);
    }
    // Time limit reached: SIGINT asks the run to stop, and a second wait collects the same id's
    // result within interrupt_grace_. That result is discarded, and reply.message stays null.
    interrupt();
    failure = nullptr;
    try {
        (void)co_await support::with_timeout(wait_result(), interrupt_grace_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (support::is_cancellation(failure)) std::rethrow_exception(failure);
    // The run ignored the interrupt: give the process up rather than leave it running.
    if (failure) kill_and_reap();
    // timed_out is set whether or not the process survived; pid() tells the two apart afterwards.
    reply.timed_out = true;
    co_return reply;
}

void LocalPythonSandbox::interrupt() noexcept {
    // Sent to the driver alone, not to its group.
    if (pid_ > 0) ::kill(pid_, SIGINT);
}

void LocalPythonSandbox::kill_and_reap() noexcept {
    boost::system::error_code ignored;
    // Closing first makes every later request fail with SandboxNotInitializedError. A second call
    // is harmless, since pid_ is -1 by then.
    socket_.close(ignored);
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    // Retried on EINTR so the child is reaped rather than left as a zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

asio::awaitable<ExecutionResult> LocalPythonSandbox::execute_code(std::string code, ExecuteCodeOptions options) {
    const double start = code_interpreter::code_sandbox::wall_clock_seconds();
    // Only SandboxExecutionError from the upload is turned into an ERROR result; any other
    // exception propagates to the caller.
    if (!options.files.empty()) {
        std::exception_ptr upload_failure;
        try {
            co_await _upload_files(options.files, options.upload_dir, options.trace);
        } catch (const SandboxExecutionError&) {
            upload_failure = std::current_exception();
        }
        if (upload_failure) {
            co_return ExecutionResult::create(
                ExecutionStatus::ERROR, std::move(code),
                {.error = support::exception_object(upload_failure)->what(),
                 .duration_ms = code_interpreter::code_sandbox::calculate_duration_ms(start)});
        }
    }
    const auto limit = code_interpreter::code_sandbox::resolve_timeout(options.timeout);
    const Reply reply = co_await request(make_request("exec", "code", code), limit, options.on_stdout, options.on_stderr);
    const auto duration = code_interpreter::code_sandbox::calculate_duration_ms(start);
    // A timed-out reply implies a limit was set, since request only times out with one. For
    // example, 2.5 gives "Execution exceeded timeout of 2.5 seconds".
    if (reply.timed_out) {
        co_return ExecutionResult::create(
            ExecutionStatus::TIMEOUT, std::move(code),
            {.error = fmt::format("Execution exceeded timeout of {} seconds", support::number_text(limit->count())),
             .duration_ms = duration});
    }
    const auto& m = reply.message;
    // A reply without "ok" counts as an error.
    co_return ExecutionResult::create(m.value("ok", false) ? ExecutionStatus::SUCCESS : ExecutionStatus::ERROR,
                                      std::move(code),
                                      {.stdout = m.value("stdout", std::string()),
                                       .stderr = m.value("stderr", std::string()),
                                       .error = m.value("error", std::string()),
                                       .duration_ms = duration});
}

asio::awaitable<ExecutionResult> LocalPythonSandbox::execute_command(std::string cmd, ExecuteCommandOptions options) {
    const double start = code_interpreter::code_sandbox::wall_clock_seconds();
    const auto limit = code_interpreter::code_sandbox::resolve_timeout(options.timeout);
    nlohmann::json message = make_request("command", "cmd", cmd);
    // The driver enforces the command's own limit. The local wait allows interrupt_grace_ more, so
    // the driver's own timeout report normally arrives first: 0.3 s with a 5 s grace waits 5.3 s.
    message["timeout"] = limit ? nlohmann::json(limit->count()) : nlohmann::json(nullptr);
    // Converted through its text into a plain nlohmann::json.
    message["env"] = options.env ? nlohmann::json::parse(options.env->dump()) : nlohmann::json(nullptr);
    const Reply reply =
        co_await request(std::move(message), limit ? std::optional<Seconds>(*limit + interrupt_grace_) : std::nullopt);
    const auto duration = code_interpreter::code_sandbox::calculate_duration_ms(start);
    const auto& m = reply.message;
    // Either the driver's own "timeout" flag or the local limit produces TIMEOUT.
    if (reply.timed_out || m.value("timeout", false)) {
        co_return ExecutionResult::create(
            ExecutionStatus::TIMEOUT, std::move(cmd),
            {.error = fmt::format("Execution exceeded timeout of {} seconds", support::number_text(limit->count())),
             .duration_ms = duration});
    }
    co_return ExecutionResult::create(m.value("ok", false) ? ExecutionStatus::SUCCESS : ExecutionStatus::ERROR,
                                      std::move(cmd),
                                      {.stdout = m.value("stdout", std::string()),
                                       .stderr = m.value("stderr", std::string()),
                                       .error = m.value("error", std::string()),
                                       .duration_ms = duration});
}

// Accepts and ignores the value; the process has no lifetime limit.
asio::awaitable<void> LocalPythonSandbox::set_timeout(std::int64_t) { co_return; }

// Set by handshake and cleared by terminate.
std::optional<std::string> LocalPythonSandbox::sandbox_id() const { return id_; }

asio::awaitable<void> LocalPythonSandbox::_write_files(std::vector<UploadEntry> entries, support::Deadline) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& entry : entries) {
        files.push_back(file_entry(entry.path, entry.data));
    }
    // All entries go in one "write" request with a fixed 30-second limit; the deadline argument is
    // not used.
    const Reply reply = co_await request(make_request("write", "files", std::move(files)), Seconds(30));
    if (reply.timed_out || !reply.message.value("ok", false)) {
        throw std::runtime_error(reply.timed_out ? "write timed out" : reply.message.value("error", std::string()));
    }
}

asio::awaitable<std::optional<support::Bytes>> LocalPythonSandbox::download_file(std::string file_path,
                                                                                DownloadOptions options) {
    // Falls back to DEFAULT_DOWNLOAD_TIMEOUT when options.timeout gives none.
    const auto limit = code_interpreter::code_sandbox::resolve_timeout(
        options.timeout, Seconds(code_interpreter::code_sandbox::DEFAULT_DOWNLOAD_TIMEOUT));
    std::exception_ptr failure;
    try {
        const Reply reply = co_await request(make_request("read", "path", file_path), limit);
        if (reply.timed_out || !reply.message.value("ok", false)) co_return std::nullopt;
        co_return support::base64_decode(reply.message.value("data", std::string()));
    } catch (...) {
        failure = std::current_exception();
    }
    // Only cancellation escapes. A missing file, a time-out or a failed channel all yield nullopt;
    // a failed channel has also had its process killed inside request.
    if (support::is_cancellation(failure)) std::rethrow_exception(failure);
    co_return std::nullopt;
}

asio::awaitable<void> LocalPythonSandbox::terminate(TerminateOptions options) {
    // Written as !(x > 0) so a NaN timeout is rejected too.
    if (!(options.timeout.count() > 0)) throw std::invalid_argument("`timeout` must be positive");
    boost::system::error_code ignored;
    socket_.close(ignored);  // the driver ends at the end of its input
    id_.reset();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.timeout / 2);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            ::kill(-pid_, SIGKILL);  // whatever it left behind in its group
            pid_ = -1;
            co_return;
        }
        co_await sleep_for(Seconds(0.02));
    }
    // The driver did not exit in time: kill the group and reap it.
    kill_and_reap();
}

}  // namespace vemo_tools::testing
