/*
 * Runs one conversation end to end against a real local Python sandbox, with a ScriptedInvoker
 * standing in for the model and giving three canned replies. The first reply reads an uploaded CSV
 * and the second writes a doubled copy. The third links that copy, so the interpreter downloads it
 * and attaches it to the last code-execution record. Checks cover the file list in the system
 * prompt, the tool result fed back to the model, and the final answer's text and records.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/code_interpreter/local_python_sandbox.hpp"
#include "tests/code_interpreter/run_coro.hpp"
#include "tests/interpreter/fakes.hpp"
#include "vemo_tools/code_interpreter/code_interpreter/sandbox_code_interpreter.hpp"

namespace vemo_tools::code_interpreter::code_interpreter {
namespace {

namespace asio = boost::asio;
using vemo_inference::Attachment;
using vemo_inference::LMOutput;
using vemo_inference::ToolCall;
using vemo_tools::testing::LocalPythonSandbox;
using vemo_tools::testing::ScriptedInvoker;

// Builds a scripted model reply; the final reply passes no calls, which ends the tool loop.
LMOutput reply(std::string text, std::vector<ToolCall> calls = {}) {
    LMOutput out;
    out.add_text(std::move(text));
    out.add_tool_call(calls);
    return out;
}

// Holds everything the coroutine produced, so the assertions can run after the sandbox is
// terminated.
struct Run {
    std::string dir, read, write, final_text;
    LMOutput answer;
    std::vector<std::vector<vemo_inference::Message>> prompts;
};

asio::awaitable<Run> run_conversation() {
    auto sandbox = co_await LocalPythonSandbox::create(LocalPythonSandbox::Options());
    Run run;
    // The code and the link are built from the sandbox's own upload directory, so they match the
    // file_path the interpreter announces.
    run.dir = sandbox->upload_dir().string();
    // Sums the n column of data.csv: 1 + 2 + 3 = 6, printed as "6\n".
    run.read = fmt::format(
        "import csv\nrows = list(csv.DictReader(open('{}/data.csv')))\nprint(sum(int(r['n']) for r in rows))", run.dir);
    // fmt turns the doubled braces into the single braces of a Python f-string.
    run.write = fmt::format(
        "with open('{}/out.csv', 'w') as f:\n    f.write('n,double\\n')\n"
        "    for r in rows:\n        f.write(f\"{{r['n']}},{{2 * int(r['n'])}}\\n\")\nprint('written')",
        run.dir);
    // The link points inside the upload directory, so the interpreter fetches out.csv after this
    // final reply.
    run.final_text = fmt::format("The total is 6. [Download out.csv](sandbox:{}/out.csv)", run.dir);
    auto invoker = std::make_shared<ScriptedInvoker>();
    // Replies are handed out in order, one per invocation; the second has empty text and a timeout
    // of 20 seconds.
    invoker->responses = {
        reply("Reading the file.", {ToolCall{.id = "t1", .name = "execute_code_tool", .args = {{"code", run.read}}}}),
        reply("", {ToolCall{.id = "t2", .name = "execute_code_tool", .args = {{"code", run.write}, {"timeout", 20}}}}),
        reply(run.final_text)};

    SandboxCodeInterpreter interpreter(sandbox, invoker);
    ExecuteOptions options;
    options.files = {Attachment::from_bytes("n\n1\n2\n3\n", "data.csv")};
    run.answer = co_await interpreter.execute("Double the numbers in data.csv", std::move(options));
    // Copied before terminating, while the invoker is still alive.
    run.prompts = invoker->prompts;
    code_sandbox::TerminateOptions terminate_options;
    co_await sandbox->terminate(terminate_options);
    co_return run;
}

// The model reads an attached CSV, writes a new one into the upload directory and links it.
TEST(SandboxCodeInterpreterLive, AnswersWithCodeRunsAndTheLinkedFile) {
    const auto run = vemo_tools::testing::run_coro(run_conversation());

    // The first content item of the first message in the first prompt is the system text.
    const auto& system = std::get<std::string>(run.prompts.at(0).at(0).content.at(0));
    EXPECT_NE(system.find(fmt::format("- data.csv [file_path: {}/data.csv]", run.dir)), std::string::npos) << system;
    // The model sees the stripped output "6", while the record below keeps the raw "6\n".
    EXPECT_EQ(run.prompts.at(1).back(), vemo_inference::Message::user(vemo_inference::ToolResult{.id = "t1", .output = "6"}));

    EXPECT_EQ(run.answer.text, run.final_text);
    EXPECT_TRUE(run.answer.tool_calls.empty());
    ASSERT_EQ(run.answer.code_exec_results.size(), 2u);
    EXPECT_EQ(run.answer.code_exec_results[0], (vemo_inference::CodeExecResult{.id = "t1", .code = run.read, .output = {"6\n"}}));
    // The downloaded file is appended to the last record, after that run's own stdout.
    EXPECT_EQ(run.answer.code_exec_results[1],
              (vemo_inference::CodeExecResult{
                  .id = "t2",
                  .code = run.write,
                  .output = {"written\n", Attachment::from_bytes("n,double\n1,2\n2,4\n3,6\n", "out.csv")}}));
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_interpreter
