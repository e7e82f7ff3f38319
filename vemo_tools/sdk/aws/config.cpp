/*
 * Resolves client settings the way the shared AWS configuration works: an environment snapshot, an
 * INI parser, one profile merged from the config and credentials files, then region, endpoint and
 * attempt count taken from option, environment and profile in that order. The resolve functions
 * take the Profile that load_profile builds, and resolve_endpoint also takes the region that
 * resolve_region returned. Bad values throw ConfigError.
 */
#include "vemo_tools/sdk/aws/config.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vemo_tools/sdk/aws/errors.hpp"

extern char** environ;

namespace vemo_tools::sdk::aws {

namespace aws_config_detail {

// Strips spaces, tabs and carriage returns at both ends, so CRLF files parse like LF ones.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Cuts a comment that starts after white space.
std::string_view strip_comment(std::string_view v) {
    // Starts at 1 because a marker counts only after white space, so a value that begins with '#'
    // keeps it. For example, 'abc # note' gives 'abc', while 'a#b' stays whole.
    for (std::size_t i = 1; i < v.size(); ++i)
        if ((v[i] == '#' || v[i] == ';') && (v[i - 1] == ' ' || v[i - 1] == '\t')) return trim(v.substr(0, i));
    return v;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives none, which load_profile treats as an absent file, not an
    // error.
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string home_dir(const Environment& env) {
    // HOME, then USERPROFILE, then HOMEDRIVE plus HOMEPATH; a drive without a path is ignored.
    // With none of them set, the result is empty and the default paths become '/.aws/config' and
    // '/.aws/credentials'.
    if (auto h = env.get("HOME")) return *h;
    if (auto h = env.get("USERPROFILE")) return *h;
    auto drive = env.get("HOMEDRIVE");
    auto path = env.get("HOMEPATH");
    if (path) return drive.value_or("") + *path;
    return {};
}

bool is_true(const std::optional<std::string>& v) {
    if (!v) return false;
    std::string s = *v;
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "true";
}

bool valid_region(std::string_view r) {
    // Allows 1 to 63 lowercase letters, digits and hyphens, with no hyphen at either end:
    // 'us-west-2' passes, 'US-WEST-2' and '-x' fail. This also keeps dots and slashes out of the
    // host built from it.
    if (r.empty() || r.size() > 63 || r.front() == '-' || r.back() == '-') return false;
    for (char c : r)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::string dns_suffix(std::string_view region) {
    // rfind at 0 is a prefix test: 'cn-north-1' maps to amazonaws.com.cn, and any other prefix to
    // amazonaws.com.
    if (region.rfind("cn-", 0) == 0) return "amazonaws.com.cn";
    if (region.rfind("eusc-", 0) == 0) return "amazonaws.eu";
    return "amazonaws.com";
}

http::Url parse_endpoint(const std::string& text, const char* origin) {
    try {
        return http::Url::parse(text);
    } catch (const std::invalid_argument&) {
        throw ConfigError(std::string("the endpoint URL from ") + origin + " is not a valid http or https URL");
    }
}

}  // namespace aws_config_detail

Environment Environment::from_process() {
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return Environment(std::move(vars));
}

std::optional<std::string> Environment::get(std::string_view name) const {
    auto it = vars_.find(name);
    // The map's transparent comparator lets a string_view look up a key without building a string.
    if (it == vars_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

IniSections parse_ini(std::string_view text) {
    namespace d = aws_config_detail;
    IniSections out;
    std::map<std::string, std::string>* section = nullptr;
    std::string parent_key;
    std::size_t start = 0;
    // '<=' gives one more pass after a final newline and also covers text with no trailing
    // newline; that extra line is empty and skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view raw = text.substr(start, end - start);
        start = end + 1;
        const std::string_view line = d::trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            // A header without ']', or with text after it that is not a comment, closes the
            // current section, so the keys under it are dropped until the next valid header.
            if (close == std::string_view::npos) {
                section = nullptr;
                continue;
            }
            const std::string_view rest = d::trim(line.substr(close + 1));
            if (!rest.empty() && rest.front() != '#' && rest.front() != ';') {
                section = nullptr;
                continue;
            }
            // operator[] reuses an existing section, so a section written twice merges and its
            // later keys overwrite earlier ones; clearing parent_key keeps sub-keys from joining a
            // key of the previous section.
            section = &out[std::string(d::trim(line.substr(1, close - 1)))];
            parent_key.clear();
            continue;
        }
        if (!section) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key(d::trim(line.substr(0, eq)));
        const std::string value(d::strip_comment(d::trim(line.substr(eq + 1))));
        const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
        // An indented line nests only under a key whose value was empty: 'a =' then '  b = 1'
        // stores 'a.b' = '1'. After a key with a value, an indented line is stored as a plain key.
        if (indented && !parent_key.empty()) {
            (*section)[parent_key + "." + key] = value;
            continue;
        }
        (*section)[key] = value;
        parent_key = value.empty() ? key : std::string();
    }
    return out;
}

std::optional<std::string> Profile::get(std::string_view key) const {
    auto it = values.find(std::string(key));
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

Profile load_profile(const Environment& env, const std::optional<std::string>& profile) {
    namespace d = aws_config_detail;
    Profile p;
    p.name = profile ? *profile : env.get("AWS_PROFILE").value_or("default");
    const std::string home = d::home_dir(env);
    const std::string config_path = env.get("AWS_CONFIG_FILE").value_or(home + "/.aws/config");
    const std::string credentials_path = env.get("AWS_SHARED_CREDENTIALS_FILE").value_or(home + "/.aws/credentials");
    if (auto text = d::read_file(config_path)) {
        const IniSections sections = parse_ini(*text);
        // "[default]" and "[profile default]" both name the default profile.
        for (const auto& [name, values] : sections) {
            // Sections iterate in sorted order, so for the default profile '[default]' is applied
            // first and '[profile default]' wins on a shared key.
            const bool match = (name == "profile " + p.name) || (p.name == "default" && name == "default");
            if (!match) continue;
            for (const auto& [k, v] : values) p.values[k] = v;
        }
    }
    // Read after the config file, so credentials-file keys overwrite config keys; here sections
    // are plain profile names with no 'profile ' prefix.
    if (auto text = d::read_file(credentials_path)) {
        const IniSections sections = parse_ini(*text);
        if (auto it = sections.find(p.name); it != sections.end())
            for (const auto& [k, v] : it->second) p.values[k] = v;
    }
    return p;
}

std::string resolve_region(const std::optional<std::string>& option, const Environment& env, const Profile& profile) {
    std::optional<std::string> region = option;
    if (!region) region = env.get("AWS_REGION");
    if (!region) region = profile.get("region");
    if (!region) throw ConfigError("Region is missing: set the client's region, AWS_REGION or the profile's region");
    // A value from any source is checked, so an option of 'Us-East-1' throws too.
    if (!aws_config_detail::valid_region(*region)) throw ConfigError("the region is not a valid region name");
    return *region;
}

http::Url resolve_endpoint(const ServiceEndpoint& service, const std::optional<std::string>& option,
                           const Environment& env, const Profile& profile, const std::string& region) {
    namespace d = aws_config_detail;
    if (option) return d::parse_endpoint(*option, "the client option");
    // A set AWS_IGNORE_CONFIGURED_ENDPOINT_URLS decides alone, even when it is 'false'; the
    // profile's flag counts only when the variable is unset.
    const bool ignore = d::is_true(env.get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) ||
                        (!env.get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS") &&
                         d::is_true(profile.get("ignore_configured_endpoint_urls")));
    if (!ignore) {
        if (auto v = env.get("AWS_ENDPOINT_URL_" + std::string(service.env_id)))
            return d::parse_endpoint(*v, "AWS_ENDPOINT_URL_<SERVICE>");
        if (auto v = env.get("AWS_ENDPOINT_URL")) return d::parse_endpoint(*v, "AWS_ENDPOINT_URL");
        if (auto v = profile.get("endpoint_url")) return d::parse_endpoint(*v, "the profile's endpoint_url");
    }
    if (!d::valid_region(region)) throw ConfigError("the region is not a valid region name");
    return http::Url::parse("https://" + std::string(service.host_prefix) + "." + region + "." + d::dns_suffix(region));
}

int resolve_max_attempts(const std::optional<int>& option, const Environment& env, const Profile& profile) {
    if (option) {
        // The option has only a lower bound; values from the environment or the profile must also
        // be at most 100.
        if (*option < 1) throw ConfigError("max_attempts must be at least 1");
        return *option;
    }
    // The first source that is set decides, so a malformed AWS_MAX_ATTEMPTS throws instead of
    // falling back to the profile.
    for (auto v : {env.get("AWS_MAX_ATTEMPTS"), profile.get("max_attempts")}) {
        if (!v) continue;
        char* end = nullptr;
        const long n = std::strtol(v->c_str(), &end, 10);
        // end must reach the terminator, so '5x' or '5 ' throws; strtol skips leading white space,
        // so ' 5' gives 5.
        if (*end != '\0' || n < 1 || n > 100) throw ConfigError("max_attempts must be a whole number from 1 to 100");
        return static_cast<int>(n);
    }
    return 3;
}

}  // namespace vemo_tools::sdk::aws
