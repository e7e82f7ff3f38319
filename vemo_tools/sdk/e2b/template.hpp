#pragma once
// The template side of the E2B layer: assembling a template definition, building it under an
// alias with streamed build logs, and asking whether an alias exists and which builds back it.
//
// The calls block: a build takes minutes, so asynchronous callers run them on the worker pool.
// A client behind this interface maps each call onto E2B's template API: the definition steps
// become the base source, the registry credentials, the step list and the start/ready commands of
// the build request; `build` requests the build, triggers it and polls its status, handing every
// log entry to the callback; `exists` and `get_tags` are single lookups. Every call may throw any
// std::exception; secrets stay SecretString until the client puts them on the wire.

#include "vemo_tools/support/secret.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vemo_tools::sdk::e2b {

// Connection options of the calls that reach the service; a field left empty lets the client use
// its own default (the environment, the public domain).
struct ApiOptions {
    std::optional<support::SecretString> api_key;
    std::optional<std::string> domain;

    friend bool operator==(const ApiOptions&, const ApiOptions&) = default;
};

// One log line of a running build.
struct BuildLogEntry {
    std::string timestamp;  // RFC 3339, as the service sent it
    std::string level;      // "debug", "info", "warn" or "error"
    std::string message;
    std::optional<std::string> step;
};

// Receives the log entries of one build, in order, on the thread that runs the build; never
// called after `build` has returned.
using BuildLogCallback = std::function<void(const BuildLogEntry&)>;

struct AwsRegistryCredentials {
    std::string access_key_id;
    support::SecretString secret_access_key;
    std::string region;
};

struct ImageRegistryLogin {
    std::string username;
    support::SecretString password;
};

// A template definition under construction. Every step returns the definition to go on with:
// this object, or another one that the object `new_template` made owns (valid as long as that
// object lives). The caller chains the steps on what each returns and builds the last one.
class TemplateBuilder {
public:
    virtual ~TemplateBuilder() = default;

    // Base: an image, pulled anonymously or with a registry login.
    virtual TemplateBuilder& from_image(const std::string& image,
                                        const std::optional<ImageRegistryLogin>& login = std::nullopt) = 0;
    // Base: an image in Amazon ECR, pulled with an IAM key pair (no token is fetched here).
    virtual TemplateBuilder& from_aws_registry(const std::string& image,
                                               const AwsRegistryCredentials& credentials) = 0;
    // Base: an image in a GCP registry, pulled with a service-account key given as JSON text.
    virtual TemplateBuilder& from_gcp_registry(const std::string& image,
                                               const support::SecretString& service_account_json) = 0;
    // Base: a Dockerfile, given as its content or as a path.
    virtual TemplateBuilder& from_dockerfile(const std::string& dockerfile) = 0;
    // Base: another template, by alias.
    virtual TemplateBuilder& from_template(const std::string& alias) = 0;
    // A shell command run as a build step.
    virtual TemplateBuilder& run_cmd(const std::string& command) = 0;
    // The command sandboxes run at start, and the shell check that tells when they are ready.
    virtual TemplateBuilder& set_start_cmd(const std::string& start_cmd, const std::string& ready_cmd) = 0;

protected:
    TemplateBuilder() = default;
    TemplateBuilder(const TemplateBuilder&) = default;
    TemplateBuilder& operator=(const TemplateBuilder&) = default;
};

struct BuildOptions {
    std::string alias;
    int cpu_count = 0;
    int memory_mb = 0;  // MiB
    BuildLogCallback on_build_logs;
    ApiOptions api;
};

// What a finished build reports.
struct BuildInfo {
    std::string alias;
    std::string template_id;
    std::string build_id;
    std::vector<std::string> tags;
};

// One build tag of an alias.
struct TemplateTag {
    std::string tag;
    std::string build_id;
    std::string created_at;  // RFC 3339
};

class TemplateClient {
public:
    virtual ~TemplateClient() = default;

    // A fresh, empty definition.
    [[nodiscard]] virtual std::unique_ptr<TemplateBuilder> new_template() = 0;
    // A ready check that waits until something listens on `port` inside the sandbox.
    [[nodiscard]] virtual std::string wait_for_port(int port) = 0;
    // The client's own rendering of build logs.
    [[nodiscard]] virtual BuildLogCallback default_build_logger() = 0;

    // Builds `definition` under `options.alias`; returns once the build is ready and throws when it
    // fails.
    virtual BuildInfo build(const TemplateBuilder& definition, const BuildOptions& options) = 0;
    // Whether an alias of that name exists (it may have no successful build).
    [[nodiscard]] virtual bool exists(const std::string& alias, const ApiOptions& options) = 0;
    // The tags of the alias's builds; empty when no build backs it.
    [[nodiscard]] virtual std::vector<TemplateTag> get_tags(const std::string& alias,
                                                            const ApiOptions& options) = 0;

protected:
    TemplateClient() = default;
    TemplateClient(const TemplateClient&) = default;
    TemplateClient& operator=(const TemplateClient&) = default;
};

// The process-wide client used where none is passed explicitly. Null (the start state) means none.
void set_default_template_client(std::shared_ptr<TemplateClient> client);
// When none is installed: the wire client of vemo_tools/sdk/e2b/wire.hpp.
[[nodiscard]] std::shared_ptr<TemplateClient> default_template_client();

}  // namespace vemo_tools::sdk::e2b
