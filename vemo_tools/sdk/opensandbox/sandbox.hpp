#pragma once
// The asynchronous OpenSandbox interface the backend uses: starting a sandbox, its command, file
// and lifecycle calls, and the code-interpreter client bound to it.
//
// Every operation is a coroutine on the caller's executor and stops cleanly when the caller's task
// is cancelled (a streamed run then closes its connection). Failures are the kinds of errors.hpp;
// a transport failure is SandboxConnectionException or SandboxTimeoutException with the HTTP
// client's error as cause. The wire client (wire_client.hpp) implements it; tests script a fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vemo_tools/sdk/http/message.hpp"
#include "vemo_tools/sdk/opensandbox/config.hpp"
#include "vemo_tools/sdk/opensandbox/errors.hpp"
#include "vemo_tools/sdk/opensandbox/models.hpp"
#include "vemo_tools/support/options_guard.hpp"

namespace vemo_tools::sdk::opensandbox {

// The port of the execution daemon inside every sandbox.
inline constexpr int EXECD_PORT = 44772;

class Commands {
public:
    virtual ~Commands() = default;
    // Runs `command` through the sandbox's shell and returns once it has finished (a background run:
    // once it has started). The output is handed to the handlers as it arrives. A non-zero exit is
    // not an exception: it is `error` and `exit_code` of the record.
    virtual boost::asio::awaitable<Execution> run(std::string command, RunCommandOptions options) = 0;
    // Stops a running command by its execution id.
    virtual boost::asio::awaitable<void> interrupt(std::string execution_id) = 0;

protected:
    Commands() = default;
};

// How one file transfer is bounded in time. Its contents have no size bound.
struct TransferOptions {
    // With a limit of the caller's (http::transfer_bound of its deadline) request_timeout bounds
    // only connecting; with none it also ends a stall, never a transfer whose bytes keep moving.
    http::Bound bound = http::Bound::transfer;
};

class Filesystem {
public:
    virtual ~Filesystem() = default;
    // Writes every entry (parent directories included) in one request.
    virtual boost::asio::awaitable<void> write_files(std::vector<WriteEntry> entries, TransferOptions options = {}) = 0;
    // The whole file. A failure status throws, never returns the error body as content.
    virtual boost::asio::awaitable<support::Bytes> read_bytes(std::string path, TransferOptions options = {}) = 0;
    // Creates each entry's path with its parents (mode 755 unless the entry gives one).
    virtual boost::asio::awaitable<void> create_directories(std::vector<WriteEntry> entries) = 0;

protected:
    Filesystem() = default;
};

// A started sandbox. The handle is shared by its command and file channels.
class Sandbox {
public:
    virtual ~Sandbox() = default;

    [[nodiscard]] virtual const std::string& id() const noexcept = 0;
    [[nodiscard]] const std::string& sandbox_id() const noexcept { return id(); }
    [[nodiscard]] virtual std::shared_ptr<Commands> commands() = 0;
    [[nodiscard]] virtual std::shared_ptr<Filesystem> files() = 0;

    virtual boost::asio::awaitable<SandboxInfo> get_info() = 0;
    virtual boost::asio::awaitable<Endpoint> get_endpoint(int port) = 0;
    // Ends the sandbox on the service.
    virtual boost::asio::awaitable<void> kill() = 0;
    // Releases what the handle holds; the sandbox keeps running. Later calls fail.
    virtual boost::asio::awaitable<void> close() = 0;
    // Moves the sandbox's expiry to `timeout` from now; returns the new expiry when the service tells it.
    virtual boost::asio::awaitable<std::optional<TimePoint>> renew(support::Seconds timeout) = 0;

protected:
    Sandbox() = default;
};

class Codes {
public:
    virtual ~Codes() = default;
    virtual boost::asio::awaitable<CodeContext> create_context(std::string language) = 0;
    // Runs `code` in the kernel (its state persists between runs of one context) and returns once
    // the run has completed; the events are handed to the handlers as they arrive. An error the
    // code raised is the record's `error`, not an exception. Blank code: InvalidArgumentException.
    virtual boost::asio::awaitable<Execution> run(std::string code, RunCodeOptions options) = 0;
    // Stops the execution `execution_id` (the id of its init event). Blank id: InvalidArgumentException.
    virtual boost::asio::awaitable<void> interrupt(std::string execution_id) = 0;

protected:
    Codes() = default;
};

class CodeInterpreter {
public:
    virtual ~CodeInterpreter() = default;
    [[nodiscard]] virtual std::shared_ptr<Codes> codes() = 0;
    [[nodiscard]] virtual std::shared_ptr<Sandbox> sandbox() = 0;

protected:
    CodeInterpreter() = default;
};

// How a sandbox is started. Exactly one of `image` and `snapshot_id`.
struct SandboxCreateOptions {
    ConnectionConfig connection_config = {};
    std::optional<SandboxImageSpec> image = std::nullopt;
    std::optional<std::string> snapshot_id = std::nullopt;
    // Lifetime on the service; none or infinity: no expiry.
    std::optional<support::Seconds> timeout = std::chrono::seconds(600);
    support::Seconds ready_timeout = std::chrono::seconds(30);
    bool skip_health_check = false;
    support::Seconds health_check_polling_interval = std::chrono::milliseconds(200);
    nlohmann::ordered_json resource = {{"cpu", "1"}, {"memory", "2Gi"}};
    std::optional<nlohmann::ordered_json> resource_requests = std::nullopt;
    std::vector<std::string> entrypoint = {"tail", "-f", "/dev/null"};
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
    nlohmann::ordered_json extensions = nlohmann::ordered_json::object();
    // Further request fields (camelCase, as the service names them), sent as given.
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

struct SandboxConnectOptions {
    ConnectionConfig connection_config = {};
    support::Seconds ready_timeout = std::chrono::seconds(30);
    bool skip_health_check = false;
    support::Seconds health_check_polling_interval = std::chrono::milliseconds(200);
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

struct CodeInterpreterCreateOptions {
    support::Seconds ready_timeout = std::chrono::seconds(30);
    bool skip_health_check = false;
    support::Seconds health_check_polling_interval = std::chrono::milliseconds(200);
};

// Polls the sandbox's state every `interval` until it is "Running". The service may answer a create
// while the sandbox is still starting, and with the health check skipped nothing else waits for it.
// The whole wait has `ready_timeout`: each poll has what is left of it, and none begins past it.
// SandboxReadyTimeoutException when the sandbox is not running by then, naming the last state a
// poll read ("unknown" when none did).
boost::asio::awaitable<void> wait_until_running(std::shared_ptr<Sandbox> sandbox, support::Seconds ready_timeout,
                                                support::Seconds interval);

// The entry points: what the backend calls to obtain handles.
class Client {
public:
    virtual ~Client() = default;
    // Creates the sandbox and, unless skipped, waits until its daemon answers (else
    // SandboxReadyTimeoutException). A sandbox that fails after creation is killed before the error
    // propagates.
    virtual boost::asio::awaitable<std::shared_ptr<Sandbox>> create_sandbox(SandboxCreateOptions options) = 0;
    virtual boost::asio::awaitable<std::shared_ptr<Sandbox>> connect_sandbox(std::string sandbox_id,
                                                                             SandboxConnectOptions options) = 0;
    // The code-interpreter client of a sandbox this client made.
    virtual boost::asio::awaitable<std::shared_ptr<CodeInterpreter>> create_code_interpreter(
        std::shared_ptr<Sandbox> sandbox, CodeInterpreterCreateOptions options) = 0;

protected:
    Client() = default;
};

}  // namespace vemo_tools::sdk::opensandbox
