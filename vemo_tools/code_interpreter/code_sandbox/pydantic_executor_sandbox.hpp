#pragma once
// DEPRECATED: the run-python backend. It runs Python in WebAssembly (Pyodide) inside a local
// run-python MCP server, a child process spoken to in JSON-RPC lines over its pipes. Its upstream
// engine, 'jsr:@pydantic/mcp-run-python', was archived read-only on 2026-01-30: use E2BSandbox,
// OpenSandbox or BedrockAgentCoreSandbox instead. It is the one backend that runs entirely on the
// user's machine.
//
//   auto sandbox = co_await PydanticExecutorSandbox::create();   // starts the server, handshakes
//   auto result = co_await sandbox->execute_code("print(1 + 1)");
//   co_await sandbox->terminate();
//
// Runs of one sandbox take turns; each has a deadline (its time limit plus a margin) that holds
// however much the server writes, and the server's output is read without holding the caller's
// executor. A run that overruns it ends the server, and the next run starts a new one; so does a
// run that finds the server gone or gets an answer line over 64 MiB. Destroying the sandbox
// without terminate kills and reaps the server.
// With VEMO_TOOLS_WITH_RUN_PYTHON=OFF, create throws support::ImportError.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vemo_inference/attachment.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/base_sandbox.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/models.hpp"
#include "vemo_tools/support/source_location.hpp"
#include "vemo_tools/support/types.hpp"
#include "vemo_tools/support/options_guard.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

namespace pydantic_executor_sandbox_detail {
struct Channel;
// The text of a run's answer (the "text" items of its content, joined), and the failure text of an
// answer flagged as an error.
[[nodiscard]] std::string joined_text(const nlohmann::ordered_json& answer);
[[nodiscard]] std::string error_answer_text(const nlohmann::ordered_json& answer);
}  // namespace pydantic_executor_sandbox_detail

inline constexpr std::string_view PYDANTIC_EXECUTOR_DEPRECATION =
    "PydanticExecutorSandbox is deprecated: its upstream engine 'jsr:@pydantic/mcp-run-python' was archived "
    "read-only on 2026-01-30. Use E2BSandbox, OpenSandbox, or BedrockAgentCoreSandbox instead.";

// The server package started when none is named: a published version, not whatever is newest.
inline constexpr std::string_view DEFAULT_MCP_RUN_PYTHON_SPEC = "jsr:@pydantic/mcp-run-python@0.0.15";

// The default wait of terminate for the server to exit before it is killed, in seconds.
inline constexpr int MCP_EXIT_TIMEOUT = 5;

// How long the handshake may take by default: the first start fetches and loads the engine.
inline constexpr double DEFAULT_MCP_HANDSHAKE_TIMEOUT = 120;

// Added to a run's own time limit to bound the wait for the server's answer, in seconds.
inline constexpr double DEFAULT_MCP_ANSWER_MARGIN = 5;

// The longest time limit a run accepts, in seconds; a run without a limit waits this long.
inline constexpr double MAX_MCP_RUN_TIMEOUT = 300;

// ---- Records ------------------------------------------------------------------------------------

// One code-execution request, checked before anything is sent. Only `code` reaches the server.
struct CodeExecutionRequest {
    std::string code;
    std::string language = "python";
    double timeout = 30;
    std::int64_t max_output_length = 10000;

    // Checks every field: support::ValidationError naming each failing one.
    void validate() const;

    // The request of one run: `code`, `language` and `timeout`, then the further keywords of
    // `extra`: "max_output_length" (an integer) is taken, a second "language" is support::TypeError,
    // any other key is ignored. Validated.
    [[nodiscard]] static CodeExecutionRequest build(std::string code, std::string language, double timeout,
                                                    const nlohmann::ordered_json& extra);
};

// One JSON-RPC request to the server.
struct MCPRequest {
    std::string jsonrpc = "2.0";
    std::int64_t id = 0;
    std::string method;
    nlohmann::ordered_json params = nlohmann::ordered_json::object();

    // Compact JSON, members in declaration order, characters beyond ASCII unescaped, one "\n" at
    // the end. support::ValidationError when `params` is not an object.
    [[nodiscard]] std::string line() const;
};

// One JSON-RPC response from the server.
struct MCPResponse {
    std::string jsonrpc;
    std::int64_t id = 0;
    std::optional<nlohmann::ordered_json> result;
    std::optional<nlohmann::ordered_json> error;

    // "jsonrpc" a string, "id" an integer, "result" and "error" absent, null or objects; other
    // members ignored. support::ValidationError otherwise.
    [[nodiscard]] static MCPResponse validate(const nlohmann::ordered_json& value);
};

// ---- Options ------------------------------------------------------------------------------------

