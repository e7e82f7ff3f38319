#pragma once
// ECR GetAuthorizationToken (AWS JSON 1.1): a registry login for pulling and pushing images.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemo_tools/sdk/aws/client_config.hpp"
#include "vemo_tools/support/secret.hpp"

namespace vemo_tools::sdk::aws {

struct EcrAuthorization {
    std::string username{};             // "AWS" in practice
    support::SecretString password{};
    std::optional<std::chrono::system_clock::time_point> expires_at{};
    std::optional<std::string> proxy_endpoint{};  // "https://<account>.dkr.ecr.<region>.amazonaws.com"
};

class EcrClient {
public:
    virtual ~EcrClient() = default;
    // The authorizations the service gives (one per registry), tokens decoded into user and
    // password. Throws ClientError, ConnectionError, HttpClientError, CredentialsError, ConfigError,
    // and AwsError for a token that is not base64 "user:password".
    [[nodiscard]] virtual boost::asio::awaitable<std::vector<EcrAuthorization>> get_authorization_token(
        std::vector<std::string> registry_ids = std::vector<std::string>()) = 0;
};

[[nodiscard]] std::shared_ptr<EcrClient> make_ecr_client(ClientConfig config = ClientConfig());

// Splits a base64 "user:password" token (throws AwsError, naming no part of the token).
[[nodiscard]] EcrAuthorization decode_authorization_token(std::string_view token);

}  // namespace vemo_tools::sdk::aws
