/*
 * Checks the SigV4 signer against fixed request vectors. Each vector's request is built, signed
 * with one shared example key pair at one fixed instant, and compared with the expected
 * signed-header list, canonical-request hash and signature. The authorization and x-amz-date
 * headers that sign_request writes into the request are checked too. Further tests pin the
 * canonical request text, the derived signing keys and the canonical path and query forms. A last
 * test shows that signing the same request again replaces the earlier signing headers rather than
 * adding to them.
 */
#include "vemo_tools/sdk/aws/sigv4.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace aws = vemo_tools::sdk::aws;
namespace http = vemo_tools::sdk::http;

namespace {

// 2015-08-30T12:36:00Z
std::chrono::system_clock::time_point vector_time() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));
}

// Without a token the credentials carry no session token, so signing adds no x-amz-security-token.
// The vectors that pass a token expect that header in their signed list.
aws::Credentials vector_credentials(std::optional<std::string> token = std::nullopt) {
    aws::Credentials c{.access_key_id = "AKIDEXAMPLE", .secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
    if (token) c.session_token = *token;
    return c;
}

// One signing case: the request parts (host and target are joined into an https URL), the token
// for its credentials, whether the body hash header is added, and what signing must produce.
struct Vector {
    std::string name;
    std::string service;
    std::string host;
    std::string method;
    std::string target;
    http::Headers headers;
    std::string body;
    std::optional<std::string> token;
    // Only the vectors with this set expect x-amz-content-sha256 among their signed headers.
    bool apply_checksum;
    std::string signed_headers;
    std::string canonical_request_hash;  // empty: not given by the source
    std::string signature;
};

constexpr const char* kStsToken =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRq"
    "TflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp"
    "75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9"
    "FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

constexpr const char* kAgentHost = "bedrock-agentcore.us-east-1.amazonaws.com";

// Expected signed lists are lowercase and sorted, so content-length comes before content-type. The
// start vector's content-length of 94 is its body's byte count. The invoke vector's user-agent
// header is left out of its signed list. The double-encoding vector's %3A path is encoded again,
// as the canonical-path cases below show.
std::vector<Vector> vectors() {
    return {
        {"get-vanilla", "service", "example.amazonaws.com", "GET", "/", {}, "", std::nullopt, false,
         "host;x-amz-date", "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-vanilla-query-order-key-case", "service", "example.amazonaws.com", "GET",
         "/?Param2=value2&Param1=value1", {}, "", std::nullopt, false, "host;x-amz-date",
         "816cd5b414d056048ba4f7c5386d6e0533120fb1fcfa93762cf0fc39e2cf19e0",
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"post-x-www-form-urlencoded", "service", "example.amazonaws.com", "POST", "/",
         {{"Content-Type", "application/x-www-form-urlencoded"}}, "Param1=value1", std::nullopt, false,
         "content-type;host;x-amz-date", "42a5e5bb34198acb3e84da4f085bb7927f2bc277ca766e6d19c73c2154021281",
         "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
        {"post-sts-header-before", "service", "example.amazonaws.com", "POST", "/", {}, "", kStsToken, false,
         "host;x-amz-date;x-amz-security-token", "",
         "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
        {"agentcore-start", "bedrock-agentcore", kAgentHost, "PUT",
         "/code-interpreters/aws.codeinterpreter.v1/sessions/start",
         {{"content-type", "application/json"}, {"content-length", "94"}},
         R"({"name":"s1","sessionTimeoutSeconds":900,"clientToken":"00000000-0000-4000-8000-000000000000"})",
         "EXAMPLESESSIONTOKEN", true,
         "content-length;content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token", "",
         "44eac1d9b1ebd0a3039c235b1eb760da25cf821f2f37ff877b2bd128329df412"},
        {"agentcore-invoke", "bedrock-agentcore", kAgentHost, "POST",
         "/code-interpreters/aws.codeinterpreter.v1/tools/invoke",
         {{"content-type", "application/json"},
          {"x-amzn-code-interpreter-session-id", "01JZEXAMPLESESSION"},
          {"user-agent", "test/1.0"}},
         R"j({"name":"executeCode","arguments":{"code":"print(1+1)","language":"python"}})j",
         "EXAMPLESESSIONTOKEN", true,
         "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token;x-amzn-code-interpreter-session-id",
         "67086968c21374c626c4f978d51b9b3f1bd2f33d0ef6fdb2e7cbfab0d4420321",
         "6aac8a65386faae982dd28edb8de1fe4f9780835c50a683c14d47eadc7132e11"},
        {"agentcore-stop", "bedrock-agentcore", kAgentHost, "PUT",
         "/code-interpreters/aws.codeinterpreter.v1/sessions/stop?sessionId=01JZEXAMPLESESSION",
         {{"content-type", "application/json"}}, R"({"clientToken":"00000000-0000-4000-8000-000000000001"})",
         "EXAMPLESESSIONTOKEN", true,
         "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
         "1a5232adec3129961bd28e82f4a029dfb3120214e3d4b364f6449f5f5119fd96",
         "4cc754c69ae210239e28b2910ce2c319c53db16a805ff7189cf2bff278a732b1"},
        {"agentcore-double-encoding", "bedrock-agentcore", kAgentHost, "POST",
         "/code-interpreters/a%3Ab/tools/invoke", {{"content-type", "application/json"}}, "{}",
         "EXAMPLESESSIONTOKEN", true,
         "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
         "15fd662c8c568d1ec46eb9dc0abe1e5e177cfb5efc74012c1d001d319b24fa46",
         "5df980d5f7a94b76a7054288979aa798b071ca5f0296ed65a1735b1b8c6fdce1"},
    };
}

}  // namespace

// Each vector is signed on a fresh request. The canonical-request hash is compared only where the
// vector gives one; the STS and start vectors leave it empty.
TEST(SigV4, PublicAndServiceVectors) {
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        http::Request r{.method = v.method, .url = http::Url::parse("https://" + v.host + v.target),
                        .headers = v.headers, .body = v.body};
        const auto parts = aws::sign_request(
            r, vector_credentials(v.token),
            {.region = "us-east-1", .service = v.service, .time = vector_time(), .apply_checksum = v.apply_checksum});
        EXPECT_EQ(parts.signed_headers, v.signed_headers);
        if (!v.canonical_request_hash.empty()) {
            EXPECT_EQ(aws::sha256_hex(parts.canonical_request), v.canonical_request_hash);
        }
        EXPECT_EQ(parts.signature, v.signature);
        const std::string auth(r.headers.get("authorization").value());
        // The credential scope is key id, day, region, service and aws4_request. The day 20150830
        // is the date part of the x-amz-date stamp checked next.
        EXPECT_EQ(auth, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/" + v.service +
                            "/aws4_request, SignedHeaders=" + v.signed_headers + ", Signature=" + v.signature);
        EXPECT_EQ(r.headers.get("x-amz-date").value(), "20150830T123600Z");
    }
}

// Pins the bare GET's canonical request. It holds the method, the path, an empty query line and
// each header ending in a newline, then a blank line, the signed list and the payload hash. The
// signing keys for two service names from the same secret, day and region are pinned too, so a
// fault in key derivation shows apart from one in canonicalisation.
TEST(SigV4, CanonicalFormsOfTheFirstVectors) {
    http::Request r{.method = "GET", .url = http::Url::parse("https://example.amazonaws.com/")};
    const auto parts = aws::sign_request(r, vector_credentials(),
                                         {.region = "us-east-1", .service = "service", .time = vector_time(),
                                          .apply_checksum = false});
    EXPECT_EQ(parts.canonical_request,
              "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(aws::to_hex(aws::signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1",
                                           "service")),
              "938127b5336810ddb6a5d6af445fcac9e371f9ed418ed386b022aed82901be75");
    EXPECT_EQ(aws::to_hex(aws::signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1",
                                           "bedrock-agentcore")),
              "f753269f3a5550da63aeb45a0e4f81857b0509b506766ba241e013f0b2a13db2");
}

