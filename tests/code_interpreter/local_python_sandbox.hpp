#pragma once
// A code-execution sandbox for tests: one long-lived local python3 process whose globals persist
// between runs, like a kernel. Uploads go to a temporary directory (also the process's working
// directory), which download_file serves. The process is killed and reaped on terminate and on
// destruction; all I/O goes through the caller's executor without blocking it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "vemo_tools/code_interpreter/code_sandbox/code_interpreter_sandbox.hpp"

namespace vemo_tools::testing {

struct LocalPythonSandboxOptions {
    std::string python = "python3";  // looked up on PATH unless it holds a "/"
    // Set in the process's environment on top of the host's (same name: replaced).
    std::vector<std::pair<std::string, std::string>> env = {};
    std::string language = "python";
    std::vector<std::string> additional_packages = {};
    support::Seconds ready_timeout = support::Seconds(30);
    // How long a run interrupted at its time limit may take to report before the process is
    // killed (later calls then fail with SandboxNotInitializedError).
    support::Seconds interrupt_grace = support::Seconds(5);
};

class LocalPythonSandbox final : public code_interpreter::code_sandbox::CodeInterpreterSandbox {
    struct Passkey {};

public:

    using Options = LocalPythonSandboxOptions;

    // Starts the process, waits for it to be ready and installs additional_packages; a failure
    // rolls the process back before it reaches the caller.
    static boost::asio::awaitable<std::shared_ptr<LocalPythonSandbox>> create(Options options = Options());

    LocalPythonSandbox(Passkey, boost::asio::any_io_executor executor, Options options);
    ~LocalPythonSandbox() override;

    boost::asio::awaitable<code_interpreter::code_sandbox::ExecutionResult> execute_code(
        std::string code, code_interpreter::code_sandbox::ExecuteCodeOptions options = code_interpreter::code_sandbox::ExecuteCodeOptions()) override;
    boost::asio::awaitable<code_interpreter::code_sandbox::ExecutionResult> execute_command(
        std::string cmd, code_interpreter::code_sandbox::ExecuteCommandOptions options = code_interpreter::code_sandbox::ExecuteCommandOptions()) override;
    boost::asio::awaitable<void> set_timeout(std::int64_t seconds) override;
    [[nodiscard]] std::optional<std::string> sandbox_id() const override;
    boost::asio::awaitable<void> terminate(TerminateOptions options = TerminateOptions()) override;
    boost::asio::awaitable<std::optional<support::Bytes>> download_file(std::string file_path,
                                                                        DownloadOptions options = DownloadOptions()) override;

    [[nodiscard]] const std::filesystem::path& upload_dir() const noexcept { return dir_; }
    // The process id while it runs, else none.
    [[nodiscard]] std::optional<pid_t> pid() const noexcept;

protected:
    [[nodiscard]] std::string_view _backend() const override { return "local-python"; }
    [[nodiscard]] std::optional<std::string_view> _default_upload_dir() const override { return dir_text_; }
    boost::asio::awaitable<void> _write_files(std::vector<code_interpreter::code_sandbox::UploadEntry> entries,
                                              support::Deadline deadline) override;

private:
    struct Reply {
        nlohmann::json message;  // the "result" message; null when the time limit ran out
        bool timed_out = false;
    };

    void spawn(const Options& options);
    boost::asio::awaitable<void> handshake(support::Seconds limit);
    boost::asio::awaitable<nlohmann::json> read_message();
    boost::asio::awaitable<Reply> request(nlohmann::json message, std::optional<support::Seconds> limit,
                                          code_interpreter::code_sandbox::OutputCallback on_stdout = nullptr,
                                          code_interpreter::code_sandbox::OutputCallback on_stderr = nullptr);
    void interrupt() noexcept;
    void kill_and_reap() noexcept;
    [[nodiscard]] std::string driver_log_tail() const;

    boost::asio::local::stream_protocol::socket socket_;
    std::filesystem::path dir_;
    std::string dir_text_;
    pid_t pid_ = -1;
    std::optional<std::string> id_;
    std::string inbuf_;
    std::int64_t next_id_ = 0;
    bool busy_ = false;
    support::Seconds interrupt_grace_;
};

}  // namespace vemo_tools::testing
