// The deprecated run-python backend: its records, prelude and answer parsing; a scripted server for
// the faults of the process and the channel; and the real server (CPython in WebAssembly).

// The backend is deprecated; these tests use it on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/code_interpreter/run_coro.hpp"
#include "tests/mcp/peer_support.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/pydantic_executor_sandbox.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/deprecation.hpp"
#include "vemo_tools/support/validation.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vemo_inference::Attachment;
using vemo_tools::code_interpreter::SandboxNotInitializedError;
using vemo_tools::code_interpreter::SandboxStartError;
using vemo_tools::code_interpreter::Stage;
using vemo_tools::testing::failure_of;
using vemo_tools::testing::run_coro;
using namespace std::chrono_literals;
namespace cs = vemo_tools::code_interpreter::code_sandbox;
using Sandbox = cs::PydanticExecutorSandbox;

// Builds the path of a script under the run_python directory of the peers, such as the scripted
// server, the real server, or a name that does not exist there.
std::string peer_script(const std::string& name) { return vemo_test::peers_dir() + "/run_python/" + name; }

// Skips the current test through VEMO_PEER_UNAVAILABLE when node cannot be found or the pyodide
// package of the npm peers cannot be read. The do/while(0) wrapper makes the macro act as one
// statement, so it can follow an if without braces.
#define VEMO_REQUIRE_RUN_PYTHON_PEERS()                                                                   \
    do {                                                                                                   \
        if (!::vemo_test::find_node()) VEMO_PEER_UNAVAILABLE("node is not installed");                      \
        if (::access((::vemo_test::peers_dir() + "/node_modules/pyodide/package.json").c_str(), R_OK) != 0) \
            VEMO_PEER_UNAVAILABLE("npm peers are not installed (run scripts/bootstrap)");                    \
    } while (0)

// Turns a captured exception into its message so that tests can compare the text with EXPECT_EQ. A
// null pointer gives "(no exception)". Only std::exception is caught, so any other thrown type
// passes on to the caller.
std::string what_of(const std::exception_ptr& failure) {
    if (!failure) return "(no exception)";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A file of this process's own that goes away with the test.
class TempFile {
public:
    // The path is built from the gtest temporary directory, the tag and the process id, so tests
    // with different tags, or runs in different processes, get different files.
    explicit TempFile(const std::string& tag)
        : path_(::testing::TempDir() + "run_python_" + tag + "_" + std::to_string(::getpid())) {
        // Removes any leftover file at this path first. Tests use the file's existence as the
        // server's signal, so a stale file would make that signal look as if it had already come.
        std::remove(path_.c_str());
    }
    // Removes the file when the test scope ends, whether or not the server ever created it.
    ~TempFile() { std::remove(path_.c_str()); }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Reads the file line by line without the newline characters. If the file was never written,
    // the stream fails to open and the result is an empty vector.
    [[nodiscard]] std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    // Fixed at construction; both the server, through the environment, and the test read the file
    // at this path.
    std::string path_;
};

// Options that start the scripted server with `fault`.
cs::PydanticExecutorSandboxOptions fake(const std::string& fault, const std::string& log = "",
                                        const std::string& mark = "") {
    // Each test gets a fresh options object, so changes one test makes to it never reach another.
    cs::PydanticExecutorSandboxOptions options;
    // Points the sandbox at the scripted server instead of the real one, so faults can be chosen
    // through RUN_PYTHON_FAKE.
    options.mcp_server_path = peer_script("fake_server.mjs");
    // PATH is passed on explicitly because the environment list below is the whole environment the
    // server sees. When PATH is unset, a minimal default stands in so that node can still be
    // found.
    const char* path = std::getenv("PATH");
    options.env = std::vector<std::pair<std::string, std::string>>{{"PATH", path ? path : "/usr/bin:/bin"},
                                                                    {"RUN_PYTHON_FAKE", fault},
                                                                    {"RUN_PYTHON_FAKE_LOG", log},
                                                                    {"RUN_PYTHON_FAKE_MARK", mark}};
    // Index 2 is RUN_PYTHON_FAKE_LOG. When no log is wanted, the variable is dropped rather than
    // set to an empty value. The mark variable stays even when it is empty.
    if (log.empty()) options.env->erase(options.env->begin() + 2);
    // Fixed here so each case starts from the same handshake bound. Tests set their own bound
    // where its firing is what they check.
    options.handshake_timeout = 20s;
    options.answer_margin = 0.2s;
    return options;
}

// Reports only whether the path exists (F_OK), not whether it can be read or written.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits for the file a server creates as its signal; false when it never comes.
bool wait_for_file(const std::string& path) {
    // 6000 polls of 10 ms each cap the wait at about 60 seconds before the function gives up and
    // returns false.
    for (int polls = 0; polls < 6000; ++polls) {
        if (exists(path)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// How `op` ended beside a timer of the same io_context.
struct Ticked {
    // Null when `op` completed normally; otherwise the exception it ended with, such as a
    // cancellation.
    std::exception_ptr failure;
    // Post-incremented before the comparison, so with `ticks` = 3 the signal fires when the count
    // goes from 3 to 4. That is why callers expect a count above `ticks`.
    int ticks = 0;  // counted once `started` held
};

// Runs `op` beside a timer on the same io_context that ticks every 10 ms. Once `started` holds,
// the timer ticks `ticks` more times and then cancels `op`: only an event loop that keeps running
// while `op` is under way ends it so.
template <class T>
Ticked cancel_after_ticks(awaitable<T> op, const std::function<bool()>& started, int ticks) {
    // Both coroutines share this io_context, and io.run is called on one thread only, so `out` and
    // `done` are touched from that thread alone and need no locks.
    asio::io_context io;
    asio::cancellation_signal signal;
    Ticked out;
    // Set by the completion handler of `op`. The timer loop checks it to stop ticking once `op`
    // has finished.
    bool done = false;
    // The bound cancellation slot lets signal.emit reach `op`. The handler ignores any value `op`
    // produces and keeps only its exception.
    asio::co_spawn(io, std::move(op),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto&&...) {
                       out.failure = e;
                       done = true;
                   }));
    // The timer coroutine runs detached. It finishes on the first tick after `done` is set, and
    // io.run cannot return before that.
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!done) {
                timer.expires_after(10ms);
                co_await timer.async_wait(asio::use_awaitable);
                // Ticks before `started` holds are not counted, so the count measures only the
                // time after the server signalled that the exchange was under way.
                if (done || !started()) continue;
                // Terminal cancellation is emitted once, when the count passes `ticks`. With
                // `ticks` = 0, it fires on the first tick after `started` holds.
                if (out.ticks++ == ticks) signal.emit(asio::cancellation_type::terminal);
            }
        },
        asio::detached);
    // Returns only when both `op` and the timer loop have finished. If the loop that drives `op`
    // blocked the thread, no tick would be counted.
    io.run();
    return out;
}

