#pragma once
// The OpenSandbox template builder: a template is a persistent snapshot named after the template
// id. A build starts a disposable build sandbox from an image (pulling it with registry credentials
// when given), installs the pip packages into it, snapshots it, waits until the snapshot is
// "Ready", disposes of the build sandbox and deletes the older snapshots of the name. References
// carry the snapshot's name, never its id: the sandbox side resolves a name to its newest Ready
// snapshot when it starts a sandbox.
//
//   OpenSandboxTemplateBuilder builder({.domain = "sandbox.example:8080"});
//   TemplateSpec spec("py-data", {.image = "registry.example/py:3", .packages = {{"numpy"}}});
//   TemplateBuildResult result = builder.ensure(spec);
//
// Every call blocks on the OpenSandbox service (a build takes minutes); asynchronous callers run
// them on the worker pool and pass their TraceContext so the build span nests under theirs.
// Without OpenSandbox support compiled in (VEMO_TOOLS_WITH_OPENSANDBOX=OFF) the constructor throws
// support::ImportError.

#include "vemo_tools/code_interpreter/code_sandbox/constants.hpp"
#include "vemo_tools/code_interpreter/code_template/code_template.hpp"
#include "vemo_tools/sdk/opensandbox/config.hpp"
#include "vemo_tools/sdk/opensandbox/models.hpp"
#include "vemo_tools/support/secret.hpp"
#include "vemo_tools/support/types.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vemo_tools::sdk::opensandbox {
class ClientSync;
class SandboxSync;
class SandboxManagerSync;
}  // namespace vemo_tools::sdk::opensandbox

namespace vemo_tools::sdk::aws {
class EcrClient;
struct ClientConfig;
}  // namespace vemo_tools::sdk::aws

namespace vemo_tools::code_interpreter::code_template {

// How long a new snapshot may take to become Ready, and the pause between two readiness queries.
inline constexpr int SNAPSHOT_READY_TIMEOUT_SECONDS = 180;
inline constexpr double SNAPSHOT_POLL_INTERVAL_SECONDS = 2.0;

struct OpenSandboxTemplateBuilderOptions {
    // None sends no key.
    std::optional<support::SecretString> api_key = std::nullopt;
    // host:port of the service.
    std::string domain = std::string(code_sandbox::OpenSandboxConfig::DEFAULT_DOMAIN);
    std::string protocol = std::string(code_sandbox::OpenSandboxConfig::DEFAULT_PROTOCOL);
    // Reach the build sandbox through the service's gateway (needed when the service runs elsewhere).
    bool use_server_proxy = true;
    // How long the build sandbox may take to start; also the limit of every request to the service.
    support::Seconds ready_timeout = support::Seconds(code_sandbox::OpenSandboxConfig::DEFAULT_READY_TIMEOUT);
    support::Seconds snapshot_ready_timeout = support::Seconds(SNAPSHOT_READY_TIMEOUT_SECONDS);
    support::Seconds snapshot_poll_interval = support::Seconds(SNAPSHOT_POLL_INTERVAL_SECONDS);
    // The pool the build sandbox is placed on; none or empty: the service's default pool. Sandboxes
    // started from such a snapshot belong on the same pool.
    std::optional<std::string> pool_ref = std::nullopt;
    // None: sdk::opensandbox::make_wire_client_sync(), looked up at each call.
    std::shared_ptr<sdk::opensandbox::ClientSync> client = nullptr;
    // Makes the ECR client that turns AWS registry keys into a login; none: sdk::aws::make_ecr_client.
    std::function<std::shared_ptr<sdk::aws::EcrClient>(const sdk::aws::ClientConfig&)> ecr_client = nullptr;
};

// A docker basic login for an image pull.
struct RegistryLogin {
    std::string username;
    support::SecretString password;
};

class OpenSandboxTemplateBuilder : public BaseTemplateBuilder {
public:
    using Options = OpenSandboxTemplateBuilderOptions;

