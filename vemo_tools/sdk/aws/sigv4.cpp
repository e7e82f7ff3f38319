/*
 * Signs HTTP requests with AWS Signature Version 4. sign_request() builds the canonical request
 * from the method, the normalized and escaped path, the sorted query, the sorted lowercased
 * headers, the list of signed headers and the payload hash. It hashes that into the string to sign
 * together with the date/region/service scope. It derives the key by chained HMACs from the secret
 * and writes the authorization header. The helpers in aws_sigv4_detail decode and escape text and
 * choose which headers are signed.
 */
#include "vemo_tools/sdk/aws/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vemo_tools::sdk::aws {

namespace aws_sigv4_detail {

// The RFC 3986 unreserved set: the only bytes uri_escape() leaves as they are.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Returns -1 for anything that is not a hex digit, which makes percent_decode keep the '%'
// literally.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" decodes to "A". A malformed escape such as "%G1", or a '%' within the last two characters,
// is copied unchanged, and '+' is not turned into a space.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Headers the SDKs never sign: hop-by-hop ones and those proxies may change.
bool is_unsigned_header(std::string_view lower) {
    static constexpr std::string_view names[] = {
        "authorization", "cache-control", "connection", "expect",  "from",
        "keep-alive",    "max-forwards",  "pragma",     "referer", "te",
        "trailer",       "transfer-encoding", "upgrade", "user-agent", "x-amzn-trace-id"};
    for (auto n : names)
        if (lower == n) return true;
    return lower.rfind("proxy-", 0) == 0 || lower.rfind("sec-", 0) == 0;
}

// Lowercases ASCII letters only; other bytes pass through.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Trimmed, with every run of white space (CR and LF included) turned into one space.
std::string canonical_value(std::string_view v) {
    std::string out;
    bool space = false;
    for (char c : v) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

}  // namespace aws_sigv4_detail

// Lowercase hex, two digits per byte, high nibble first.
std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Returns the raw MAC bytes, 32 of them for SHA-256, and throws if OpenSSL reports failure.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(out), len);
}

// Chains the HMACs in order: date, region, service, then "aws4_request". The buffer holding "AWS4"
// plus the secret is zeroed as soon as its single use is done.
std::string signing_key(const support::SecretString& secret, std::string_view date,
                        std::string_view region, std::string_view service) {
    std::string k = "AWS4" + secret.reveal();
    std::string key = hmac_sha256(k, date);
    std::fill(k.begin(), k.end(), '\0');
    key = hmac_sha256(key, region);
    key = hmac_sha256(key, service);
    return hmac_sha256(key, "aws4_request");
}

// Writes UTC in the basic form YYYYMMDDTHHMMSSZ (16 characters) and drops fractions of a second.
// Its first 8 characters are the short date in the scope.
std::string amz_date(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Every byte outside the unreserved set becomes %XX with uppercase hex, '/' included: "a b/c"
// becomes "a%20b%2Fc".
std::string uri_escape(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (aws_sigv4_detail::is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0f]);
        }
    }
    return out;
}

// Removes "." segments and empty segments, lets ".." drop the previous one, and keeps a leading
// slash and (when segments remain) a trailing slash: "/a/./b/../c//d/" gives "/a/c/d/" and "/"
// stays "/". The path is then escaped again, so an already encoded "%20" becomes "%2520".
std::string canonical_uri(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view seg = path.substr(start, end - start);
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        start = end + 1;
    }
    std::string normalized = !path.empty() && path.front() == '/' ? "/" : "";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) normalized.push_back('/');
        normalized.append(segments[i]);
    }
    if (!segments.empty() && !path.empty() && path.back() == '/') normalized.push_back('/');
    std::string escaped = uri_escape(normalized);
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        // Turns the escaped separators back into slashes. A literal "%2F" from the input was
        // escaped to "%252F" and is left alone.
        if (escaped.compare(i, 3, "%2F") == 0) {
            out.push_back('/');
            i += 2;
        } else {
            out.push_back(escaped[i]);
        }
    }
    return out;
}

