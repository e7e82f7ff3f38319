/*
 * Tests two inference helpers. PromptBuilder turns a system and a user template into a message
 * list. LMOutput gathers the text, tool calls and code-execution results of one model reply.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "vemo_inference/prompt_builder.hpp"
#include "vemo_inference/schema.hpp"

namespace vemo_inference {
namespace {

TEST(PromptBuilder, FormatsSystemAndUserMessages) {
    const PromptBuilder builder({.system_template = "Be {tone}. Keep {braces} and {{x}}", .user_template = "print({'a': 1})"});
    // With no values, format returns both templates untouched, placeholders included.
    EXPECT_EQ(builder.format(), (std::vector<Message>{Message::system("Be {tone}. Keep {braces} and {{x}}"),
                                                       Message::user("print({'a': 1})")}));
    // Only placeholders whose key is given are replaced, so {braces} stays literal. {{x}} is not
    // an escape: its inner {x} becomes 2, which gives {2}.
    EXPECT_EQ(builder.format({{"tone", "brief"}, {"x", 2}}),
              (std::vector<Message>{Message::system("Be brief. Keep {braces} and {2}"), Message::user("print({'a': 1})")}));
    // An empty system template drops the system message entirely instead of sending an empty one.
    EXPECT_EQ(PromptBuilder({.system_template = "", .user_template = "hi"}).format(),
              std::vector<Message>{Message::user("hi")});
    // The values must be a JSON object; an array is rejected.
    EXPECT_THROW((void)builder.format(nlohmann::ordered_json::array()), std::invalid_argument);
}

TEST(LMOutput, CollectsTextCallsAndResults) {
    LMOutput out;
    out.add_text("a");
    out.add_text("b");
    out.add_tool_call({ToolCall{.id = "1", .name = "t", .args = {{"k", 1}}}});
    out.add_tool_call({ToolCall{.id = "2", .name = "t"}});
    out.add_code_exec_result({CodeExecResult{.id = "1", .code = "x", .output = {"o", Attachment::from_bytes("d", "f")}}});
    // add_text replaces the earlier text rather than appending, so "a" then "b" leaves "b".
    EXPECT_EQ(out.text, "b");
    ASSERT_EQ(out.tool_calls.size(), 2u);
    EXPECT_EQ(out.tool_calls[1].id, "2");
    ASSERT_EQ(out.code_exec_results.size(), 1u);
    // An assistant message can mix plain text and tool calls in one content list.
    EXPECT_EQ(to_string(Message::assistant({"t", out.tool_calls[0]}).role), "assistant");
    EXPECT_EQ(Message::user(ToolResult{.id = "1", .output = "o"}).content.size(), 1u);
}

}  // namespace
}  // namespace vemo_inference
