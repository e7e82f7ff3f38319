// Runs Python in an E2B sandbox: streamed output, an error, a file download.
// Reads E2B_API_KEY (and E2B_DOMAIN, E2B_API_URL, E2B_SANDBOX_URL when set).
#include <iostream>

#include "vemo_tools/code_interpreter/code_sandbox/e2b_sandbox.hpp"
#include "vemo_tools/support/async.hpp"

namespace cs = vemo_tools::code_interpreter::code_sandbox;

boost::asio::awaitable<void> run() {
    auto sandbox = co_await cs::E2BSandbox::create("");  // "": the key from E2B_API_KEY
    cs::ExecuteCodeOptions options;
    options.on_stdout = [](std::string_view line) { std::cout << "streamed: " << line << "\n"; };
    co_await sandbox->execute_code("for i in range(3): print(i * i)\n"
                                   "with open('squares.txt', 'w') as f: f.write('0 1 4')", std::move(options));
    auto failed = co_await sandbox->execute_code("1 / 0");
    std::cout << cs::value(failed.status) << ": " << failed.error << "\n";
    auto file = co_await sandbox->download_file("squares.txt");
    std::cout << "squares.txt: " << file.value_or("(not found)") << "\n";
    co_await sandbox->terminate();
}

int main() try {
    vemo_tools::support::block_on(run());
} catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
    return 1;
}
