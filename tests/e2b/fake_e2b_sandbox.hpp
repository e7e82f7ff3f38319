#pragma once
// An in-process stand-in for the E2B sandbox service: records every call with what it was given,
// and can script each step with a delay, an exception, streamed output lines and a result. It is
// used from one executor at a time (no locking).

#include "vemo_tools/sdk/e2b/sandbox.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vemo_tools::testing {

namespace e2b = sdk::e2b;
using namespace std::chrono_literals;

// A point where a scripted step waits until the test opens it: the test decides what has
// happened meanwhile, not the clock.
struct Gate {
    bool opened = false;
    std::function<void()> wake = nullptr;
    void open() {
        opened = true;
        if (auto w = std::exchange(wake, nullptr)) w();
    }
};

// One scripted outcome: wait `delay` and at `gate` (both cancellable), then fail with `error`
// unless it is null.
struct Step {
    std::chrono::milliseconds delay = 0ms;
    std::exception_ptr error = nullptr;
    std::shared_ptr<Gate> gate = nullptr;
};

inline boost::asio::awaitable<void> play(const Step& step) {
    if (step.delay > 0ms) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, step.delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (const auto gate = step.gate; gate && !gate->opened) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::time_point::max());
        gate->wake = [&timer] { timer.cancel(); };
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        gate->wake = nullptr;
        if (!gate->opened) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if (step.error) std::rethrow_exception(step.error);
}

// The next scripted step of a queue; an empty queue is an immediate success.
inline Step next(std::deque<Step>& steps) {
    if (steps.empty()) return {};
    Step s = steps.front();
    steps.pop_front();
    return s;
}

template <class E>
std::exception_ptr error(E e) {
    return std::make_exception_ptr(std::move(e));
}

// What one run_code call does: stream `lines` (stderr flag, line), pausing `pause` before each,
// then wait `delay_after`, then fail with `error` or return `result`.
struct RunScript {
    std::vector<std::pair<bool, std::optional<std::string>>> lines = {};
    std::chrono::milliseconds pause = 0ms;
    std::chrono::milliseconds delay_after = 0ms;
    std::exception_ptr error = nullptr;
    e2b::Execution result = {};
};

struct RunCall {
    std::string code;
    std::string language;
    double timeout;
    std::optional<nlohmann::ordered_json> envs;
    bool has_stdout_handler;
    bool has_stderr_handler;
};

class FakeCommands final : public e2b::Commands {
public:
    struct Call {
        std::string cmd;
        double timeout;
        std::optional<nlohmann::ordered_json> envs;
    };
    std::vector<Call> calls;
    Step step;
    e2b::CommandResult result;

    boost::asio::awaitable<e2b::CommandResult> run(std::string cmd, e2b::CommandRunOptions options) override {
        calls.push_back({cmd, options.timeout.count(), options.envs});
        co_await play(step);
        co_return result;
    }
};

class FakeFilesystem final : public e2b::Filesystem {
public:
    struct Read {
        std::string path;
        std::string format;
        std::optional<double> request_timeout;  // none: the connection's
        vemo_tools::sdk::http::Bound bound;
    };
    std::vector<Read> reads;
    Step read_step;
    support::Bytes content = "file-bytes";

    // Each batch, copied.
    std::vector<std::vector<std::pair<std::string, std::string>>> writes;
    std::vector<vemo_tools::sdk::http::Bound> write_bounds;
    Step write_step;
    std::optional<std::size_t> confirm = std::nullopt;  // records answered; none: one per entry

    boost::asio::awaitable<support::Bytes> read(std::string path, e2b::ReadOptions options) override {
        std::optional<double> limit;
        if (options.request_timeout) limit = options.request_timeout->count();
        reads.push_back({path, options.format, limit, options.bound});
        co_await play(read_step);
        co_return content;
    }

