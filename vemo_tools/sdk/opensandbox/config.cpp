/*
 * Resolves OpenSandbox connection settings. Domain and API key come through a lookup that can be
 * injected, and the domain is split into scheme, host and path, then normalized into a base URL
 * ending in /v1. A process-wide set of hosts, guarded by a mutex, makes the clear-text key warning
 * appear at most once per host, even across threads.
 */
#include "vemo_tools/sdk/opensandbox/config.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "vemo_core/logging.hpp"

namespace vemo_tools::sdk::opensandbox {

namespace config_detail {

std::optional<std::string> process_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace config_detail

std::string endpoint_host(std::string_view rest) {
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // A bracketed IPv6 host runs up to ']'; without ']', the rest of the authority after '[' is
    // taken.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    // Otherwise the host ends at the first colon: "example.org:8080/api" gives "example.org".
    return std::string(authority.substr(0, authority.find(':')));
}

namespace config_detail {

void warn_clear_text_once(const std::string& host) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
        std::lock_guard lock(mutex);
        // The lock covers only the set, and logging happens outside it. insert reports false when
        // the host was already warned.
        if (!warned.insert(host).second) return;
    }
    vemo_core::LoggerManager().get_logger("vemo_tools.sdk.opensandbox")
        .warning(fmt::format("The OpenSandbox API key is sent over plain http to {}: it travels in clear; "
                             "use https for a host that is not loopback",
                             host),
                 {{"host", host}});
}

}  // namespace config_detail

bool is_loopback_host(std::string_view host) {
    // Names are checked before parsing: "a.localhost" counts, while a bare ".localhost" (exactly
    // 10 characters) does not.
    if (host == "localhost" || (host.size() > 10 && host.substr(host.size() - 10) == ".localhost")) return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    return !ec && address.is_loopback();
}

ResolvedConfig resolve(const ConnectionConfig& config, const EnvLookup& env) {
    // An empty std::function means the real process environment.
    const EnvLookup lookup = env ? env : EnvLookup(&config_detail::process_env);
    ResolvedConfig out;

    std::string domain;
    // An empty domain, whether from the option or the environment, counts as unset.
    if (config.domain && !config.domain->empty()) {
        domain = *config.domain;
    } else if (auto from_env = lookup(DOMAIN_ENV); from_env && !from_env->empty()) {
        domain = *from_env;
    } else {
        domain = std::string(DEFAULT_DOMAIN);
    }

    std::string scheme = config.protocol;
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string rest = domain;
    for (std::string_view s : {std::string_view("http://"), std::string_view("https://")}) {
        if (config_detail::starts_with_ci(domain, s)) {
            scheme = std::string(s.substr(0, s.size() - 3));
            rest = domain.substr(s.size());
            rest = rest.substr(0, rest.find_first_of("?#"));
            break;
        }
    }
    if (scheme != "http" && scheme != "https")
        throw std::invalid_argument("OpenSandbox protocol must be \"http\" or \"https\"");
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.size() >= 3 && rest.compare(rest.size() - 3, 3, "/v1") == 0) rest.resize(rest.size() - 3);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    out.host = endpoint_host(rest);
    if (out.host.empty()) throw std::invalid_argument("OpenSandbox domain has no host");

    out.scheme = scheme;
    out.base_url = scheme + "://" + rest + "/v1";
    // An empty key in the option falls through to the environment.
    if (config.api_key && !config.api_key->reveal().empty()) {
        out.api_key = config.api_key;
    } else if (auto key = lookup(API_KEY_ENV); key && !key->empty()) {
        out.api_key = support::SecretString(*key);
    }
    // Zero, negative, infinite or NaN timeouts leave request_timeout unset, meaning no limit.
    if (config.request_timeout.count() > 0 && std::isfinite(config.request_timeout.count()))
        out.request_timeout = config.request_timeout;
    out.use_server_proxy = config.use_server_proxy;
    out.headers = config.headers;
    out.secrets = config.secrets;

    warn_if_key_in_clear(out, out.host);
    return out;
}

void warn_if_key_in_clear(const ResolvedConfig& config, const std::string& host) {
    if (config.api_key && config.scheme == "http" && !is_loopback_host(host)) config_detail::warn_clear_text_once(host);
}

}  // namespace vemo_tools::sdk::opensandbox
