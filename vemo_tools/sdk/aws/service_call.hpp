#pragma once
// Internal to the AWS layer: one signed call with the standard retry mode, shared by the clients.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vemo_tools/sdk/aws/client_config.hpp"
#include "vemo_tools/sdk/aws/errors.hpp"
#include "vemo_tools/support/options_guard.hpp"
#include "vemo_tools/support/secret.hpp"

namespace vemo_tools::sdk::aws::detail {

enum class Protocol { rest_json, json_1_1 };

struct ServiceSpec {
    ServiceEndpoint endpoint;
    std::string_view signing_name;
    Protocol protocol;
};

struct Resolved {
    std::string region;
    http::Url endpoint;
    int max_attempts = 3;
    std::shared_ptr<CredentialsProvider> credentials;
};

struct Call {
    std::string method;
    // The operation's path (already percent-encoded) and query, appended to the endpoint's path.
    std::string path;
    http::Headers headers;
    std::string body;
    // Safe to send again once it may have reached the service (an idempotency token or a read).
    // Otherwise only an attempt that never went out (no connection came about) or that the service
    // throttled with a 4xx status (refused before acting on it) is retried.
    bool idempotent = false;
    // Keep the body of a successful response as a stream.
    bool stream = false;
    // Which of the client's limits bound each attempt (see InvokeRequest::bound).
    http::Bound bound = http::Bound::library;
    // GCC 12 crashes on a braced temporary of a call in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

struct Reply {
    http::ResponseHead head;
    std::string body;                            // whole body, unless streamed
    std::optional<std::string> unread;           // a failure's body that could not be read (http::Response::unread)
    std::optional<http::ResponseStream> stream;  // a successful streamed response
    std::optional<std::string> request_id;
};

// Looks at a successful streamed reply before the call returns; gives the failure to treat the
// attempt as (for instance an exception as the first message), or null to accept it.
class ReplyCheck {
public:
    virtual ~ReplyCheck() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::exception_ptr> check(Reply& reply) = 0;
};

class ServiceCaller {
public:
    ServiceCaller(ClientConfig config, ServiceSpec spec);

    // Sends `call` with retries, re-signed at each attempt. A status >= 300 throws ClientError.
    // When the last attempt never went out but an earlier one may have reached the service, the
    // failure thrown is that earlier one's, never a ConnectionError.
    [[nodiscard]] boost::asio::awaitable<Reply> send(Call call, ReplyCheck* check = nullptr);

    void close() noexcept { closed_ = true; }

    // Knows every secret the calls sent (the secret key and session token of each credential
    // used): the service's texts pass through it before they reach an error or a result.
    [[nodiscard]] const support::Scrubber& scrubber() const noexcept { return scrubber_; }

private:
    [[nodiscard]] boost::asio::awaitable<std::shared_ptr<const Resolved>> resolve();

    ClientConfig config_;
    ServiceSpec spec_;
    std::mutex mutex_;
    std::shared_ptr<const Resolved> resolved_;
    std::atomic<long long> clock_offset_ms_{0};
    std::atomic<bool> closed_{false};
    support::Scrubber scrubber_;
};

// The error a failed response describes (REST-JSON or JSON 1.1 rules).
[[nodiscard]] ErrorDetail error_detail(Protocol protocol, const http::ResponseHead& head, const std::string& body);
// Whether the standard retry mode retries this error.
[[nodiscard]] bool is_retryable(const ErrorDetail& detail);
[[nodiscard]] bool is_throttling(const ErrorDetail& detail);
// The fault the service's model gives a known error name; none for an unknown name.
[[nodiscard]] std::optional<bool> known_server_fault(std::string_view code);
// A random UUID version 4.
[[nodiscard]] std::string uuid4();
// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

}  // namespace vemo_tools::sdk::aws::detail
