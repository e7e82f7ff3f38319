/*
 * Live tests that start real python3 processes through LocalPythonSandbox. They check that globals
 * persist between runs, how time limits behave with a working and an ignored interrupt, how shell
 * commands run, and how packages install from a local wheel. Each test drives its coroutine on its
 * own io_context through run. PackageInstall builds two virtual environments and a hand-made wheel
 * once per suite under a temporary directory. Each sandbox it creates gets a fresh user base, so
 * installs never carry over between tests.
 */
#include "tests/code_interpreter/local_python_sandbox.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vemo_tools::testing {
namespace {

namespace asio = boost::asio;
using code_interpreter::code_sandbox::ExecuteCodeOptions;
using code_interpreter::code_sandbox::ExecutionStatus;
using code_interpreter::code_sandbox::TerminateOptions;

// Runs the coroutine to completion. restart lets the same io_context run again, and f.get()
// rethrows any exception the coroutine ended with.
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
        // x is set in one run and read in the next, which only works if both share one
        // interpreter.
        auto first = co_await sandbox->execute_code("x = 41\nprint('hi')", ExecuteCodeOptions());
        EXPECT_EQ(first.status, ExecutionStatus::SUCCESS) << first.error;
        EXPECT_EQ(first.stdout, "hi\n");
        auto second = co_await sandbox->execute_code("print(x + 1)", ExecuteCodeOptions());
        EXPECT_EQ(second.stdout, "42\n");
        co_await sandbox->terminate(TerminateOptions());
    }());
}

TEST(LocalPythonSandbox, TimeLimitInterruptsTheRunAndKeepsTheInterpreter) {
    asio::io_context io;
    run(io, []() -> asio::awaitable<void> {
        auto sandbox = co_await LocalPythonSandbox::create(LocalPythonSandboxOptions());
        (void)co_await sandbox->execute_code("import time\nkept = 7", ExecuteCodeOptions());
        std::vector<std::string> lines;
        ExecuteCodeOptions limited;
        limited.timeout = support::Seconds(2.5);  // ample for the line before the sleep
        limited.on_stdout = [&lines](std::string_view line) { lines.emplace_back(line); };
        auto timed_out = co_await sandbox->execute_code("print('started')\ntime.sleep(30)", std::move(limited));
        EXPECT_EQ(timed_out.status, ExecutionStatus::TIMEOUT);
        EXPECT_EQ(timed_out.error, "Execution exceeded timeout of 2.5 seconds");
        // Only the line printed before the SIGINT was streamed to the callback.
        EXPECT_EQ(lines, std::vector<std::string>{"started"});
        // The SIGINT ended the run only: the same interpreter, its globals and the channel remain.
        const auto pid = sandbox->pid();
        auto next = co_await sandbox->execute_code("print(kept)", ExecuteCodeOptions());
        EXPECT_EQ(next.status, ExecutionStatus::SUCCESS) << next.error;
        EXPECT_EQ(next.stdout, "7\n");
        EXPECT_EQ(sandbox->pid(), pid);
        co_await sandbox->terminate(TerminateOptions());
    }());
}

TEST(LocalPythonSandbox, RunThatIgnoresTheInterruptGivesTheProcessUp) {
    asio::io_context io;
    run(io, []() -> asio::awaitable<void> {
        LocalPythonSandboxOptions options;
        // The 0.3 s grace is all the ignored SIGINT gets before request kills the process.
        options.interrupt_grace = support::Seconds(0.3);
        auto sandbox = co_await LocalPythonSandbox::create(std::move(options));
        // Ignored from before the limited run starts, however late the interrupt comes.
        (void)co_await sandbox->execute_code("import signal\nsignal.signal(signal.SIGINT, signal.SIG_IGN)",
                                             ExecuteCodeOptions());
        ExecuteCodeOptions limited;
        limited.timeout = support::Seconds(0.2);
        auto result = co_await sandbox->execute_code("import time\ntime.sleep(30)", std::move(limited));
        EXPECT_EQ(result.status, ExecutionStatus::TIMEOUT);
        // After kill_and_reap pid() is empty and the socket is closed, so request's first check
        // refuses the next call.
        EXPECT_FALSE(sandbox->pid());  // killed and reaped, not left running
        bool refused = false;
        try {
            (void)co_await sandbox->execute_code("print(1)", ExecuteCodeOptions());
        } catch (const code_interpreter::SandboxNotInitializedError&) {
            refused = true;
        }
        EXPECT_TRUE(refused);
    }());
}

