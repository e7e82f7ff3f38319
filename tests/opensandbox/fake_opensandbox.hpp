/*
 * Stands in for the OpenSandbox client layer, async and sync alike. One FakeOpenSandbox, which
 * must be owned by a shared_ptr, holds all state under mutex_. The fake_detail classes each keep a
 * shared_ptr to it. Every operation first goes through enter or enter_sync, which records the call
 * and applies any queued failure or hang. Only then does it answer from the public fields or the
 * on_command and on_code scripts. Scripted runs are replayed through the real ExecutionBuilder by
 * play. Objects from client() and client_sync() therefore share one call log, one file map and one
 * snapshot list.
 */
#pragma once
// A scriptable in-process OpenSandbox for failure tables: every operation records its call, can be
// made to fail (once or several times) or to hang until cancelled, and answers from scripts.
//
//   auto fake = std::make_shared<vemo_test::opensandbox::FakeOpenSandbox>();
//   fake->fail("codes.run", vemo_test::opensandbox::transport_error<SandboxTimeoutException>(
//                               vemo_tools::sdk::http::ReadTimeout("no data")));
//   fake->on_code = [](const std::string& code, const RunCodeOptions&) { return events...; };
//   auto client = fake->client();   // a vemo_tools::sdk::opensandbox::Client

#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vemo_tools/sdk/http/errors.hpp"
#include "vemo_tools/sdk/opensandbox/sandbox.hpp"
#include "vemo_tools/sdk/opensandbox/sync.hpp"
#include "vemo_tools/sdk/opensandbox/wire_stream.hpp"

namespace vemo_test::opensandbox {

namespace os = vemo_tools::sdk::opensandbox;
namespace asio = boost::asio;

// The layer's transport kind `Kind` raised from the HTTP client's error `cause`, as the wire client
// raises it.
template <class Kind, class Cause>
std::exception_ptr transport_error(Cause cause, const std::string& message = "transport failed") {
    // The message joins both parts. For example, ReadTimeout("no data") gives "transport failed:
    // no data". The cause rides along as an exception_ptr, so a test can get the original HTTP
    // error back through exception_object(e.cause()).
    return std::make_exception_ptr(
        vemo_tools::support::with_cause(Kind(message + ": " + cause.what()), std::make_exception_ptr(cause)));
}

// Events of a code run or command, as the daemon streams them.
inline nlohmann::json event(const std::string& type, nlohmann::json fields = nlohmann::json::object()) {
    // The type is set last, so a "type" given in fields is overwritten by the type argument.
    fields["type"] = type;
    return fields;
}

// Public fields are read and written by the fake_detail classes while they hold mutex_. A test
// that changes them during a run should lock mutex_ too.
class FakeOpenSandbox : public std::enable_shared_from_this<FakeOpenSandbox> {
public:
    // Operation names: "create_sandbox", "connect_sandbox", "create_code_interpreter", "get_info",
    // "get_endpoint", "kill", "close", "renew", "commands.run", "commands.interrupt", "files.write_files",
    // "files.read_bytes", "files.create_directories", "codes.create_context", "codes.run", "codes.interrupt",
    // "list_snapshots", "get_snapshot", "create_snapshot", "delete_snapshot".

