// Runs Python in an OpenSandbox sandbox: streamed output, an error, a file download.
// Reads OPEN_SANDBOX_DOMAIN ("host:port" or a URL) and OPEN_SANDBOX_API_KEY.
#include <cstdlib>
#include <iostream>

#include "vemo_tools/code_interpreter/code_sandbox/opensandbox_sandbox.hpp"
#include "vemo_tools/support/async.hpp"

namespace cs = vemo_tools::code_interpreter::code_sandbox;

boost::asio::awaitable<void> run() {
    cs::OpenSandboxCreateOptions create;  // the key: OPEN_SANDBOX_API_KEY
    // The domain is set only when OPEN_SANDBOX_DOMAIN exists; otherwise the option keeps its
    // default value.
    if (const char* domain = std::getenv("OPEN_SANDBOX_DOMAIN")) create.domain = domain;
    auto sandbox = co_await cs::OpenSandbox::create(std::move(create));
    cs::ExecuteCodeOptions options;
    // Lines reach on_stdout as they are printed, so the first run's result is not printed a second
    // time here.
    options.on_stdout = [](std::string_view line) { std::cout << "streamed: " << line << "\n"; };
    co_await sandbox->execute_code("for i in range(3): print(i * i)\n"
                                   "with open('squares.txt', 'w') as f: f.write('0 1 4')", std::move(options));
    // The division error comes back inside the result, as a status and an error text, rather than
    // as an exception that would end run.
    auto failed = co_await sandbox->execute_code("1 / 0");
    std::cout << cs::value(failed.status) << ": " << failed.error << "\n";
    auto file = co_await sandbox->download_file("squares.txt");
    // download_file yields an optional, and value_or prints a placeholder when the file is absent.
    std::cout << "squares.txt: " << file.value_or("(not found)") << "\n";
    co_await sandbox->terminate();
}

int main() try {
    vemo_tools::support::block_on(run());
} catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
    return 1;
}