// GCC 12 reports a mismatched new/delete in Asio's coroutine frame allocator for this frame; both
// sides are Asio's own aligned allocation, so the report is spurious.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> execute_commands() {
    using code_interpreter::code_sandbox::ExecuteCommandOptions;
    // The command runs in the upload directory, which spawn set as the working directory, so pwd
    // prints upload_dir().
    auto sandbox = co_await LocalPythonSandbox::create(LocalPythonSandboxOptions());
    ExecuteCommandOptions with_env;
    with_env.env = nlohmann::ordered_json::object();
    (*with_env.env)["VEMO_GREETING"] = "hello there";
    auto ok = co_await sandbox->execute_command("echo \"$VEMO_GREETING\"; pwd", std::move(with_env));
    EXPECT_EQ(ok.status, ExecutionStatus::SUCCESS) << ok.stderr;
    EXPECT_EQ(ok.stdout, "hello there\n" + sandbox->upload_dir().string() + "\n");
    EXPECT_EQ(ok.exit_code, 0);

    auto failed = co_await sandbox->execute_command("echo oops >&2; exit 3", ExecuteCommandOptions());
    EXPECT_EQ(failed.status, ExecutionStatus::ERROR);
    EXPECT_EQ(failed.stderr, "oops\n");
    // The expected exit_code is 1 although the command exits with 3.
    EXPECT_EQ(failed.exit_code, 1);

    ExecuteCommandOptions limited;
    limited.timeout = support::Seconds(0.3);
    // The driver enforces 0.3 s and reports the time-out itself; the local wait would have lasted
    // 0.3 s plus the default 5 s grace.
    auto slow = co_await sandbox->execute_command("sleep 30", std::move(limited));
    EXPECT_EQ(slow.status, ExecutionStatus::TIMEOUT);
    EXPECT_EQ(slow.error, "Execution exceeded timeout of 0.3 seconds");

    // The interpreter still serves runs after the command's time-out.
    auto after = co_await sandbox->execute_code("print('still here')", ExecuteCodeOptions());
    EXPECT_EQ(after.stdout, "still here\n");
    co_await sandbox->terminate(TerminateOptions());
}
#pragma GCC diagnostic pop

TEST(LocalPythonSandbox, ExecuteCommand) {
    asio::io_context io;
    run(io, execute_commands());
}

}  // namespace
}  // namespace vemo_tools::testing

