#pragma once
// Absolute http/https URLs as the client sends them.

#include <cstdint>
#include <string>
#include <string_view>

namespace vemo_tools::sdk::http {

struct Url {
    std::string scheme{};     // "http" or "https", lower case
    std::string host{};       // lower case; an IPv6 literal without brackets ("::1")
    std::uint16_t port = 0;   // the explicit port, else 80 or 443
    std::string target = "/"; // path and query as given (no fragment); "/" when the path is empty

    // Parses "scheme://host[:port][/path][?query][#fragment]". Throws std::invalid_argument for
    // another scheme, user info, a missing or malformed host or port, or whitespace, control or
    // non-ASCII bytes (percent-encode them). Messages never quote the URL (it may hold tokens).
    static Url parse(std::string_view text);

    [[nodiscard]] bool is_https() const noexcept { return scheme == "https"; }
    // "host[:port]" as the Host header carries it: brackets around IPv6, default port omitted.
    [[nodiscard]] std::string authority() const;
    // The URL in text form. It contains the query: never log it.
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// Percent-encodes every byte except the unreserved ones (A-Z a-z 0-9 - . _ ~), so that `segment`
// stays one path segment: "a/b c" -> "a%2Fb%20c".
[[nodiscard]] std::string encode_path_segment(std::string_view segment);

}  // namespace vemo_tools::sdk::http
