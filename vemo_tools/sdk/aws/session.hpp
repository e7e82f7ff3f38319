#pragma once
// Settings and credentials shared by the clients made from them: a session made once (no I/O)
// hands out service clients that share one credential cache, so temporary credentials are fetched
// once and refreshed before they expire rather than fetched again by every new client.

#include <memory>

#include "vemo_tools/sdk/aws/agentcore.hpp"
#include "vemo_tools/sdk/aws/client_config.hpp"
#include "vemo_tools/sdk/aws/ecr.hpp"

namespace vemo_tools::sdk::aws {

class Session {
public:
    // Without explicit keys or a provider, the default chain (with the config's environment,
    // profile and HTTP client) is made here and shared.
    explicit Session(ClientConfig config = ClientConfig());

    [[nodiscard]] std::shared_ptr<CodeInterpreterClient> code_interpreter_client() const;
    [[nodiscard]] std::shared_ptr<EcrClient> ecr_client() const;
    [[nodiscard]] const ClientConfig& config() const noexcept { return config_; }

private:
    ClientConfig config_;
};

}  // namespace vemo_tools::sdk::aws