// Paths collapse repeated slashes and resolve . and .., so /a/.. becomes /, while an empty path
// stays empty. Each % is encoded again as %25: a%3Ab becomes a%253Ab.
TEST(SigV4, CanonicalUriAndQuery) {
    struct Case {
        std::string in, uri;
    };
    for (const auto& c : std::vector<Case>{{"/", "/"},
                                           {"", ""},
                                           {"/a//b/./c/../d/", "/a/b/d/"},
                                           {"/a/..", "/"},
                                           {"/code-interpreters/a%3Ab/x", "/code-interpreters/a%253Ab/x"},
                                           {"/sp%20ace", "/sp%2520ace"}})
        EXPECT_EQ(aws::canonical_uri(c.in), c.uri) << c.in;
    // Queries keep their percent-encoding and sort by key, then value (a=y before a=z). A bare key
    // gets an empty value (flag becomes flag=), and X-Amz-Signature is dropped.
    EXPECT_EQ(aws::canonical_query("sessionId=a%2Fb%20c%2Bd%3De"), "sessionId=a%2Fb%20c%2Bd%3De");
    EXPECT_EQ(aws::canonical_query("b=2&a=z&a=y&flag&X-Amz-Signature=s"), "a=y&a=z&b=2&flag=");
    EXPECT_EQ(aws::canonical_query(""), "");
}

// Signs the request twice: first with a token, then without one and 5 s later. The second signing
// must fully replace what the first wrote, not add beside it.
TEST(SigV4, ResigningReplacesEveryPreviousSigningHeader) {
    http::Request r{.method = "POST", .url = http::Url::parse("http://127.0.0.1:45103/x"), .body = "{}"};
    aws::Credentials with_token = vector_credentials("TOKEN");
    aws::sign_request(r, with_token, {.region = "us-east-1", .service = "s", .time = vector_time()});
    const auto later = vector_time() + std::chrono::seconds(5);
    const auto parts = aws::sign_request(r, vector_credentials(), {.region = "us-east-1", .service = "s", .time = later});
    int auth = 0;
    // iequals counts names without regard to case, so a duplicate in another case would also raise
    // the count above 1.
    for (const auto& [n, v] : r.headers) auth += http::iequals(n, "authorization");
    EXPECT_EQ(auth, 1);
    EXPECT_FALSE(r.headers.contains("x-amz-security-token"));
    // The host header keeps the URL's port.
    EXPECT_EQ(r.headers.get("host").value(), "127.0.0.1:45103");
    // The stamp follows the second signing's time: 12:36:00 plus 5 s gives 123605Z.
    EXPECT_EQ(r.headers.get("x-amz-date").value(), "20150830T123605Z");
    // x-amz-content-sha256 is signed here although apply_checksum is never set in these options.
    EXPECT_EQ(parts.signed_headers, "host;x-amz-content-sha256;x-amz-date");
    // The signing key is derived from the secret, and nothing of the secret is in the request.
    for (const auto& [n, v] : r.headers) EXPECT_EQ(v.find("wJalrXUtnFEMI"), std::string::npos) << n;
}
