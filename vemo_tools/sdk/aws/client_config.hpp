#pragma once
// Settings shared by the AWS service clients. Unset values resolve as the official SDKs resolve
// them (option, then environment, then the shared config files, then the default).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "vemo_tools/sdk/aws/config.hpp"
#include "vemo_tools/sdk/aws/credentials.hpp"
#include "vemo_tools/sdk/http/client.hpp"

namespace vemo_tools::sdk::aws {

// The standard retry mode: jittered exponential back-off, "retry-after" hints honoured.
struct RetryOptions {
    std::chrono::duration<double> base_delay = std::chrono::milliseconds(100);
    std::chrono::duration<double> throttling_base_delay = std::chrono::milliseconds(500);
    std::chrono::duration<double> max_delay = std::chrono::seconds(20);
};

struct ClientConfig {
    std::optional<std::string> region{};
    // A custom endpoint ("http://127.0.0.1:8080/prefix"); its path prefixes every operation path.
    std::optional<std::string> endpoint_url{};
    // The shared-files profile (for region, endpoint, attempts and, without keys, credentials).
    std::optional<std::string> profile{};
    // Explicit keys; none lets the default credential chain find them.
    std::optional<Credentials> credentials{};
    // A provider of one's own; wins over `credentials`.
    std::shared_ptr<CredentialsProvider> credentials_provider{};
    // Attempts per call, the first included (otherwise AWS_MAX_ATTEMPTS, max_attempts, 3).
    std::optional<int> max_attempts{};
    RetryOptions retry{};
    // Name resolution, connect and TLS handshake of each attempt.
    std::optional<std::chrono::duration<double>> connect_timeout = std::chrono::seconds(30);
    // Longest silence of a response (the official Python SDK's 60 s): the request limit that ends
    // a stalled transfer with no limit of the caller's (InvokeRequest::bound).
    std::optional<std::chrono::duration<double>> read_timeout = std::chrono::seconds(60);
    // The whole of one attempt, from sending until the last byte of its reply (a streamed reply
    // included): a reply that dribbles in cannot hold a call open. Runs and transfers are not
    // bounded by it (InvokeRequest::bound).
    std::optional<std::chrono::duration<double>> timeout = std::chrono::seconds(60);
    // None: the process environment, read at the first call.
    std::optional<Environment> environment{};
    http::Client http{};
};

}  // namespace vemo_tools::sdk::aws
