#pragma once
// Credential sources in the official SDKs' order: explicit keys, environment, shared files,
// container credentials, EC2 instance metadata (IMDSv2). Single sign-on, web identity,
// credential_process and assumed roles are not supported: a profile that needs one of them fails
// with a CredentialsError saying so.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "vemo_tools/sdk/aws/config.hpp"
#include "vemo_tools/sdk/aws/sigv4.hpp"
#include "vemo_tools/sdk/http/client.hpp"

namespace vemo_tools::sdk::aws {

class CredentialsProvider {
public:
    virtual ~CredentialsProvider() = default;
    // Current credentials; throws CredentialsError (with the source's failure as cause).
    [[nodiscard]] virtual boost::asio::awaitable<Credentials> credentials() = 0;
};

// Always the same credentials.
[[nodiscard]] std::shared_ptr<CredentialsProvider> static_credentials(Credentials credentials);

struct CredentialChainOptions {
    // None: the process environment, read when the chain first runs.
    std::optional<Environment> environment{};
    // The profile of the shared files (otherwise $AWS_PROFILE, else "default"). Naming one skips
    // the environment keys, as the SDKs do.
    std::optional<std::string> profile{};
    // Temporary credentials are fetched again this long before they expire.
    std::chrono::seconds refresh_before_expiry = std::chrono::minutes(5);
    // Time limit of each metadata request (container and instance metadata).
    std::chrono::duration<double> metadata_timeout = std::chrono::seconds(1);
    http::Client http{};
};

// The default chain. The first source that is configured decides: its credentials are used, or
// its failure is raised (instance metadata is the last resort and is tried unless
// AWS_EC2_METADATA_DISABLED is true). Results are cached; temporary ones are refreshed before
// they expire. Safe to share between concurrent calls.
[[nodiscard]] std::shared_ptr<CredentialsProvider> default_credential_chain(
    CredentialChainOptions options = CredentialChainOptions());

// The credentials a profile states directly (aws_access_key_id, aws_secret_access_key,
// aws_session_token); none when the profile has no keys. Throws CredentialsError for a profile
// that needs an unsupported source or holds only half a key pair.
[[nodiscard]] std::optional<Credentials> profile_credentials(const Profile& profile);

// The environment's keys (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN,
// AWS_CREDENTIAL_EXPIRATION); none when the pair is not set.
[[nodiscard]] std::optional<Credentials> environment_credentials(const Environment& env);

// RFC 3339 "YYYY-MM-DDThh:mm:ss[.frac](Z|±hh:mm)"; none when malformed.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace vemo_tools::sdk::aws