    boost::asio::awaitable<std::vector<e2b::WriteInfo>> write_files(std::vector<e2b::WriteEntry> entries,
                                                                    e2b::WriteOptions options) override {
        write_bounds.push_back(options.bound);
        std::vector<std::pair<std::string, std::string>> batch;
        for (const auto& e : entries) batch.emplace_back(e.path, std::string(e.data));
        writes.push_back(std::move(batch));
        co_await play(write_step);
        std::vector<e2b::WriteInfo> out(confirm.value_or(entries.size()));
        co_return out;
    }
};

class FakeSandbox final : public e2b::AsyncSandbox {
public:
    explicit FakeSandbox(std::optional<std::string> id) : id(std::move(id)) {}

    std::optional<std::string> id;
    std::shared_ptr<FakeFilesystem> fs = std::make_shared<FakeFilesystem>();
    std::shared_ptr<FakeCommands> cmds = std::make_shared<FakeCommands>();

    int kills = 0;
    std::deque<Step> kill_steps;

    bool offers_set_timeout = true;
    std::vector<std::int64_t> timeouts;
    Step set_timeout_step;

    bool offers_download_url = true;
    std::string url = "http://127.0.0.1:1/files";
    Step url_step;
    std::vector<std::string> url_paths;

    std::vector<RunCall> runs;
    // Decides each run; none: a successful run with no output.
    std::function<RunScript(const std::string& code)> on_run;

    [[nodiscard]] std::shared_ptr<e2b::Filesystem> files() const override { return fs; }
    [[nodiscard]] std::shared_ptr<e2b::Commands> commands() const override { return cmds; }
    [[nodiscard]] std::optional<std::string> sandbox_id() const override { return id; }

    boost::asio::awaitable<void> kill() override {
        ++kills;
        Step step = next(kill_steps);
        co_await play(step);
    }

    [[nodiscard]] bool has_set_timeout() const override { return offers_set_timeout; }
    [[nodiscard]] bool has_download_url() const override { return offers_download_url; }

    boost::asio::awaitable<void> set_timeout(std::int64_t seconds) override {
        timeouts.push_back(seconds);
        co_await play(set_timeout_step);
    }

    boost::asio::awaitable<std::string> download_url(std::string path) override {
        url_paths.push_back(path);
        co_await play(url_step);
        co_return url;
    }

    boost::asio::awaitable<e2b::Execution> run_code(std::string code, e2b::RunCodeOptions options) override {
        runs.push_back({code, options.language, options.timeout.count(), options.envs,
                        static_cast<bool>(options.on_stdout), static_cast<bool>(options.on_stderr)});
        RunScript script = on_run ? on_run(code) : RunScript{};
        for (const auto& [is_err, line] : script.lines) {
            if (script.pause > 0ms) {
                const Step pause{script.pause, nullptr};  // named: see the GCC 12 coroutine notes
                co_await play(pause);
            }
            e2b::OutputMessage message{line, is_err};
            const auto& handler = is_err ? options.on_stderr : options.on_stdout;
            if (handler) handler(message);
        }
        const Step end{script.delay_after, script.error};
        co_await play(end);
        co_return script.result;
    }
};

class FakeSandboxClient final : public e2b::SandboxClient {
public:
    // One step per attempt, in order; attempts beyond the queue succeed.
    std::deque<Step> create_steps;
    std::vector<e2b::SandboxCreateOptions> calls;
    std::vector<std::shared_ptr<FakeSandbox>> created;
    // Called on each new handle before it is returned, to script it.
    std::function<void(FakeSandbox&)> prepare;

    boost::asio::awaitable<std::shared_ptr<e2b::AsyncSandbox>> create(e2b::SandboxCreateOptions options) override {
        calls.push_back(options);
        Step step = next(create_steps);
        co_await play(step);
        auto sandbox = std::make_shared<FakeSandbox>("sbx-" + std::to_string(calls.size()));
        if (prepare) prepare(*sandbox);
        created.push_back(sandbox);
        co_return sandbox;
    }
};

}  // namespace vemo_tools::testing
