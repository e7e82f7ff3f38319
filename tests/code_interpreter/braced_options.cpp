// Compiled, not linked, by the tests `braced_options.*` (GCC 12 only): options named first compile;
// a braced options temporary in a co_await, which GCC 12 destroys twice, does not.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vemo_tools/code_interpreter/code_sandbox/code_interpreter_sandbox.hpp"

namespace cs = vemo_tools::code_interpreter::code_sandbox;
using namespace std::chrono_literals;

boost::asio::awaitable<std::string> run(std::shared_ptr<cs::CodeInterpreterSandbox> sandbox) {
#if defined(BRACED)
    auto result = co_await sandbox->execute_code("print(1)", {.timeout = 45s});
#elif defined(TYPED)
    auto result = co_await sandbox->execute_code("print(1)", cs::ExecuteCodeOptions{.timeout = 45s});
#else
    cs::ExecuteCodeOptions options{.timeout = 45s};
    auto result = co_await sandbox->execute_code("print(1)", std::move(options));
    auto plain = co_await sandbox->execute_code("print(2)");
#endif
    co_return result.stdout;
}
