// Runs Python in the deprecated run-python backend: a local MCP server that runs Python in
// WebAssembly, started as a child process. Output arrives when a run has ended.
//
//   vemo_run_python_example            starts the published server with deno
//   vemo_run_python_example <program>  starts another server program
#include <iostream>

#include "vemo_tools/code_interpreter/code_sandbox/pydantic_executor_sandbox.hpp"
#include "vemo_tools/support/async.hpp"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the backend is deprecated

namespace cs = vemo_tools::code_interpreter::code_sandbox;

boost::asio::awaitable<void> run(cs::PydanticExecutorSandboxOptions server) {
    auto sandbox = co_await cs::PydanticExecutorSandbox::create(std::move(server));
    auto printed = co_await sandbox->execute_code("for i in range(3): print(i * i)\n"
                                                  "with open('squares.txt', 'w') as f: f.write('0 1 4')");
    std::cout << printed.stdout << "\n";
    auto failed = co_await sandbox->execute_code("1 / 0");
    std::cout << cs::value(failed.status) << ": " << failed.error << "\n";
    auto file = co_await sandbox->download_file("squares.txt");  // this backend warns and gives none
    std::cout << "squares.txt: " << file.value_or("(no downloads here)") << "\n";
    co_await sandbox->terminate();
}

int main(int argc, char** argv) try {
    cs::PydanticExecutorSandboxOptions server;
    if (argc > 1) server.mcp_server_path = argv[1];
    vemo_tools::support::block_on(run(std::move(server)));
} catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
    return 1;
}