    // Stores the options; contacts no service. A negative (or NaN) snapshot_poll_interval is
    // std::invalid_argument.
    explicit OpenSandboxTemplateBuilder(Options options);
    OpenSandboxTemplateBuilder() : OpenSandboxTemplateBuilder(Options{}) {}

    [[nodiscard]] SandboxProvider provider() const override { return SandboxProvider::OPENSANDBOX; }
    [[nodiscard]] bool supports_build() const override { return true; }
    // A snapshot named exactly `template_id` is Ready now. A failed lookup is logged and answers false.
    [[nodiscard]] bool is_usable(const std::string& template_id) const override;
    // Builds the snapshot `spec.template_id()` inside the span "qz_sandbox.template.build" (backend
    // "opensandbox"). Throws, before anything is created, for an empty template id and when the
    // image argument cannot be made (registry credentials); every later failure is a FAILED result.
    [[nodiscard]] TemplateBuildResult build(const TemplateSpec& spec,
                                            const sdk::otel::TraceContext& parent = {}) const override;

    [[nodiscard]] const Options& options() const noexcept { return o_; }

protected:
    // The steps of a build, each blocking.

    // The image of the build sandbox: spec.image, else base_template, else the default image;
    // credentials only with a non-empty spec.image.
    [[nodiscard]] sdk::opensandbox::SandboxImageSpec _image_arg(const TemplateSpec& spec) const;
    [[nodiscard]] RegistryLogin _to_basic_credentials(const RegistryAuth& auth) const;
    // The login of an ECR registry, minted afresh from the keys (GetAuthorizationToken).
    [[nodiscard]] RegistryLogin _ecr_credentials(const AwsAuth& auth) const;
    [[nodiscard]] std::optional<std::string> _resolve_ref(const std::string& template_id) const override;
    // Snapshots named `name` (only Ready ones with `ready_only`), newest first; empty after a
    // logged lookup failure.
    [[nodiscard]] std::vector<sdk::opensandbox::SnapshotInfo> _snapshots_named(const std::string& name,
                                                                              bool ready_only) const;
    // Polls until the snapshot is Ready (true) or Failed, a query fails, or time runs out (false,
    // each after one warning).
    [[nodiscard]] bool _wait_until_ready(const std::string& snapshot_id) const;
    // Deletes the snapshots of `name` that are older than `keep` and finished (Ready or Failed);
    // newer or unfinished ones may be another build's. Best-effort: failures are warnings.
    void _replace_older_snapshots(const std::string& name, const sdk::opensandbox::SnapshotInfo& keep) const;
    // Runs one pip install of `packages`; returns its output, throws std::runtime_error when it failed.
    [[nodiscard]] std::string _install_packages(sdk::opensandbox::SandboxSync& sandbox,
                                                const std::vector<std::string>& packages) const;
    // Standard output and standard error of a run, each message without its trailing line feeds,
    // joined by line feeds.
    [[nodiscard]] static std::pair<std::string, std::string> _execution_output(
        const sdk::opensandbox::Execution& execution);
    // Kills and closes the build sandbox, each best-effort (failures are warnings); none: nothing.
    static void _dispose_build_sandbox(const std::shared_ptr<sdk::opensandbox::SandboxSync>& sandbox);
    [[nodiscard]] sdk::opensandbox::ConnectionConfigSync _connection_config() const;
    [[nodiscard]] std::shared_ptr<sdk::opensandbox::SandboxManagerSync> _manager() const;
    [[nodiscard]] TemplateBuildResult _failed(std::string detail, std::string logs = std::string()) const;

private:
    [[nodiscard]] TemplateBuildResult _build(const TemplateSpec& spec, const sdk::otel::TraceContext& span) const;
    [[nodiscard]] std::shared_ptr<sdk::opensandbox::ClientSync> client() const;

    Options o_;
};

}  // namespace vemo_tools::code_interpreter::code_template
