// Must not compile with -Werror=deprecated-declarations; the error points at line 8.
#include "vemo_tools/code_interpreter/code_sandbox/pydantic_executor_sandbox.hpp"

namespace cs = vemo_tools::code_interpreter::code_sandbox;

boost::asio::awaitable<void> start() {
    cs::PydanticExecutorSandboxOptions options;
    auto sandbox = co_await cs::PydanticExecutorSandbox::create(options);
    co_await sandbox->terminate();
}

int main() { return 0; }
