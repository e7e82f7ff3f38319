/*
 * Finds the keys requests are signed with: fixed keys, or a chain that tries environment keys,
 * then the shared profile's keys, then a container credentials endpoint, then the EC2 instance
 * metadata service. The chain caches its result under a mutex and resolves again once the cached
 * keys come within refresh_before_expiry of their expiration. File reads go through run_blocking,
 * and both metadata services answer JSON that from_metadata_json turns into Credentials. Their
 * transport failures become CredentialsError with the original exception as cause.
 */
#include "vemo_tools/sdk/aws/credentials.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "vemo_tools/sdk/aws/errors.hpp"
#include "vemo_tools/sdk/aws/json_reply.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/rfc3339.hpp"

namespace vemo_tools::sdk::aws {

namespace asio = boost::asio;

namespace aws_credentials_detail {

class StaticProvider final : public CredentialsProvider {
public:
    explicit StaticProvider(Credentials c) : credentials_(std::move(c)) {}
    // Returns the same keys on every call; no expiration is checked.
    asio::awaitable<Credentials> credentials() override { co_return credentials_; }

private:
    Credentials credentials_;
};

bool is_true(const std::optional<std::string>& v) {
    if (!v) return false;
    std::string s = *v;
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "true";
}

// Credentials from a metadata service's JSON reply.
Credentials from_metadata_json(const std::string& body, const char* source) {
    const nlohmann::json j = detail::parse_json_reply(body);
    auto id = detail::string_member(j, "AccessKeyId");
    auto secret = detail::string_member(j, "SecretAccessKey");
    // Both keys are required and Token is optional. An Expiration, when present, must parse, or
    // the whole answer is rejected instead of being kept without a refresh time.
    if (!id || !secret)
        throw CredentialsError(std::string("the ") + source + " answered without AccessKeyId and SecretAccessKey");
    Credentials c{.access_key_id = *id, .secret_access_key = *secret};
    if (auto t = detail::string_member(j, "Token")) c.session_token = *t;
    if (auto e = detail::string_member(j, "Expiration")) {
        c.expiration = parse_rfc3339(*e);
        if (!c.expiration) throw CredentialsError(std::string("the ") + source + " answered a malformed Expiration");
    }
    return c;
}

bool allowed_container_host(const http::Url& url) {
    if (url.is_https()) return true;
    for (const char* h : {"localhost", "127.0.0.1", "::1", "169.254.170.2", "169.254.170.23", "fd00:ec2::23"})
        if (url.host == h) return true;
    return url.host.rfind("127.", 0) == 0;
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CredentialsError("the container authorization token file cannot be read");
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

http::Options metadata_options(std::chrono::duration<double> timeout) {
    // One duration bounds connecting, each silence and the whole exchange alike.
    return http::Options{.connect_timeout = timeout, .read_timeout = timeout, .timeout = timeout};
}

// One answer of a metadata service (`service` names it in errors): HTTP 200, else CredentialsError.
asio::awaitable<http::Response> metadata_call(const CredentialChainOptions& options, http::Request request,
                                              std::string service) {
    http::Response response;
    std::exception_ptr failure;
    try {
        response = co_await options.http.request(std::move(request));
    } catch (...) {
        (void)support::ordinary_error(std::current_exception());
        failure = std::current_exception();
    }
    // A transport failure becomes CredentialsError naming the service, with the original exception
    // as its cause.
    if (failure) throw support::with_cause(CredentialsError(service + " failed"), failure);
    // Any status but exactly 200 fails, 204 included; the message carries the status, not the
    // body.
    if (response.status != 200)
        throw CredentialsError(service + " answered HTTP " + std::to_string(response.status));
    co_return response;
}

constexpr const char* IMDS = "the instance metadata service";

// GCC 12 pairs the inlined aligned allocation of Asio's coroutine frame with the wrong
// deallocation when it checks this function; the frame's own operator delete is the matching one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Credentials> container_credentials(const Environment& env, const CredentialChainOptions& options) {
    http::Url url;
    if (auto full = env.get("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
        try {
            url = http::Url::parse(*full);
        } catch (const std::invalid_argument&) {
            throw CredentialsError("AWS_CONTAINER_CREDENTIALS_FULL_URI is not a valid URL");
        }
        if (!allowed_container_host(url))
            throw CredentialsError(
                "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a loopback or container-metadata host");
    } else {
        const std::string relative = *env.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
        try {
            url = http::Url::parse("http://169.254.170.2" + (relative.front() == '/' ? relative : "/" + relative));
        } catch (const std::invalid_argument&) {
            throw CredentialsError("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is not a valid path");
        }
    }
    http::Request request{.method = "GET", .url = url, .options = metadata_options(options.metadata_timeout)};
    std::optional<std::string> token;
    // A token file wins over the token variable and is read again on every resolve, so a replaced
    // file's token is used at the next refresh.
    if (auto file = env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
        const std::string path = *file;
        auto read = [path] { return read_text_file(path); };
        token = co_await support::run_blocking(std::move(read));
    } else if (auto t = env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
        token = *t;
    }
    if (token) request.headers.set("Authorization", *token);
    const http::Response response =
        co_await metadata_call(options, std::move(request), "the container credentials endpoint");
    co_return from_metadata_json(response.body, "container credentials endpoint");
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// GCC 12 pairs the inlined aligned allocation of Asio's coroutine frame with the wrong
// deallocation when it checks this function; the frame's own operator delete is the matching one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Credentials> instance_credentials(const Environment& env, const CredentialChainOptions& options) {
    // An explicit endpoint wins; otherwise only a mode of exactly 'IPv6' picks the IPv6 address,
    // and any other value picks the IPv4 one.
    std::string base = env.get("AWS_EC2_METADATA_SERVICE_ENDPOINT")
                           .value_or(env.get("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE").value_or("") == "IPv6"
                                         ? "http://[fd00:ec2::254]"
                                         : "http://169.254.169.254");
    while (!base.empty() && base.back() == '/') base.pop_back();
    http::Url token_url, list_url;
    try {
        token_url = http::Url::parse(base + "/latest/api/token");
        list_url = http::Url::parse(base + "/latest/meta-data/iam/security-credentials/");
    } catch (const std::invalid_argument&) {
        throw CredentialsError("AWS_EC2_METADATA_SERVICE_ENDPOINT is not a valid URL");
    }
    const http::Options limits = metadata_options(options.metadata_timeout);

    http::Request token_request{.method = "PUT", .url = token_url, .options = limits};
    // A PUT first obtains a session token valid for 21600 seconds (six hours), which both GETs
    // below send back.
    token_request.headers.set("x-aws-ec2-metadata-token-ttl-seconds", "21600");
    const http::Response token = co_await metadata_call(options, std::move(token_request), IMDS);

    http::Request list_request{.method = "GET", .url = list_url, .options = limits};
    list_request.headers.set("x-aws-ec2-metadata-token", token.body);
    const http::Response list = co_await metadata_call(options, std::move(list_request), IMDS);
    // Only the first listed role is used, with trailing CR and spaces trimmed; an empty list means
    // the instance has no role.
    std::string role = list.body.substr(0, list.body.find('\n'));
    while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
    if (role.empty()) throw CredentialsError("the instance has no IAM role");

    http::Url role_url;
    try {
        // The role name is percent-encoded as one path segment, so a '/' in it cannot reach
        // another path.
        role_url = http::Url::parse(base + "/latest/meta-data/iam/security-credentials/" +
                                    http::encode_path_segment(role));
    } catch (const std::invalid_argument&) {
        throw CredentialsError("the instance metadata service named an unusable role");
    }
    http::Request role_request{.method = "GET", .url = role_url, .options = limits};
    role_request.headers.set("x-aws-ec2-metadata-token", token.body);
    const http::Response creds = co_await metadata_call(options, std::move(role_request), IMDS);
    const nlohmann::json j = detail::parse_json_reply(creds.body);
    // An absent Code is accepted; only a present value other than 'Success' fails, and it fails
    // before the keys are read.
    if (auto code = detail::string_member(j, "Code"); code && *code != "Success")
        throw CredentialsError("the instance metadata service reported a failure code");
    co_return from_metadata_json(creds.body, "instance metadata service");
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

class Chain final : public CredentialsProvider {
public:
    explicit Chain(CredentialChainOptions options) : options_(std::move(options)) {}

    asio::awaitable<Credentials> credentials() override {
        {
            // The lock covers only the cache check and the store and is released before co_await,
            // since a std::mutex must not be held across a suspension.
            std::lock_guard lock(mutex_);
            if (cached_ && fresh(*cached_)) co_return *cached_;
        }
        // Callers that find the cache stale at the same time each resolve, and the last to finish
        // leaves its result cached. A resolve that throws skips the store and leaves the old entry
        // in place.
        Credentials c = co_await resolve();
        {
            std::lock_guard lock(mutex_);
            cached_ = c;
        }
        co_return c;
    }

private:
    [[nodiscard]] bool fresh(const Credentials& c) const {
        // Keys with no expiration never go stale. With refresh_before_expiry at 5 minutes, keys
        // expiring in 3 minutes resolve again, while keys expiring in 10 come from the cache.
        return !c.expiration || std::chrono::system_clock::now() + options_.refresh_before_expiry < *c.expiration;
    }

    asio::awaitable<Credentials> resolve() {
        // The process environment is snapshotted on every resolve unless the options fix one, so
        // changed variables take effect at the next refresh.
        const Environment env = options_.environment ? *options_.environment : Environment::from_process();
        // Environment keys are skipped when a profile is named, by option or by AWS_PROFILE, so
        // they cannot shadow that profile's keys.
        if (!options_.profile && !env.get("AWS_PROFILE"))
            if (auto c = environment_credentials(env)) co_return *c;

        auto load = [env, profile = options_.profile] { return load_profile(env, profile); };
        const Profile profile = co_await support::run_blocking(std::move(load));
        // profile_credentials throws for a half-set key pair or an unsupported source, which ends
        // the chain instead of falling through to metadata.
        if (auto c = profile_credentials(profile)) co_return *c;

        if (env.get("AWS_CONTAINER_CREDENTIALS_FULL_URI") || env.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"))
            co_return co_await container_credentials(env, options_);
        if (!is_true(env.get("AWS_EC2_METADATA_DISABLED"))) {
            std::exception_ptr failure;
            try {
                co_return co_await instance_credentials(env, options_);
            } catch (...) {
                (void)support::ordinary_error(std::current_exception());
                failure = std::current_exception();
            }
            // The instance metadata failure stays attached as the cause of the chain's error.
            throw support::with_cause(CredentialsError("Could not load credentials from any providers"), failure);
        }
        throw CredentialsError("Could not load credentials from any providers");
    }

    CredentialChainOptions options_;
    std::mutex mutex_;
    std::optional<Credentials> cached_;
};

}  // namespace aws_credentials_detail

std::shared_ptr<CredentialsProvider> static_credentials(Credentials credentials) {
    return std::make_shared<aws_credentials_detail::StaticProvider>(std::move(credentials));
}

std::shared_ptr<CredentialsProvider> default_credential_chain(CredentialChainOptions options) {
    return std::make_shared<aws_credentials_detail::Chain>(std::move(options));
}

std::optional<Credentials> environment_credentials(const Environment& env) {
    auto id = env.get("AWS_ACCESS_KEY_ID");
    auto secret = env.get("AWS_SECRET_ACCESS_KEY");
    // Both variables must be set; one alone gives none, not an error, unlike profile_credentials.
    if (!id || !secret) return std::nullopt;
    Credentials c{.access_key_id = *id, .secret_access_key = *secret};
    if (auto t = env.get("AWS_SESSION_TOKEN")) c.session_token = *t;
    if (auto e = env.get("AWS_CREDENTIAL_EXPIRATION")) {
        c.expiration = parse_rfc3339(*e);
        // A set but malformed expiration throws instead of being ignored.
        if (!c.expiration) throw CredentialsError("AWS_CREDENTIAL_EXPIRATION is not an RFC 3339 time");
    }
    return c;
}

std::optional<Credentials> profile_credentials(const Profile& profile) {
    auto id = profile.get("aws_access_key_id");
    auto secret = profile.get("aws_secret_access_key");
    if (id && secret) {
        Credentials c{.access_key_id = *id, .secret_access_key = *secret};
        if (auto t = profile.get("aws_session_token")) c.session_token = *t;
        return c;
    }
    if (id || secret)
        throw CredentialsError("profile '" + profile.name + "' has only one of aws_access_key_id and aws_secret_access_key");
    // A profile that names a credential source this client cannot use throws instead of returning
    // none, so the chain never picks up other credentials in its place.
    struct Unsupported {
        const char* key;
        const char* what;
    };
    for (auto u : {Unsupported{"role_arn", "assumed roles"}, Unsupported{"web_identity_token_file", "web identity"},
                   Unsupported{"credential_process", "credential_process"}, Unsupported{"sso_session", "single sign-on"},
                   Unsupported{"sso_start_url", "single sign-on"}, Unsupported{"login_session", "console login"}})
        if (profile.get(u.key))
            throw CredentialsError("profile '" + profile.name + "' uses " + u.what +
                                   ", which this client does not support; give keys instead");
    // With no keys and no source named, the chain moves on to the metadata services.
    return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
    // Gives none for text that is not a valid RFC 3339 time; callers turn that into
    // CredentialsError.
    return support::parse_rfc3339(s);
}

}  // namespace vemo_tools::sdk::aws