// ---- Records ------------------------------------------------------------------------------------

TEST(RunPythonRecords, TheExecutionRequestChecksEveryField) {
    // One row per call of CodeExecutionRequest::build, with the fields expected to fail.
    struct Case {
        std::string code, language;
        double timeout;
        ordered_json extra;
        // Expected in the order the error lists them: extras come first, then code, language and
        // timeout, as the last case shows.
        std::vector<std::string> failing;  // fields, in order
    };
    // Cases that show the bounds. A timeout of 0 and of 300 is accepted, but 300.5 and -1 are
    // refused. A max_output_length of 1 is accepted and 0 is refused. Language must equal "python"
    // exactly, with no change of case or extra spaces. Unknown extra keys are ignored.
    const std::vector<Case> cases = {
        {"x", "python", 30, ordered_json::object(), {}},
        {"x", "python", 0, {{"max_output_length", 1}, {"unknown", true}}, {}},
        {"x", "python", 300, {{"max_output_length", 500}}, {}},
        {"", "python", 30, ordered_json::object(), {"code"}},
        {"x", "Python", 30, ordered_json::object(), {"language"}},
        {"x", " python", 30, ordered_json::object(), {"language"}},
        {"x", "python", 300.5, ordered_json::object(), {"timeout"}},
        {"x", "python", -1, ordered_json::object(), {"timeout"}},
        {"x", "python", 30, {{"max_output_length", 0}}, {"max_output_length"}},
        {"", "PYTHON", 301, {{"max_output_length", "many"}}, {"max_output_length", "code", "language", "timeout"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.dump() + " " + c.language + " " + std::to_string(c.timeout));
        std::vector<std::string> failing;
        try {
            auto request = cs::CodeExecutionRequest::build(c.code, c.language, c.timeout, c.extra);
            // When the extras carry no max_output_length, the request gets 10000.
            EXPECT_EQ(request.max_output_length, c.extra.value("max_output_length", ordered_json(10000)).get<int>());
        } catch (const vemo_tools::support::ValidationError& e) {
            EXPECT_THAT(e.what(), HasSubstr("CodeExecutionRequest"));
            // Collects every failing field, so a request with several faults reports all of them
            // in one error.
            for (const auto& field : e.errors()) failing.push_back(field.field);
        }
        // Valid cases expect an empty list, so an exception thrown for a valid case fails the test
        // here.
        EXPECT_EQ(failing, c.failing);
    }
    ordered_json collision = {{"language", "python"}};
    // An extra key that repeats a named argument is a TypeError, not a ValidationError.
    EXPECT_THROW((void)cs::CodeExecutionRequest::build("x", "python", 30, collision), vemo_tools::support::TypeError);
}

TEST(RunPythonRecords, RequestsAreOneCompactLineAndAnswersAreCheckedForShapeOnly) {
    // The code holds a newline and a non-ASCII character, to show how each is written on the wire.
    cs::MCPRequest request{.id = 1, .method = "tools/call",
                           .params = {{"name", "run_python_code"}, {"arguments", {{"python_code", "a\nb = 'é'"}}}}};
    // Compact JSON, keys in declaration order, non-ASCII kept as raw UTF-8, a newline escaped
    // inside the string, and a single newline ending the line.
    EXPECT_EQ(request.line(),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"run_python_code\","
              "\"arguments\":{\"python_code\":\"a\\nb = 'é'\"}}}\n");
    // Params that are an array are refused when the line is built, not when it is sent.
    request.params = ordered_json::array();
    EXPECT_THROW((void)request.line(), vemo_tools::support::ValidationError);

    struct Case {
        std::string line;
        bool valid;
        bool has_result, has_error;
    };
    // Shape only: "1.0" is accepted because just the string type of jsonrpc is checked; an error
    // of null counts as absent; unknown keys are ignored. A missing or string id, a numeric
    // jsonrpc, an array result and a top-level array are all refused.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":3})", true, false, false},
        {R"({"jsonrpc":"1.0","id":3,"result":{"a":1},"error":null,"other":1})", true, true, false},
        {R"({"jsonrpc":"2.0","id":3,"error":{}})", true, false, true},
        {R"({"jsonrpc":"2.0","method":"notifications/message"})", false, false, false},
        {R"({"jsonrpc":"2.0","id":"3"})", false, false, false},
        {R"({"jsonrpc":2,"id":3})", false, false, false},
        {R"({"jsonrpc":"2.0","id":3,"result":[]})", false, false, false},
        {R"([1])", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        try {
            auto response = cs::MCPResponse::validate(ordered_json::parse(c.line));
            EXPECT_TRUE(c.valid);
            EXPECT_EQ(response.result.has_value(), c.has_result);
            EXPECT_EQ(response.error.has_value(), c.has_error);
        } catch (const vemo_tools::support::ValidationError& e) {
            // Every refusal must be a ValidationError that names MCPResponse. Any other exception
            // escapes the loop and fails the test.
            EXPECT_FALSE(c.valid);
            EXPECT_THAT(e.what(), HasSubstr("MCPResponse"));
        }
    }
}

// ---- Answer parsing and the prelude -------------------------------------------------------------

TEST(RunPythonParsing, TagContentIsTheFirstElementUntrimmed) {
    // The first opening tag is paired with the first closing tag after it, and the text between
    // them is kept unchanged. An unpaired tag gives "". So does a tag with attributes, a space
    // after "<" or a different case. In the nested case, the content stops at the inner closing
    // tag.
    const std::vector<std::tuple<std::string, std::string>> cases = {
        {"<output> a\nb </output>", " a\nb "},
        {"<output>1</output><output>2</output>", "1"},
        {"<output>open only", ""},
        {"close only</output>", ""},
        {"</output><output>x</output>", "x"},
        {"<output><output>in</output>rest</output>", "<output>in"},
        {"<output a=\"1\">x</output>", ""},
        {"< output>x</output>", ""},
        {"<OUTPUT>x</OUTPUT>", ""},
    };
    for (const auto& [text, content] : cases) EXPECT_EQ(Sandbox::_extract_xml_tag_content(text, "output"), content) << text;
}

// Each row goes through _parse_xml_response.
TEST(RunPythonParsing, TheTaggedTextBecomesAResult) {
    struct Case {
        std::string text;
        cs::ExecutionStatus status;
        std::string stdout, error;
    };
    const auto ok = cs::ExecutionStatus::SUCCESS;
    const auto failed = cs::ExecutionStatus::ERROR;
    // Stdout is the output joined by "\n" to the return value. The output is used alone when the
    // return value is exactly "None", so "\nNone\n" is still appended. The return value alone is
    // used when the output is empty. A status other than exactly "success" is an error: the text
    // inside <error> is used if present, otherwise "Execution failed with status: " plus the
    // status. In that case the return value is dropped.
    const std::vector<Case> cases = {
        {"<status>success</status><output>hi</output><return_value>42</return_value>", ok, "hi\n42", ""},
        {"<status>success</status><output></output><return_value>42</return_value>", ok, "42", ""},
        {"<status>success</status><output>hi</output><return_value>None</return_value>", ok, "hi", ""},
        {"<status>success</status><output>hi</output><return_value>\nNone\n</return_value>", ok, "hi\n\nNone\n", ""},
        {"<status>success</status><output>hi</output><error>ignored</error>", ok, "hi", ""},
        {"<status>Success</status><output>o</output>", failed, "o", "Execution failed with status: Success"},
        {"<status> success</status>", failed, "", "Execution failed with status:  success"},
        {"<output>o</output>", failed, "o", "Execution failed with status: "},
        {"<status>error</status><output>o</output><error> Trace\n</error><return_value>1</return_value>", failed, "o",
         " Trace\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The code and the duration (7 ms) are copied into the result unchanged.
        auto r = Sandbox::_parse_xml_response(c.text, "code", 7);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.stdout, c.stdout);
        EXPECT_EQ(r.error, c.error);
        // Stderr mirrors the error, and text is the error when there is one, otherwise stdout.
        EXPECT_EQ(r.stderr, c.error);
        EXPECT_EQ(r.text, c.error.empty() ? c.stdout : c.error);
        EXPECT_EQ(r.exit_code, c.status == ok ? 0 : 1);
        EXPECT_EQ(r.code, "code");
        EXPECT_EQ(r.duration_ms, 7);
        EXPECT_FALSE(r.failure);
    }
}

TEST(RunPythonParsing, ThePreludeWritesEachAttachmentBeforeTheCode) {
    // With no attachments the code is returned exactly as given, with no imports.
    EXPECT_EQ(Sandbox::_prepare_code_with_files("print(1)", {}), "print(1)");
    const std::vector<Attachment> one = {Attachment::from_bytes("a,b\n1,2\n", "data.csv")};
    // Per attachment: base64 of its bytes in content_<index>, creation of the parent directory, a
    // binary write under /files/, and a print of the path and size. A blank line separates the
    // prelude from the code.
    EXPECT_EQ(Sandbox::_prepare_code_with_files("print(1)", one),
              "import base64\nimport os\n"
              "content_0 = base64.b64decode('YSxiCjEsMgo=')\n"
              "os.makedirs(os.path.dirname('/files/data.csv') or '.', exist_ok=True)\n"
              "with open('/files/data.csv', 'wb') as f:\n"
              "    f.write(content_0)\n"
              "print('File uploaded: ' + '/files/data.csv' + f' ({len(content_0)} bytes)')\n"
              "\n"
              "print(1)");

    // The names show the quoting rule. A name holding a single quote is written in double quotes.
    // A name holding both kinds of quote stays in single quotes with the single quote escaped.
    const std::vector<Attachment> two = {Attachment::from_bytes("x", "it's.txt"),
                                         Attachment::from_bytes("y", "both'\".txt")};
    const std::string prepared = Sandbox::_prepare_code_with_files("", two, std::string("/data/"));
    EXPECT_THAT(prepared, HasSubstr("content_0 = base64.b64decode('eA==')\n"));
    EXPECT_THAT(prepared, HasSubstr("with open(\"/data/it's.txt\", 'wb') as f:\n"));
    EXPECT_THAT(prepared, HasSubstr("content_1 = base64.b64decode('eQ==')\n"));
    EXPECT_THAT(prepared, HasSubstr("with open('/data/both\\'\".txt', 'wb') as f:\n"));
    // With empty code the result ends with the prelude's blank line.
    EXPECT_THAT(prepared, ::testing::EndsWith(" bytes)')\n\n"));
    // An empty directory leaves the bare name, and dirname then gives '', which the prelude
    // replaces with '.'.
    EXPECT_THAT(Sandbox::_prepare_code_with_files("", one, std::string("")),
                HasSubstr("os.makedirs(os.path.dirname('data.csv') or '.', exist_ok=True)\n"));

    // The second name is not valid UTF-8. Building the prelude fails for that file, even though
    // the first name is fine.
    const std::vector<Attachment> bad = {Attachment::from_bytes("x", "ok.txt"), Attachment::from_bytes("x", "bad\xff")};
    try {
        (void)Sandbox::_prepare_code_with_files("", bad);
        ADD_FAILURE() << "an ill-formed name was accepted";
    } catch (const std::runtime_error& e) {
        // The message shows the bad byte replaced by U+FFFD, encoded in UTF-8.
        EXPECT_THAT(e.what(), StartsWith("Failed to process file bad\xef\xbf\xbd: "));
    }
}

// ---- The scripted server ------------------------------------------------------------------------

class RunPythonFake : public ::testing::Test {
protected:
    // Every scripted-server test needs node and the pyodide package; without them it is skipped
    // rather than failed.
    void SetUp() override { VEMO_REQUIRE_RUN_PYTHON_PEERS(); }
    // After each test, no child process may remain. This catches servers that a failure path did
    // not end.
    void TearDown() override {
        auto left = vemo_test::remaining_children();
        EXPECT_TRUE(left.empty()) << "child processes left behind:\n" << vemo_test::describe(left);
    }
};

TEST_F(RunPythonFake, AFailedStartEndsInAStartErrorAndLeavesNoProcess) {
    struct Case {
        std::string fault;
        std::string text;  // after "Failed to initialize MCP server: "
        // The default is long enough that only the fault itself ends the start. The silent case
        // shortens it because its deadline is what must fire.
        vemo_tools::support::Seconds handshake = 60s;  // short only where the bound is what ends it
    };
    // A server that exits, before or during the handshake, gives "No response". An error answer is
    // quoted in Python-dict form. Silence ends with the handshake bound.
    const std::vector<Case> cases = {
        {"exit-at-start", "No response from MCP server"},
        {"exit-in-handshake", "No response from MCP server"},
        {"error-handshake", "MCP initialization error: {'code': -32600, 'message': 'nope'}"},
        {"silent-handshake", "operation timed out after 0.5 seconds", 0.5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        auto options = fake(c.fault);
        options.handshake_timeout = c.handshake;
        // failure_of runs create and captures its exception; a create that succeeds leaves it
        // null, and rethrowing null lands in the catch-all.
        auto failure = failure_of(Sandbox::create(options));
        try {
            std::rethrow_exception(failure);
        } catch (const SandboxStartError& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to initialize MCP server: " + c.text);
            // Each of these faults is reported as a failure of the process-start stage, with the
            // underlying cause attached.
            EXPECT_EQ(e.stage, Stage::PROCESS_START);
            EXPECT_TRUE(e.cause());
        } catch (...) {
            ADD_FAILURE() << "not a start error: " << what_of(failure);
        }
    }

    // A server path that does not exist fails when the process is spawned, before any handshake.
    auto missing = fake("");
    missing.mcp_server_path = peer_script("no_such_server");
    auto failure = failure_of(Sandbox::create(missing));
    EXPECT_THAT(what_of(failure), StartsWith("Failed to initialize MCP server: failed to start the MCP server process"));

    // Bounds that leave an exchange without a finite deadline are refused before anything starts.
    const double inf = std::numeric_limits<double>::infinity();
    const std::string handshake_text = "`handshake_timeout` must be positive and finite";
    const std::string margin_text = "`answer_margin` must be finite and not negative";
    // Each row is a handshake bound, an answer margin, and the text expected for them.
    const std::vector<std::tuple<double, double, std::string>> bounds = {
        {inf, 1, handshake_text}, {0, 1, handshake_text}, {1, inf, margin_text}, {1, -1, margin_text}};
    for (const auto& [handshake, margin, text] : bounds) {
        auto unbounded = fake("");
        unbounded.handshake_timeout = vemo_tools::support::Seconds(handshake);
        unbounded.answer_margin = vemo_tools::support::Seconds(margin);
        failure = failure_of(Sandbox::create(unbounded));
        EXPECT_EQ(what_of(failure), text) << handshake << " " << margin;
        // The bounds are checked before any process is spawned, so none is left to clean up.
        EXPECT_TRUE(vemo_test::remaining_children().empty());
    }

    // Captures deprecation warnings from this scope on, to show that create warns before it checks
    // the language.
    vemo_tools::support::ScopedDeprecationCapture warnings;
    auto bash = fake("");
    bash.language = "bash";
    failure = failure_of(Sandbox::create(bash));
    // Any language other than Python is refused. Exactly one deprecation warning is recorded, and
    // it points at this file, the caller of create.
    EXPECT_EQ(what_of(failure), "PydanticCodeExecutor only supports Python language");
    ASSERT_EQ(warnings.warnings().size(), 1u);
    EXPECT_EQ(warnings.warnings()[0].message, cs::PYDANTIC_EXECUTOR_DEPRECATION);
    EXPECT_THAT(warnings.warnings()[0].file, HasSubstr("pydantic_executor_sandbox_test.cpp"));
}

// What passes on the pipe, in order: the handshake, runs with growing ids, the shutdown notice.
TEST_F(RunPythonFake, TheServerSeesTheHandshakeRunsAndShutdownInOrder) {
    TempFile log("protocol");
    auto options = fake("", log.path());
    // Create accepts the name in upper case and keeps it as given.
    options.language = "PYTHON";
    run_coro([&]() -> awaitable<void> {
        auto sandbox = co_await Sandbox::create(options);
        EXPECT_EQ(sandbox->language(), "PYTHON");
        EXPECT_TRUE(sandbox->initialized());
        // The handshake used id 1. Each later request takes the next id, so the counter equals the
        // id last sent.
        EXPECT_EQ(sandbox->request_id(), 1);
        EXPECT_EQ(sandbox->mcp_args(),
                  (std::vector<std::string>{"run", "-N", "-R=node_modules", "-W=node_modules", "--node-modules-dir=auto",
                                            "jsr:@pydantic/mcp-run-python@0.0.15", "stdio"}));

        // Two runs at once take turns; each gets its own answer.
        std::vector<awaitable<cs::ExecutionResult>> runs;
        // Both runs are created before either is awaited. Gather starts them together, so the
        // sandbox must serialize them on the one pipe.
        runs.push_back(sandbox->execute_code("first"));
        runs.push_back(sandbox->execute_code("second"));
        auto results = co_await vemo_tools::support::gather(std::move(runs));
        EXPECT_EQ(results[0].stdout, "first");
        EXPECT_EQ(results[1].stdout, "second");
        // Two runs after the handshake bring the counter to 3.
        EXPECT_EQ(sandbox->request_id(), 3);

        // Zero, NaN and infinity are refused before any shutdown step, so the sandbox stays
        // initialized.
        cs::TerminateOptions zero{.timeout = 0s};
        cs::TerminateOptions nan{.timeout = vemo_tools::support::Seconds(std::nan(""))};
        cs::TerminateOptions inf{.timeout = vemo_tools::support::Seconds(std::numeric_limits<double>::infinity())};
        const std::vector<cs::TerminateOptions> invalid = {zero, nan, inf};
        for (const auto& bad : invalid) {
            std::exception_ptr refused;
            try {
                co_await sandbox->terminate(bad);
            } catch (const std::invalid_argument&) {
                refused = std::current_exception();
            }
            EXPECT_EQ(what_of(refused), "`timeout` must be positive and finite");
        }
        EXPECT_TRUE(sandbox->initialized());

        // A finished terminate clears the process id and the initialized flag.
        co_await sandbox->terminate();
        EXPECT_FALSE(sandbox->initialized());
        EXPECT_FALSE(sandbox->server_pid());
        // A second terminate on an ended sandbox returns without throwing.
        co_await sandbox->terminate();
        std::exception_ptr refused;
        try {
            // After terminate, a run throws instead of starting a new server; only a run after an
            // overrun or a lost server does that.
            co_await sandbox->execute_code("late");
        } catch (const SandboxNotInitializedError&) {
            refused = std::current_exception();
        }
        EXPECT_EQ(what_of(refused), "Executor is not initialized");
        // Download still returns nothing after terminate, rather than throwing.
        const auto nothing = co_await sandbox->download_file("/files/x");
        EXPECT_FALSE(nothing);
    }());
    // The two notices are written with spaces after the separators, unlike the compact requests
    // built by MCPRequest::line. The final line is the shutdown notice.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                  R"("capabilities":{"tools":{}},"clientInfo":{"name":"pydantic-code-executor","version":"1.0.0"}}})",
                  R"({"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}})",
                  R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"run_python_code","arguments":{"python_code":"first"}}})",
                  R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"run_python_code","arguments":{"python_code":"second"}}})",
                  R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {}})",
              }));
}

