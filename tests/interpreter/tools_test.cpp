/*
 * Tests the execute-code tool factory. It checks the tool's name, a description that names the
 * sandbox language, and its argument schema. It checks how each sandbox result becomes the text
 * answer and is appended to the shared ExecutionOutputs list, and that code, timeout and files
 * reach every run. It also checks that bad arguments and sandbox failures raise instead of
 * answering and leave the list untouched.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "tests/code_interpreter/run_coro.hpp"
#include "tests/interpreter/fakes.hpp"
#include "vemo_tools/code_interpreter/code_interpreter/tools/tools.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"

namespace vemo_tools::code_interpreter::code_interpreter::tools {
namespace {

using code_sandbox::ExecutionResult;
using code_sandbox::ExecutionStatus;
using sdk::langchain::Json;
using vemo_tools::testing::run_coro;
using vemo_tools::testing::ScriptedSandbox;

TEST(ExecuteCodeTool, NameDescriptionAndSchema) {
    auto outputs = std::make_shared<ExecutionOutputs>();
    // The tool writes into the shared outputs list passed here, which the caller reads after the
    // run.
    const auto python = create_execute_code_tool(std::make_shared<ScriptedSandbox>(), outputs);
    EXPECT_EQ(python.name(), "execute_code_tool");
    EXPECT_EQ(python.description(),
              "Execute python code in a secure sandbox environment. Each code execution starts completely fresh "
              "with no memory of previous executions. Use print() statements to display results, as only printed "
              "output is visible.");
    // Only code is required; timeout defaults to 30 seconds.
    EXPECT_EQ(python.args_schema()["required"], Json::array({"code"}));
    EXPECT_EQ(python.args_schema()["properties"]["timeout"]["default"], 30);

    const auto r = create_execute_code_tool(std::make_shared<ScriptedSandbox>("r"), outputs);
    // The sandbox's language is substituted into the description.
    EXPECT_EQ(r.description().substr(0, 17), "Execute r code in");

    // Both the sandbox and the outputs list are required.
    EXPECT_THROW((void)create_execute_code_tool(nullptr, outputs), std::invalid_argument);
    EXPECT_THROW((void)create_execute_code_tool(std::make_shared<ScriptedSandbox>(), nullptr), std::invalid_argument);
}

TEST(ExecuteCodeTool, AnswersAndRecordsEachRun) {
    struct Case {
        const char* name;
        ExecutionResult result;
        std::string answer;
    };
    using Args = code_sandbox::ExecutionResult::CreateArgs;
    // On success, stdout is trimmed at both ends. An empty stdout gives the no-output notice even
    // when stderr has text, but whitespace-only stdout trims to "", so emptiness is tested before
    // trimming. Every other status answers "Error: " plus the error text, or else stderr, and
    // ignores stdout.
    const Case cases[] = {
        {"output is stripped", ExecutionResult::create(ExecutionStatus::SUCCESS, "c", Args{.stdout = "\n  42 \n"}), "42"},
        {"no output", ExecutionResult::create(ExecutionStatus::SUCCESS, "c", Args{.stderr = "warn"}),
         "Code executed successfully (no output)"},
        {"white space only", ExecutionResult::create(ExecutionStatus::SUCCESS, "c", Args{.stdout = " \n"}), ""},
        {"error text", ExecutionResult::create(ExecutionStatus::ERROR, "c", Args{.stdout = "o", .error = "NameError: x"}),
         "Error: NameError: x"},
        {"stderr when no error", ExecutionResult::create(ExecutionStatus::ERROR, "c", Args{.stdout = "o", .stderr = "bad"}),
         "Error: bad"},
        {"nothing at all", ExecutionResult::create(ExecutionStatus::ERROR, "c"), "Error: "},
        {"timeout", ExecutionResult::create(ExecutionStatus::TIMEOUT, "c", Args{.error = "timed out"}), "Error: timed out"},
        {"unknown", ExecutionResult::create(ExecutionStatus::UNKNOWN, "c", Args{.stderr = "lost"}), "Error: lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sandbox = std::make_shared<ScriptedSandbox>();
        // Pre-seeded, to show that a run appends instead of replacing.
        auto outputs = std::make_shared<ExecutionOutputs>(ExecutionOutputs{{.text = "earlier"}});
        sandbox->runs.emplace_back(c.result);
        const auto tool = create_execute_code_tool(sandbox, outputs);
        Json input = {{"code", "print(42)"}};
        EXPECT_EQ(run_coro(tool.ainvoke(input)), c.answer);
        // The list receives the result's text as it was, after what was there.
        ASSERT_EQ(outputs->size(), 2u);
        EXPECT_EQ((*outputs)[1], (ExecutionOutput{.text = c.result.text}));
    }
}

TEST(ExecuteCodeTool, HandsCodeTimeoutAndFilesToEveryRun) {
    auto sandbox = std::make_shared<ScriptedSandbox>();
    auto outputs = std::make_shared<ExecutionOutputs>();
    const std::vector files{vemo_inference::Attachment::from_bytes("a,b\n", "data.csv")};
    // Files given at creation are sent with every run.
    const auto tool = create_execute_code_tool(sandbox, outputs, files);
    for (int i = 0; i < 3; ++i) sandbox->runs.emplace_back(ExecutionResult::create(ExecutionStatus::SUCCESS, "c"));

    Json with_default = {{"code", "a"}};
    // A fractional timeout is kept as 2.5 seconds.
    Json with_limit = {{"code", "b"}, {"timeout", 2.5}};
    // A timeout of 0 is passed through, not replaced by the default.
    Json unlimited = {{"code", "c"}, {"timeout", 0}};
    (void)run_coro(tool.ainvoke(with_default));
    (void)run_coro(tool.ainvoke(with_limit));
    (void)run_coro(tool.ainvoke(unlimited));

    ASSERT_EQ(sandbox->run_calls.size(), 3u);
    EXPECT_EQ(sandbox->run_calls[0].code, "a");
    EXPECT_EQ(sandbox->run_calls[0].timeout, support::Seconds(30));
    EXPECT_EQ(sandbox->run_calls[1].timeout, support::Seconds(2.5));
    EXPECT_EQ(sandbox->run_calls[2].timeout, support::Seconds(0));
    for (const auto& call : sandbox->run_calls) {
        EXPECT_EQ(call.files, files);
        EXPECT_EQ(call.upload_dir, std::nullopt);  // the sandbox's own directory
    }
}

TEST(ExecuteCodeTool, BadArgumentsAndSandboxFailuresRaiseAndRecordNothing) {
    auto sandbox = std::make_shared<ScriptedSandbox>();
    auto outputs = std::make_shared<ExecutionOutputs>();
    const auto tool = create_execute_code_tool(sandbox, outputs);

    struct Case {
        const char* name;
        Json input;
        std::string message;
    };
    // A null code counts as missing, and a non-string code is reported with its JSON value. A null
    // timeout is rejected rather than falling back to the default.
    const Case cases[] = {
        {"missing code", Json::object(), "code is required"},
        {"null code", {{"code", nullptr}}, "code is required"},
        {"code not text", {{"code", 7}}, "code must be a string, got 7"},
        {"timeout not a number", {{"code", "x"}, {"timeout", "soon"}}, "timeout must be a number of seconds, got \"soon\""},
        {"timeout null", {{"code", "x"}, {"timeout", nullptr}}, "timeout must be a number of seconds, got null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)run_coro(tool.ainvoke(c.input));
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Validation happens before any run is started.
    EXPECT_TRUE(sandbox->run_calls.empty());

    // A sandbox failure is rethrown with its own type; the interpreter turns such errors into
    // "Error executing tool: ..." results.
    sandbox->runs.emplace_back(std::make_exception_ptr(SandboxNotInitializedError()));
    Json input = {{"code", "x"}};
    EXPECT_THROW((void)run_coro(tool.ainvoke(input)), SandboxNotInitializedError);
    // A record is added only once a result exists, so a failed run leaves the list empty.
    EXPECT_TRUE(outputs->empty());
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_interpreter::tools
