/*
 * Builds the settings and control-plane requests that the E2B wire clients share, and turns
 * service replies into E2B exceptions. resolve layers per-call overrides over WireOptions, then
 * environment variables, then defaults. It also registers the API key with the configuration's
 * scrubber, so error text later passed through scrub has the key masked. api_request sends through
 * the process-wide client that shared_client keeps for each CA file, and retries rate-limited
 * replies. raise_api_error and raise_connect_error map control-plane statuses and daemon Connect
 * codes onto exception kinds, and file_url_signature stands apart as a pure hash of its inputs.
 */
#include "vemo_tools/sdk/e2b/wire_detail.hpp"

#include "vemo_tools/support/base64.hpp"
#include "vemo_tools/support/json.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

namespace vemo_tools::sdk::e2b {

// Hashes "path:operation:user:token", plus ":expiration" when one is given, with SHA-256. The
// result is "v1_" and the standard base64 of the digest with its padding stripped: a 32-byte
// digest encodes to 44 characters ending in one '=', so the signature is 3 + 43 characters. An
// empty user still leaves both of its colons in the input.
std::string file_url_signature(std::string_view path, std::string_view operation, std::string_view user,
                               std::string_view token, std::optional<std::int64_t> expiration) {
    std::string input;
    input.reserve(path.size() + token.size() + 32);
    input.append(path).append(":").append(operation).append(":").append(user).append(":").append(token);
    if (expiration) input.append(":").append(std::to_string(*expiration));
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    std::string encoded = support::base64_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return "v1_" + encoded;
}

}  // namespace vemo_tools::sdk::e2b

namespace vemo_tools::sdk::e2b::wire_detail {

namespace wire_detail_common {

// An unset variable and one set to the empty string both read as absent, so an empty E2B_DOMAIN
// falls through to the default instead of producing an empty host.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Bytes of service text that scrub keeps in an error message; longer text is cut there and marked
// with "...".
constexpr std::size_t max_message = 1000;

}  // namespace wire_detail_common

// A JSON error is rethrown as RemoteProtocolError with the original chained to it through
// raise_from; any other exception passes through untouched.
Json parse_reply(std::string_view text, std::string_view what) {
    try {
        return support::parse_json<Json>(text);
    } catch (const support::JsonError&) {
        support::raise_from(http::RemoteProtocolError(fmt::format("the {} reply is not JSON", what)),
                            std::current_exception());
    }
}

std::optional<Json> try_parse(std::string_view text) {
    try {
        return support::parse_json<Json>(text);
    } catch (const support::JsonError&) {
        return std::nullopt;
    }
}

Config resolve(const WireOptions& options, const ConfigOverrides& overrides) {
    Config config{.api_key = std::nullopt,
                  .domain = {},
                  .api_url = {},
                  .sandbox_url = std::nullopt,
                  .request_timeout = overrides.request_timeout.value_or(options.request_timeout),
                  .client = shared_client(options.ca_file),
                  .poll_interval = options.poll_interval};
    if (overrides.api_key && !overrides.api_key->reveal().empty()) {
        config.api_key = overrides.api_key;
    } else if (options.api_key && !options.api_key->reveal().empty()) {
        config.api_key = options.api_key;
    } else if (auto key = wire_detail_common::env_text("E2B_API_KEY")) {
        config.api_key = support::SecretString(std::move(*key));
    }
    config.domain = overrides.domain.value_or(
        options.domain.value_or(wire_detail_common::env_text("E2B_DOMAIN").value_or("e2b.app")));
    config.api_url = trim_slash(overrides.api_url.value_or(options.api_url.value_or(
        wire_detail_common::env_text("E2B_API_URL").value_or("https://api." + config.domain))));
    // sandbox_url has no default and stays none when no source sets it.
    if (overrides.sandbox_url) {
        config.sandbox_url = trim_slash(*overrides.sandbox_url);
    } else if (options.sandbox_url) {
        config.sandbox_url = trim_slash(*options.sandbox_url);
    } else if (auto url = wire_detail_common::env_text("E2B_SANDBOX_URL")) {
        config.sandbox_url = trim_slash(std::move(*url));
    }
    // The negated comparison also rejects a NaN count, which a plain `count() < 0` test would let
    // through.
    if (!(config.request_timeout.count() >= 0)) throw std::invalid_argument("request_timeout must not be negative");
    // Registering the key here means any later error text built from this configuration and passed
    // through scrub has the key masked.
    if (config.api_key) config.scrubber.add(config.api_key->reveal());
    return config;
}

const support::SecretString& require_api_key(const Config& config) {
    if (!config.api_key) {
        throw AuthenticationException(
            "An E2B API key is required: set the environment variable E2B_API_KEY or pass api_key.");
    }
    return *config.api_key;
}

// Clients are cached for the life of the process and keyed by CA file path, with an absent file
// keyed as the empty string. The lock makes concurrent first calls for one key create a single
// client. The cached client is returned by value.
http::Client shared_client(const std::optional<std::string>& ca_file) {
    static std::mutex mutex;
    static std::map<std::string, http::Client> clients;
    const std::lock_guard lock(mutex);
    const std::string key = ca_file.value_or("");
    auto found = clients.find(key);
    if (found == clients.end()) {
        http::ClientOptions client_options;
        client_options.ca_file = ca_file;
        found = clients.emplace(key, http::Client(std::move(client_options))).first;
    }
    return found->second;
}

std::string user_agent() { return "vemo-tools-e2b/1"; }

// Keeps ASCII letters, digits and - . _ *, turns a space into '+', and percent-encodes every other
// byte in uppercase hex, each byte of a multibyte character on its own: "a b/é" gives
// "a+b%2F%C3%A9". The reserve covers the worst case, where every byte is escaped.
std::string form_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '*') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0x0F];
        }
    }
    return out;
}