// Runs started from several threads of one io_context take turns on the one server.
TEST_F(RunPythonFake, RunsFromSeveralThreadsTakeTurns) {
    // The sandbox is created on run_coro's own context, and its runs are then driven by another
    // io_context from several threads.
    auto sandbox = run_coro(Sandbox::create(fake("")));
    asio::io_context io;
    std::vector<std::future<cs::ExecutionResult>> results;
    for (int i = 0; i < 6; ++i)
        results.push_back(asio::co_spawn(io, sandbox->execute_code("run " + std::to_string(i)), asio::use_future));
    std::vector<std::thread> threads;
    // Four threads run the same context, so parts of the runs can resume on different threads.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads) thread.join();
    // Each future holds the answer to its own code, whatever order the runs took on the pipe.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i].get().stdout, "run " + std::to_string(i));
    // One handshake and six runs bring the counter to 7.
    EXPECT_EQ(sandbox->request_id(), 7);
    run_coro(sandbox->terminate());
}

// Each fault of a run as its result; the server is replaced only where it overran or is gone.
TEST_F(RunPythonFake, EachFaultOfARunGivesItsResult) {
    struct Case {
        std::string fault;
        cs::ExecutionStatus status;
        std::string error;  // a prefix of the error
        std::string stdout;
        bool server_ended;
        // Only an error that comes from the tagged answer is also copied to stderr; failures of
        // the run itself leave stderr empty.
        bool from_tags = false;  // the tagged text's failure also fills stderr; the run's own failures do not
        // Sixty seconds leaves the fault to end the run. Only the hang case shortens the limit,
        // because its timeout is the point.
        vemo_tools::support::Seconds limit = 60s;  // short only where the limit is what ends the run
    };
    const auto ok = cs::ExecutionStatus::SUCCESS;
    const auto failed = cs::ExecutionStatus::ERROR;
    // The server is ended when it exits, overruns or sends a line too long to skip. Malformed,
    // erroneous or odd answers keep it. Error objects are quoted in Python-dict form.
    const std::vector<Case> cases = {
        {"exit-in-run", failed, "No response from MCP server", "", true},
        {"hang-in-run", cs::ExecutionStatus::TIMEOUT, "Execution timed out after 0.5 seconds", "", true, false, 0.5s},
        {"not-json", failed, "Execution failed: ", "", false},
        // A line over the bound, however long reading it takes; the channel cannot get back in step.
        {"endless-line", failed, "Execution failed: an answer line of the MCP server exceeds 64 MiB", "", true},
        {"error-object", failed, "MCP communication error: {'code': -32000, 'message': 'kaput'}", "", false},
        {"is-error", failed, "boom", "", false},
        {"is-error-bare", failed, "Unknown error", "", false},
        {"blank", failed, "Empty XML response from MCP server", "", false},
        {"no-status", failed, "Execution failed with status: ", "partial", false, true},
        {"no-closing-tag", ok, "", "", false},
        {"repeated-tags", ok, "", "first", false},
        {"mixed-content", ok, "", "joined", false},
        {"stray-lines", ok, "", "fresh", false},
        {"lone-cr", ok, "", "fresh", false},
        {"long-answer", ok, "", std::string(3u << 20, 'y'), false},  // one line over many reads
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        run_coro([&]() -> awaitable<void> {
            auto sandbox = co_await Sandbox::create(fake(c.fault));
            // Kept so the check at the end can tell whether the same server is still in place.
            const auto pid = sandbox->server_pid();
            cs::PydanticExecuteCodeOptions run{.timeout = c.limit};
            auto r = co_await sandbox->execute_code("code", std::move(run));
            EXPECT_EQ(r.status, c.status);
            EXPECT_THAT(r.error, StartsWith(c.error));
            if (c.error.empty()) {
                EXPECT_EQ(r.error, "");
            }
            EXPECT_EQ(r.stderr, c.from_tags ? r.error : "");
            EXPECT_EQ(r.text, c.error.empty() ? r.stdout : r.error);
            EXPECT_EQ(r.stdout, c.stdout);
            EXPECT_EQ(r.code, "code");
            EXPECT_EQ(r.exit_code, c.status == ok ? 0 : 1);
            EXPECT_TRUE(r.duration_ms);
            EXPECT_FALSE(r.failure);
            // Where the server ended, the process id is cleared until the next run starts another;
            // otherwise the same process remains.
            EXPECT_EQ(sandbox->server_pid(), c.server_ended ? std::nullopt : pid);
            co_await sandbox->terminate();
        }());
    }
}

