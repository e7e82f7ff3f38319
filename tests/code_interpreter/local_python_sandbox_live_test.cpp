#include "tests/code_interpreter/local_python_sandbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vemo_tools::testing {
namespace {

namespace asio = boost::asio;
using code_interpreter::code_sandbox::ExecuteCodeOptions;
using code_interpreter::code_sandbox::ExecutionStatus;
using code_interpreter::code_sandbox::TerminateOptions;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    io.restart();
    return f.get();
}

TEST(LocalPythonSandbox, KeepsGlobalsBetweenRuns) {
    asio::io_context io;
    run(io, []() -> asio::awaitable<void> {
        auto sandbox = co_await LocalPythonSandbox::create(LocalPythonSandboxOptions());
        auto first = co_await sandbox->execute_code("x = 41\nprint('hi')", ExecuteCodeOptions());
        EXPECT_EQ(first.status, ExecutionStatus::SUCCESS) << first.error;
        EXPECT_EQ(first.stdout, "hi\n");
        auto second = co_await sandbox->execute_code("print(x + 1)", ExecuteCodeOptions());
        EXPECT_EQ(second.stdout, "42\n");
        co_await sandbox->terminate(TerminateOptions());
    }());
}

}  // namespace
}  // namespace vemo_tools::testing
