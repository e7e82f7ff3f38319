/*
 * Settles the credentials provider once, when the session is built, and stores it in the config,
 * so every client made from that config uses the same provider instead of building its own chain.
 */
#include "vemo_tools/sdk/aws/session.hpp"

namespace vemo_tools::sdk::aws {

// Precedence: an explicit provider is kept as is; static keys come next; the default chain is
// built only when neither was given.
Session::Session(ClientConfig config) : config_(std::move(config)) {
    if (config_.credentials_provider) return;
    if (config_.credentials) {
        config_.credentials_provider = static_credentials(*config_.credentials);
        return;
    }
    config_.credentials_provider = default_credential_chain(
        CredentialChainOptions{.environment = config_.environment, .profile = config_.profile, .http = config_.http});
}

// Each call makes a new client; clients share only the provider stored in config_.
std::shared_ptr<CodeInterpreterClient> Session::code_interpreter_client() const {
    return make_code_interpreter_client(config_);
}

std::shared_ptr<EcrClient> Session::ecr_client() const { return make_ecr_client(config_); }

}  // namespace vemo_tools::sdk::aws