// An error of the operating system is no runtime error of the channel: here the pipe cannot be
// watched for the answer, because no descriptor is left to watch it with.
TEST_F(RunPythonFake, AnOsErrorOfThePipeIsAnExecutionFailure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check the error's type";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check the error's type";
#endif
#endif
    run_coro([&]() -> awaitable<void> {
        // The hang fault keeps the server from answering, so the run must wait on the pipe and
        // needs a new descriptor to do so.
        auto sandbox = co_await Sandbox::create(fake("hang-in-run"));
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // Opening and closing a file finds the lowest free descriptor number. Every descriptor
        // below it is in use.
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest_free);
        rlimit none_left = saved;
        // A soft limit equal to that number allows no new descriptor. If 7 is the lowest free one,
        // the limit of 7 admits only 0 to 6, which are all taken.
        none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &none_left);
        // Restored before any expectation, so that the checks and terminate can open descriptors
        // again.
        auto r = co_await sandbox->execute_code("code");
        ::setrlimit(RLIMIT_NOFILE, &saved);
        // The OS error comes back as an ordinary failed result whose message carries the system's
        // "Too many open files" text.
        EXPECT_EQ(r.status, cs::ExecutionStatus::ERROR);
        EXPECT_THAT(r.error, StartsWith("Execution failed: "));
        EXPECT_THAT(r.error, HasSubstr("Too many open files"));
        co_await sandbox->terminate();
    }());
}

