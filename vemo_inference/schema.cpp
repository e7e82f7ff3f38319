/*
 * Builds a Message for each role. System and user messages carry one content item each, while
 * assistant messages take their content list as given. LMOutput's add methods append copies to its
 * lists.
 */
#include "vemo_inference/schema.hpp"

#include <utility>

namespace vemo_inference {

std::string_view to_string(MessageRole role) noexcept {
    switch (role) {
        case MessageRole::SYSTEM: return "system";
        case MessageRole::USER: return "user";
        case MessageRole::ASSISTANT: return "assistant";
    }
    // A value outside the three enumerators maps to "user".
    return "user";
}

Message Message::system(std::string text) {
    return Message{.role = MessageRole::SYSTEM, .content = {MessageContent(std::move(text))}};
}

Message Message::user(std::string text) {
    return Message{.role = MessageRole::USER, .content = {MessageContent(std::move(text))}};
}

Message Message::user(ToolResult result) {
    return Message{.role = MessageRole::USER, .content = {MessageContent(std::move(result))}};
}

Message Message::assistant(std::vector<MessageContent> content) {
    return Message{.role = MessageRole::ASSISTANT, .content = std::move(content)};
}

// Appends copies and keeps the calls already present, e.g. 2 existing calls plus 3 added gives 5.
void LMOutput::add_tool_call(const std::vector<ToolCall>& calls) {
    tool_calls.insert(tool_calls.end(), calls.begin(), calls.end());
}

void LMOutput::add_code_exec_result(const std::vector<CodeExecResult>& results) {
    code_exec_results.insert(code_exec_results.end(), results.begin(), results.end());
}

}  // namespace vemo_inference