    // The next call of `op` throws `error` (queued: each call takes one).
    void fail(const std::string& op, std::exception_ptr error, int times = 1) {
        std::lock_guard lock(mutex_);
        // Each repetition queues the same exception_ptr behind any already queued for op. For
        // example, fail("kill", e, 2) makes the next two kill calls throw e. A times of zero or
        // less queues nothing.
        for (int i = 0; i < times; ++i) failures_[op].push_back(error);
    }
    // Calls of `op` wait until cancelled.
    void hang(const std::string& op, bool on = true) {
        std::lock_guard lock(mutex_);
        // The flag stays set for every later call until hang(op, false). Only enter reads it, so
        // sync operations never hang.
        hanging_[op] = on;
    }
    // Every call so far: the operation name, then ":" and its main argument where it has one.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        // A copy is returned, so the caller can inspect it while other calls keep appending.
        return calls_;
    }
    int count(const std::string& op) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& c : calls_)
            if (c == op || c.rfind(op + ":", 0) == 0) ++n;
        return n;
    }

    // Scripts: the events of a command or a code run (applied to the handlers in order; without a
    // terminal event the run fails as a cut stream does). Defaults: a command prints nothing and
    // completes; code completes.
    std::function<std::vector<nlohmann::json>(const std::string&, const os::RunCommandOptions&)> on_command;
    // When a script is empty, the run uses the default events: an init event, then
    // execution_complete.
    std::function<std::vector<nlohmann::json>(const std::string&, const os::RunCodeOptions&)> on_code;

    // Each sandbox object copies this id when it is made, so a later change affects only sandboxes
    // created afterwards.
    std::string sandbox_id = "fake-sbx-1";
    std::map<std::string, std::string> files;  // path -> bytes; written by write_files
    std::vector<std::string> directories;
    std::vector<os::SnapshotInfo> snapshots;
    // Incremented before use, so the first id is "snap-1". Both create_snapshot paths share the
    // counter, so ids never repeat within one fake.
    int snapshots_made = 0;  // numbers the ids of new snapshots ("snap-1", ...)
    // Called, under the lock, with the stored record before get_snapshot answers: a script moves
    // the snapshot's state along here.
    std::function<void(os::SnapshotInfo&)> on_get_snapshot;
    // Appended only after enter lets the call through. A create that was made to fail shows in
    // calls() but not here.
    std::vector<os::SandboxCreateOptions> created;
    // Holds the page size of the latest list_snapshots call: 20 when its filter named none.
    int page_size_seen = 0;

    std::shared_ptr<os::Client> client();
    std::shared_ptr<os::ClientSync> client_sync();

    // Records the call and applies a queued failure or a hang.
    asio::awaitable<void> enter(std::string op, std::string arg = std::string()) {
        std::exception_ptr failure;
        bool hang = false;
        {
            std::lock_guard lock(mutex_);
            // The call is logged before a failure or hang applies, so failed and hung calls still
            // count.
            calls_.push_back(arg.empty() ? op : op + ":" + arg);
            auto it = failures_.find(op);
            if (it != failures_.end() && !it->second.empty()) {
                failure = it->second.front();
                it->second.pop_front();
            }
            // operator[] adds a false entry for an op never passed to hang, which reads as not
            // hanging.
            hang = hanging_[op];
        }
        // A queued failure wins over a hang: the call throws at once instead of waiting.
        if (failure) std::rethrow_exception(failure);
        if (hang) {
            // A timer at time_point::max never fires. Only cancelling the awaiting coroutine, for
            // example through with_timeout, ends the wait.
            asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    // Same bookkeeping as enter, except that hanging_ is never read, so a hang set for an op has
    // no effect here.
    void enter_sync(const std::string& op, const std::string& arg = {}) {
        std::exception_ptr failure;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(arg.empty() ? op : op + ":" + arg);
            auto it = failures_.find(op);
            if (it != failures_.end() && !it->second.empty()) {
                failure = it->second.front();
                it->second.pop_front();
            }
        }
        if (failure) std::rethrow_exception(failure);
    }

    // Handlers see each event up to and including the first one the builder marks done; events
    // after it are ignored. For example, init, stdout "partial" and no completion event reach
    // on_stdout with "partial" and then throw.
    static os::Execution play(const std::vector<nlohmann::json>& events, const os::ExecutionHandlers& handlers,
                              bool command) {
        vemo_tools::sdk::opensandbox::wire::ExecutionBuilder builder(handlers, command);
        for (const auto& e : events) {
            builder.apply(e);
            if (builder.done()) break;
        }
        if (!builder.done()) {
            // The cut stream raises SandboxConnectionException whose message reads "Run failed:
            // the response stream ended before its completion event", with a ReadError as the
            // cause.
            std::rethrow_exception(transport_error<os::SandboxConnectionException>(
                vemo_tools::sdk::http::ReadError("the response stream ended before its completion event"),
                "Run failed"));
        }
        return builder.take();
    }

    // The mutex is public so the fake_detail classes can guard the public fields. std::mutex is
    // not recursive, so on_get_snapshot, which runs under it, must not call fail, hang, calls or
    // count.
    mutable std::mutex mutex_;

private:
    std::vector<std::string> calls_;
    // Per operation, a queue of pending failures. Each call pops at most one from the front.
    std::map<std::string, std::deque<std::exception_ptr>> failures_;
    std::map<std::string, bool> hanging_;
};