std::string trim_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The "..." marker depends on the length of the unmasked input: text of exactly 1000 bytes gets no
// marker, and text of 1001 bytes does.
std::string scrub(std::string_view text, const Config& config) {
    std::string shown = config.scrubber.scrub_cut(text, wire_detail_common::max_message);
    if (text.size() > wire_detail_common::max_message) shown += "...";
    return shown;
}

// An unread body is reported first, since there is no body text to parse. A "message" counts only
// when the JSON is an object and the member is a string; otherwise the raw body, and failing that
// the reason phrase, is returned.
std::string reply_message(const http::Response& response) {
    if (response.unread) return *response.unread;
    if (auto parsed = try_parse(response.body); parsed && parsed->is_object()) {
        const auto message = parsed->find("message");
        if (message != parsed->end() && message->is_string()) return message->get<std::string>();
    }
    if (!response.body.empty()) return response.body;
    return response.reason;
}

// For 401, 429 and 503, only a string "message" (or the unread note) is appended after " - ", and
// these three throw the same kinds on either surface. Every other status uses reply_message with
// its fallbacks, prefixed by the status, as in "404: not found", and becomes BuildException on the
// template surface.
void raise_api_error(const http::Response& response, Surface surface, const Config& config) {
    std::optional<std::string> message = response.unread;
    if (auto parsed = try_parse(response.body); parsed && parsed->is_object()) {
        const auto found = parsed->find("message");
        if (found != parsed->end() && found->is_string()) message = found->get<std::string>();
    }
    const auto suffix = [&] { return message ? scrub(" - " + *message, config) : std::string(); };
    switch (response.status) {
        case 401:
            throw AuthenticationException("Unauthorized, please check your credentials." + suffix());
        case 429:
            throw RateLimitException("Rate limit exceeded, please try again later" + suffix());
        case 503:
            throw SandboxException("Service temporarily unavailable, please retry" + suffix());
        default:
            break;
    }
    const std::string text = fmt::format("{}: {}", response.status, scrub(reply_message(response), config));
    if (surface == Surface::template_) throw BuildException(text);
    throw SandboxException(text);
}

