#pragma once
// The Bedrock AgentCore code-interpreter data plane: start a session, invoke a tool in it (the
// result streams back as events), stop it. `CodeInterpreterClient` is the interface the backend
// uses; `make_code_interpreter_client` gives the wire client (REST-JSON over HTTPS, SigV4,
// standard retries, event-stream responses).
//
// Failures: ClientError (the service answered with an error; http_status() is the HTTP status,
// none for an exception inside the stream), ConnectionError (no attempt got a connection: never
// sent; after an attempt that may have arrived, that attempt's failure is thrown), HttpClientError (the exchange broke after the request may have been sent),
// EventStreamError, CredentialsError, ConfigError (errors.hpp). Cancellation propagates as
// operation_aborted.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemo_tools/sdk/aws/client_config.hpp"
#include "vemo_tools/support/options_guard.hpp"
#include "vemo_tools/support/secret.hpp"
#include "vemo_tools/support/types.hpp"

namespace vemo_tools::sdk::aws {

// The AWS-managed code interpreter.
inline constexpr std::string_view AWS_CODE_INTERPRETER_ID = "aws.codeinterpreter.v1";

struct StartSessionRequest {
    std::string code_interpreter_identifier{AWS_CODE_INTERPRETER_ID};
    std::optional<std::string> name{};
    std::optional<int> session_timeout_seconds{};
    // Idempotency token; a random UUID (the same on every retry) when none.
    std::optional<std::string> client_token{};
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

struct StartSessionResponse {
    std::string code_interpreter_identifier{};
    std::string session_id{};
    std::optional<std::chrono::system_clock::time_point> created_at{};
    std::optional<std::string> request_id{};
};

struct StopSessionRequest {
    std::string code_interpreter_identifier{AWS_CODE_INTERPRETER_ID};
    std::string session_id{};
    std::optional<std::string> client_token{};
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

struct StopSessionResponse {
    std::string code_interpreter_identifier{};
    std::string session_id{};
    std::optional<std::chrono::system_clock::time_point> last_updated_at{};
    std::optional<std::string> request_id{};
};

struct InvokeRequest {
    std::string code_interpreter_identifier{AWS_CODE_INTERPRETER_ID};
    std::optional<std::string> session_id{};
    // "executeCode", "executeCommand", "readFiles", "listFiles", "removeFiles", "writeFiles", ...
    std::string name{};
    // The tool's arguments as the service takes them ({"language": "python", "code": "..."});
    // binary file content ("blob") is base64 text. None: no arguments member.
    std::optional<nlohmann::json> arguments{};
    // Which of ClientConfig's limits bound the call, its event stream included (http::Bound): all
    // of them by default; for a run or under the caller's limit only connect_timeout; for a
    // transfer with no limit of the caller's connect_timeout and read_timeout, each stall. Under the
    // caller's limit (the caller awaits the call within the bound's deadline) the text of a failure
    // answer that limit ends keeps the answer's ClientError, and no attempt goes out past it.
    http::Bound bound = http::Bound::library;
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

struct ResourceContent {
    std::string type{};  // "text" or "blob"
    std::optional<std::string> uri{};
    std::optional<std::string> mime_type{};
    std::optional<std::string> text{};
    std::optional<support::Bytes> blob{};  // decoded
};

struct ContentBlock {
    std::string type{};  // "text", "image", "resource", "resource_link"
    std::optional<std::string> text{};
    std::optional<support::Bytes> data{};  // decoded
    std::optional<std::string> mime_type{};
    std::optional<std::string> uri{};
    std::optional<std::string> name{};
    std::optional<std::string> description{};
    std::optional<std::int64_t> size{};
    std::optional<ResourceContent> resource{};
};

struct StructuredContent {
    std::optional<std::string> task_id{};
    std::optional<std::string> task_status{};
    std::optional<std::string> stdout{};
    std::optional<std::string> stderr{};
    std::optional<int> exit_code{};
    std::optional<double> execution_time{};  // milliseconds
};

struct CodeInterpreterResult {
    std::vector<ContentBlock> content{};
    std::optional<StructuredContent> structured_content{};
    std::optional<bool> is_error{};
};

// One event of the stream; `result` is its only member today (events of kinds this client does
// not know are skipped).
struct StreamEvent {
    std::optional<CodeInterpreterResult> result{};
};

// Where a stream's events come from: the wire, or a test's script.
class EventSource {
public:
    virtual ~EventSource() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::optional<StreamEvent>> next() = 0;
    virtual void close() noexcept = 0;
    // See EventStream::finish; closes unless the source has a connection to give back.
    virtual void finish() noexcept;
};

// The events of one invocation, handed over as they arrive. Destroying it closes it.
class EventStream {
public:
    EventStream() = default;
    explicit EventStream(std::unique_ptr<EventSource> source) : source_(std::move(source)) {}
    EventStream(EventStream&&) noexcept = default;
    EventStream& operator=(EventStream&&) noexcept = default;
    ~EventStream() { close(); }

    // The next event, none at the end (and after close()). An exception or error message of the
    // stream throws ClientError; a corrupt or truncated stream EventStreamError; a broken
    // connection HttpClientError.
    [[nodiscard]] boost::asio::awaitable<std::optional<StreamEvent>> next();
    // Drops the rest of the stream and its connection.
    void close() noexcept;
    // Drops the rest of the stream once the caller has what it wanted of it, without waiting: its
    // connection goes back once the rest of the body has ended, if that comes soon, else it is
    // closed (as http::ResponseStream::finish).
    void finish() noexcept;

private:
    std::unique_ptr<EventSource> source_;
};

struct InvokeResponse {
    std::optional<std::string> session_id{};
    std::optional<std::string> request_id{};
    EventStream stream{};
    // Knows the secrets the request was sent with, for failure texts drawn from its events.
    support::Scrubber scrubber{};
};

class CodeInterpreterClient {
public:
    virtual ~CodeInterpreterClient() = default;

    [[nodiscard]] virtual boost::asio::awaitable<StartSessionResponse> start_code_interpreter_session(
        StartSessionRequest request) = 0;
    // Returns once the first message has arrived (an exception message sent first is thrown
    // here); the events, that first one included, are read from the stream, whose first next()
    // throws a corrupt or malformed first message. Not idempotent: once any of the request may
    // have reached the service it is never sent again, unless the service throttled it with a 4xx
    // status (it refused the request before running anything), which is retried as any throttle.
    [[nodiscard]] virtual boost::asio::awaitable<InvokeResponse> invoke_code_interpreter(InvokeRequest request) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<StopSessionResponse> stop_code_interpreter_session(
        StopSessionRequest request) = 0;
    // Ends the client; later calls throw std::logic_error. Open streams stay readable.
    [[nodiscard]] virtual boost::asio::awaitable<void> close() = 0;
};

// The wire client. No I/O until the first call, which resolves region, endpoint and
// credentials (a missing region throws ConfigError there).
[[nodiscard]] std::shared_ptr<CodeInterpreterClient> make_code_interpreter_client(ClientConfig config = ClientConfig());

// The result payload of a "result" event (throws EventStreamError for a malformed one).
[[nodiscard]] CodeInterpreterResult parse_code_interpreter_result(const nlohmann::json& payload);

}  // namespace vemo_tools::sdk::aws