namespace fake_detail {

class Commands final : public os::Commands {
public:
    explicit Commands(std::shared_ptr<FakeOpenSandbox> f) : f_(std::move(f)) {}
    asio::awaitable<os::Execution> run(std::string command, os::RunCommandOptions options) override {
        // enter runs first, so a queued failure stops the call before the script runs, and the
        // handlers see nothing.
        co_await f_->enter("commands.run", command);
        auto events = f_->on_command ? f_->on_command(command, options)
                                     : std::vector<nlohmann::json>{event("init", {{"text", "cmd-1"}}),
                                                                   event("execution_complete")};
        co_return FakeOpenSandbox::play(events, options.handlers, true);
    }
    asio::awaitable<void> interrupt(std::string id) override { co_await f_->enter("commands.interrupt", id); }

private:
    std::shared_ptr<FakeOpenSandbox> f_;
};

class Files final : public os::Filesystem {
public:
    explicit Files(std::shared_ptr<FakeOpenSandbox> f) : f_(std::move(f)) {}
    // The logged argument is the paths joined by commas. For example, entries "/a" and "/b" log
    // "files.write_files:/a,/b".
    asio::awaitable<void> write_files(std::vector<os::WriteEntry> entries, os::TransferOptions = {}) override {
        std::string paths;
        for (const auto& e : entries) paths += (paths.empty() ? "" : ",") + e.path;
        co_await f_->enter("files.write_files", paths);
        // The lock is taken only after the co_await, so it is never held across a suspension.
        std::lock_guard lock(f_->mutex_);
        // Written only after enter succeeds. A later write to the same path replaces the bytes.
        for (auto& e : entries) f_->files[e.path] = e.data;
    }
    asio::awaitable<vemo_tools::support::Bytes> read_bytes(std::string path, os::TransferOptions = {}) override {
        co_await f_->enter("files.read_bytes", path);
        std::lock_guard lock(f_->mutex_);
        auto it = f_->files.find(path);
        // A path never written here fails as a 404, and the read_bytes call is still logged.
        if (it == f_->files.end()) throw os::SandboxApiException("Download failed", 404, "UNEXPECTED_RESPONSE");
        co_return it->second;
    }
    asio::awaitable<void> create_directories(std::vector<os::WriteEntry> entries) override {
        std::string paths;
        for (const auto& e : entries) paths += (paths.empty() ? "" : ",") + e.path;
        co_await f_->enter("files.create_directories", paths);
        std::lock_guard lock(f_->mutex_);
        // Appended as given, so duplicates are kept.
        for (auto& e : entries) f_->directories.push_back(e.path);
    }

private:
    std::shared_ptr<FakeOpenSandbox> f_;
};

class Sandbox final : public os::Sandbox {
public:
    // Each sandbox builds its own Commands and Files once. All of them share the fake's state.
    explicit Sandbox(std::shared_ptr<FakeOpenSandbox> f)
        : f_(f), id_(f->sandbox_id), commands_(std::make_shared<Commands>(f)), files_(std::make_shared<Files>(f)) {}
    const std::string& id() const noexcept override { return id_; }
    std::shared_ptr<os::Commands> commands() override { return commands_; }
    std::shared_ptr<os::Filesystem> files() override { return files_; }
    asio::awaitable<os::SandboxInfo> get_info() override {
        co_await f_->enter("get_info");
        os::SandboxInfo info;
        info.id = id_;
        // The state is always "Running", so readiness waits over this fake end on the first poll.
        info.status.state = "Running";
        co_return info;
    }
    asio::awaitable<os::Endpoint> get_endpoint(int port) override {
        std::string arg = std::to_string(port);
        co_await f_->enter("get_endpoint", std::move(arg));
        // The endpoint is fixed whatever the port; the port shows only in the call log.
        co_return os::Endpoint{"127.0.0.1:1/fake", {}};
    }
    asio::awaitable<void> kill() override { co_await f_->enter("kill", id_); }
    asio::awaitable<void> close() override { co_await f_->enter("close", id_); }
    asio::awaitable<std::optional<os::TimePoint>> renew(vemo_tools::support::Seconds) override {
        co_await f_->enter("renew", id_);
        // No new expiry is ever reported.
        co_return std::nullopt;
    }

private:
    std::shared_ptr<FakeOpenSandbox> f_;
    std::string id_;
    std::shared_ptr<Commands> commands_;
    std::shared_ptr<Files> files_;
};

class Codes final : public os::Codes {
public:
    explicit Codes(std::shared_ptr<FakeOpenSandbox> f) : f_(std::move(f)) {}
    asio::awaitable<os::CodeContext> create_context(std::string language) override {
        co_await f_->enter("codes.create_context", language);
        // Every context gets the id "ctx-1", whatever the language.
        co_return os::CodeContext{"ctx-1", language};
    }
    asio::awaitable<os::Execution> run(std::string code, os::RunCodeOptions options) override {
        co_await f_->enter("codes.run", code);
        auto events = f_->on_code ? f_->on_code(code, options)
                                  : std::vector<nlohmann::json>{event("init", {{"text", "exec-1"}}),
                                                                event("execution_complete")};
        co_return FakeOpenSandbox::play(events, options.handlers, false);
    }
    asio::awaitable<void> interrupt(std::string id) override { co_await f_->enter("codes.interrupt", id); }

private:
    std::shared_ptr<FakeOpenSandbox> f_;
};

class Interpreter final : public os::CodeInterpreter {
public:
    // The sandbox is passed through unchanged, so sandbox() returns the very object given to
    // create_code_interpreter.
    Interpreter(std::shared_ptr<FakeOpenSandbox> f, std::shared_ptr<os::Sandbox> s)
        : codes_(std::make_shared<Codes>(std::move(f))), sandbox_(std::move(s)) {}
    std::shared_ptr<os::Codes> codes() override { return codes_; }
    std::shared_ptr<os::Sandbox> sandbox() override { return sandbox_; }

private:
    std::shared_ptr<Codes> codes_;
    std::shared_ptr<os::Sandbox> sandbox_;
};

class Client final : public os::Client {
public:
    explicit Client(std::shared_ptr<FakeOpenSandbox> f) : f_(std::move(f)) {}
    asio::awaitable<std::shared_ptr<os::Sandbox>> create_sandbox(os::SandboxCreateOptions o) override {
        // A snapshot id takes precedence over an image name. With neither, the call is logged as a
        // bare "create_sandbox".
        std::string source = o.snapshot_id ? *o.snapshot_id : o.image ? o.image->image : "";
        co_await f_->enter("create_sandbox", std::move(source));
        {
            std::lock_guard lock(f_->mutex_);
            f_->created.push_back(o);
        }
        // Each call returns a new Sandbox object, all of them with the same id and shared state.
        co_return std::make_shared<Sandbox>(f_);
    }
    asio::awaitable<std::shared_ptr<os::Sandbox>> connect_sandbox(std::string id, os::SandboxConnectOptions) override {
        co_await f_->enter("connect_sandbox", id);
        co_return std::make_shared<Sandbox>(f_);
    }
    asio::awaitable<std::shared_ptr<os::CodeInterpreter>> create_code_interpreter(
        std::shared_ptr<os::Sandbox> s, os::CodeInterpreterCreateOptions) override {
        co_await f_->enter("create_code_interpreter");
        co_return std::make_shared<Interpreter>(f_, std::move(s));
    }

private:
    std::shared_ptr<FakeOpenSandbox> f_;
};

class CommandsSync final : public os::CommandsSync {
public:
    explicit CommandsSync(std::shared_ptr<FakeOpenSandbox> f) : f_(std::move(f)) {}
    // Mirrors the async run, but through enter_sync, so a hang never applies.
    os::Execution run(const std::string& command, const os::RunCommandOptions& options) override {
        f_->enter_sync("commands.run", command);
        auto events = f_->on_command ? f_->on_command(command, options)
                                     : std::vector<nlohmann::json>{event("init", {{"text", "cmd-1"}}),
                                                                   event("execution_complete")};
        return FakeOpenSandbox::play(events, options.handlers, true);
    }

private:
    std::shared_ptr<FakeOpenSandbox> f_;
};

class SandboxSync final : public os::SandboxSync {
public:
    explicit SandboxSync(std::shared_ptr<FakeOpenSandbox> f)
        : f_(f), id_(f->sandbox_id), commands_(std::make_shared<CommandsSync>(f)) {}
    const std::string& id() const noexcept override { return id_; }
    std::shared_ptr<os::CommandsSync> commands() override { return commands_; }
    os::SandboxInfo get_info() override {
        f_->enter_sync("get_info");
        os::SandboxInfo info;
        info.id = id_;
        info.status.state = "Running";
        return info;
    }
    os::SnapshotInfo create_snapshot(const std::optional<std::string>& name) override {
        // A nameless snapshot logs a bare "create_snapshot".
        f_->enter_sync("create_snapshot", name.value_or(""));
        std::lock_guard lock(f_->mutex_);
        os::SnapshotInfo s;
        s.id = "snap-" + std::to_string(++f_->snapshots_made);
        s.sandbox_id = id_;
        s.name = name;
        // A new snapshot starts in "Creating". Only on_get_snapshot moves it on.
        s.status = os::Status{"Creating"};
        // The time is floored to microseconds.
        s.created_at = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
        // The stored record is what list_snapshots and get_snapshot read; the caller gets a copy.
        f_->snapshots.push_back(s);
        return s;
    }
    void kill() override { f_->enter_sync("kill", id_); }
    void close() override { f_->enter_sync("close", id_); }

private:
    std::shared_ptr<FakeOpenSandbox> f_;
    std::string id_;
    std::shared_ptr<CommandsSync> commands_;
};

class ManagerSync final : public os::SandboxManagerSync {
public:
    explicit ManagerSync(std::shared_ptr<FakeOpenSandbox> f) : f_(std::move(f)) {}
    os::PagedSnapshotInfos list_snapshots(const os::SnapshotFilter& filter) override {
        // The logged argument is the page number, "1" when the filter gives none.
        f_->enter_sync("list_snapshots", std::to_string(filter.page.value_or(1)));
        std::lock_guard lock(f_->mutex_);
        std::vector<os::SnapshotInfo> matching;
        for (const auto& s : f_->snapshots) {
            bool state_ok = filter.states.empty();
            // A snapshot passes when no states are given or its status matches any of them. A
            // snapshot with no status matches no state.
            for (const auto& st : filter.states) state_ok = state_ok || (s.status && s.status->state == st);
            if (state_ok && (!filter.name || s.name == filter.name)) matching.push_back(s);
        }
        const int size = filter.page_size.value_or(20);
        const int page = filter.page.value_or(1);
        f_->page_size_seen = size;
        os::PagedSnapshotInfos out;
        // Worked example: 45 matches with size 20. Page 3 starts at 40 and holds items 40 to 44. A
        // page past the end holds none.
        const auto begin = static_cast<std::size_t>((page - 1) * size);
        for (std::size_t i = begin; i < matching.size() && i < begin + static_cast<std::size_t>(size); ++i)
            out.items.push_back(matching[i]);
        // Ceiling division: 45 matches with size 20 give (45 + 19) / 20 = 3 pages. No matches give
        // 0.
        const int pages = static_cast<int>((matching.size() + static_cast<std::size_t>(size) - 1) /
                                           static_cast<std::size_t>(size));
        // The last field is page < pages. So page 2 of 3 reports a later page, and page 3 does
        // not.
        out.pagination = os::PaginationInfo{page, size, static_cast<std::int64_t>(matching.size()), pages, page < pages};
        return out;
    }
    os::SnapshotInfo get_snapshot(const std::string& id) override {
        f_->enter_sync("get_snapshot", id);
        std::lock_guard lock(f_->mutex_);
        for (auto& s : f_->snapshots) {
            if (s.id != id) continue;
            // The hook edits the stored record in place, so its changes persist into later gets
            // and listings.
            if (f_->on_get_snapshot) f_->on_get_snapshot(s);
            return s;
        }
        // Reached only after the call was logged, so a lookup of an unknown id still counts.
        throw os::SandboxApiException("snapshot not found", 404, "SNAPSHOT::NOT_FOUND");
    }
    os::SnapshotInfo create_snapshot(const std::string& sandbox_id, const std::optional<std::string>& name) override {
        // Logged under the same op name as SandboxSync::create_snapshot, so one
        // fail("create_snapshot", ...) queue serves both.
        f_->enter_sync("create_snapshot", name.value_or(""));
        std::lock_guard lock(f_->mutex_);
        os::SnapshotInfo s;
        s.id = "snap-" + std::to_string(++f_->snapshots_made);
        s.sandbox_id = sandbox_id;
        s.name = name;
        s.status = os::Status{"Creating"};
        s.created_at = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
        f_->snapshots.push_back(s);
        return s;
    }
    void delete_snapshot(const std::string& id) override {
        f_->enter_sync("delete_snapshot", id);
        std::lock_guard lock(f_->mutex_);
        // Removes every record with that id. An unknown id is no error.
        std::erase_if(f_->snapshots, [&](const os::SnapshotInfo& s) { return s.id == id; });
    }
    // Logged as a bare "close", while a sandbox logs "close:<id>". count("close") counts both.
    void close() override { f_->enter_sync("close"); }

private:
    std::shared_ptr<FakeOpenSandbox> f_;
};

class ClientSync final : public os::ClientSync {
public:
    explicit ClientSync(std::shared_ptr<FakeOpenSandbox> f) : f_(std::move(f)) {}
    std::shared_ptr<os::SandboxSync> create_sandbox(const os::SandboxCreateOptions& o) override {
        f_->enter_sync("create_sandbox", o.snapshot_id ? *o.snapshot_id : o.image ? o.image->image : "");
        {
            std::lock_guard lock(f_->mutex_);
            f_->created.push_back(o);
        }
        return std::make_shared<SandboxSync>(f_);
    }
    // The connection config is ignored; each call returns a new manager over the same snapshots.
    std::shared_ptr<os::SandboxManagerSync> create_manager(const os::ConnectionConfigSync&) override {
        f_->enter_sync("create_manager");
        return std::make_shared<ManagerSync>(f_);
    }

private:
    std::shared_ptr<FakeOpenSandbox> f_;
};

}  // namespace fake_detail

inline std::shared_ptr<os::Client> FakeOpenSandbox::client() {
    // shared_from_this throws std::bad_weak_ptr when the fake is not owned by a shared_ptr, hence
    // std::make_shared in the usage above. Each call returns a new client.
    return std::make_shared<fake_detail::Client>(shared_from_this());
}
inline std::shared_ptr<os::ClientSync> FakeOpenSandbox::client_sync() {
    return std::make_shared<fake_detail::ClientSync>(shared_from_this());
}

}  // namespace vemo_test::opensandbox