TEST_F(RunPythonFake, ARunThatOverrunsEndsTheServerAndTheNextRunStartsANewOne) {
    TempFile mark("mark");
    run_coro([&]() -> awaitable<void> {
        // The hang-once fault stalls only the first run, as its name and this test indicate. It
        // creates the mark file when it does.
        auto sandbox = co_await Sandbox::create(fake("hang-once", "", mark.path()));
        const auto first = sandbox->server_pid();
        // A short limit lets the stalled run time out quickly.
        cs::PydanticExecuteCodeOptions quick{.timeout = 0.3s};
        auto r = co_await sandbox->execute_code("spin", std::move(quick));
        EXPECT_EQ(r.status, cs::ExecutionStatus::TIMEOUT);
        EXPECT_EQ(r.error, "Execution timed out after 0.3 seconds");
        // The overrun ends the server at once; stray_children being empty shows it was also
        // reaped.
        EXPECT_FALSE(sandbox->server_pid());
        EXPECT_TRUE(vemo_test::stray_children().empty());

        // The next run starts a new server, with its own handshake, before sending its code.
        r = co_await sandbox->execute_code("again");
        EXPECT_EQ(r.status, cs::ExecutionStatus::SUCCESS);
        EXPECT_EQ(r.stdout, "again");
        EXPECT_TRUE(sandbox->server_pid());
        EXPECT_NE(sandbox->server_pid(), first);
        // The counter is not reset for the new server.
        EXPECT_EQ(sandbox->request_id(), 4);  // ids go on across servers
        co_await sandbox->terminate();
    }());
}

