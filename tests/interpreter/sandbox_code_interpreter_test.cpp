/*
 * Tests SandboxCodeInterpreter with scripted fakes. ScriptedInvoker returns canned replies and
 * records prompts, tools and options, and ScriptedSandbox returns canned runs and files and
 * records run and download calls. Each reply's execute-code calls are run and their results
 * appended to a growing prompt until a reply has no calls; the links in that last reply are then
 * downloaded into the last code-execution record. The tests cover construction checks, system text
 * with and without uploaded files, and link parsing. They also cover bad calls, failures turned
 * into a one-line answer with one error log, and cancellation escaping unchanged. Exposed lifts
 * the protected helpers into public scope.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "tests/code_interpreter/run_coro.hpp"
#include "tests/interpreter/fakes.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_interpreter/sandbox_code_interpreter.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"

namespace vemo_tools::code_interpreter::code_interpreter {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using code_sandbox::ExecutionResult;
using code_sandbox::ExecutionStatus;
using vemo_core::LogLevel;
using vemo_core::ScopedLogCapture;
using vemo_inference::Attachment;
using vemo_inference::CodeExecResult;
using vemo_inference::LMOutput;
using vemo_inference::Message;
using vemo_inference::ToolCall;
using vemo_inference::ToolResult;
using vemo_tools::testing::Hang;
using vemo_tools::testing::run_coro;
using vemo_tools::testing::ScriptedInvoker;
using vemo_tools::testing::ScriptedSandbox;
using Json = nlohmann::ordered_json;

// Expected system text when no files are uploaded: the intro line is followed directly by
// FORMAT_INSTRUCTIONS, whose leading "\n\n" supplies the blank line.
constexpr std::string_view SYSTEM_TEXT_WITHOUT_FILES =
    "You are a helpful assistant with code execution capabilities.\n"
    "\n"
    "If you create any files during code execution, provide download links in this format:\n"
    "[Download filename.csv](sandbox:/files/filename.csv)\n"
    "\n"
    "Only include files you actually created or modified.";

// Reaches the internal steps.
class Exposed final : public SandboxCodeInterpreter {
public:
    using SandboxCodeInterpreter::SandboxCodeInterpreter;
    using SandboxCodeInterpreter::_build_system_message;
    using SandboxCodeInterpreter::_parse_output_files_from_response;
    using SandboxCodeInterpreter::_prepare_uploaded_files;
};

// Builds a scripted model reply with the given text and tool calls.
LMOutput reply(std::string text, std::vector<ToolCall> calls = {}) {
    LMOutput out;
    out.add_text(std::move(text));
    out.add_tool_call(calls);
    return out;
}

// Defaults to the execute-code tool name; any other name makes a call the interpreter leaves
// unanswered.
ToolCall exec_call(std::string id, Json args, std::string name = "execute_code_tool") {
    return ToolCall{.id = std::move(id), .name = std::move(name), .args = std::move(args)};
}

// A successful run with only stdout set.
ExecutionResult ok(std::string out) {
    return ExecutionResult::create(ExecutionStatus::SUCCESS, "", ExecutionResult::CreateArgs{.stdout = std::move(out)});
}

// Fresh fakes, shared between the test and the interpreter, so a test can script them before
// execute and inspect them after.
struct Fixture {
    std::shared_ptr<ScriptedSandbox> sandbox = std::make_shared<ScriptedSandbox>();
    std::shared_ptr<ScriptedInvoker> invoker = std::make_shared<ScriptedInvoker>();
    SandboxCodeInterpreter interpreter{sandbox, invoker};

    // Drives the coroutine to completion on the calling thread.
    LMOutput execute(std::string message, ExecuteOptions options = ExecuteOptions()) {
        return run_coro(interpreter.execute(std::move(message), std::move(options)));
    }
};

// ---- Construction and system text ---------------------------------------------------------------

TEST(SandboxCodeInterpreter, Construction) {
    auto invoker = std::make_shared<ScriptedInvoker>();
    try {
        // A null invoker is rejected at construction with a TypeError.
        SandboxCodeInterpreter interpreter(std::make_shared<ScriptedSandbox>(), nullptr);
        ADD_FAILURE() << "no error";
    } catch (const support::TypeError& e) {
        EXPECT_STREQ(e.what(), "lm_invoker must be a BaseLMInvoker instance");
    }
    // A null sandbox is accepted here; it only fails once execute runs (see the "no sandbox" case
    // below).
    const SandboxCodeInterpreter without_sandbox(nullptr, invoker);
    EXPECT_EQ(without_sandbox.sandbox, nullptr);
    EXPECT_EQ(without_sandbox.lm_invoker, invoker);
}

TEST(SandboxCodeInterpreter, SystemTextWithAndWithoutFiles) {
    // The sizes pin both texts, so any edit to them shows up here.
    EXPECT_EQ(MARKDOWN_LINK_PATTERN.size(), 31u);
    EXPECT_EQ(FORMAT_INSTRUCTIONS.size(), 194u);
    EXPECT_EQ(FORMAT_INSTRUCTIONS,
              "\n\nIf you create any files during code execution, provide download links in this format:\n"
              "[Download filename.csv](sandbox:/files/filename.csv)\n\nOnly include files you actually created or modified.");

    const Exposed interpreter(std::make_shared<ScriptedSandbox>(), std::make_shared<ScriptedInvoker>());
    EXPECT_TRUE(interpreter._prepare_uploaded_files({}).empty());
    // Calling with no argument and calling with an empty list both omit the "Available files"
    // section.
    EXPECT_EQ(interpreter._build_system_message(), SYSTEM_TEXT_WITHOUT_FILES);
    EXPECT_EQ(interpreter._build_system_message({}), SYSTEM_TEXT_WITHOUT_FILES);

    // Two files with the same name are not merged; each yields an identical item.
    const std::vector files{Attachment::from_bytes("1", "data.csv"), Attachment::from_bytes("2", "data.csv")};
    const auto items = interpreter._prepare_uploaded_files(files);
    ASSERT_EQ(items.size(), 2u);
    // Keys keep the order filename, file_path; the path joins the default ScriptedSandbox upload
    // directory with the name.
    EXPECT_EQ(items[0].dump(), R"({"filename":"data.csv","file_path":"/files/data.csv"})");
    EXPECT_EQ(items[1], items[0]);
    // The files section sits between the intro and the format instructions, one "- name
    // [file_path: path]" line per item.
    EXPECT_EQ(interpreter._build_system_message({items[0]}),
              "You are a helpful assistant with code execution capabilities.\n"
              "\n"
              "Available files:\n"
              "- data.csv [file_path: /files/data.csv]\n"
              "\n"
              "These files are accessible in the code execution environment.\n"
              "\n"
              "If you create any files during code execution, provide download links in this format:\n"
              "[Download filename.csv](sandbox:/files/filename.csv)\n"
              "\n"
              "Only include files you actually created or modified.");
}

TEST(SandboxCodeInterpreter, FilesSectionNamesTheSandboxsOwnUploadDirectory) {
    struct Case {
        std::optional<std::string> upload_dir;
        std::string path;
    };
    // Trailing slashes on the directory collapse into one separator ("/data//" gives
    // "/data/r.csv"). A missing or empty directory leaves the bare file name.
    const Case cases[] = {{"/tmp/files", "/tmp/files/r.csv"}, {"/data//", "/data/r.csv"}, {std::nullopt, "r.csv"}, {"", "r.csv"}};
    for (const auto& c : cases) {
        // ScriptedSandbox takes a language and an optional upload directory.
        const Exposed interpreter(std::make_shared<ScriptedSandbox>("python", c.upload_dir), std::make_shared<ScriptedInvoker>());
        const auto items = interpreter._prepare_uploaded_files({Attachment::from_bytes("x", "r.csv")});
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]["file_path"], c.path);
    }
}

// ---- Link parsing -------------------------------------------------------------------------------

TEST(SandboxCodeInterpreter, ParsesDownloadLinks) {
    const Exposed interpreter(std::make_shared<ScriptedSandbox>(), std::make_shared<ScriptedInvoker>());
    struct Case {
        std::string text;
        std::vector<std::string> paths;
    };
    // The cases fix these rules: the label must be non-empty, contain no "]" and start at the last
    // "[". Lowercase "sandbox:" must follow "(" directly with no space before it, and the path
    // must start with "/" and have at least one more character ("/" is rejected, "//" is kept).
    // The path ends at the first ")", so "a(1).txt" yields "/files/a(1"; spaces, newlines, "]" and
    // non-ASCII pass through. Duplicates stay in order, an image "!" prefix is accepted, and an
    // unclosed link yields nothing.
    const Case cases[] = {
        {"[Download filename.csv](sandbox:/files/filename.csv)", {"/files/filename.csv"}},
        {"", {}},
        {"no links here", {}},
        {"[](sandbox:/files/a)", {}},
        {"[a](sandbox:/)", {}},
        {"[a](Sandbox:/files/a)", {}},
        {"[a]( sandbox:/files/a)", {}},
        {"[a](sandbox:files/a)", {}},
        {"[a] (sandbox:/a)", {}},
        {"[x](sandbox:/a", {}},
        {"[x]](sandbox:/a)", {}},
        {"[x](sandbox:/)(sandbox:/b)", {}},
        {"[a](sandbox:/files/a(1).txt)", {"/files/a(1"}},
        {"[a b](sandbox:/my files/x\ny.txt)", {"/my files/x\ny.txt"}},
        {"[x](sandbox:/a) and [x](sandbox:/a)", {"/a", "/a"}},
        {"see ![plot](sandbox:/files/p.png)!", {"/files/p.png"}},
        {"[[nested] [x](sandbox:/a)", {"/a"}},
        {"[a\n[b](sandbox:/p)", {"/p"}},
        {"[x](sandbox:/a)[y](sandbox:/b))", {"/a", "/b"}},
        {"[x](sandbox://)", {"//"}},
        {"[x](sandbox:/a]b)", {"/a]b"}},
        {"[é](sandbox:/ü/ß.txt)", {"/ü/ß.txt"}},
    };
    // Parsing must log nothing, not even for malformed input; this is checked after all inputs.
    const ScopedLogCapture logs;
    for (const auto& c : cases) {
        EXPECT_EQ(interpreter._parse_output_files_from_response(c.text), c.paths) << c.text;
    }

    // Long inputs finish, whatever their shape.
    const std::string label(100'000, 'a');
    EXPECT_EQ(interpreter._parse_output_files_from_response("[" + label + "](sandbox:/big.bin)"),
              std::vector<std::string>{"/big.bin"});
    EXPECT_EQ(interpreter._parse_output_files_from_response("[x](sandbox:/" + label + ")"),
              std::vector<std::string>{"/" + label});
    // A run of brackets never forms a label followed by "(sandbox:", so nothing matches.
    EXPECT_TRUE(interpreter._parse_output_files_from_response(std::string(100'000, '[')).empty());
    std::string brackets;
    // Each "[x](sandbox:/" opens a path that is never closed by ")", so even 50,000 of them give
    // no link.
    for (int i = 0; i < 50'000; ++i) brackets += "[x](sandbox:/";
    EXPECT_TRUE(interpreter._parse_output_files_from_response(brackets).empty());
    EXPECT_TRUE(logs.records().empty());
}

// ---- The conversation ---------------------------------------------------------------------------

TEST(SandboxCodeInterpreter, TwoTurnConversationGrowsThePrompt) {
    Fixture f;
    // The first reply has text and one execute-code call.
    const auto first = reply("Let me look.", {exec_call("c1", {{"code", "print(1)"}})});
    // The second reply has empty text, a call with a 5-second timeout and a web_search call the
    // interpreter does not run.
    const auto second = reply("", {exec_call("c2", {{"code", "print(2)"}, {"timeout", 5}}), exec_call("c3", {{"q", "x"}}, "web_search")});
    f.invoker->responses = {first, second, reply("Done: [Download out.csv](sandbox:/files/out.csv)")};
    f.sandbox->runs = {ok("1\n"), ok("2\n")};
    // Makes the link in the final reply downloadable.
    f.sandbox->files_in_sandbox["/files/out.csv"] = std::optional<support::Bytes>("a,b\n");
    // The extra options must reach every invocation unchanged (checked below).
    const Json extra = {{"temperature", 0}, {"user", "u1"}};

    const auto answer = f.execute("Compute things", ExecuteOptions{.files = {}, .extra = extra});

    // Tools are replaced once per execute, with the execute-code tool only.
    ASSERT_EQ(f.invoker->set_tools_calls.size(), 1u);
    ASSERT_EQ(f.invoker->set_tools_calls[0].size(), 1u);
    EXPECT_EQ(f.invoker->set_tools_calls[0][0].name(), "execute_code_tool");

    // One invocation per scripted reply: two with calls, one final.
    ASSERT_EQ(f.invoker->prompts.size(), 3u);
    const std::vector<Message> prompt = {Message::system(std::string(SYSTEM_TEXT_WITHOUT_FILES)), Message::user("Compute things")};
    EXPECT_EQ(f.invoker->prompts[0], prompt);
    auto expected = prompt;
    // The assistant message keeps the reply's text first, then its calls.
    expected.push_back(Message::assistant({"Let me look.", first.tool_calls[0]}));
    // The tool result carries stdout stripped of its newline.
    expected.push_back(Message::user(ToolResult{.id = "c1", .output = "1"}));
    // Each prompt is the previous one plus the last reply and its results.
    EXPECT_EQ(f.invoker->prompts[1], expected);
    // Empty text: the assistant message holds the calls alone; the other tool gets no result.
    expected.push_back(Message::assistant({second.tool_calls[0], second.tool_calls[1]}));
    expected.push_back(Message::user(ToolResult{.id = "c2", .output = "2"}));
    EXPECT_EQ(f.invoker->prompts[2], expected);
    for (const auto& options : f.invoker->options) EXPECT_EQ(options, extra);

    ASSERT_EQ(f.sandbox->run_calls.size(), 2u);
    // The call's timeout of 5 is passed to the sandbox as seconds.
    EXPECT_EQ(f.sandbox->run_calls[1].timeout, support::Seconds(5));

    // The last tool call is not an execute-code call: the fetched file is attached nowhere.
    EXPECT_EQ(f.sandbox->downloads, std::vector<std::string>{"/files/out.csv"});
    // The answer's text comes from the final reply only.
    EXPECT_EQ(answer.text, "Done: [Download out.csv](sandbox:/files/out.csv)");
    // Calls are consumed by the loop and not returned to the caller.
    EXPECT_TRUE(answer.tool_calls.empty());
    // Records keep raw stdout with its newline; the web_search call gets no record.
    EXPECT_EQ(answer.code_exec_results,
              (std::vector<CodeExecResult>{{.id = "c1", .code = "print(1)", .output = {"1\n"}},
                                           {.id = "c2", .code = "print(2)", .output = {"2\n"}}}));
}

TEST(SandboxCodeInterpreter, PairsOutputsWithCallsById) {
    Fixture f;
    // Three calls in one reply are run in order, each taking the next scripted run.
    f.invoker->responses = {
        reply("", {exec_call("a", {{"code", "A"}}), exec_call("b", {{"code", "B"}}), exec_call("c", {{"code", "C"}})}),
        reply("Plot: ![p](sandbox:/files/p.png)")};
    // The second run throws instead of returning a result.
    f.sandbox->runs = {ok("A out"), std::make_exception_ptr(std::runtime_error("kernel died")), ok("")};
    // Built with an explicit length so the embedded NUL byte is kept.
    f.sandbox->files_in_sandbox["/files/p.png"] = std::optional<support::Bytes>(std::string("\x89PNG\0", 5));

    const auto answer = f.execute("go");

    ASSERT_EQ(f.invoker->prompts.size(), 2u);
    const auto& sent = f.invoker->prompts[1];
    // System, user, assistant, then one result per call.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[3], Message::user(ToolResult{.id = "a", .output = "A out"}));
    // An exception from a run becomes "Error executing tool: " followed by its message, and the
    // loop goes on.
    EXPECT_EQ(sent[4], Message::user(ToolResult{.id = "b", .output = "Error executing tool: kernel died"}));
    // Empty stdout gets a fixed notice so the model still gets a non-empty result.
    EXPECT_EQ(sent[5], Message::user(ToolResult{.id = "c", .output = "Code executed successfully (no output)"}));

    const auto png = Attachment::from_bytes(std::string("\x89PNG\0", 5), "p.png");
    // The failed run's record has no output. An empty stdout adds no text entry, so c holds only
    // the image fetched from the final reply's link.
    EXPECT_EQ(answer.code_exec_results,
              (std::vector<CodeExecResult>{{.id = "a", .code = "A", .output = {"A out"}},
                                           {.id = "b", .code = "B", .output = {}},
                                           {.id = "c", .code = "C", .output = {png}}}));
}

TEST(SandboxCodeInterpreter, BadToolCallsBecomeToolResults) {
    Fixture f;
    // c1 lacks code, c2 has a non-numeric timeout, c3 uses another tool name, c4 has an unknown
    // argument, c5's run throws, and c6's run ends in ERROR.
    f.invoker->responses = {reply("", {
                                          exec_call("c1", {{"timeout", 5}}),
                                          exec_call("c2", {{"code", "x"}, {"timeout", "soon"}}),
                                          exec_call("c3", {{"code", "print(3)"}}, "python"),
                                          exec_call("c4", {{"code", "print(1)"}, {"extra", 1}}),
                                          exec_call("c5", {{"code", "boom"}}),
                                          exec_call("c6", {{"code", "fail"}, {"timeout", 0}}),
                                      }),
                            reply("sorry")};
    // Only three runs are scripted: c1 and c2 fail validation before reaching the sandbox, and c3
    // is never run.
    f.sandbox->runs = {ok("1\n"),
                       std::make_exception_ptr(SandboxExecutionError("sandbox gone", {.stage = Stage::EXECUTION})),
                       ExecutionResult::create(ExecutionStatus::ERROR, "", ExecutionResult::CreateArgs{.error = "Traceback"})};

    const auto answer = f.execute("go");

    const auto& sent = f.invoker->prompts.at(1);
    const std::vector<std::string> expected_results = {
        "Error executing tool: code is required",
        R"(Error executing tool: timeout must be a number of seconds, got "soon")",
        "1",
        "Error executing tool: sandbox gone",
        "Error: Traceback",
    };
    // c3 is missing because calls to other tools get no result at all.
    const std::vector<std::string> ids = {"c1", "c2", "c4", "c5", "c6"};
    // Three leading messages (system, user, assistant) plus one result per execute-code call.
    ASSERT_EQ(sent.size(), 3u + expected_results.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(sent[3 + i], Message::user(ToolResult{.id = ids[i], .output = expected_results[i]}));
    }
    ASSERT_EQ(f.sandbox->run_calls.size(), 3u);
    EXPECT_EQ(f.sandbox->run_calls[0].code, "print(1)");
    // c4 has no timeout, so the 30-second default applies; its unknown argument is ignored.
    EXPECT_EQ(f.sandbox->run_calls[0].timeout, support::Seconds(30));
    // An explicit timeout of 0 is kept, not replaced by the default.
    EXPECT_EQ(f.sandbox->run_calls[2].timeout, support::Seconds(0));

    // Bad calls do not stop the loop; the answer is the next reply.
    EXPECT_EQ(answer.text, "sorry");
    // Every execute-code call gets a record, even a failed one. c1 has no code, and c6's record
    // holds the bare error text without the "Error: " prefix the model saw.
    EXPECT_EQ(answer.code_exec_results, (std::vector<CodeExecResult>{{.id = "c1", .code = std::nullopt, .output = {}},
                                                                     {.id = "c2", .code = "x", .output = {}},
                                                                     {.id = "c4", .code = "print(1)", .output = {"1\n"}},
                                                                     {.id = "c5", .code = "boom", .output = {}},
                                                                     {.id = "c6", .code = "fail", .output = {"Traceback"}}}));
}

TEST(SandboxCodeInterpreter, FetchesLinkedFilesOneByOne) {
    Fixture f;
    f.invoker->responses = {reply("", {exec_call("c1", {{"code", "save()"}})}),
                            // A plain-text response ends the loop like an output without calls.
                            std::string("[a](sandbox:/files/a.txt) [m](sandbox:/files/missing) [d](sandbox:/files/dir/) "
                                        "[x](sandbox:/files/boom) [e](sandbox:/files/empty) [b](sandbox:/other/a.txt)")};
    f.sandbox->runs = {ok("saved\n")};
    f.sandbox->files_in_sandbox["/files/a.txt"] = std::optional<support::Bytes>("A");
    f.sandbox->files_in_sandbox["/files/boom"] = std::make_exception_ptr(std::runtime_error("denied"));
    f.sandbox->files_in_sandbox["/files/empty"] = std::optional<support::Bytes>("");
    f.sandbox->files_in_sandbox["/other/a.txt"] = std::optional<support::Bytes>("B");
    const ScopedLogCapture logs;

    const auto answer = f.execute("save files");

    // The link ending in "/" is never fetched. The missing file and the empty file are tried but
    // attach nothing, and the failed fetch is skipped after a warning.
    EXPECT_EQ(f.sandbox->downloads,
              (std::vector<std::string>{"/files/a.txt", "/files/missing", "/files/boom", "/files/empty", "/other/a.txt"}));
    ASSERT_EQ(answer.code_exec_results.size(), 1u);
    // Files are attached after the stdout of the last record. Both keep the base name "a.txt",
    // even though they come from different directories.
    EXPECT_EQ(answer.code_exec_results[0].output,
              (std::vector<vemo_inference::CodeExecOutput>{"saved\n", Attachment::from_bytes("A", "a.txt"),
                                                           Attachment::from_bytes("B", "a.txt")}));
    const auto records = logs.records();
    // Only the failed download logs; missing and empty files are silent.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::warning);
    EXPECT_EQ(records[0].logger, LOGGER_NAME);
    EXPECT_EQ(records[0].message, "Error downloading file /files/boom: denied");
    // The warning carries the message only, with no exception attached.
    EXPECT_FALSE(records[0].exception);
}

TEST(SandboxCodeInterpreter, AnswerWithoutToolCalls) {
    Fixture f;
    f.invoker->responses = {reply("42 [f](sandbox:/files/f.txt)")};
    f.sandbox->files_in_sandbox["/files/f.txt"] = std::optional<support::Bytes>("F");
    const auto answer = f.execute("what is 6*7?");
    // Tools are set even when the model never calls them.
    EXPECT_EQ(f.invoker->set_tools_calls.size(), 1u);
    EXPECT_EQ(f.invoker->prompts.size(), 1u);
    EXPECT_EQ(answer.text, "42 [f](sandbox:/files/f.txt)");
    EXPECT_TRUE(answer.code_exec_results.empty());  // fetched, but no record to carry it
    // The linked file is still downloaded once.
    EXPECT_EQ(f.sandbox->downloads.size(), 1u);
}

TEST(SandboxCodeInterpreter, ToolKeptByTheInvokerOutlivesTheAnswer) {
    // Only the invoker outlives the inner scope.
    auto invoker = std::make_shared<ScriptedInvoker>();
    {
        auto sandbox = std::make_shared<ScriptedSandbox>();
        // This run is not used by the conversation; it serves the direct tool call after the scope
        // ends.
        sandbox->runs = {ok("later\n")};
        invoker->responses = {reply("no tools")};
        SandboxCodeInterpreter interpreter(sandbox, invoker);
        (void)run_coro(interpreter.execute("go"));
    }
    // The interpreter, the caller's sandbox handle and the answer are gone; the invoker may still run
    // the tool it was given.
    const auto& tool = invoker->set_tools_calls.at(0).at(0);
    const Json input = {{"code", "print('later')"}};
    // The tool answers with stdout stripped, "later\n" becoming "later".
    EXPECT_EQ(run_coro(tool.ainvoke(input)), "later");
}

// ---- Failures -----------------------------------------------------------------------------------

TEST(SandboxCodeInterpreter, FailuresBecomeTheAnswer) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setup;
        std::string text;
        std::string log_message;
        Json fields;
    };
    // Generic errors are answered as "LM invocation failed: " plus the message and logged as "Full
    // error details: ...". Code interpreter errors use their own message for both and add an
    // error_code field taken from their stage.
    const Case cases[] = {
        {"invocation fails",
         [](Fixture& f) { f.invoker->responses = {std::make_exception_ptr(std::runtime_error("model down"))}; },
         "LM invocation failed: model down", "Full error details: model down", Json::object()},
        {"empty message",
         [](Fixture& f) { f.invoker->responses = {std::make_exception_ptr(std::runtime_error(""))}; },
         "LM invocation failed: ", "Full error details: ", Json::object()},
        {"code interpreter error",
         [](Fixture& f) {
             f.invoker->responses = {std::make_exception_ptr(SandboxExecutionError("upload failed", {.stage = Stage::EXECUTION}))};
         },
         "upload failed", "upload failed", Json{{"error_code", "execution"}}},
        {"code interpreter error without message",
         [](Fixture& f) {
             f.invoker->responses = {std::make_exception_ptr(SandboxStartError("", {.stage = Stage::CREATE}))};
         },
         "", "", Json{{"error_code", "create"}}},
        {"second invocation fails after a run",
         [](Fixture& f) {
             // A failure after a successful run still discards that run's record: the answer is
             // text alone.
             f.invoker->responses = {reply("", {exec_call("c1", {{"code", "1"}})}),
                                     std::make_exception_ptr(std::runtime_error("second failed"))};
             f.sandbox->runs = {ok("1")};
         },
         "LM invocation failed: second failed", "Full error details: second failed", Json::object()},
        {"arguments not an object",
         [](Fixture& f) { f.invoker->responses = {reply("", {exec_call("c1", Json::array({1}))})}; },
         "LM invocation failed: arguments of tool call 'c1' must be a JSON object, got array",
         "Full error details: arguments of tool call 'c1' must be a JSON object, got array", Json::object()},
        {"no sandbox",
         [](Fixture& f) { f.interpreter.sandbox = nullptr; },
         "LM invocation failed: sandbox is required", "Full error details: sandbox is required", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(f);
        const ScopedLogCapture logs;
        const auto answer = f.execute("go");
        // The whole LMOutput is compared, so the answer must hold no calls or records.
        EXPECT_EQ(answer, reply(c.text));
        const auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        // Each failure logs exactly once, at error level, with the exception attached.
        EXPECT_EQ(records[0].level, LogLevel::error);
        EXPECT_EQ(records[0].logger, LOGGER_NAME);
        EXPECT_EQ(records[0].message, c.log_message);
        EXPECT_EQ(records[0].fields, c.fields);
        EXPECT_TRUE(records[0].exception);
    }

    Fixture f;
    // With no sandbox the failure happens before anything else, as the check below confirms.
    f.interpreter.sandbox = nullptr;
    const ScopedLogCapture logs;
    (void)f.execute("go");
    EXPECT_TRUE(f.invoker->set_tools_calls.empty());  // failed before the tools were replaced
}

TEST(SandboxCodeInterpreter, CancellationPropagates) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setup;
    };
    const Case cases[] = {
        {"during an invocation", [](Fixture& f) { f.invoker->responses = {Hang{}}; }},
        {"during a run",
         [](Fixture& f) {
             f.invoker->responses = {reply("", {exec_call("c1", {{"code", "1"}}), exec_call("c2", {{"code", "2"}})})};
             // The first run hangs, so "never" must stay unused.
             f.sandbox->runs = {Hang{}, ok("never")};
         }},
        {"during a fetch",
         [](Fixture& f) {
             f.invoker->responses = {reply("[a](sandbox:/a) [b](sandbox:/b)")};
             // The first fetch hangs; "/b" must not be fetched afterwards.
             f.sandbox->files_in_sandbox["/a"] = Hang{};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(f);
        const ScopedLogCapture logs;
        asio::io_context io;
        asio::cancellation_signal signal;
        std::exception_ptr outcome;
        bool answered = false;
        // The cancellation slot lets the signal below reach the operation the coroutine is
        // awaiting.
        asio::co_spawn(io, f.interpreter.execute("go"),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, LMOutput) {
                           outcome = e;
                           answered = !e;
                       }));
        // Runs until the coroutine is suspended at the hanging step, so the cancellation hits it
        // mid-operation.
        vemo_tools::testing::run_until_parked(io);  // at the hanging step
        signal.emit(asio::cancellation_type::terminal);
        io.run();
        EXPECT_FALSE(answered);
        ASSERT_TRUE(outcome);
        // Unlike other failures, cancellation is not turned into an answer; it escapes execute and
        // logs nothing.
        EXPECT_TRUE(support::is_cancellation(outcome));
        EXPECT_TRUE(logs.records().empty());
        EXPECT_LE(f.sandbox->run_calls.size(), 1u);  // the call after the cancelled one never runs
        // At most the hanging fetch was attempted.
        EXPECT_LE(f.sandbox->downloads.size(), 1u);
    }
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_interpreter
