#pragma once
// The code interpreter: a language model answers a message and may run code in a sandbox any
// number of times through the execute-code tool; the files its answer links to are fetched from
// the sandbox and returned with one code-execution result per tool call.
//
//   SandboxCodeInterpreter interpreter(sandbox, invoker);
//   ExecuteOptions options;  // named: GCC 12 destroys a braced temporary in co_await twice
//   options.files = {csv};
//   auto answer = co_await interpreter.execute("Plot data.csv", std::move(options));

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vemo_inference/lm_invoker.hpp"
#include "vemo_inference/schema.hpp"
#include "vemo_tools/code_interpreter/code_interpreter/code_interpreter.hpp"
#include "vemo_tools/code_interpreter/code_interpreter/tools/tools.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/code_interpreter_sandbox.hpp"

namespace vemo_tools::code_interpreter::code_interpreter {

inline constexpr std::string_view LOGGER_NAME = "vemo_tools.code_interpreter.code_interpreter.sandbox_code_interpreter";

// The link pattern that the answer is searched for (matched by a linear scanner, not a regex
// engine): a non-empty label without "]", then "(sandbox:" and an absolute path up to the first ")".
inline constexpr std::string_view MARKDOWN_LINK_PATTERN = R"(\[[^\]]+\]\(sandbox:(/[^\)]+)\))";

inline constexpr std::string_view FORMAT_INSTRUCTIONS =
    "\n\nIf you create any files during code execution, provide download links in this format:\n"
    "[Download filename.csv](sandbox:/files/filename.csv)\n\n"
    "Only include files you actually created or modified.";

// A tool call's id and the text sent back to the model for it.
using ToolResultPair = std::pair<std::string, std::string>;
using ToolDict = std::map<std::string, sdk::langchain::StructuredTool, std::less<>>;

class SandboxCodeInterpreter : public BaseCodeInterpreter {
public:
    // support::TypeError("lm_invoker must be a BaseLMInvoker instance") for a null invoker. The
    // sandbox is not checked; a null one fails the first execute. Neither is started or closed here.
    SandboxCodeInterpreter(std::shared_ptr<code_sandbox::CodeInterpreterSandbox> sandbox,
                           std::shared_ptr<vemo_inference::BaseLMInvoker> lm_invoker);

    std::shared_ptr<code_sandbox::CodeInterpreterSandbox> sandbox;
    std::shared_ptr<vemo_inference::BaseLMInvoker> lm_invoker;

    // Answers `message`: the model's final text and one CodeExecResult per execute-code call, the
    // files linked in the final text attached to the last one when it is an execute-code call.
    // Ordinary failures become the answer's text and are logged; cancellation propagates. Replaces
    // the invoker's tools; one execute at a time per interpreter and invoker. The interpreter must
    // outlive the awaited call.
    boost::asio::awaitable<vemo_inference::LMOutput> execute(std::string message,
                                                             ExecuteOptions options = ExecuteOptions()) override;

protected:
    // The base text, the files section when there are files, then FORMAT_INSTRUCTIONS.
    [[nodiscard]] std::string _build_system_message(const std::vector<FileItem>& uploaded_files = {}) const override;

    // The sandbox paths linked in `response_text`, in order, repeats included.
    [[nodiscard]] std::vector<std::string> _parse_output_files_from_response(std::string_view response_text) const;

    // One {"filename", "file_path"} item per attachment; the path is where the sandbox uploads it.
    [[nodiscard]] std::vector<FileItem> _prepare_uploaded_files(const std::vector<vemo_inference::Attachment>& files) const;

    // The model loop: the final output (last text, every tool call of every turn) and the paths
    // its text links to. Errors propagate.
    boost::asio::awaitable<std::pair<vemo_inference::LMOutput, std::vector<std::string>>> _invoke_lm_and_parse_response(
        std::string message, std::vector<vemo_inference::Attachment> files,
        std::shared_ptr<tools::ExecutionOutputs> execution_outputs,
        vemo_inference::InvokeOptions options = vemo_inference::InvokeOptions());

    [[nodiscard]] vemo_inference::Message _build_tool_call_message(const vemo_inference::LMOutput& lm_output) const;

    // Runs the execute-code calls one after another; other names are passed over. A failing call
    // answers "Error executing tool: <message>". Outputs the tool appends are stamped with the id of
    // the call that produced them.
    boost::asio::awaitable<std::vector<ToolResultPair>> _invoke_tools(std::vector<vemo_inference::ToolCall> tool_calls,
                                                                     const ToolDict& tool_dict,
                                                                     tools::ExecutionOutputs& execution_outputs);

    [[nodiscard]] std::vector<vemo_inference::Message> _build_tool_result_messages(
        const std::vector<ToolResultPair>& tool_results) const;

    // Fetches each path in turn; a failure is a warning and the path is passed over.
    boost::asio::awaitable<std::vector<vemo_inference::Attachment>> _download_output_files(
        std::vector<std::string> output_files_data);

    // One record per execute-code call, in call order, with the output its run recorded under the
    // call's id; `downloaded_files` go to the record of the very last tool call.
    [[nodiscard]] std::vector<vemo_inference::CodeExecResult> _convert_tool_calls_to_code_exec_results(
        const std::vector<vemo_inference::ToolCall>& tool_calls, const tools::ExecutionOutputs& execution_outputs,
        const std::vector<vemo_inference::Attachment>& downloaded_files) const;
};

}  // namespace vemo_tools::code_interpreter::code_interpreter