TEST_F(RunPythonFake, RequestsThatFailBeforeSendingComeBackAsResults) {
    TempFile log("validation");
    run_coro([&]() -> awaitable<void> {
        auto sandbox = co_await Sandbox::create(fake("", log.path()));
        struct Case {
            std::string code;
            // Unset means the run uses the sandbox default timeout.
            std::optional<vemo_tools::support::Seconds> timeout;
            ordered_json extra;
            std::string error;  // prefix; empty: success
        };
        // Validation faults come back as results with a "Validation error" prefix. 300 seconds and
        // unknown extras pass. A negative timeout is not refused here. A key that collides with a
        // named argument gives "Execution failed".
        const std::vector<Case> cases = {
            {"", std::nullopt, ordered_json::object(), "Validation error: 1 validation error for CodeExecutionRequest"},
            {"x", 301s, ordered_json::object(), "Validation error: "},
            {"x", 300s, {{"max_output_length", 500}, {"ignored", 1}}, ""},
            {"x", -1s, ordered_json::object(), ""},
            {"x", std::nullopt, {{"max_output_length", 0}}, "Validation error: "},
            {"x", std::nullopt, {{"language", "python"}}, "Execution failed: "},
        };
        for (const auto& c : cases) {
            // The extras are handed to the run together with the timeout.
            cs::PydanticExecuteCodeOptions run{.timeout = c.timeout, .extra = c.extra};
            auto r = co_await sandbox->execute_code(c.code, std::move(run));
            EXPECT_EQ(r.status, c.error.empty() ? cs::ExecutionStatus::SUCCESS : cs::ExecutionStatus::ERROR) << c.error;
            EXPECT_THAT(r.error, StartsWith(c.error));
        }
        // Empty code with an attachment runs the prelude alone.
        cs::PydanticExecuteCodeOptions with_file{.files = {Attachment::from_bytes("1", "one.txt")}};
        // The scripted server echoes the code, so stdout shows the prelude that was sent.
        auto r = co_await sandbox->execute_code("", std::move(with_file));
        EXPECT_EQ(r.status, cs::ExecutionStatus::SUCCESS);
        EXPECT_THAT(r.stdout, StartsWith("import base64\nimport os\n"));

        std::exception_ptr refused;
        try {
            // A NaN timeout is thrown as invalid_argument rather than returned as a result.
            cs::PydanticExecuteCodeOptions nan{.timeout = vemo_tools::support::Seconds(std::nan(""))};
            co_await sandbox->execute_code("x", std::move(nan));
        } catch (const std::invalid_argument&) {
            refused = std::current_exception();
        }
        EXPECT_TRUE(refused);
        co_await sandbox->terminate();
    }());
    // Only the runs that passed validation reached the server: ids 2, 3 and 4.
    const auto lines = log.lines();
    // Six lines: two for the handshake, three runs, and the shutdown notice.
    ASSERT_EQ(lines.size(), 6u);
    // lines[2] and lines[4] hold the first and last runs that were sent, ids 2 and 4.
    EXPECT_THAT(lines[2], HasSubstr(R"("id":2,)"));
    EXPECT_THAT(lines[4], HasSubstr(R"("id":4,)"));
}

