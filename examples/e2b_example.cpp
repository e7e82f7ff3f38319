// Runs code in an E2B sandbox through the E2B backend and its wire client: a user needs only an API
// key. scripts/example runs it against E2B when E2B_API_KEY is set, otherwise against the local E2B
// service (tests/peers/e2b), which it points E2B_API_URL and E2B_SANDBOX_URL at.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

#include "vemo_tools/code_interpreter/code_sandbox/e2b_sandbox.hpp"

namespace cs = vemo_tools::code_interpreter::code_sandbox;

namespace {

boost::asio::awaitable<void> tour(std::string api_key) {
    auto sandbox = co_await cs::E2BSandbox::create(std::move(api_key));
    std::cout << "sandbox " << sandbox->sandbox_id().value_or("?") << " started\n";

    cs::ExecuteCodeOptions streamed;
    streamed.on_stdout = [](std::string_view line) { std::cout << "  streamed: " << line << "\n"; };
    const auto first = co_await sandbox->execute_code("total = sum(range(10))\nprint('total', total)", std::move(streamed));
    std::cout << "first run:  " << cs::value(first.status) << "\n";

    cs::ExecuteCodeOptions plain;
    const auto second = co_await sandbox->execute_code("print(total * 2)\n1 / 0", std::move(plain));
    std::cout << "second run: " << cs::value(second.status) << ", stdout " << second.stdout << "error:\n"
              << second.error << "\n";

    cs::ExecuteCommandOptions command_options;
    const auto command = co_await sandbox->execute_command("uname -s", std::move(command_options));
    std::cout << "command:    " << cs::value(command.status) << ", " << command.stdout;

    co_await sandbox->terminate();
    std::cout << "sandbox terminated\n";
}

}  // namespace

int main() {
    const char* key = std::getenv("E2B_API_KEY");
    const char* local_key = std::getenv("VEMO_EXAMPLE_LOCAL_E2B");
    if (local_key != nullptr) {
        std::cout << "E2B: the local E2B service at " << std::getenv("E2B_API_URL") << " (E2B_API_KEY is not set)\n";
    } else if (key != nullptr && *key != '\0') {
        std::cout << "E2B: the E2B service (E2B_API_KEY is set)\n";
    } else {
        std::cerr << "set E2B_API_KEY, or run scripts/example, which starts the local E2B service\n";
        return 2;
    }
    boost::asio::io_context context;
    auto done = boost::asio::co_spawn(context, tour(local_key != nullptr ? local_key : ""), boost::asio::use_future);
    context.run();
    try {
        done.get();
    } catch (const std::exception& e) {
        std::cerr << "failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
