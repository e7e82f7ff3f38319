/*
 * Answers one message with a model that may run code in a sandbox as often as it likes, then
 * builds the reply from the outcome. execute drives the steps in order.
 * _invoke_lm_and_parse_response builds the prompt, registers a new tool bound to one shared
 * ExecutionOutputs list, and alternates model calls with _invoke_tools until a turn asks for no
 * tool. The sandbox links in the final text then go to _download_output_files.
 * _convert_tool_calls_to_code_exec_results pairs each execute-code call with the entry stamped
 * with its id, since the tool appends entries and _invoke_tools stamps them before the next call
 * runs.
 */
#include "vemo_tools/code_interpreter/code_interpreter/sandbox_code_interpreter.hpp"

#include <exception>
#include <functional>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "vemo_core/logging.hpp"
#include "vemo_inference/prompt_builder.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"
#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/text.hpp"
#include "vemo_tools/support/utf8.hpp"

namespace vemo_tools::code_interpreter::code_interpreter {

namespace {

using vemo_inference::Attachment;
using vemo_inference::CodeExecResult;
using vemo_inference::LMOutput;
using vemo_inference::Message;
using vemo_inference::ToolCall;
using Json = nlohmann::ordered_json;

const vemo_core::Logger& logger() {
    // A function-local static, so the logger is looked up once, on first use, and the language
    // makes that first initialisation thread-safe.
    static const vemo_core::Logger instance = vemo_core::LoggerManager().get_logger(LOGGER_NAME);
    return instance;
}

// The first position >= `from` of `c`, remembered in `cache`. Queries come with non-decreasing
// `from`, so the text is scanned at most once per character in all.
std::size_t next_of(std::string_view text, char c, std::size_t from, std::size_t& cache) {
    // The cache holds the last find's answer; while it is still >= from, no occurrence lies
    // between from and it, so it stands without a scan. Example: cache 10, from 7 returns 10 at
    // once. npos exceeds every from, so a failed search is never repeated.
    if (cache < from) cache = text.find(c, from);
    return cache;
}

// MARKDOWN_LINK_PATTERN, scanned by hand. At a given "[" the pattern can match in one way only
// (the label ends at the first "]", the path at the first ")"), so each start costs O(1) beyond
// the shared scans: linear in all, whatever the text.
std::vector<std::string> find_sandbox_links(std::string_view text) {
    constexpr std::string_view middle = "](sandbox:/";
    std::vector<std::string> paths;
    std::size_t close_bracket = 0;
    std::size_t close_paren = 0;
    std::size_t i = 0;
    // Example: "[a](sandbox:/x.csv)" has "]" at 2 and the middle text at 2, so path_start is 12
    // (the "/") and path_end is 18, giving "/x.csv". The scan then resumes at 19.
    while ((i = text.find('[', i)) != std::string_view::npos) {
        const auto label_end = next_of(text, ']', i + 1, close_bracket);
        // No "]" lies after i, and later starts only search further on, so none of them can close
        // either.
        if (label_end == std::string_view::npos) break;  // no later start can match either
        // An empty label "[]", or a "]" not followed by "(sandbox:/", fails here. Stepping one
        // past this "[" lets a "[" inside the label start its own match.
        if (label_end == i + 1 || text.substr(label_end, middle.size()) != middle) {
            ++i;
            continue;
        }
        const auto path_start = label_end + middle.size() - 1;  // the "/"
        const auto path_end = next_of(text, ')', path_start + 1, close_paren);
        if (path_end == std::string_view::npos) break;
        // A ")" right after the "/" leaves the pattern's one-or-more path characters empty, so
        // there is no match at this start.
        if (path_end == path_start + 1) {
            ++i;
            continue;
        }
        paths.emplace_back(text.substr(path_start, path_end - path_start));
        // Resuming past the ")" keeps matches from overlapping, as a left-to-right regex search
        // would.
        i = path_end + 1;
    }
    return paths;
}

LMOutput normalise(vemo_inference::LMResponse response) {
    // A response is either a full LMOutput or a bare string; a string becomes an output holding
    // just that text and no tool calls.
    if (auto* output = std::get_if<LMOutput>(&response)) return std::move(*output);
    LMOutput output;
    output.add_text(std::move(std::get<std::string>(response)));
    return output;
}

const Json& arguments_of(const ToolCall& call) {
    // Non-object arguments raise TypeError; the id is first made valid UTF-8 so the message can
    // always be formatted.
    if (!call.args.is_object()) {
        throw support::TypeError(fmt::format("arguments of tool call {} must be a JSON object, got {}",
                                             support::py_repr(support::to_valid_utf8(call.id)), call.args.type_name()));
    }
    return call.args;
}

std::optional<std::string> code_of(const ToolCall& call) {
    const auto& args = arguments_of(call);
    const auto it = args.find("code");
    if (it == args.end() || it->is_null()) return std::nullopt;
    // A missing or null code gives nullopt; a non-string value keeps its JSON text, e.g. 42
    // becomes "42".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The last component of a sandbox path.
std::string_view base_name(std::string_view path) {
    // Example: "/files/out.csv" gives "out.csv". A path ending in "/" gives an empty name, which
    // _download_output_files skips.
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

SandboxCodeInterpreter::SandboxCodeInterpreter(std::shared_ptr<code_sandbox::CodeInterpreterSandbox> sandbox,
                                               std::shared_ptr<vemo_inference::BaseLMInvoker> lm_invoker)
    : BaseCodeInterpreter(Key{}) {
    if (!lm_invoker) throw support::TypeError("lm_invoker must be a BaseLMInvoker instance");
    this->sandbox = std::move(sandbox);
    this->lm_invoker = std::move(lm_invoker);
}

boost::asio::awaitable<LMOutput> SandboxCodeInterpreter::execute(std::string message, ExecuteOptions options) {
    // Shared, because the tool built in _invoke_lm_and_parse_response holds the same list and
    // appends to it, and this coroutine reads it after the loop.
    auto execution_outputs = std::make_shared<tools::ExecutionOutputs>();
    std::exception_ptr failure;
    try {
        vemo_inference::InvokeOptions invoke_options;
        invoke_options.extra = std::move(options.extra);
        auto loop = co_await _invoke_lm_and_parse_response(std::move(message), std::move(options.files),
                                                           execution_outputs, std::move(invoke_options));
        // Downloads come before the conversion because the fetched files are attached to the last
        // record.
        auto downloaded_files = co_await _download_output_files(std::move(loop.second));
        auto code_exec_results =
            _convert_tool_calls_to_code_exec_results(loop.first.tool_calls, *execution_outputs, downloaded_files);
        LMOutput answer;
        answer.add_text(std::move(loop.first.text));
        answer.add_code_exec_result(code_exec_results);
        co_return answer;
    } catch (...) {
        failure = std::current_exception();
    }
    // The stored exception is handled after the try block; ordinary_error yields it as a
    // std::exception for the message below.
    const std::exception& error = support::ordinary_error(failure);
    LMOutput answer;
    // A CodeInterpreterError's message becomes the answer unchanged and is logged with its stage
    // as error_code; any other error is prefixed "LM invocation failed: ".
    if (const auto* attributed = dynamic_cast<const CodeInterpreterError*>(&error)) {
        logger().error(error.what(), Json{{"error_code", to_string(attributed->stage)}}, failure);
        answer.add_text(error.what());
    } else {
        logger().error(fmt::format("Full error details: {}", error.what()), {}, failure);
        answer.add_text(fmt::format("LM invocation failed: {}", error.what()));
    }
    co_return answer;
}

std::string SandboxCodeInterpreter::_build_system_message(const std::vector<FileItem>& uploaded_files) const {
    return fmt::format("{}{}", BaseCodeInterpreter::_build_system_message(uploaded_files), FORMAT_INSTRUCTIONS);
}

std::vector<std::string> SandboxCodeInterpreter::_parse_output_files_from_response(std::string_view response_text) const {
    try {
        // The scanner only builds strings, so a failure here, such as running out of memory, is
        // logged and yields no files rather than failing the answer.
        return find_sandbox_links(response_text);
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Failed to parse output files from response: {}", e.what()));
        logger().debug(fmt::format("Response text: {}", response_text));
        return {};
    }
}

std::vector<FileItem> SandboxCodeInterpreter::_prepare_uploaded_files(const std::vector<Attachment>& files) const {
    std::vector<FileItem> items;
    // With no attachments the sandbox is not needed, so a null one passes.
    if (files.empty()) return items;
    if (!sandbox) throw std::invalid_argument("sandbox is required");
    const auto upload_dir = sandbox->_default_upload_dir();
    items.reserve(files.size());
    for (const auto& file : files) {
        FileItem item = FileItem::object();
        item["filename"] = file.filename;
        // The path comes from build_upload_path under the sandbox's default upload directory.
        item["file_path"] = code_sandbox::build_upload_path(file.filename, std::nullopt, upload_dir);
        items.push_back(std::move(item));
    }
    return items;
}

// GCC 12 pairs the inlined aligned allocation of Asio's coroutine frame with the wrong
// deallocation when it checks this function; the frame's own operator delete is the matching one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<std::pair<LMOutput, std::vector<std::string>>> SandboxCodeInterpreter::_invoke_lm_and_parse_response(
    std::string message, std::vector<Attachment> files, std::shared_ptr<tools::ExecutionOutputs> execution_outputs,
    vemo_inference::InvokeOptions options) {
    // The upload items are built from files before files is moved into the tool below.
    const auto uploaded_files = _prepare_uploaded_files(files);
    vemo_inference::PromptBuilderOptions builder_options;
    builder_options.system_template = _build_system_message(uploaded_files);
    builder_options.user_template = std::move(message);
    const vemo_inference::PromptBuilder prompt_builder(std::move(builder_options));
    auto tool = tools::create_execute_code_tool(sandbox, execution_outputs, std::move(files));
    // Replaces whatever tools the invoker had, so two executes sharing one invoker would overwrite
    // each other's tool.
    lm_invoker->set_tools(std::vector<sdk::langchain::StructuredTool>{tool});
    ToolDict tool_dict;
    // Keyed by the tool's own name, which is how _invoke_tools finds it for a call.
    tool_dict.emplace(tool.name(), std::move(tool));
    const auto prompt = prompt_builder.format(Json::object());

    auto response = co_await lm_invoker->invoke(prompt, options);
    auto result = normalise(std::move(response));
    std::vector<ToolCall> all_tool_calls;
    auto tool_calls = result.tool_calls;
    // The history grows each turn by one assistant message with the calls, then one user message
    // per result, and every invoke gets all of it.
    auto messages = prompt;
    // Ends at the first turn with no tool calls; the number of turns has no bound.
    while (!tool_calls.empty()) {
        all_tool_calls.insert(all_tool_calls.end(), tool_calls.begin(), tool_calls.end());
        messages.push_back(_build_tool_call_message(result));
        auto tool_results = co_await _invoke_tools(std::move(tool_calls), tool_dict, *execution_outputs);
        for (auto& result_message : _build_tool_result_messages(tool_results)) messages.push_back(std::move(result_message));
        auto next = co_await lm_invoker->invoke(messages, options);
        result = normalise(std::move(next));
        tool_calls = result.tool_calls;
    }

    LMOutput final_output;
    final_output.add_text(result.text);
    // The text is the last turn's, but the calls gather every turn: turns with 2 and then 1 call
    // give 3.
    final_output.add_tool_call(all_tool_calls);
    // Only the final text is searched for links.
    auto paths = _parse_output_files_from_response(result.text);
    co_return std::pair(std::move(final_output), std::move(paths));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Message SandboxCodeInterpreter::_build_tool_call_message(const LMOutput& lm_output) const {
    std::vector<vemo_inference::MessageContent> content;
    content.reserve(lm_output.tool_calls.size() + 1);
    // Empty text is left out, so the message may hold only the calls.
    if (!lm_output.text.empty()) content.emplace_back(lm_output.text);
    for (const auto& call : lm_output.tool_calls) content.emplace_back(call);
    return Message::assistant(std::move(content));
}

boost::asio::awaitable<std::vector<ToolResultPair>> SandboxCodeInterpreter::_invoke_tools(
    std::vector<ToolCall> tool_calls, const ToolDict& tool_dict, tools::ExecutionOutputs& execution_outputs) {
    std::vector<ToolResultPair> tool_results;
    for (const auto& call : tool_calls) {
        // Calls to other names get no result message.
        if (call.name != tools::EXECUTE_CODE_TOOL_NAME) continue;
        const auto& args = arguments_of(call);
        // A missing code is sent as null, which the tool rejects, so it comes back as error text.
        const auto code = args.contains("code") ? args["code"] : Json(nullptr);
        // A missing timeout is sent as 30.
        const auto timeout = args.contains("timeout") ? args["timeout"] : Json(30);

        // Entries at or after this index were appended by this call's run.
        const auto first_new_output = execution_outputs.size();
        std::exception_ptr failure;
        std::string output;
        try {
            const auto it = tool_dict.find(call.name);
            // Thrown inside the try block, so an unknown tool becomes error text rather than
            // ending the loop.
            if (it == tool_dict.end()) throw std::out_of_range(fmt::format("no tool named {}", support::py_repr(support::to_valid_utf8(call.name))));
            Json input = Json::object();
            input["code"] = code;
            input["timeout"] = timeout;
            auto value = co_await it->second.ainvoke(std::move(input));
            output = text_of(value);
        } catch (...) {
            failure = std::current_exception();
        }
        // Pair what this run recorded with its call, whatever came of the call itself.
        for (auto i = first_new_output; i < execution_outputs.size(); ++i) {
            // Only unstamped entries take this id; entries that already have one keep it.
            if (!execution_outputs[i].tool_call_id) execution_outputs[i].tool_call_id = call.id;
        }
        // Replaces any partial output, e.g. "Error executing tool: code is required".
        if (failure) output = fmt::format("Error executing tool: {}", support::ordinary_error(failure).what());
        tool_results.emplace_back(call.id, std::move(output));
    }
    co_return tool_results;
}

std::vector<Message> SandboxCodeInterpreter::_build_tool_result_messages(const std::vector<ToolResultPair>& tool_results) const {
    std::vector<Message> messages;
    messages.reserve(tool_results.size());
    for (const auto& [id, output] : tool_results) {
        // Each result goes back as a user message carrying a ToolResult with the call's id.
        messages.push_back(Message::user(vemo_inference::ToolResult{.id = id, .output = output}));
    }
    return messages;
}

boost::asio::awaitable<std::vector<Attachment>> SandboxCodeInterpreter::_download_output_files(
    std::vector<std::string> output_files_data) {
    std::vector<Attachment> downloaded_files;
    for (const auto& path : output_files_data) {
        const auto name = base_name(path);
        if (name.empty()) continue;
        std::exception_ptr failure;
        try {
            if (!sandbox) throw std::invalid_argument("sandbox is required");
            const code_sandbox::DownloadOptions download_options;
            auto content = co_await sandbox->download_file(path, download_options);
            // Empty or absent content is skipped without a warning.
            if (content && !content->empty()) {
                downloaded_files.push_back(Attachment::from_bytes(std::move(*content), std::string(name)));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // A failure only logs a warning, and the next path is still tried.
        if (!failure) continue;
        logger().warning(fmt::format("Error downloading file {}: {}", path, support::ordinary_error(failure).what()));
    }
    co_return downloaded_files;
}

std::vector<CodeExecResult> SandboxCodeInterpreter::_convert_tool_calls_to_code_exec_results(
    const std::vector<ToolCall>& tool_calls, const tools::ExecutionOutputs& execution_outputs,
    const std::vector<Attachment>& downloaded_files) const {
    // Each call id's outputs in run order; a repeated id takes them in turn. The ids are the model's:
    // an ordered map, which no choice of ids makes slow.
    std::map<std::string_view, std::vector<std::size_t>, std::less<>> outputs_by_id;
    // Example: outputs A(c1), B(c2), C(c1) give c1 → [0, 2] and c2 → [1].
    for (std::size_t i = 0; i < execution_outputs.size(); ++i) {
        if (const auto& id = execution_outputs[i].tool_call_id) outputs_by_id[*id].push_back(i);
    }
    // How many of each id's outputs are used; calls c1, c2, c1 then get A, B, C.
    std::map<std::string_view, std::size_t, std::less<>> taken;

    std::vector<CodeExecResult> code_exec_results;
    for (std::size_t i = 0; i < tool_calls.size(); ++i) {
        const auto& call = tool_calls[i];
        if (call.name != tools::EXECUTE_CODE_TOOL_NAME) continue;
        // code_of can throw TypeError when the call's arguments are not an object.
        CodeExecResult record{.id = call.id, .code = code_of(call), .output = {}};
        if (const auto found = outputs_by_id.find(call.id); found != outputs_by_id.end()) {
            auto& next = taken[call.id];
            if (next < found->second.size()) {
                const auto& text = execution_outputs[found->second[next++]].text;
                // An empty output text adds no item.
                if (!text.empty()) record.output.emplace_back(text);
            }
        }
        // i counts all calls, so the files attach only when the very last call is an execute-code
        // call; otherwise no record gets them.
        if (i + 1 == tool_calls.size()) {
            record.output.insert(record.output.end(), downloaded_files.begin(), downloaded_files.end());
        }
        code_exec_results.push_back(std::move(record));
    }
    return code_exec_results;
}

}  // namespace vemo_tools::code_interpreter::code_interpreter