TEST_F(RunPythonFake, ABrokenPipeIsAnErrorOfTheWriteNotTheEndOfTheHost) {
    // Captures log records from both blocks below, so the warning count covers both servers.
    vemo_core::ScopedLogCapture logs;
    run_coro([&]() -> awaitable<void> {
        // This fault answers one run and then closes its input, so the next write fails.
        auto sandbox = co_await Sandbox::create(fake("close-input-after-run"));
        auto r = co_await sandbox->execute_code("one");
        EXPECT_EQ(r.stdout, "once");
        // The failed write ends the server and comes back as a result, rather than ending the host
        // through the broken pipe.
        r = co_await sandbox->execute_code("two");
        EXPECT_EQ(r.status, cs::ExecutionStatus::ERROR);
        EXPECT_THAT(r.error, StartsWith("MCP server connection lost: "));
        EXPECT_THAT(r.error, HasSubstr("Broken pipe"));
        EXPECT_FALSE(sandbox->server_pid());  // ended; the next run would start another
    }());
    // A terminate after the pipe has closed fails to send the shutdown notice. That failure is
    // logged, not thrown.
    run_coro([&]() -> awaitable<void> {
        auto sandbox = co_await Sandbox::create(fake("close-input-after-run"));
        (void)co_await sandbox->execute_code("one");
        co_await sandbox->terminate();
    }());
    std::vector<std::string> warnings;
    for (const auto& record : logs.sink()->records())
        if (record.level == vemo_core::LogLevel::warning) warnings.push_back(record.message);
    // Only the second block logs the warning. The first block's server had already ended when its
    // sandbox was dropped.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], StartsWith("Error during MCP shutdown: "));
    EXPECT_THAT(warnings[0], HasSubstr("Broken pipe"));
}

TEST_F(RunPythonFake, AServerThatIgnoresSigtermIsKilledAfterTheWait) {
    run_coro([&]() -> awaitable<void> {
        // The server ignores SIGTERM, so terminate must wait out its timeout and then kill the
        // process.
        auto sandbox = co_await Sandbox::create(fake("ignore-term"));
        const auto started = std::chrono::steady_clock::now();
        cs::TerminateOptions brief{.timeout = 0.3s};
        co_await sandbox->terminate(brief);
        // At least the 0.3 s wait passes before the kill.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 0.3s);
        EXPECT_FALSE(sandbox->server_pid());
        EXPECT_TRUE(vemo_test::stray_children().empty());
    }());

    // A terminate cancelled during its wait still ends the server, while the sandbox lives on.
    auto sandbox = run_coro(Sandbox::create(fake("ignore-term")));
    // A 30 s wait, so the cancellation at 300 ms comes well before the kill would.
    cs::TerminateOptions patient{.timeout = 30s};
    auto failure = vemo_tools::testing::cancel_after(sandbox->terminate(patient), 300ms);
    // The cancellation reaches the caller, and the server is still ended.
    EXPECT_TRUE(vemo_tools::support::is_cancellation(failure)) << what_of(failure);
    EXPECT_FALSE(sandbox->server_pid());
    EXPECT_FALSE(sandbox->initialized());
    auto left = vemo_test::remaining_children();
    EXPECT_TRUE(left.empty()) << "child processes left behind:\n" << vemo_test::describe(left);
    // The cancelled terminate leaves the sandbox uninitialized, so a run is refused rather than
    // starting a new server.
    EXPECT_THROW((void)run_coro(sandbox->execute_code("late")), SandboxNotInitializedError);
}

// A server that writes without end lines that answer nothing (blank ones, its own messages,
// answers to other ids) holds neither a run nor the handshake past its deadline, and the event
// loop of the exchange keeps running meanwhile.
TEST_F(RunPythonFake, AFloodingServerHoldsNoExchangePastItsDeadline) {
    // The same checks run for a flood during a run and a flood during the handshake.
    for (const bool handshake : {false, true}) {
        SCOPED_TRACE(handshake ? "handshake" : "run");
        const std::string fault = handshake ? "flood-in-handshake" : "flood-in-run";
        TempFile bounded_mark("flood_bounded");
        TempFile ticked_mark("flood_ticked");

        // The deadline fires: nothing but it can end the exchange. (The run meets a flood under
        // way from its start; the handshake one that begins when the server has started.)
        auto bounded = fake(fault, "", bounded_mark.path());
        // A short bound, so only its deadline can end the flooding handshake.
        bounded.handshake_timeout = 0.5s;
        if (handshake) {
            auto failure = failure_of(Sandbox::create(bounded));
            EXPECT_EQ(what_of(failure), "Failed to initialize MCP server: operation timed out after 0.5 seconds");
        } else {
            // Created from fresh options, so its handshake keeps the 20 s bound and is not cut
            // short by the flood.
            auto sandbox = run_coro(Sandbox::create(fake(fault, "", bounded_mark.path())));
            // The run is started only once the server has signalled that its flood is under way.
            ASSERT_TRUE(wait_for_file(bounded_mark.path()));
            cs::PydanticExecuteCodeOptions quick{.timeout = 0.5s};
            auto r = run_coro(sandbox->execute_code("code", std::move(quick)));
            EXPECT_EQ(r.status, cs::ExecutionStatus::TIMEOUT);
            EXPECT_EQ(r.error, "Execution timed out after 0.5 seconds");
            // The overrun ends the flooding server.
            EXPECT_FALSE(sandbox->server_pid());
        }
        EXPECT_TRUE(vemo_test::remaining_children().empty());

        // A timer on the same io_context keeps ticking through the flood: its ticks end the exchange.
        auto patient = fake(fault, "", ticked_mark.path());
        // A 60 s bound, so the deadline cannot be what ends the exchange; only the cancellation
        // from the ticks can.
        patient.handshake_timeout = 60s;
        const auto flooding = [&] { return exists(ticked_mark.path()); };
        Ticked ticked;
        if (handshake) {
            // Three counted ticks after the mark appears, the fourth triggers the cancellation of
            // create.
            ticked = cancel_after_ticks(Sandbox::create(patient), flooding, 3);
        } else {
            auto sandbox = run_coro(Sandbox::create(patient));
            cs::PydanticExecuteCodeOptions slow{.timeout = 60s};
            // The run's own 60 s limit also leaves the ticks as the only thing that can end it.
            ticked = cancel_after_ticks(sandbox->execute_code("code", std::move(slow)), flooding, 3);
            EXPECT_FALSE(sandbox->server_pid());
        }
        EXPECT_TRUE(vemo_tools::support::is_cancellation(ticked.failure)) << what_of(ticked.failure);
        // More than three ticks were counted, so the timer kept running while the exchange read
        // the flood.
        EXPECT_GT(ticked.ticks, 3);
        EXPECT_TRUE(vemo_test::remaining_children().empty());
    }
}

