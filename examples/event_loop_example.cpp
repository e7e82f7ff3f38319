// A host with an event loop of its own: two requests share one io_context, each a coroutine that
// runs code in an E2B sandbox of its own. Reads what e2b_example.cpp reads.
#include <chrono>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vemo_tools/code_interpreter/code_sandbox/e2b_sandbox.hpp"

namespace asio = boost::asio;
namespace cs = vemo_tools::code_interpreter::code_sandbox;
using namespace std::chrono_literals;

asio::awaitable<void> handle(std::string code) {
    auto sandbox = co_await cs::E2BSandbox::create("");
    cs::ExecuteCodeOptions options;  // named, not braced into the call: see "Writing code here"
    options.timeout = 45s;
    auto result = co_await sandbox->execute_code(std::move(code), std::move(options));
    std::cout << cs::value(result.status) << ": " << result.text;
    co_await sandbox->terminate();
}

int main() {
    asio::io_context host;
    int failures = 0;
    auto report = [&failures](std::exception_ptr error) {
        if (!error) return;
        ++failures;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::cerr << "failed: " << e.what() << "\n";
        }
    };
    asio::co_spawn(host, handle("print('first request')"), report);
    asio::co_spawn(host, handle("print('second request')"), report);
    host.run();
    return failures == 0 ? 0 : 1;
}
