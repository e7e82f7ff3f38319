// The code interpreter on an E2B sandbox, with a scripted stand-in for a language model: its first
// answer asks to run code, its second links the file that code wrote, which the interpreter fetches.
// Reads what e2b_example.cpp reads.
#include <iostream>

#include "vemo_tools/code_interpreter/code_interpreter/sandbox_code_interpreter.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/e2b_sandbox.hpp"
#include "vemo_tools/support/async.hpp"

namespace cs = vemo_tools::code_interpreter::code_sandbox;
namespace vi = vemo_inference;

// Answers by turn count alone and ignores the messages: the first invoke asks for a run of code,
// and every later invoke returns plain text.
class ScriptedModel : public vi::BaseLMInvoker {
public:
    // The tools it is offered are ignored, because its answers are fixed in advance.
    void set_tools(std::vector<vemo_tools::sdk::langchain::StructuredTool>) override {}
    boost::asio::awaitable<vi::LMResponse> invoke(std::vector<vi::Message>, vi::InvokeOptions) override {
        // The comparison uses the value before the increment, so turn 0 falls through to the tool
        // call and every later turn returns the text that links the written file.
        if (turns_++ > 0) co_return std::string("Done: [Download squares.txt](sandbox:/home/user/squares.txt)");
        vi::LMOutput output;
        output.tool_calls.push_back({.id = "call-1", .name = "execute_code_tool",
                                     .args = {{"code", "with open('squares.txt', 'w') as f: f.write('0 1 4')\nprint('written')"}}});
        co_return output;
    }

private:
    // Starts at zero for each model, so each interpreter given a fresh model sees the same
    // two-step exchange.
    int turns_ = 0;
};

boost::asio::awaitable<void> run() {
    // The sandbox is held through its base type, which is what the interpreter is given and what
    // is terminated at the end.
    std::shared_ptr<cs::CodeInterpreterSandbox> sandbox = co_await cs::E2BSandbox::create("");
    vemo_tools::code_interpreter::code_interpreter::SandboxCodeInterpreter interpreter(
        sandbox, std::make_shared<ScriptedModel>());
    auto answer = co_await interpreter.execute("Write the first three squares to a file.");
    std::cout << answer.text << "\n";
    // Each output item is a variant: an Attachment when the interpreter fetched a file, and
    // otherwise a string of printed output.
    for (const auto& run : answer.code_exec_results)
        for (const auto& item : run.output)
            if (const auto* file = std::get_if<vi::Attachment>(&item))
                std::cout << "file " << file->filename << ": " << file->data << "\n";
            else
                std::cout << "output: " << std::get<std::string>(item) << "\n";
    // The sandbox stays alive until the interpreter's answer, including its file fetch, has been
    // printed.
    co_await sandbox->terminate();
}

int main() try {
    vemo_tools::support::block_on(run());
} catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
    return 1;
}
