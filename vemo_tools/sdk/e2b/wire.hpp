#pragma once
// The E2B clients that speak to the service over the wire: the control plane (sandboxes and
// templates), the daemon inside each sandbox (commands, files, signed URLs) and its code
// interpreter (streamed code runs). They are the defaults of default_sandbox_client() and
// default_template_client(), so a user needs only an API key.
//
// Configuration resolves as the official SDK does: the per-call option (the create options' api_key
// and domain, or WireOptions), then the environment (E2B_API_KEY, E2B_DOMAIN, E2B_API_URL,
// E2B_SANDBOX_URL), then the defaults (domain "e2b.app", control plane "https://api.<domain>").
//
// Further create options (SandboxCreateOptions::extra): "envs" and "metadata" (objects of strings),
// "allow_internet_access" (bool), "api_url", "sandbox_url" (text) and "request_timeout" (seconds).
// Any other key is refused with std::invalid_argument.

#include "vemo_tools/sdk/e2b/sandbox.hpp"
#include "vemo_tools/sdk/e2b/template.hpp"
#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/secret.hpp"
#include "vemo_tools/support/types.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vemo_tools::sdk::e2b {

// A template build that the service reported as failed, or a build request it refused.
class BuildException : public support::Chained<std::runtime_error> {
public:
    explicit BuildException(const std::string& message = {}) : Chained(message) {}
};

// Connection settings of a wire client; a field left empty resolves from the environment at each
// call, then from the defaults.
struct WireOptions {
    std::optional<support::SecretString> api_key = std::nullopt;
    std::optional<std::string> domain = std::nullopt;
    std::optional<std::string> api_url = std::nullopt;      // the control plane's base URL
    std::optional<std::string> sandbox_url = std::nullopt;  // replaces every in-sandbox base URL
    // Each request until its answer's head (a streamed run or command has its own limit after that).
    support::Seconds request_timeout = std::chrono::seconds(60);
    // PEM file of the certificate authorities to trust instead of the system's store.
    std::optional<std::string> ca_file = std::nullopt;
    // Pause between two build status polls.
    support::Seconds poll_interval = std::chrono::milliseconds(200);
};

[[nodiscard]] std::shared_ptr<SandboxClient> make_wire_sandbox_client(WireOptions options = WireOptions());
[[nodiscard]] std::shared_ptr<TemplateClient> make_wire_template_client(WireOptions options = WireOptions());

// The signature of a signed file URL: "v1_" + unpadded base64 of SHA-256 over
// "<path>:<operation>:<user>:<token>[:<expiration>]".
[[nodiscard]] std::string file_url_signature(std::string_view path, std::string_view operation,
                                             std::string_view user, std::string_view token,
                                             std::optional<std::int64_t> expiration = std::nullopt);

}  // namespace vemo_tools::sdk::e2b