// Decodes each key and value and escapes them again, so different encodings of one query sign the
// same. Empty items are skipped and a key without '=' gets an empty value. Pairs sort by key, then
// value, by bytes: "b=2&a=%7e&&c" gives "a=~&b=2&c=".
std::string canonical_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view item = query.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        std::string key = uri_escape(aws_sigv4_detail::percent_decode(item.substr(0, eq)));
        std::string value = eq == std::string_view::npos
                                ? std::string()
                                : uri_escape(aws_sigv4_detail::percent_decode(item.substr(eq + 1)));
        // The signature parameter is never part of what it signs.
        if (key == "X-Amz-Signature") continue;
        pairs.emplace_back(std::move(key), std::move(value));
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out.push_back('&');
        out.append(k).append("=").append(v);
    }
    return out;
}

SigningParts sign_request(http::Request& request, const Credentials& credentials,
                          const SigningParams& params) {
    namespace d = aws_sigv4_detail;
    const std::string date = amz_date(params.time);
    const std::string short_date = date.substr(0, 8);

    // Drops stale signing headers so that signing again on a retry starts clean; host is added
    // only when the caller did not set it.
    request.headers.erase("authorization");
    request.headers.erase("x-amz-date");
    request.headers.erase("date");
    if (!request.headers.contains("host")) request.headers.set("host", request.url.authority());
    request.headers.set("x-amz-date", date);
    // An empty session token counts as none, and a leftover token header from earlier is removed.
    if (credentials.session_token && !credentials.session_token->empty())
        request.headers.set("x-amz-security-token", credentials.session_token->reveal());
    else
        request.headers.erase("x-amz-security-token");

    std::string payload_hash;
    // A payload hash the caller already set is used as given. Otherwise the body is hashed, and
    // the header is added only when apply_checksum asks for it.
    if (auto given = request.headers.get("x-amz-content-sha256")) {
        payload_hash = std::string(*given);
    } else {
        payload_hash = sha256_hex(request.body);
        if (params.apply_checksum) request.headers.set("x-amz-content-sha256", payload_hash);
    }

    // Repeated header names merge into one entry, their values joined with ',' in the order they
    // appear. The names are unique before sorting.
    std::vector<std::pair<std::string, std::string>> canon;
    for (const auto& [name, value] : request.headers) {
        std::string n = d::lower(name);
        if (d::is_unsigned_header(n)) continue;
        std::string v = d::canonical_value(value);
        auto it = std::find_if(canon.begin(), canon.end(), [&](const auto& p) { return p.first == n; });
        if (it != canon.end())
            it->second.append(",").append(v);
        else
            canon.emplace_back(std::move(n), std::move(v));
    }
    std::sort(canon.begin(), canon.end());

    const std::string_view target = request.url.target;
    // The target splits at its first '?' into the path and the query.
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

    SigningParts parts;
    std::string& cr = parts.canonical_request;
    cr.append(request.method).append("\n");
    cr.append(canonical_uri(path)).append("\n");
    cr.append(canonical_query(query)).append("\n");
    for (const auto& [n, v] : canon) {
        cr.append(n).append(":").append(v).append("\n");
        if (!parts.signed_headers.empty()) parts.signed_headers.push_back(';');
        parts.signed_headers.append(n);
    }
    // The last header line's own newline plus this one give the blank line that ends the header
    // block. The canonical request ends with the payload hash and no newline.
    cr.append("\n").append(parts.signed_headers).append("\n").append(payload_hash);

    const std::string scope = short_date + "/" + params.region + "/" + params.service + "/aws4_request";
    parts.string_to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + sha256_hex(cr);
    const std::string key = signing_key(credentials.secret_access_key, short_date, params.region, params.service);
    // The signature is the lowercase hex of the HMAC of the string to sign under the derived key.
    parts.signature = to_hex(hmac_sha256(key, parts.string_to_sign));

    request.headers.set("authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" +
                                             scope + ", SignedHeaders=" + parts.signed_headers +
                                             ", Signature=" + parts.signature);
    return parts;
}

}  // namespace vemo_tools::sdk::aws
