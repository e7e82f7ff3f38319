#pragma once
// AWS Signature Version 4 for requests of the HTTP client, as the official SDKs apply it to
// REST-JSON and JSON-1.1 services (path double-encoded, payload hash header added).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vemo_tools/sdk/http/message.hpp"
#include "vemo_tools/support/secret.hpp"

namespace vemo_tools::sdk::aws {

struct Credentials {
    std::string access_key_id{};
    support::SecretString secret_access_key{};
    std::optional<support::SecretString> session_token{};
    // Temporary credentials expire; long-term keys have none.
    std::optional<std::chrono::system_clock::time_point> expiration{};
};

struct SigningParams {
    std::string region{};
    std::string service{};
    std::chrono::system_clock::time_point time{};
    // Adds "x-amz-content-sha256" (signed), as the SDKs do for these services.
    bool apply_checksum = true;
};

// The intermediate forms, for tests and diagnostics (they hold no secret).
struct SigningParts {
    std::string canonical_request{};
    std::string string_to_sign{};
    std::string signed_headers{};
    std::string signature{};
};

// Signs `request` in place: sets Host (unless given), x-amz-date, x-amz-security-token when the
// credentials have one, x-amz-content-sha256 when asked, and Authorization. Earlier signing
// headers are replaced, so a retried request is simply signed again.
SigningParts sign_request(http::Request& request, const Credentials& credentials,
                          const SigningParams& params);

// "YYYYMMDDTHHMMSSZ" (UTC, whole seconds).
[[nodiscard]] std::string amz_date(std::chrono::system_clock::time_point time);

[[nodiscard]] std::string sha256_hex(std::string_view data);
// Raw HMAC-SHA256 of `data` with `key`.
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view data);
[[nodiscard]] std::string to_hex(std::string_view bytes);
// The derived signing key (raw bytes) for a date "YYYYMMDD".
[[nodiscard]] std::string signing_key(const support::SecretString& secret, std::string_view date,
                                      std::string_view region, std::string_view service);

// The canonical forms of a sent (already percent-encoded) path and query.
[[nodiscard]] std::string canonical_uri(std::string_view path);
[[nodiscard]] std::string canonical_query(std::string_view query);
// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (uppercase hex).
[[nodiscard]] std::string uri_escape(std::string_view text);

}  // namespace vemo_tools::sdk::aws
