#pragma once
// Configuration as the official SDKs resolve it: environment variables, the shared config and
// credentials files with profiles, the region and a service's endpoint.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vemo_tools/sdk/http/url.hpp"

namespace vemo_tools::sdk::aws {

// A snapshot of environment variables; tests build one from a map instead of the process's.
class Environment {
public:
    Environment() = default;
    explicit Environment(const std::map<std::string, std::string>& vars) : vars_(vars.begin(), vars.end()) {}
    [[nodiscard]] static Environment from_process();

    // The variable's value; an empty value counts as unset, as the SDKs treat it.
    [[nodiscard]] std::optional<std::string> get(std::string_view name) const;

private:
    std::map<std::string, std::string, std::less<>> vars_;
};

// Sections of an INI file ("[name]" as written, keys and values trimmed). "#" or ";" at the
// start of a line or after white space begins a comment; an indented line continues the previous
// key's value (its sub-keys are kept as "key.subkey").
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
[[nodiscard]] IniSections parse_ini(std::string_view text);

// The settings of one profile, credentials-file keys over config-file keys.
struct Profile {
    std::string name = "default";
    std::map<std::string, std::string> values{};

    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
};

// Reads the shared files ($AWS_CONFIG_FILE or ~/.aws/config, $AWS_SHARED_CREDENTIALS_FILE or
// ~/.aws/credentials); a missing file is no error. The profile is `profile`, else $AWS_PROFILE,
// else "default". Blocking file I/O: call it off the caller's executor.
[[nodiscard]] Profile load_profile(const Environment& env, const std::optional<std::string>& profile);

// The region: the option, else $AWS_REGION, else the profile's "region". Throws ConfigError when
// none is set or the value is not a valid region name.
[[nodiscard]] std::string resolve_region(const std::optional<std::string>& option, const Environment& env,
                                         const Profile& profile);

// A service's endpoint naming: the id used in AWS_ENDPOINT_URL_<ID> and the default host's
// first labels ("bedrock-agentcore" / "api.ecr").
struct ServiceEndpoint {
    std::string_view env_id;       // "BEDROCK_AGENTCORE", "ECR"
    std::string_view host_prefix;  // "bedrock-agentcore", "api.ecr"
};
inline constexpr ServiceEndpoint AGENTCORE_ENDPOINT{"BEDROCK_AGENTCORE", "bedrock-agentcore"};
inline constexpr ServiceEndpoint ECR_ENDPOINT{"ECR", "api.ecr"};

// The endpoint: the option, else (unless AWS_IGNORE_CONFIGURED_ENDPOINT_URLS or the profile's
// ignore_configured_endpoint_urls is true) AWS_ENDPOINT_URL_<ID>, AWS_ENDPOINT_URL, the profile's
// endpoint_url; else https://<prefix>.<region>.<partition DNS suffix>. A custom endpoint keeps its
// path as a prefix of every operation's path. Throws ConfigError for a malformed URL (the
// message does not quote it).
[[nodiscard]] http::Url resolve_endpoint(const ServiceEndpoint& service, const std::optional<std::string>& option,
                                         const Environment& env, const Profile& profile, const std::string& region);

// Attempts per call: the option, else $AWS_MAX_ATTEMPTS, else the profile's max_attempts, else 3.
[[nodiscard]] int resolve_max_attempts(const std::optional<int>& option, const Environment& env,
                                       const Profile& profile);

}  // namespace vemo_tools::sdk::aws