struct PydanticExecutorSandboxOptions {
    // The program to start; none or empty: "deno". It receives the server's seven arguments.
    std::optional<std::string> mcp_server_path = std::nullopt;
    // Python in any letter case; kept as given.
    std::string language = "python";
    // Accepted for the shared signature and ignored: a local process has no remote lifetime.
    std::optional<support::Seconds> sandbox_timeout = std::nullopt;
    // The server package in the server's arguments.
    std::string mcp_server_spec = std::string(DEFAULT_MCP_RUN_PYTHON_SPEC);
    // The server's whole environment ("NAME", "value" pairs); none: the host's.
    std::optional<std::vector<std::pair<std::string, std::string>>> env = std::nullopt;
    // The server's working directory; none: the host's.
    std::optional<std::string> cwd = std::nullopt;
    // The bound on each handshake (the answer to "initialize"); must be positive and finite.
    support::Seconds handshake_timeout = support::Seconds(DEFAULT_MCP_HANDSHAKE_TIMEOUT);
    // Added to a run's time limit to bound the wait for its answer; finite, not negative.
    support::Seconds answer_margin = support::Seconds(DEFAULT_MCP_ANSWER_MARGIN);
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

struct PydanticExecuteCodeOptions {
    // None: DEFAULT_EXECUTION_TIMEOUT (30 s); zero or less: no limit of the run's own (the wait
    // for its answer is still bounded by MAX_MCP_RUN_TIMEOUT plus the margin). Above 300 s: a
    // validation error.
    std::optional<support::Seconds> timeout = std::nullopt;
    // Written into the server's file system by a prelude sent with the code.
    std::vector<vemo_inference::Attachment> files = {};
    // None: DEFAULT_UPLOAD_DIR ("/files"); empty: the bare file names.
    std::optional<std::string> upload_dir = std::nullopt;
    // Further keywords of the request: "max_output_length" is validated, "language" collides.
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// terminate's own default: MCP_EXIT_TIMEOUT for the wait after SIGTERM.
[[nodiscard]] inline TerminateOptions mcp_exit_terminate_options() {
    return TerminateOptions{.timeout = support::Seconds(MCP_EXIT_TIMEOUT)};
}

// ---- The sandbox --------------------------------------------------------------------------------

class [[deprecated(
    "PydanticExecutorSandbox is deprecated: its upstream engine 'jsr:@pydantic/mcp-run-python' was archived "
    "read-only on 2026-01-30. Use E2BSandbox, OpenSandbox, or BedrockAgentCoreSandbox instead.")]]
PydanticExecutorSandbox : public BaseSandbox {
public:
    using Options = PydanticExecutorSandboxOptions;

    // Warns of the deprecation at `location`, then starts the server and completes the handshake.
    // std::invalid_argument for a language other than Python (no process started);
    // SandboxStartError (PROCESS_START) "Failed to initialize MCP server: ..." when the server
    // cannot be started or the handshake fails or overruns its bound, with the server ended.
    static boost::asio::awaitable<std::shared_ptr<PydanticExecutorSandbox>> create(
        Options options = Options(), support::SourceLocation location = support::SourceLocation::current());

    ~PydanticExecutorSandbox() override;

    [[nodiscard]] const std::string& language() const noexcept { return language_; }
    [[nodiscard]] const std::string& mcp_server_path() const noexcept { return mcp_server_path_; }
    [[nodiscard]] const std::vector<std::string>& mcp_args() const noexcept { return mcp_args_; }
    // True while a server is ready; false after terminate.
    [[nodiscard]] bool initialized() const noexcept;
    // The last request id used; ids go on across restarts of the server.
    [[nodiscard]] std::int64_t request_id() const noexcept;
    // The running server's process id; none without one.
    [[nodiscard]] std::optional<std::int64_t> server_pid() const noexcept;

    // Runs `code` through the server's "run_python_code" tool. Every failure once the run is under
    // way comes back as an "error" result ("timeout" when the answer overran its deadline); raises
    // SandboxNotInitializedError "Executor is not initialized" after terminate and
    // std::invalid_argument for a NaN timeout.
    boost::asio::awaitable<ExecutionResult> execute_code(std::string code,
                                                         PydanticExecuteCodeOptions options = PydanticExecuteCodeOptions());

    // Sends the shutdown notification, SIGTERM, waits up to `options.timeout` (5 s when called on
    // this class without options; the base contract's 10 s through a BaseSandbox), then SIGKILL and
    // reaps. std::invalid_argument "`timeout` must be positive and finite" before anything happens.
    // Waits for a run in flight to end first.
    boost::asio::awaitable<void> terminate(TerminateOptions options = mcp_exit_terminate_options()) override;

    // This backend cannot fetch files: writes the warning "File download not supported for
    // Pydantic MCP sandbox: <path>" and returns none, without touching the server. `options` is
    // accepted for the shared signature and ignored.
    boost::asio::awaitable<std::optional<support::Bytes>> download_file(std::string file_path,
                                                                        DownloadOptions options = DownloadOptions()) override;

    // The content of the first `tag` element of `xml_text`, untrimmed; empty when there is none.
    [[nodiscard]] static std::string _extract_xml_tag_content(std::string_view xml_text, std::string_view tag);
    // The server's tagged answer text as a result; never throws for any text.
    [[nodiscard]] static ExecutionResult _parse_xml_response(std::string_view xml_text, std::string code,
                                                             std::int64_t duration_ms);
    // `code` behind a prelude that writes every attachment; `code` unchanged without attachments.
    // std::runtime_error "Failed to process file <name>: ..." (caused by the failure) when one
    // cannot be prepared.
    [[nodiscard]] static std::string _prepare_code_with_files(const std::string& code,
                                                              const std::vector<vemo_inference::Attachment>& files,
                                                              const std::optional<std::string>& upload_dir = std::nullopt);

    // Use create(); public only for std::make_shared.
    struct Token {
        explicit Token() = default;
    };
    PydanticExecutorSandbox(Token, Options options);

private:
    using Channel = pydantic_executor_sandbox_detail::Channel;

    std::string language_;
    std::string mcp_server_path_;
    std::vector<std::string> mcp_args_;
    Options options_;
    std::shared_ptr<Channel> channel_;  // the server process, its pipes and the turn of each run
};

}  // namespace vemo_tools::code_interpreter::code_sandbox