boost::asio::awaitable<http::Response> api_request(const Config& config, ApiCall call) {
    const auto& key = require_api_key(config);
    http::Request request;
    request.method = call.method;
    request.url = http::Url::parse(config.api_url + call.path);
    request.headers.add("X-API-KEY", key.reveal());
    request.headers.add("User-Agent", user_agent());
    if (call.body) {
        request.headers.add("Content-Type", "application/json");
        request.body = call.body->dump();
    }
    // Each request within the request limit, whole. A limit of zero is none of the caller's, as
    // the official SDK reads it: the client's own limits on connecting and on a stall remain.
    http::Options limits;
    // A zero timeout leaves the limits at the client's defaults, and the retry budget below then
    // falls back to 60 seconds.
    if (config.request_timeout.count() > 0) limits.connect_timeout = limits.timeout = config.request_timeout;
    request.options = http::bounded(limits, http::Bound::library);
    const auto started = std::chrono::steady_clock::now();
    const auto budget = config.request_timeout.count() > 0 ? config.request_timeout : support::Seconds(60);
    constexpr int retries = 3;
    // At most three retries, so at most four sends. Each attempt sends a fresh copy, because the
    // request that is sent is moved into the client.
    for (int attempt = 0;; ++attempt) {
        http::Request sent = request;
        http::Response response = co_await config.client.request(std::move(sent));
        // Every status except 429, errors included, goes back to the caller as a reply.
        if (response.status != 429 || attempt == retries) co_return response;
        const auto after = response.headers.get("Retry-After");
        if (!after || after->empty()) co_return response;
        long seconds = -1;
        const auto* end = after->data() + after->size();
        const auto [ptr, ec] = std::from_chars(after->data(), end, seconds);
        // Only a whole, non-negative decimal count of seconds, up to 2147483, is honoured. An HTTP
        // date, trailing text, a negative value or a larger one returns the 429 unchanged.
        if (ec != std::errc() || ptr != end || seconds < 0 || seconds > 2147483) co_return response;
        const auto wait = std::chrono::seconds(seconds);
        // The budget is measured from the first send. With a 60 s budget, 10 s already spent and
        // Retry-After 50, 10 + 50 >= 60, so the 429 is returned instead of waiting.
        if (std::chrono::steady_clock::now() + wait - started >= budget) co_return response;
        // The wait is a timer on the coroutine's own executor, so the thread is free to run other
        // work meanwhile.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// Returns the name's position in the list plus one, so "canceled" is 1, "internal" is 13 and
// "unauthenticated" is 16. Any name not in the list gives 2, the number of "unknown".
int connect_code_number(std::string_view code) noexcept {
    static constexpr std::array<std::string_view, 16> names{
        "canceled",           "unknown",   "invalid_argument",    "deadline_exceeded", "not_found",
        "already_exists",     "permission_denied", "resource_exhausted", "failed_precondition", "aborted",
        "out_of_range",       "unimplemented",     "internal",           "unavailable",         "data_loss",
        "unauthenticated"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == code) return static_cast<int>(i) + 1;
    }
    return 2;
}

// 429 and 502 to 504 all map to "unavailable", and any status not listed maps to "unknown".
std::string connect_code_for_status(int status) {
    switch (status) {
        case 400: return "internal";
        case 401: return "unauthenticated";
        case 403: return "permission_denied";
        case 404: return "unimplemented";
        case 429:
        case 502:
        case 503:
        case 504: return "unavailable";
        default: return "unknown";
    }
}

// unavailable, canceled and deadline_exceeded all become TimeoutException, each with its own hint.
// invalid_argument and not_found keep the message bare. Any other code, known or not, becomes
// SandboxException prefixed with connect_code_number: "internal" gives "13: …" and an unlisted
// code gives "2: …".
void raise_connect_error(std::string_view code, const std::string& message) {
    if (code == "unauthenticated") throw AuthenticationException(message);
    if (code == "resource_exhausted") throw RateLimitException(message + ": Rate limit exceeded, please try again later.");
    if (code == "unavailable") {
        throw TimeoutException(message +
                               ": This error is likely due to sandbox timeout. You can modify the sandbox timeout by "
                               "passing 'timeout' when starting the sandbox or calling 'set_timeout' on the sandbox.");
    }
    if (code == "canceled") {
        throw TimeoutException(message + ": This error is likely due to exceeding 'request_timeout'.");
    }
    if (code == "deadline_exceeded") {
        throw TimeoutException(message + ": This error is likely due to exceeding 'timeout' of the command.");
    }
    if (code == "invalid_argument" || code == "not_found") throw SandboxException(message);
    throw SandboxException(fmt::format("{}: {}", connect_code_number(code), message));
}

}  // namespace vemo_tools::sdk::e2b::wire_detail
