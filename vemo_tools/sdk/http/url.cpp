/*
 * Parses absolute http and https URL text into a Url and turns a Url back into text. Url::parse
 * works in one pass: it refuses bad bytes, lowers and checks the scheme, cuts the authority off at
 * the first '/', '?' or '#', splits host from port, and keeps the rest, without its fragment, as
 * the target. authority() and to_string() rebuild the text from those fields, putting back the
 * brackets of an IPv6 literal and dropping the default port. encode_path_segment is separate and
 * shares only the unreserved-character test.
 */
#include "vemo_tools/sdk/http/url.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <stdexcept>

namespace vemo_tools::sdk::http {
namespace {

// Every parse failure goes through here, so each message carries the same "invalid URL: " prefix.
[[noreturn]] void invalid(std::string_view what) {
    throw std::invalid_argument("invalid URL: " + std::string(what));
}

// ASCII-only lowering, so the result does not depend on the C locale the way std::tolower does.
char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_unreserved(char c) noexcept {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// A registered name: unreserved, sub-delims and percent signs, as RFC 3986 allows.
bool is_reg_name_char(char c) noexcept {
    static constexpr std::string_view extra = "!$&'()*+,;=%";
    return is_unreserved(c) || extra.find(c) != std::string_view::npos;
}

// Five digits at most keeps the sum small before the range check: "99999" gives 99999 and is
// refused, "0" is refused, and "08080" passes as 8080.
std::uint16_t parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), is_digit)) {
        invalid("malformed port");
    }
    unsigned value = 0;
    for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value == 0 || value > 65535) invalid("port out of range");
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Url Url::parse(std::string_view text) {
    // Every byte is checked before any parsing, so a space (0x20), DEL or any byte of 0x80 or more
    // fails no matter where it sits.
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) invalid("whitespace, control or non-ASCII byte (percent-encode it)");
    }
    const auto colon = text.find("://");
    // colon == 0 means the text starts with "://", an empty scheme.
    if (colon == std::string_view::npos || colon == 0) invalid("missing scheme");
    Url url;
    url.scheme = lowered(text.substr(0, colon));
    // A scheme made of valid scheme characters that is not http or https gets the "unsupported"
    // message; any other scheme gets "malformed scheme".
    if (url.scheme != "http" && url.scheme != "https") {
        if (!std::all_of(url.scheme.begin(), url.scheme.end(),
                         [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
            invalid("malformed scheme");
        }
        throw std::invalid_argument("unsupported URL scheme \"" + url.scheme +
                                    "\"; expected http or https");
    }
    auto rest = text.substr(colon + 3);
    const auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    if (authority.find('@') != std::string_view::npos) invalid("user info is not supported");
    std::string_view port_text;
    bool has_port = false;
    // A bracketed literal is checked with Boost's IPv6 parser and stored lowered without its
    // brackets. After ']' only ":port" may follow.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) invalid("unterminated IPv6 literal");
        const auto literal = authority.substr(1, close - 1);
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address_v6(std::string(literal), ec);
        if (ec) invalid("malformed IPv6 literal");
        url.host = lowered(literal);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') invalid("malformed host");
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        // The last colon splits off the port, so any colon left in the host means an unbracketed
        // IPv6 address. "h:" yields an empty port text, which parse_port refuses.
        const auto port_colon = authority.rfind(':');
        auto host = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(port_colon + 1);
        }
        if (host.find(':') != std::string_view::npos) invalid("an IPv6 literal needs brackets");
        if (!std::all_of(host.begin(), host.end(), is_reg_name_char)) invalid("malformed host");
        url.host = lowered(host);
    }
    if (url.host.empty()) invalid("missing host");
    url.port = has_port ? parse_port(port_text) : (url.is_https() ? 443 : 80);

    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (rest.empty() || rest.front() == '?') {
        // Built apart and moved in: optimised GCC 12 warns falsely about assigning "/" here.
        std::string target;
        target.reserve(rest.size() + 1);
        target.push_back('/');
        target.append(rest);
        url.target = std::move(target);
    } else {
        url.target = std::string(rest);
    }
    return url;
}

std::string Url::authority() const {
    // Appended piece by piece: optimised GCC 12 warns falsely about `"[" + host + "]"`.
    const bool bracketed = host.find(':') != std::string::npos;
    std::string out;
    out.reserve(host.size() + 8);
    if (bracketed) out.push_back('[');
    out.append(host);
    if (bracketed) out.push_back(']');
    // For https, port 443 gives just the host, while 8443 gives "host:8443".
    if (port != (is_https() ? 443 : 80)) out.append(":").append(std::to_string(port));
    return out;
}

std::string Url::to_string() const { return scheme + "://" + authority() + target; }

// Every byte outside the unreserved set, including '%', '/' and each byte of a multibyte
// character, becomes '%' followed by two uppercase hex digits, high nibble first: ' ' (0x20)
// becomes "%20".
std::string encode_path_segment(std::string_view segment) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (char c : segment) {
        if (is_unreserved(c)) {
            out += c;
        } else {
            const auto u = static_cast<unsigned char>(c);
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0x0F];
        }
    }
    return out;
}

}  // namespace vemo_tools::sdk::http
