/*
 * Scripted fakes of a model invoker and a code sandbox for interpreter tests. Each call records
 * its arguments, then takes its outcome from a queue or map the test fills beforehand: it returns
 * a value, rethrows a stored exception, or, for Hang, waits until cancelled. Queued steps are
 * consumed front first, one per call, so a test pushes one step for every call it expects; running
 * out is a logic_error. Downloads are looked up by path and not consumed.
 */
#pragma once
// Scripted stand-ins for a model invoker and a sandbox, recording what the interpreter hands them.

#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vemo_inference/lm_invoker.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/code_interpreter_sandbox.hpp"

namespace vemo_tools::testing {

// Waits until cancelled.
inline boost::asio::awaitable<void> wait_forever() {
    // The timer runs on the awaiting coroutine's executor; unless the wait is cancelled it lasts
    // 24 hours.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// A step that makes the call wait until cancelled instead of giving a result.
struct Hang {};

class ScriptedInvoker final : public vemo_inference::BaseLMInvoker {
public:
    using Step = std::variant<vemo_inference::LMResponse, std::exception_ptr, Hang>;

    // One step per invoke, taken from the front.
    std::deque<Step> responses;
    std::vector<std::vector<sdk::langchain::StructuredTool>> set_tools_calls;
    std::vector<std::vector<vemo_inference::Message>> prompts;
    std::vector<nlohmann::ordered_json> options;

    void set_tools(std::vector<sdk::langchain::StructuredTool> tools) override { set_tools_calls.push_back(std::move(tools)); }

    boost::asio::awaitable<vemo_inference::LMResponse> invoke(std::vector<vemo_inference::Message> prompt,
                                                              vemo_inference::InvokeOptions invoke_options) override {
        // The prompt and options are recorded before anything can throw or hang, so every call is
        // seen by the test.
        prompts.push_back(std::move(prompt));
        options.push_back(invoke_options.extra);
        if (responses.empty()) throw std::logic_error("no scripted response left");
        auto step = std::move(responses.front());
        responses.pop_front();
        // Cancellation ends this wait with an error, so a hung call never reaches the return
        // below.
        if (std::holds_alternative<Hang>(step)) co_await wait_forever();
        if (auto* error = std::get_if<std::exception_ptr>(&step)) std::rethrow_exception(*error);
        co_return std::get<vemo_inference::LMResponse>(std::move(step));
    }
};

class ScriptedSandbox final : public code_interpreter::code_sandbox::CodeInterpreterSandbox {
public:
    using ExecutionResult = code_interpreter::code_sandbox::ExecutionResult;
    using Run = std::variant<ExecutionResult, std::exception_ptr, Hang>;
    using Download = std::variant<std::optional<support::Bytes>, std::exception_ptr, Hang>;

    struct RunCall {
        std::string code;
        std::optional<support::Seconds> timeout;
        std::vector<vemo_inference::Attachment> files;
        std::optional<std::string> upload_dir;
    };

    // Defaults to python with /files as the upload directory; additional_packages is left empty.
    explicit ScriptedSandbox(std::string language = "python",
                             std::optional<std::string> upload_dir = std::string("/files"))
        : CodeInterpreterSandbox(Options{.language = std::move(language), .additional_packages = {}}),
          upload_dir_(std::move(upload_dir)) {}

    std::deque<Run> runs;
    std::vector<RunCall> run_calls;
    // Keyed by exact path; a path absent from the map gives nullopt, and entries stay in place, so
    // the same path answers the same way on every download.
    std::map<std::string, Download> files_in_sandbox;
    std::vector<std::string> downloads;

    boost::asio::awaitable<ExecutionResult> execute_code(std::string code,
                                                         code_interpreter::code_sandbox::ExecuteCodeOptions options) override {
        // Copies the code and options before the queue is checked, so even a call that finds no
        // step left is recorded.
        run_calls.push_back(RunCall{.code = code, .timeout = options.timeout, .files = options.files, .upload_dir = options.upload_dir});
        if (runs.empty()) throw std::logic_error("no scripted run left");
        auto step = std::move(runs.front());
        runs.pop_front();
        if (std::holds_alternative<Hang>(step)) co_await wait_forever();
        if (auto* error = std::get_if<std::exception_ptr>(&step)) std::rethrow_exception(*error);
        co_return std::get<ExecutionResult>(std::move(step));
    }

    boost::asio::awaitable<std::optional<support::Bytes>> download_file(std::string file_path, DownloadOptions) override {
        downloads.push_back(file_path);
        const auto it = files_in_sandbox.find(file_path);
        if (it == files_in_sandbox.end()) co_return std::nullopt;
        if (std::holds_alternative<Hang>(it->second)) co_await wait_forever();
        if (auto* error = std::get_if<std::exception_ptr>(&it->second)) std::rethrow_exception(*error);
        co_return std::get<std::optional<support::Bytes>>(it->second);
    }

    // Any call is a logic_error, raised once the returned awaitable is awaited.
    boost::asio::awaitable<ExecutionResult> execute_command(std::string, code_interpreter::code_sandbox::ExecuteCommandOptions) override {
        throw std::logic_error("not scripted");
        co_return ExecutionResult{};
    }
    boost::asio::awaitable<void> set_timeout(std::int64_t) override { co_return; }
    [[nodiscard]] std::optional<std::string> sandbox_id() const override { return "scripted"; }
    boost::asio::awaitable<void> terminate(TerminateOptions) override { co_return; }

protected:
    // The upload directory given at construction, nullopt included, is what the base sees as its
    // default.
    [[nodiscard]] std::optional<std::string_view> _default_upload_dir() const override { return upload_dir_; }

private:
    std::optional<std::string> upload_dir_;
};

}  // namespace vemo_tools::testing
