#pragma once
// Provider-neutral template records and the registry credentials a template's image pull needs.
//
// Records validate when they are made (TemplateSpec) or parsed from JSON (all of them) and throw
// support::ValidationError listing every failing field; keys that are not fields are ignored.
// Secrets are support::SecretString: streams, fmt and JSON show a mask, and only the reveal
// operations give the text.

#include "vemo_tools/code_interpreter/errors.hpp"
#include "vemo_tools/support/secret.hpp"

#include <fmt/ostream.h>
#include <nlohmann/json.hpp>

#include <iosfwd>
#include <optional>
#include "vemo_tools/support/source_location.hpp"
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vemo_tools::code_interpreter::code_template {

// Outcome of one build or ensure step. A plain enumeration: a member never equals its text.
enum class TemplateBuildStatus {
    SUCCESS,      // the template was built and is ready
    SKIPPED,      // the template was already usable; nothing was rebuilt
    UNSUPPORTED,  // the provider cannot build templates
    FAILED,       // a build was attempted and failed
};

[[nodiscard]] std::string_view to_string(TemplateBuildStatus status) noexcept;
// Throws std::invalid_argument for a text that names no member.
[[nodiscard]] TemplateBuildStatus template_build_status_from_string(std::string_view text);
std::ostream& operator<<(std::ostream& os, TemplateBuildStatus status);

// The backend that produced a template reference. A member equals its text ("e2b", ...).
enum class SandboxProvider {
    E2B,          // reference value: an alias name
    OPENSANDBOX,  // reference value: a snapshot name
    BEDROCK,      // no templates; never produces a reference
};

[[nodiscard]] std::string_view to_string(SandboxProvider provider) noexcept;
// Throws std::invalid_argument for a text that names no member.
[[nodiscard]] SandboxProvider sandbox_provider_from_string(std::string_view text);
[[nodiscard]] inline bool operator==(SandboxProvider provider, std::string_view text) noexcept {
    return to_string(provider) == text;
}
std::ostream& operator<<(std::ostream& os, SandboxProvider provider);

// A user name and password login, for any registry with basic authentication.
struct BasicAuth {
    static constexpr std::string_view type = "basic";

    BasicAuth(std::string username, support::SecretString password)
        : username(std::move(username)), password(std::move(password)) {}

    [[nodiscard]] const std::string& reveal_password() const noexcept { return password.reveal(); }

    std::string username;  // an identifier, shown in plain text
    support::SecretString password;

    friend bool operator==(const BasicAuth&, const BasicAuth&) = default;
};

// Amazon ECR credentials given as an IAM access key pair.
struct AwsAuth {
    static constexpr std::string_view type = "aws";

    AwsAuth(std::string access_key_id, support::SecretString secret_access_key, std::string region)
        : access_key_id(std::move(access_key_id)),
          secret_access_key(std::move(secret_access_key)),
          region(std::move(region)) {}

    [[nodiscard]] const std::string& reveal_secret_key() const noexcept { return secret_access_key.reveal(); }

    std::string access_key_id;  // an identifier, shown in plain text
    support::SecretString secret_access_key;
    std::string region;

    friend bool operator==(const AwsAuth&, const AwsAuth&) = default;
};

// Google Artifact Registry or Container Registry credentials: a service-account key in JSON, given
// as the content itself or as the path of a file that holds it. Both forms are secret.
struct GcpAuth {
    static constexpr std::string_view type = "gcp";

    explicit GcpAuth(support::SecretString service_account_json)
        : service_account_json(std::move(service_account_json)) {}

    // The key's JSON text, read afresh on every call: when the value names an existing regular
    // file (symbolic links followed), that file's content as UTF-8 with CR LF and lone CR turned
    // into LF; otherwise the value itself. A value holding NUL, a directory, a FIFO, a missing file
    // and any OS error while testing or reading give the value unchanged. Content that is not valid
    // UTF-8 throws std::invalid_argument.
    [[nodiscard]] std::string resolved_service_account_json() const;

    support::SecretString service_account_json;

    friend bool operator==(const GcpAuth&, const GcpAuth&) = default;
};

// One of the three kinds; in JSON, chosen by the mandatory "type" tag.
using RegistryAuth = std::variant<BasicAuth, AwsAuth, GcpAuth>;

[[nodiscard]] std::string_view registry_auth_type(const RegistryAuth& auth) noexcept;

std::ostream& operator<<(std::ostream& os, const BasicAuth& auth);
std::ostream& operator<<(std::ostream& os, const AwsAuth& auth);
std::ostream& operator<<(std::ostream& os, const GcpAuth& auth);
std::ostream& operator<<(std::ostream& os, const RegistryAuth& auth);

// What a caller wants built: the template's stable handle (an E2B alias or an OpenSandbox
// snapshot name) and its sources and settings. Immutable once made.
class TemplateSpec {
public:
    static constexpr std::string_view BASE_TEMPLATE_DEPRECATION =
        "base_template is deprecated; use 'image' (an image registry reference) instead.";
    static constexpr std::string_view DOCKERFILE_DEPRECATION =
        "dockerfile is deprecated; use 'image' (an image registry reference) instead.";
    static constexpr std::string_view REGISTRY_AUTH_REQUIRES_IMAGE =
        "registry_auth requires 'image' (the registry reference it authenticates)";

    struct Options {
        std::optional<std::string> image = std::nullopt;           // the preferred source
        std::optional<RegistryAuth> registry_auth = std::nullopt;  // only together with an image
        std::optional<std::vector<std::string>> packages = std::nullopt;
        std::optional<std::string> start_cmd = std::nullopt;
        std::optional<std::string> ready_cmd = std::nullopt;  // E2B only
        std::optional<int> cpu_count = std::nullopt;          // E2B only; at least 1
        std::optional<int> memory_mb = std::nullopt;          // E2B only; MiB, at least 128
        std::optional<std::string> base_template = std::nullopt;  // deprecated source
        std::optional<std::string> dockerfile = std::nullopt;     // deprecated source
        bool force_rebuild = false;

        friend bool operator==(const Options&, const Options&) = default;
    };

    // Throws support::ValidationError listing every failing field; when the fields pass, a
    // registry_auth without an image (an empty image counts as absent) fails the record as a whole.
    TemplateSpec(std::string template_id, Options options);
    explicit TemplateSpec(std::string template_id) : TemplateSpec(std::move(template_id), Options{}) {}

    // Parses the JSON form (an object keyed by the field names; null means none). Unknown keys are
    // ignored; registry_auth is an object whose "type" names its kind.
    [[nodiscard]] static TemplateSpec from_json(const nlohmann::json& json);

    [[nodiscard]] const std::string& template_id() const noexcept { return template_id_; }
    [[nodiscard]] const std::optional<std::string>& image() const noexcept { return o_.image; }
    [[nodiscard]] const std::optional<RegistryAuth>& registry_auth() const noexcept { return o_.registry_auth; }
    [[nodiscard]] const std::optional<std::vector<std::string>>& packages() const noexcept { return o_.packages; }
    [[nodiscard]] const std::optional<std::string>& start_cmd() const noexcept { return o_.start_cmd; }
    [[nodiscard]] const std::optional<std::string>& ready_cmd() const noexcept { return o_.ready_cmd; }
    [[nodiscard]] std::optional<int> cpu_count() const noexcept { return o_.cpu_count; }
    [[nodiscard]] std::optional<int> memory_mb() const noexcept { return o_.memory_mb; }
    [[nodiscard]] bool force_rebuild() const noexcept { return o_.force_rebuild; }

    // Whether a non-empty deprecated source is set, without the warning a read issues: a builder
    // that ignores the source mentions it only when it is there.
    [[nodiscard]] bool has_base_template() const noexcept { return o_.base_template && !o_.base_template->empty(); }
    [[nodiscard]] bool has_dockerfile() const noexcept { return o_.dockerfile && !o_.dockerfile->empty(); }

    // Each read issues a deprecation warning located at the reader, whatever the value.
    [[nodiscard]] const std::optional<std::string>& base_template(
        support::SourceLocation location = support::SourceLocation::current()) const;
    [[nodiscard]] const std::optional<std::string>& dockerfile(
        support::SourceLocation location = support::SourceLocation::current()) const;

    friend bool operator==(const TemplateSpec& a, const TemplateSpec& b);
    friend std::ostream& operator<<(std::ostream& os, const TemplateSpec& spec);

private:
    std::string template_id_;
    Options o_;
};

// A self-describing, serialisable reference to a built template: the provider to dispatch on and
// its stable handle (the TemplateSpec's template_id; never a snapshot id).
struct TemplateRef {
    SandboxProvider provider;
    std::string value;

    friend bool operator==(const TemplateRef&, const TemplateRef&) = default;
};

// The outcome of build or ensure. `stage` is set only on a FAILED result that ensure caught.
struct TemplateBuildResult {
    TemplateBuildStatus status;
    std::optional<TemplateRef> template_ref = std::nullopt;
    std::string detail = {};
    std::optional<Stage> stage = std::nullopt;
    std::string logs = {};

    friend bool operator==(const TemplateBuildResult&, const TemplateBuildResult&) = default;
};

std::ostream& operator<<(std::ostream& os, const TemplateRef& ref);
std::ostream& operator<<(std::ostream& os, const TemplateBuildResult& result);

// JSON forms: objects keyed by the field names, enumerations as their texts, absent values as
// null, secrets masked. Parsing validates like making the record and throws ValidationError.
void to_json(nlohmann::json& json, const TemplateRef& ref);
void to_json(nlohmann::ordered_json& json, const TemplateRef& ref);
void from_json(const nlohmann::json& json, TemplateRef& ref);
void to_json(nlohmann::json& json, const TemplateBuildResult& result);
void to_json(nlohmann::ordered_json& json, const TemplateBuildResult& result);
void from_json(const nlohmann::json& json, TemplateBuildResult& result);
void to_json(nlohmann::json& json, const BasicAuth& auth);
void to_json(nlohmann::ordered_json& json, const BasicAuth& auth);
void to_json(nlohmann::json& json, const AwsAuth& auth);
void to_json(nlohmann::ordered_json& json, const AwsAuth& auth);
void to_json(nlohmann::json& json, const GcpAuth& auth);
void to_json(nlohmann::ordered_json& json, const GcpAuth& auth);

// Reads plain data as the kind its "type" names; a missing or unknown tag fails validation.
[[nodiscard]] RegistryAuth registry_auth_from_json(const nlohmann::json& json);

namespace detail {
// A text between quotes as a string literal is written ('abc', "it's"), for messages; bytes that
// are not UTF-8 show as U+FFFD.
[[nodiscard]] std::string quoted(std::string_view text);
}  // namespace detail

}  // namespace vemo_tools::code_interpreter::code_template

template <>
struct fmt::formatter<vemo_tools::code_interpreter::code_template::TemplateBuildStatus> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<vemo_tools::code_interpreter::code_template::SandboxProvider> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<vemo_tools::code_interpreter::code_template::BasicAuth> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<vemo_tools::code_interpreter::code_template::AwsAuth> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<vemo_tools::code_interpreter::code_template::GcpAuth> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<vemo_tools::code_interpreter::code_template::RegistryAuth> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<vemo_tools::code_interpreter::code_template::TemplateSpec> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<vemo_tools::code_interpreter::code_template::TemplateRef> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<vemo_tools::code_interpreter::code_template::TemplateBuildResult> : fmt::ostream_formatter {};
