#pragma once
// The execute-code tool: the model's one way to run code in a sandbox.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemo_inference/attachment.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/code_interpreter_sandbox.hpp"
#include "vemo_tools/sdk/langchain/tools.hpp"

namespace vemo_tools::code_interpreter::code_interpreter::tools {

inline constexpr std::string_view EXECUTE_CODE_TOOL_NAME = "execute_code_tool";

// The output text of one completed run. The tool leaves `tool_call_id` empty; whoever invoked the
// tool for a model's tool call stamps the entry with that call's id.
struct ExecutionOutput {
    std::string text;
    std::optional<std::string> tool_call_id = std::nullopt;

    friend bool operator==(const ExecutionOutput&, const ExecutionOutput&) = default;
};

using ExecutionOutputs = std::vector<ExecutionOutput>;

// A tool named "execute_code_tool" with the arguments `code` (string, required) and `timeout`
// (seconds, default 30; zero or less: no limit). Each call runs `code` in `sandbox` with `files`
// uploaded first, appends one entry to `execution_outputs` for every run that returns a result,
// and answers with the stripped output, "Code executed successfully (no output)", or
// "Error: <error, else stderr>". Bad arguments raise (std::invalid_argument, support::TypeError),
// and so does the sandbox; nothing is appended then. The tool shares the sandbox and the list with
// the caller. A null sandbox or list throws std::invalid_argument.
[[nodiscard]] sdk::langchain::StructuredTool create_execute_code_tool(
    std::shared_ptr<code_sandbox::CodeInterpreterSandbox> sandbox, std::shared_ptr<ExecutionOutputs> execution_outputs,
    std::vector<vemo_inference::Attachment> files = {});

}  // namespace vemo_tools::code_interpreter::code_interpreter::tools
