#pragma once
// The messages, tool calls, results and outputs exchanged with a language model.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vemo_inference/attachment.hpp"

namespace vemo_inference {

// One call of a tool that the model asked for.
struct ToolCall {
    std::string id;
    std::string name;
    nlohmann::ordered_json args = nlohmann::ordered_json::object();  // argument name -> value

    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// The answer to one tool call, sent back to the model.
struct ToolResult {
    std::string id;
    std::string output;

    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// One item of a code run's output: a text or a file.
using CodeExecOutput = std::variant<std::string, Attachment>;

// The record of one code run: the tool call's id, the code (none when the call carried none) and
// what the run produced.
struct CodeExecResult {
    std::string id;
    std::optional<std::string> code = std::nullopt;
    std::vector<CodeExecOutput> output = {};

    friend bool operator==(const CodeExecResult&, const CodeExecResult&) = default;
};

enum class MessageRole { SYSTEM, USER, ASSISTANT };

// "system", "user", "assistant".
[[nodiscard]] std::string_view to_string(MessageRole role) noexcept;

using MessageContent = std::variant<std::string, ToolCall, ToolResult, Attachment>;

// One turn of a conversation.
struct Message {
    MessageRole role = MessageRole::USER;
    std::vector<MessageContent> content = {};

    [[nodiscard]] static Message system(std::string text);
    [[nodiscard]] static Message user(std::string text);
    [[nodiscard]] static Message user(ToolResult result);
    // The model's own turn: its texts and tool calls, in order.
    [[nodiscard]] static Message assistant(std::vector<MessageContent> content);

    friend bool operator==(const Message&, const Message&) = default;
};

// What a model invocation produced, and what a caller of the code interpreter receives.
struct LMOutput {
    std::string text;
    std::vector<ToolCall> tool_calls;
    std::vector<CodeExecResult> code_exec_results;

    // Replaces the text.
    void add_text(std::string value) { text = std::move(value); }
    // Appends, in order.
    void add_tool_call(const std::vector<ToolCall>& calls);
    void add_code_exec_result(const std::vector<CodeExecResult>& results);

    friend bool operator==(const LMOutput&, const LMOutput&) = default;
};

}  // namespace vemo_inference
