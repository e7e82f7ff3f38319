/*
 * Tests the AWS configuration and credential layer: INI parsing, resolution of region, endpoint
 * and max attempts, RFC 3339 timestamps, the order of sources in the default credential chain, and
 * refresh of temporary credentials. Each environment is built from an explicit map rather than the
 * process environment. File variables point into a TempDir, or at a path that is never written so
 * that file source stays empty. Credential tests start a loopback TestServer on the same
 * io_context that runs the chain, so requests and answers move forward together on the test's
 * thread. Case tables use SCOPED_TRACE so a failure names its case.
 */
#include "vemo_tools/sdk/aws/credentials.hpp"

#include "vemo_tools/sdk/aws/errors.hpp"
#include "tests/aws/aws_test_support.hpp"

#include <gtest/gtest.h>

namespace aws = vemo_tools::sdk::aws;
namespace testing_http = vemo_tools::sdk::http::testing;
using aws_test::Answer;
using aws_test::TempDir;
using Vars = std::map<std::string, std::string>;

namespace {

// The local metadata server answers on the test's own thread: a limit no stall reaches.
constexpr std::chrono::seconds patient_metadata{30};

// Passes the provider's credentials() operation to testing_http::run with io and returns its
// result. Any TestServer built on the same io is served during that run.
aws::Credentials resolve_in(boost::asio::io_context& io, std::shared_ptr<aws::CredentialsProvider> p) {
    return testing_http::run(io, p->credentials());
}

// Returns the CredentialsError message, or a sentinel string when resolution succeeds, so callers
// can detect an unexpected success by comparing against it. Exceptions of any other type propagate
// and fail the test.
std::string error_of(boost::asio::io_context& io, std::shared_ptr<aws::CredentialsProvider> p) {
    try {
        (void)resolve_in(io, p);
    } catch (const aws::CredentialsError& e) {
        return e.what();
    }
    return "no CredentialsError";
}

// Formats a time point as UTC at whole seconds in the form parse_rfc3339 accepts, for example
// 2025-07-16T12:34:56Z. to_time_t drops any sub-second part.
std::string iso(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    // The formatted text is 20 characters plus the terminator, well inside 32 bytes.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

TEST(AwsConfig, IniFilesWithCommentsAndSubsections) {
    // The expectations below pin these rules: '#' or ';' at line start or after white space begins
    // a comment. Indented lines under "s3 =" become dotted keys such as "s3.endpoint_url". An
    // unterminated header such as "[broken" opens no section.
    const auto s = aws::parse_ini(
        "# leading comment\n"
        "[default]\n"
        "region = eu-west-1 ; trailing comment\n"
        "; another\n"
        "aws_secret_access_key=abc#def\n"
        "[profile dev]   # comment after a section\n"
        "s3 =\n"
        "  endpoint_url = http://x\n"
        "output=json\n"
        "[broken\n"
        "lost = yes\n");
    EXPECT_EQ(s.at("default").at("region"), "eu-west-1");
    EXPECT_EQ(s.at("default").at("aws_secret_access_key"), "abc#def") << "# without white space before is data";
    EXPECT_EQ(s.at("profile dev").at("s3.endpoint_url"), "http://x");
    EXPECT_EQ(s.at("profile dev").at("output"), "json");
    // Checks every section, so "lost" after the malformed header must not have been filed under
    // the previous profile dev.
    for (const auto& [name, values] : s) EXPECT_EQ(values.count("lost"), 0u) << name;
}

TEST(AwsConfig, RegionAndEndpointResolution) {
    TempDir dir;
    const std::string config = dir.write("config", "[default]\nregion = eu-central-1\n[profile p]\nregion=us-west-2\n"
                                                   "endpoint_url = http://127.0.0.1:9/profile\n");
    const std::map<std::string, std::string> files{{"AWS_CONFIG_FILE", config},
                                                   {"AWS_SHARED_CREDENTIALS_FILE", dir.path("none")}};
    // insert never overwrites, so any file variable a case set itself would win over the shared
    // ones.
    auto env_with = [&](std::map<std::string, std::string> extra) {
        extra.insert(files.begin(), files.end());
        return aws::Environment(extra);
    };
    const auto svc = aws::AGENTCORE_ENDPOINT;
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::optional<std::string> region_option, endpoint_option, profile;
        std::string region, endpoint;
    };
    // Together the cases give this precedence: endpoint option, then the service variable, then
    // AWS_ENDPOINT_URL, then the profile's endpoint_url, then the default host. The generic URL
    // gains a trailing slash, while a URL with a path keeps it. A cn- region gets the
    // amazonaws.com.cn suffix. AWS_IGNORE_CONFIGURED_ENDPOINT_URLS drops both environment and
    // profile endpoints.
    const std::vector<Case> cases{
        {"profile region, default host", {}, {}, {}, {}, "eu-central-1", "https://bedrock-agentcore.eu-central-1.amazonaws.com/"},
        {"AWS_REGION over profile", {{"AWS_REGION", "us-east-1"}}, {}, {}, {}, "us-east-1",
         "https://bedrock-agentcore.us-east-1.amazonaws.com/"},
        {"option over AWS_REGION; China partition", {{"AWS_REGION", "us-east-1"}}, "cn-north-1", {}, {}, "cn-north-1",
         "https://bedrock-agentcore.cn-north-1.amazonaws.com.cn/"},
        {"service variable over the generic one",
         {{"AWS_ENDPOINT_URL_BEDROCK_AGENTCORE", "http://127.0.0.1:1/a"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}},
         {}, {}, {}, "eu-central-1", "http://127.0.0.1:1/a"},
        {"generic variable", {{"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}}, {}, {}, {}, "eu-central-1", "http://127.0.0.1:2/"},
        {"profile endpoint_url and region", {}, {}, {}, "p", "us-west-2", "http://127.0.0.1:9/profile"},
        {"AWS_PROFILE picks the profile", {{"AWS_PROFILE", "p"}}, {}, {}, {}, "us-west-2", "http://127.0.0.1:9/profile"},
        {"configured endpoints ignored",
         {{"AWS_PROFILE", "p"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
         {}, {}, {}, "us-west-2", "https://bedrock-agentcore.us-west-2.amazonaws.com/"},
        {"option over everything", {{"AWS_ENDPOINT_URL_BEDROCK_AGENTCORE", "http://127.0.0.1:1"}}, {},
         "http://127.0.0.1:3/x", {}, "eu-central-1", "http://127.0.0.1:3/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto env = env_with(c.env);
        // With no explicit profile, AWS_PROFILE picks one, otherwise default. The "AWS_PROFILE
        // picks the profile" case shows this.
        const auto profile = aws::load_profile(env, c.profile);
        const std::string region = aws::resolve_region(c.region_option, env, profile);
        EXPECT_EQ(region, c.region);
        EXPECT_EQ(aws::resolve_endpoint(svc, c.endpoint_option, env, profile, region).to_string(), c.endpoint);
    }
    const auto env = env_with({});
    // A second service descriptor builds a different host, api.ecr.<region>.
    EXPECT_EQ(aws::resolve_endpoint(aws::ECR_ENDPOINT, {}, env, aws::Profile{}, "us-east-1").to_string(),
              "https://api.ecr.us-east-1.amazonaws.com/");
    // With no option, no AWS_REGION and no config file, there is no fallback region: resolution
    // throws.
    EXPECT_THROW((void)aws::resolve_region({}, aws::Environment(Vars{{"AWS_CONFIG_FILE", dir.path("none")}}), aws::Profile{}),
                 aws::ConfigError);
    // A region with a dot or slash would change the built host name, and it is rejected.
    EXPECT_THROW((void)aws::resolve_region(std::string("evil.com/x"), env, aws::Profile{}), aws::ConfigError);
    // Only http and https endpoints pass. The "ftp" scheme throws.
    EXPECT_THROW((void)aws::resolve_endpoint(svc, std::string("ftp://x"), env, aws::Profile{}, "us-east-1"),
                 aws::ConfigError);
    // AWS_MAX_ATTEMPTS is parsed as an integer. When it is absent the result is 3, and non-numeric
    // text throws.
    EXPECT_EQ(aws::resolve_max_attempts({}, aws::Environment(Vars{{"AWS_MAX_ATTEMPTS", "5"}}), aws::Profile{}), 5);
    EXPECT_EQ(aws::resolve_max_attempts({}, env, aws::Profile{}), 3);
    EXPECT_THROW((void)aws::resolve_max_attempts({}, aws::Environment(Vars{{"AWS_MAX_ATTEMPTS", "x"}}), aws::Profile{}),
                 aws::ConfigError);
}

TEST(AwsConfig, Rfc3339Times) {
    using std::chrono::system_clock;
    const auto base = system_clock::from_time_t(1752669296);  // 2025-07-16T12:34:56Z
    EXPECT_EQ(aws::parse_rfc3339("2025-07-16T12:34:56Z"), base);
    // A +02:00 offset is folded to UTC and a lowercase 't' separator is accepted. A fraction of .5
    // adds 500 ms.
    EXPECT_EQ(aws::parse_rfc3339("2025-07-16t14:34:56+02:00"), base);
    EXPECT_EQ(aws::parse_rfc3339("2025-07-16T12:34:56.5Z"), base + std::chrono::milliseconds(500));
    // Rejected inputs include a missing zone, month 13, trailing text, bare epoch digits, an empty
    // fraction, a malformed or out-of-range offset, a leading space, a negative hour and February
    // 29 of a non-leap year.
    for (const char* bad : {"", "2025-07-16", "2025-07-16T12:34:56", "2025-13-16T12:34:56Z", "2025-07-16T12:34:56Zx",
                            "1752669296", "2025-07-16T12:34:56.Z",
                            "9999-12-31T23:59:59Z", "2025-07-16T12:34:56+05:3p", "2025-07-16T12:34:56+25:30",
                            " 2025-07-16T12:34:56Z", "2025-07-16T-1:34:56Z", "2019-02-29T12:34:56Z"})
        EXPECT_FALSE(aws::parse_rfc3339(bad)) << bad;
}

// Each source of the chain on loopback and temporary files.
TEST(AwsCredentialChain, SourcesInOrder) {
    boost::asio::io_context io;
    TempDir dir;
    const std::string later = iso(std::chrono::system_clock::now() + std::chrono::hours(6));
    std::vector<testing_http::ReceivedRequest> seen;
    // The container path needs no token. Every other request without the session token from the
    // PUT gets 401, so a successful metadata read proves the token was sent. The role list ends in
    // a newline that must be trimmed to form the role path.
    testing_http::TestServer server(io, aws_test::routes([&](const testing_http::ReceivedRequest& r) {
        seen.push_back(r);
        const auto token = r.header("x-aws-ec2-metadata-token");
        if (r.method == "GET" && r.target == "/container/creds")
            return Answer{200, R"({"AccessKeyId":"AKCONTAINER","SecretAccessKey":"s3","Token":"tok","Expiration":")" +
                                   later + "\"}"};
        if (r.method == "PUT" && r.target == "/latest/api/token") return Answer{200, "IMDSTOKEN"};
        if (token != "IMDSTOKEN") return Answer{401, ""};
        if (r.target == "/latest/meta-data/iam/security-credentials/") return Answer{200, "my-role\n"};
        if (r.target == "/latest/meta-data/iam/security-credentials/my-role")
            return Answer{200, R"({"Code":"Success","AccessKeyId":"AKIMDS","SecretAccessKey":"s4","Token":"t4","Expiration":")" +
                                   later + "\"}"};
        return Answer{404, ""};
    }));
    // Profile proc names credential_process and half lacks a secret key. The chain must report
    // both as errors rather than skip them.
    const std::string config = dir.write("config",
                                         "[default]\n# comment\naws_access_key_id = AKCONFIG\naws_secret_access_key = s1\n"
                                         "[profile dev]\naws_access_key_id=AKDEVCONFIG\naws_secret_access_key=x\n"
                                         "[profile proc]\ncredential_process = /bin/echo secret-helper\n"
                                         "[profile half]\naws_access_key_id = AKHALF\n");
    // The credentials file names the section [dev] without the "profile " prefix the config file
    // uses. The ';' after white space starts a comment, so the key is AKDEV.
    const std::string credentials = dir.write("credentials", "[dev]\naws_access_key_id = AKDEV ; the credentials file wins\n"
                                                             "aws_secret_access_key = s2\naws_session_token = t2\n");
    const std::string token_file = dir.write("token", "container-auth\n");
    const std::map<std::string, std::string> files{{"AWS_CONFIG_FILE", config}, {"AWS_SHARED_CREDENTIALS_FILE", credentials},
                                                   {"HOME", dir.path("home")}};
    // HOME points into the temporary directory, so files under the real home directory cannot feed
    // the chain.
    const std::map<std::string, std::string> no_files{{"AWS_CONFIG_FILE", dir.path("none")},
                                                      {"AWS_SHARED_CREDENTIALS_FILE", dir.path("none")},
                                                      {"HOME", dir.path("home")}};
    const std::map<std::string, std::string> env_keys{{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "s0"},
                                                      {"AWS_SESSION_TOKEN", "t0"}};
    // Keys already in a win on conflict, because insert does not overwrite.
    auto merge = [](std::map<std::string, std::string> a, const std::map<std::string, std::string>& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::optional<std::string> profile;
        std::string key_id;  // empty: a CredentialsError is expected
        std::optional<std::string> token;
    };
    // Order matters in reading these. Environment keys win only when no profile is chosen.
    // Container and metadata sources are reached only when no file yields keys. A plain-http
    // container URI on a non-loopback host is refused.
    const std::vector<Case> cases{
        {"environment first", merge(env_keys, files), {}, "AKENV", "t0"},
        {"default profile of the config file", files, {}, "AKCONFIG", {}},
        {"a chosen profile skips the environment; credentials file over config file", merge(env_keys, files), "dev",
         "AKDEV", "t2"},
        {"AWS_PROFILE chooses too", merge(merge(env_keys, files), {{"AWS_PROFILE", "dev"}}), {}, "AKDEV", "t2"},
        {"container with a token file",
         merge(no_files, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url("/container/creds")},
                          {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file}}),
         {}, "AKCONTAINER", "tok"},
        {"instance metadata with its session token",
         merge(no_files, {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url("/")}}), {}, "AKIMDS", "t4"},
        {"unsupported source named", files, "proc", "", {}},
        {"half a key pair", files, "half", "", {}},
        {"container on a foreign plain-http host",
         merge(no_files, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://example.com/creds"}}), {}, "", {}},
        {"nothing configured", merge(no_files, {{"AWS_EC2_METADATA_DISABLED", "true"}}), {}, "", {}},
        {"metadata service refusing", merge(no_files, {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url("/nothing")}}),
         {}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        auto chain = aws::default_credential_chain(
            {.environment = aws::Environment(c.env), .profile = c.profile, .metadata_timeout = patient_metadata});
        // Error cases also check that the message never contains the command text from the
        // credential_process setting.
        if (c.key_id.empty()) {
            const std::string error = error_of(io, chain);
            EXPECT_NE(error, "no CredentialsError");
            EXPECT_EQ(error.find("secret-helper"), std::string::npos);
            continue;
        }
        const aws::Credentials got = resolve_in(io, chain);
        EXPECT_EQ(got.access_key_id, c.key_id);
        // Presence must match in both directions. The default profile, for example, must yield no
        // session token.
        EXPECT_EQ(got.session_token.has_value(), c.token.has_value());
        if (c.token && got.session_token) {
            EXPECT_EQ(got.session_token->reveal(), *c.token);
        }
    }
    // The message names the setting credential_process even though it omits the setting's command,
    // as checked above.
    const std::string unsupported = error_of(
        io, aws::default_credential_chain({.environment = aws::Environment(files), .profile = std::string("proc")}));
    EXPECT_NE(unsupported.find("credential_process"), std::string::npos) << unsupported;

    // The container's authorization header came from the file; the metadata token reached every read.
    seen.clear();
    (void)resolve_in(io, aws::default_credential_chain(
                             {.environment = aws::Environment(merge(
                                  no_files, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url("/container/creds")},
                                             {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "ignored-when-file-is-set"},
                                             {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file}})),
                              .metadata_timeout = patient_metadata}));
    // Exactly one request: the container fetch. The token file wins over the inline token, and the
    // file's trailing newline is stripped.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), "container-auth");
}

TEST(AwsCredentialChain, TemporaryCredentialsAreRefreshedBeforeTheyExpire) {
    boost::asio::io_context io;
    TempDir dir;
    int fetches = 0;
    std::chrono::minutes lifetime{60};
    // Each answer carries key AK<n> for the n-th fetch. lifetime is read by reference, so changing
    // it alters later expirations.
    testing_http::TestServer server(io, aws_test::routes([&](const testing_http::ReceivedRequest&) {
        ++fetches;
        return Answer{200, R"({"AccessKeyId":"AK)" + std::to_string(fetches) +
                               R"(","SecretAccessKey":"s","Token":"t","Expiration":")" +
                               iso(std::chrono::system_clock::now() + lifetime) + "\"}"};
    }));
    // Only the container source is configured. Both file variables point at a path that is never
    // written.
    auto chain = aws::default_credential_chain(
        {.environment = aws::Environment(Vars{{"AWS_CONFIG_FILE", dir.path("none")},
                                          {"AWS_SHARED_CREDENTIALS_FILE", dir.path("none")},
                                          {"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url("/c")}}),
         .metadata_timeout = patient_metadata});
    EXPECT_EQ(resolve_in(io, chain).access_key_id, "AK1");
    EXPECT_EQ(resolve_in(io, chain).access_key_id, "AK1") << "an hour left: the cached credentials serve";
    // One fetch shows the second call was served from the cached credentials.
    EXPECT_EQ(fetches, 1);
    // Later answers expire two minutes after they are issued.
    lifetime = std::chrono::minutes(2);
    // A new chain gets credentials that expire in two minutes: inside the margin, so each call fetches.
    auto eager = aws::default_credential_chain(
        {.environment = aws::Environment(Vars{{"AWS_CONFIG_FILE", dir.path("none")},
                                          {"AWS_SHARED_CREDENTIALS_FILE", dir.path("none")},
                                          {"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url("/c")}}),
         .metadata_timeout = patient_metadata});
    // A fresh chain has no cache, so this is fetch 2.
    EXPECT_EQ(resolve_in(io, eager).access_key_id, "AK2");
    EXPECT_EQ(resolve_in(io, eager).access_key_id, "AK3") << "two minutes left is inside the five-minute margin";
    // One fetch for the first chain and two for the second.
    EXPECT_EQ(fetches, 3);
}