namespace vemo_tools::testing {
namespace {

using code_interpreter::SandboxExecutionError;
using code_interpreter::Stage;

void shell(const std::string& command) {
    // ASSERT_EQ in a void helper returns only from the helper; the fatal failure is still recorded
    // for the test.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Offline: a wheel built by hand, two virtual environments (one with pip, one without) and a
// user site that does not exist when the interpreter starts.
class PackageInstall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vemo-install-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // One environment sees the system site packages and has pip; the other has no pip, for the
        // "pip is not available" case.
        shell("python3 -m venv --system-site-packages " + root_ + "/with-pip");
        shell("python3 -m venv --without-pip " + root_ + "/without-pip");
        // The inline script builds a pure-Python wheel: each RECORD line holds the file's unpadded
        // urlsafe base64 SHA-256 digest and its size. The destination directory arrives as
        // argv[1].
        shell("mkdir -p " + root_ + "/wheels && python3 - " + root_ + R"(/wheels <<'PY'
import base64, hashlib, sys, zipfile
files = {
    "vemotiny/__init__.py": b"VALUE = 42\n",
    "vemotiny-1.0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: vemotiny\nVersion: 1.0\n",
    "vemotiny-1.0.dist-info/WHEEL": b"Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = ""
for name, data in files.items():
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    record += f"{name},sha256={digest},{len(data)}\n"
record += "vemotiny-1.0.dist-info/RECORD,,\n"
with zipfile.ZipFile(sys.argv[1] + "/vemotiny-1.0-py3-none-any.whl", "w") as z:
    for name, data in files.items():
        z.writestr(name, data)
    z.writestr("vemotiny-1.0.dist-info/RECORD", record)
PY)");
    }
    // Removes the environments, the wheel and every user base created by the suite.
    static void TearDownTestSuite() { std::filesystem::remove_all(root_); }

    static LocalPythonSandboxOptions options(const std::string& venv, std::vector<std::string> packages) {
        LocalPythonSandboxOptions o;
        o.python = root_ + "/" + venv + "/bin/python";
        o.additional_packages = std::move(packages);
        // PIP_NO_INDEX with PIP_FIND_LINKS limits pip to the hand-built wheel, and PIP_USER sends
        // installs to the user base. counter_ gives each call its own PYTHONUSERBASE, which does
        // not exist until pip creates it. Entry order matters: index 4 is read back in a test.
        o.env = {{"PIP_NO_INDEX", "1"},
                 {"PIP_FIND_LINKS", root_ + "/wheels"},
                 {"PIP_USER", "1"},
                 {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
                 {"PYTHONUSERBASE", root_ + "/userbase-" + venv + "-" + std::to_string(++counter_)},
                 {"PYTHONNOUSERSITE", ""}};
        return o;
    }

    // Expects create to throw SandboxExecutionError at PACKAGE_INSTALL and returns its message;
    // any other exception propagates.
    static std::string install_failure(LocalPythonSandboxOptions o) {
        asio::io_context io;
        try {
            (void)run(io, LocalPythonSandbox::create(std::move(o)));
        } catch (const SandboxExecutionError& e) {
            EXPECT_EQ(e.stage, Stage::PACKAGE_INSTALL);
            return e.what();
        }
        ADD_FAILURE() << "the install did not fail";
        return {};
    }

    static inline std::string root_;
    static inline int counter_ = 0;
};

TEST_F(PackageInstall, InstalledPackageImportsInTheRunningInterpreter) {
    asio::io_context io;
    // The second specifier's marker excludes this environment: pip skips it and so does the check.
    auto o = options("with-pip", {"vemotiny==1.0", "notpublished; python_version < '3'"});
    // PYTHONUSERBASE, the fifth entry set by options.
    const std::string user_base = o.env[4].second;
    // Values are passed as parameters rather than captures, because a coroutine frame keeps copies
    // of its parameters but not of the lambda object.
    run(io, [](LocalPythonSandboxOptions o, std::string user_base) -> asio::awaitable<void> {
        auto sandbox = co_await LocalPythonSandbox::create(std::move(o));
        auto result = co_await sandbox->execute_code("import vemotiny\nprint(vemotiny.VALUE)\nprint(vemotiny.__file__)",
                                                     ExecuteCodeOptions());
        EXPECT_EQ(result.status, ExecutionStatus::SUCCESS) << result.error;
        // A __file__ under this test's user base proves the package came from the install, not
        // from site packages.
        EXPECT_TRUE(result.stdout.starts_with("42\n" + user_base)) << result.stdout;
        co_await sandbox->terminate(TerminateOptions());
    }(std::move(o), user_base));
}

TEST_F(PackageInstall, FailuresBecomeTheInstallError) {
    // Only version 1.0 is in the wheel directory, so pip fails to find 9.9.
    const std::string pip_failed = install_failure(options("with-pip", {"vemotiny==9.9"}));
    EXPECT_TRUE(pip_failed.starts_with("Failed to install additional packages ['vemotiny==9.9']: ")) << pip_failed;
    EXPECT_NE(pip_failed.find("vemotiny==9.9"), std::string::npos);

    const std::string no_pip = install_failure(options("without-pip", {"vemotiny"}));
    EXPECT_NE(no_pip.find("pip is not available in the sandbox interpreter '" + root_ + "/without-pip/bin/python"),
              std::string::npos)
        << no_pip;
}

}  // namespace
}  // namespace vemo_tools::testing
