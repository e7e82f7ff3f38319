/*
 * Builds the execute-code tool: a named structured tool whose function checks the model's
 * arguments, runs the code in the shared sandbox with the given files, records the output text and
 * answers with a short text. create_execute_code_tool packs the sandbox, the outputs list and the
 * files into one const ToolState owned by the tool's function. Each call starts a fresh
 * execute_code_tool coroutine that holds that state.
 */
#include "vemo_tools/code_interpreter/code_interpreter/tools/tools.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/text.hpp"

namespace vemo_tools::code_interpreter::code_interpreter::tools {

namespace {

using Json = sdk::langchain::Json;
using code_sandbox::ExecutionStatus;

constexpr std::string_view DESCRIPTION_TEMPLATE =
    "Execute {} code in a secure sandbox environment. Each code execution starts completely fresh with no "
    "memory of previous executions. Use print() statements to display results, as only printed output is "
    "visible.";

// Advertised as the schema's default and used when the timeout is missing.
constexpr int DEFAULT_TOOL_TIMEOUT = 30;

// Immutable once built; the list and the sandbox are shared through pointers, so the caller sees
// every append.
struct ToolState {
    std::shared_ptr<code_sandbox::CodeInterpreterSandbox> sandbox;
    std::shared_ptr<ExecutionOutputs> outputs;
    std::vector<vemo_inference::Attachment> files;
};

Json args_schema() {
    return Json{{"type", "object"},
                {"properties",
                 {{"code", {{"type", "string"}, {"description", "The code to execute in the sandbox."}}},
                  {"timeout",
                   {{"type", "integer"},
                    {"default", DEFAULT_TOOL_TIMEOUT},
                    {"description", "Maximum execution time in seconds."}}}}},
                {"required", Json::array({"code"})}};
}

std::string read_code(const Json& args) {
    const auto it = args.find("code");
    // Missing or null raises invalid_argument; a non-string raises TypeError, e.g. "code must be a
    // string, got 42".
    if (it == args.end() || it->is_null()) throw std::invalid_argument("code is required");
    if (!it->is_string()) throw support::TypeError(fmt::format("code must be a string, got {}", it->dump()));
    return it->get<std::string>();
}

support::Seconds read_timeout(const Json& args) {
    const auto it = args.find("timeout");
    if (it == args.end()) return support::Seconds(DEFAULT_TOOL_TIMEOUT);
    if (!it->is_number()) {
        throw support::TypeError(fmt::format("timeout must be a number of seconds, got {}", it->dump()));
    }
    // Any JSON number is read as a double, so 2 becomes 2.0 seconds.
    return support::Seconds(it->get<double>());
}

// Each execution starts completely fresh with no memory of previous executions, and only printed
// output is visible in the result. Answers with the execution output or an error message.
boost::asio::awaitable<Json> execute_code_tool(std::shared_ptr<const ToolState> state, Json args) {
    // The arguments are checked before the sandbox is touched, so a bad call appends nothing.
    auto code = read_code(args);
    code_sandbox::ExecuteCodeOptions options;
    options.timeout = read_timeout(args);
    options.files = state->files;
    auto result = co_await state->sandbox->execute_code(std::move(code), std::move(options));
    // Each returned result is recorded, failed or not, with no call id yet.
    state->outputs->push_back(ExecutionOutput{.text = result.text});
    if (result.status == ExecutionStatus::SUCCESS) {
        if (result.text.empty()) co_return Json("Code executed successfully (no output)");
        // The emptiness check comes before stripping, so whitespace-only output returns an empty
        // string, not the success text.
        co_return Json(std::string(support::strip(result.text)));
    }
    // The error text is preferred; stderr is used only when the error is empty.
    co_return Json(fmt::format("Error: {}", result.error.empty() ? result.stderr : result.error));
}

}  // namespace

sdk::langchain::StructuredTool create_execute_code_tool(std::shared_ptr<code_sandbox::CodeInterpreterSandbox> sandbox,
                                                        std::shared_ptr<ExecutionOutputs> execution_outputs,
                                                        std::vector<vemo_inference::Attachment> files) {
    if (!sandbox) throw std::invalid_argument("sandbox is required");
    if (!execution_outputs) throw std::invalid_argument("execution_outputs is required");
    // fmt::runtime, because the template is a plain string_view; the sandbox's language fills the
    // "{}".
    auto description = fmt::format(fmt::runtime(DESCRIPTION_TEMPLATE), sandbox->language);
    auto state = std::make_shared<const ToolState>(
        ToolState{.sandbox = std::move(sandbox), .outputs = std::move(execution_outputs), .files = std::move(files)});
    // Not a coroutine itself: the frame owns the state, whatever becomes of this function object.
    auto fn = [state = std::move(state)](Json args) { return execute_code_tool(state, std::move(args)); };
    return sdk::langchain::tool(std::string(EXECUTE_CODE_TOOL_NAME), std::move(description), args_schema(), std::move(fn));
}

}  // namespace vemo_tools::code_interpreter::code_interpreter::tools