// The backend cannot fetch files: whatever the path and limit, a warning and none, and nothing
// reaches the server.
TEST_F(RunPythonFake, DownloadIsNotSupportedAndSendsNothing) {
    TempFile log("download");
    vemo_core::ScopedLogCapture logs;
    run_coro([&]() -> awaitable<void> {
        auto sandbox = co_await Sandbox::create(fake("", log.path()));
        const std::vector<std::pair<std::string, std::optional<vemo_tools::support::Seconds>>> cases = {
            {"/files/out.bin", std::nullopt}, {"relative dir/é.txt", 0s}, {"", -1s}, {"/x", 1e9s}};
        for (const auto& [path, timeout] : cases) {
            // The sink is cleared for each case, so each case's single record can be checked on
            // its own.
            logs.sink()->clear();
            const auto downloaded = co_await sandbox->download_file(path, cs::DownloadOptions{.timeout = timeout});
            EXPECT_FALSE(downloaded);
            const auto records = logs.sink()->records();
            EXPECT_EQ(records.size(), 1u);
            if (records.empty()) continue;
            EXPECT_EQ(records[0].level, vemo_core::LogLevel::warning);
            EXPECT_EQ(records[0].message, "File download not supported for Pydantic MCP sandbox: " + path);
            // The warning carries only the path in its message, with no structured fields.
            EXPECT_TRUE(records[0].fields.empty());
        }
        // No request id was used by any download.
        EXPECT_EQ(sandbox->request_id(), 1);
        co_await sandbox->terminate();
    }());
    EXPECT_EQ(log.lines().size(), 3u);  // the handshake's two lines and the shutdown notice
}

// Destroying the sandbox, or cancelling a run, leaves no process behind.
TEST_F(RunPythonFake, DroppingTheSandboxOrCancellingARunEndsTheServer) {
    run_coro([&]() -> awaitable<void> {
        auto sandbox = co_await Sandbox::create(fake(""));
        // While the sandbox lives, its server is the only child process.
        EXPECT_EQ(vemo_test::stray_children().size(), 1u);
    }());
    // Dropping the sandbox as the coroutine ends is enough to end the server.
    EXPECT_TRUE(vemo_test::remaining_children().empty());

    // Cancelled once the server holds the run: a later run of a new server is answered.
    TempFile mark("cancel");
    auto sandbox = run_coro(Sandbox::create(fake("hang-once", "", mark.path())));
    // With 0 ticks, the run is cancelled on the first tick after the server has created the mark,
    // so the server already holds the run.
    auto cancelled = cancel_after_ticks(sandbox->execute_code("spin"), [&] { return exists(mark.path()); }, 0);
    EXPECT_TRUE(vemo_tools::support::is_cancellation(cancelled.failure)) << what_of(cancelled.failure);
    // The cancelled run ends the server, which is reaped before this check.
    EXPECT_FALSE(sandbox->server_pid());
    EXPECT_TRUE(vemo_test::remaining_children().empty());
    // The next run starts a new server, and that server answers.
    auto r = run_coro(sandbox->execute_code("after"));
    EXPECT_EQ(r.stdout, "after");
    // Destroying the sandbox ends the second server before the fixture checks for children.
    sandbox.reset();
}

// ---- The real server ----------------------------------------------------------------------------

// One server for every case: it takes seconds to load.
TEST(RunPythonPeer, PythonRunsInWebAssemblyThroughTheServer) {
    VEMO_REQUIRE_RUN_PYTHON_PEERS();
    cs::PydanticExecutorSandboxOptions options;
    // The real server, run with default options.
    options.mcp_server_path = peer_script("server.mjs");
    run_coro([&]() -> awaitable<void> {
        auto sandbox = co_await Sandbox::create(options);

        auto r = co_await sandbox->execute_code("print('hello')\nprint(2 + 2)");
        EXPECT_EQ(r.status, cs::ExecutionStatus::SUCCESS) << r.error;
        // Printed lines are joined by "\n", without the final newline.
        EXPECT_EQ(r.stdout, "hello\n4");
        EXPECT_EQ(r.text, r.stdout);

        // The last expression's value, 42, follows the printed line.
        r = co_await sandbox->execute_code("import sys\nprint(sys.platform)\n6 * 7");
        EXPECT_EQ(r.stdout, "emscripten\n42");

        r = co_await sandbox->execute_code("print('before')\nraise ValueError('no such thing')");
        EXPECT_EQ(r.status, cs::ExecutionStatus::ERROR);
        EXPECT_EQ(r.stdout, "before");
        // Output before the exception is kept, and the error is reduced to the exception type and
        // message.
        EXPECT_EQ(r.error, "ValueError: no such thing");
        EXPECT_EQ(r.exit_code, 1);

        const std::string csv = "name,score\nada,3\nbob,4\n";
        cs::PydanticExecuteCodeOptions with_csv{.files = {Attachment::from_bytes(csv, "data.csv")}};
        r = co_await sandbox->execute_code(
            "import csv\nrows = list(csv.DictReader(open('/files/data.csv')))\n"
            "print(sum(int(row['score']) for row in rows))\n"
            "open('/files/out.bin', 'wb').write(bytes(range(256)) * 3)",
            std::move(with_csv));
        EXPECT_EQ(r.status, cs::ExecutionStatus::SUCCESS) << r.error;
        // The prelude's upload line comes first. The sum of the scores 3 and 4 is 7. write returns
        // the 768 bytes written (256 × 3) as the last expression.
        EXPECT_EQ(r.stdout, "File uploaded: /files/data.csv (" + std::to_string(csv.size()) + " bytes)\n7\n768");
        // The result carries the caller's code, not the prelude that was sent with it.
        EXPECT_EQ(r.code.find("base64"), std::string::npos);

        // Names do not outlive their run; files do.
        r = co_await sandbox->execute_code("kept = 1");
        EXPECT_EQ(r.status, cs::ExecutionStatus::SUCCESS);
        // Each run starts with fresh names, so `kept` is gone.
        r = co_await sandbox->execute_code("print(kept)");
        EXPECT_EQ(r.status, cs::ExecutionStatus::ERROR);
        EXPECT_EQ(r.error, "NameError: name 'kept' is not defined");
        // The file written by the earlier run's prelude is still there, at its full size.
        r = co_await sandbox->execute_code("import os\nos.path.getsize('/files/data.csv')");
        EXPECT_EQ(r.stdout, std::to_string(csv.size()));

        co_await sandbox->terminate();
    }());
    auto left = vemo_test::remaining_children();
    EXPECT_TRUE(left.empty()) << "child processes left behind:\n" << vemo_test::describe(left);
}

}  // namespace
