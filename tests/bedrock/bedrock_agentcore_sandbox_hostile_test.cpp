// The Bedrock backend against a hostile endpoint in front of the local AWS: a session start, a
// run's upload, call and result stream each end within their limit (plus a wide margin); the
// process keeps none of a flood; neither the secret key nor the session token comes back in a text.
#include "vemo_tools/code_interpreter/code_sandbox/bedrock_agentcore_sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/aws/local_aws.hpp"
#include "tests/hostile_provider.hpp"
#include "vemo_tools/sdk/aws/agentcore.hpp"

namespace {

namespace asio = boost::asio;
namespace aws = vemo_tools::sdk::aws;
namespace support = vemo_tools::support;
using namespace vemo_tools::code_interpreter::code_sandbox;
using namespace std::chrono_literals;

using vemo_test::local_aws::kKeyId;
using vemo_test::local_aws::kSecret;
using vemo_test::local_aws::kToken;

constexpr double LIMIT = 3;

std::shared_ptr<BedrockAgentCoreSandbox> sandbox_at(const vemo_test::HttpPeer& hostile) {
    BedrockAgentCoreSandboxOptions options;
    options.client_factory = [url = hostile.url("")] {
        aws::ClientConfig config;
        config.region = "us-west-2";
        config.endpoint_url = url;
        config.credentials = aws::Credentials{.access_key_id = kKeyId, .secret_access_key = kSecret, .session_token = kToken};
        config.max_attempts = 1;
        // The provider's request limits, as a user configures them.
        config.read_timeout = support::Seconds(LIMIT);
        config.timeout = support::Seconds(LIMIT);
        config.environment = aws::Environment{};
        return aws::make_code_interpreter_client(std::move(config));
    };
    return std::make_shared<BedrockAgentCoreSandbox>(std::move(options));
}

std::string secrets_found(const std::string& texts) {
    std::string found;
    if (texts.find(kSecret) != std::string::npos) found += "the secret key; ";
    if (texts.find(kToken) != std::string::npos) found += "the session token; ";
    return found;
}

TEST(BedrockHostile, SessionStartRunUploadAndStreamEndWithinTheirLimits) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer service(vemo_test::local_aws::server_js(), {});
    const struct {
        const char* mode;
        const char* match;
        bool upload;
    } cases[] = {
        {"endless", "/sessions/start", false}, {"huge", "/sessions/start", false},
        {"dribble", "/sessions/start", false}, {"silent", "/sessions/start", false},
        {"echo", "/sessions/start", false},    {"first", "/tools/invoke", false},
        {"dribble", "/tools/invoke", false},   {"echo", "/tools/invoke", false},
        {"silent", "/tools/invoke", true},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.mode) + " " + c.match + (c.upload ? " (upload)" : "");
        SCOPED_TRACE(name);
        const auto hostile = vemo_test::hostile_endpoint(c.mode, c.match, service.port());
        vemo_core::ScopedLogCapture logs;
        const vemo_test::SpanTexts spans;
        auto sandbox = sandbox_at(*hostile);
        std::exception_ptr failure;
        std::optional<ExecutionResult> result;
        const auto start = std::chrono::steady_clock::now();
        {
            vemo_test::HostileCase measured("bedrock " + name);
            ExecuteCodeOptions run;
            run.timeout = support::Seconds(LIMIT);
            if (c.upload) run.files.push_back(vemo_inference::Attachment::from_bytes("data", "data.txt"));
            try {
                result = vemo_test::run(sandbox->execute_code("print('hello')", std::move(run)));
            } catch (...) {
                failure = std::current_exception();
            }
        }
        EXPECT_LT(vemo_test::seconds_since(start), LIMIT + 30) << "far beyond the limits";
        EXPECT_TRUE(failure || result->status != ExecutionStatus::SUCCESS) << result->stdout;
        std::string texts = vemo_test::chain_text(failure) + vemo_test::records_text(logs.records()) + spans.text();
        if (result) texts += result->error + result->stdout + result->stderr;
        EXPECT_EQ(secrets_found(texts), "") << texts;
        if (std::string_view(c.mode) == "echo") {
            EXPECT_NE(texts.find("**********"), std::string::npos) << texts;
        }
        vemo_test::run(sandbox->terminate());
    }
}

}  // namespace
