#pragma once
// Connection settings of the OpenSandbox layer, resolved as the official SDK resolves them: the
// option, then the environment (OPEN_SANDBOX_DOMAIN, OPEN_SANDBOX_API_KEY), then the default.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo_tools/support/secret.hpp"
#include "vemo_tools/support/types.hpp"

namespace vemo_tools::sdk::opensandbox {

inline constexpr std::string_view DOMAIN_ENV = "OPEN_SANDBOX_DOMAIN";
inline constexpr std::string_view API_KEY_ENV = "OPEN_SANDBOX_API_KEY";
inline constexpr std::string_view DEFAULT_DOMAIN = "localhost:8080";
inline constexpr std::string_view API_KEY_HEADER = "OPEN-SANDBOX-API-KEY";

struct ConnectionConfig {
    // host[:port][/prefix], or a full http(s) URL whose scheme then wins over `protocol`.
    std::optional<std::string> domain = std::nullopt;
    std::string protocol = "http";
    std::optional<support::SecretString> api_key = std::nullopt;
    // Limit of each wait of every call: for a pooled connection, for connecting, and for the next
    // byte of a response (on a streamed run, the longest silence: the daemon sends a keep-alive event
    // every 3 s). Zero or less: no limit.
    support::Seconds request_timeout = std::chrono::seconds(30);
    // Ask the service for endpoints that go through its own proxy.
    bool use_server_proxy = false;
    // Sent with every request; a header named OPEN-SANDBOX-API-KEY here wins over `api_key`.
    std::vector<std::pair<std::string, std::string>> headers = {};
    // Further secrets the calls send (a token in a sandbox's environment): masked, like the key and
    // the header values, in every text of the service before it reaches an error.
    std::vector<support::SecretString> secrets = {};
};

// The blocking calls take the same settings.
using ConnectionConfigSync = ConnectionConfig;

// Settings after defaults and the environment applied.
struct ResolvedConfig {
    std::string scheme;       // "http" or "https"
    std::string base_url;     // "{scheme}://{host[:port][/prefix]}/v1", no trailing slash
    std::string host;         // host name of the lifecycle service (for the clear-text warning)
    std::optional<support::SecretString> api_key;
    std::optional<support::Seconds> request_timeout;  // none: no limit
    bool use_server_proxy = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<support::SecretString> secrets;
};

// Reads an environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Resolves `config`; `env` defaults to the process environment. Throws std::invalid_argument for a
// protocol other than http/https or an empty domain. Over plain http to a host that is not loopback
// with an API key, logs once per host that the key travels in clear (the key is still sent).
[[nodiscard]] ResolvedConfig resolve(const ConnectionConfig& config, const EnvLookup& env = {});

// Logs once per host that the API key travels in clear, when `config` has a key, its scheme is http
// and `host` is not loopback.
void warn_if_key_in_clear(const ResolvedConfig& config, const std::string& host);

// The host of "host[:port][/path]" ("[::1]:80" gives "::1").
[[nodiscard]] std::string endpoint_host(std::string_view endpoint);

// Whether `host` is a loopback name or address ("localhost", 127.0.0.0/8, ::1).
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace vemo_tools::sdk::opensandbox
