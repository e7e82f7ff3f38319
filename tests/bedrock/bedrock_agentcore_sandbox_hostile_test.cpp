// The Bedrock backend against a hostile endpoint in front of the local AWS: a session start, a
// run's upload, call and result stream each end within their limit (plus a wide margin); the
// process keeps none of a flood; neither the secret key nor the session token comes back in a text.
#include "vemo_tools/code_interpreter/code_sandbox/bedrock_agentcore_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/aws/local_aws.hpp"
#include "tests/code_interpreter/upload_cut.hpp"
#include "tests/hostile_provider.hpp"
#include "tests/support/secret_forms.hpp"
#include "vemo_tools/sdk/aws/agentcore.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/text.hpp"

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

std::shared_ptr<BedrockAgentCoreSandbox> sandbox_at(const vemo_test::HttpPeer& hostile, double client_limit = LIMIT) {
    BedrockAgentCoreSandboxOptions options;
    options.client_factory = [url = hostile.url(""), client_limit] {
        aws::ClientConfig config;
        config.region = "us-west-2";
        config.endpoint_url = url;
        config.credentials = aws::Credentials{.access_key_id = kKeyId, .secret_access_key = kSecret, .session_token = kToken};
        config.max_attempts = 1;
        // The provider's request limits, as a user configures them.
        config.read_timeout = support::Seconds(client_limit);
        config.timeout = support::Seconds(client_limit);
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

// The endpoint's mode for the requests that match, and whether the run uploads a file.
struct HostileRoute {
    const char* mode;
    const char* match;
    bool upload;
};

TEST(BedrockHostile, SessionStartRunUploadAndStreamEndWithinTheirLimits) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer service(vemo_test::local_aws::server_js(), {});
    const HostileRoute cases[] = {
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

// The client's own limits lie beyond the caller's, so only the caller's limit can end the runs: a
// session start that dribbles its answer or keeps silent ends the run's wait for it as an "error"
// within the limit, the code never sent, while the start goes on until the client's own limit ends
// it (a failed start, logged, nothing left started); an upload whose answer never comes ends the
// run as an "error" within the limit too. A run answered with a failure whose text never comes ends
// at the limit with the outcome the answer's status gives (a 500 "unknown", a 404 "error"), its
// text saying the caller's limit ended the answer's text.
TEST(BedrockHostile, ASessionStartAnUploadAndAFailureAnswerEndWithinTheCallersLimit) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer service(vemo_test::local_aws::server_js(), {});
    const struct {
        HostileRoute route;
        std::optional<ExecutionStatus> answered;  // a run answered with a failure: its outcome
    } cases[] = {{{"dribble", "/sessions/start", false}, std::nullopt},
                 {{"silent", "/sessions/start", false}, std::nullopt},
                 {{"silent", "/tools/invoke", true}, std::nullopt},
                 {{"stall:500", "/tools/invoke", false}, ExecutionStatus::UNKNOWN},
                 {{"stall:404", "/tools/invoke", false}, ExecutionStatus::ERROR}};
    for (const auto& [c, answered] : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.match);
        // The cases past the session start begin with one that passes.
        const bool started = c.upload || answered;
        const auto hostile = started ? vemo_test::hostile_endpoint("pass", "^$", service.port())
                                     : vemo_test::hostile_endpoint(c.mode, c.match, service.port());
        vemo_core::ScopedLogCapture logs;
        // The start's own limit ends it within the guard below.
        auto sandbox = sandbox_at(*hostile, started ? 300 : 6);
        if (started) {
            ASSERT_EQ(vemo_test::run(sandbox->execute_code("print(1)")).stdout, "1\n");
            vemo_test::set_hostile(*hostile, c.mode, c.match);
            logs.clear();
        }
        ExecuteCodeOptions run;
        run.timeout = 2s;
        if (c.upload) run.files.push_back(vemo_inference::Attachment::from_bytes("data", "data.txt"));
        const auto start = std::chrono::steady_clock::now();
        // A guard far past the limit: a step left unbounded fails here instead of hanging.
        const auto result = vemo_test::run(support::with_timeout(sandbox->execute_code("print('ran')", std::move(run)), 120s));
        EXPECT_LT(vemo_test::seconds_since(start), 60);
        if (answered) {
            const std::string status = std::string(c.mode).substr(6);
            EXPECT_EQ(result.status, *answered) << result.error;
            EXPECT_THAT(result.error,
                        ::testing::MatchesRegex("Unknown \\(HTTP " + status + "\\): " + status +
                                                " [A-Za-z ]+: the answer's text could not be read: reading the failure "
                                                "answer of .* exceeded the caller's time limit of 2s"));
        }
        if (c.upload) vemo_test::expect_upload_cut(result, logs.records(), "bedrock", "2");
        if (started) {
            vemo_test::set_hostile(*hostile, "pass", "^$");
            vemo_test::run(sandbox->terminate());
        } else {
            EXPECT_EQ(result.status, ExecutionStatus::ERROR);
            EXPECT_EQ(result.error,
                      "Timed out waiting for a Bedrock session start still under way: operation timed out after 2 seconds");
            EXPECT_FALSE(sandbox->_started());
            bool start_failed = false;
            for (const auto& record : logs.records()) {
                start_failed |= record.level == vemo_core::LogLevel::error &&
                                record.message.rfind("Failed to start Bedrock session: ", 0) == 0 &&
                                record.message.find("6s") != std::string::npos;
            }
            EXPECT_TRUE(start_failed) << "the client's own limit ended the start";
        }
    }
}

// The endpoint echoes the session token and the secret key (which a request never carries, a
// secret all the same) in every form a careless service writes them, in the failure of every
// operation: no form of either shows in an exception, a result's error, a record or a span, the
// masks show the echo came through, and output that holds them comes back as written.
TEST(BedrockHostile, EveryFailureMasksEveryFormOfTheSecretKeyAndTheToken) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer service(vemo_test::local_aws::server_js(), {});
    const auto hostile = vemo_test::hostile_endpoint("pass", "^$", service.port());
    const auto failure_texts = [](auto operation) {
        return vemo_test::failure_texts([](auto a) { return vemo_test::run(std::move(a)); }, std::move(operation));
    };
    for (const auto& form : vemo_test::secret_forms()) {
        SCOPED_TRACE(form.name);
        vemo_core::ScopedLogCapture logs;
        const vemo_test::SpanTexts spans;
        std::vector<std::pair<std::string, std::string>> left;  // operation, what it left
        // Sets the endpoint to echo on `match`, then keeps what the operation left.
        const auto echoed = [&](const char* operation, const char* match, auto call) {
            vemo_test::set_hostile(*hostile, std::string("echo:") + form.name, match, kSecret);
            logs.clear();
            std::string text = call();
            vemo_test::set_hostile(*hostile, "pass", "^$");
            left.emplace_back(operation, text + vemo_test::records_text(logs.records()));
        };
        auto sandbox = sandbox_at(*hostile);
        echoed("session start", "/sessions/start", [&] { return failure_texts(sandbox->execute_code("print(1)")); });
        ASSERT_EQ(vemo_test::run(sandbox->execute_code("print(1)")).stdout, "1\n");
        echoed("run", "/tools/invoke", [&] { return failure_texts(sandbox->execute_code("print(1)")); });
        echoed("command", "/tools/invoke", [&] { return failure_texts(sandbox->execute_command("true")); });
        echoed("upload", "/tools/invoke", [&] {
            ExecuteCodeOptions upload;
            upload.files.push_back(vemo_inference::Attachment::from_bytes("data", "data.txt"));
            return failure_texts(sandbox->execute_code("print(1)", std::move(upload)));
        });
        echoed("download", "/tools/invoke", [&] { return failure_texts(sandbox->download_file("data.txt")); });
        // Output is data: it comes back as the code wrote it, secrets and all.
        const std::string written = form.write(kSecret) + " " + form.write(kToken);
        const auto printed = vemo_test::run(sandbox->execute_code("print(" + support::py_repr(written) + ")"));
        EXPECT_EQ(printed.stdout, written + "\n") << printed.error;
        echoed("teardown", "/sessions/stop", [&] { return failure_texts(sandbox->terminate()); });

        left.emplace_back("spans", spans.text());
        for (const auto& [operation, text] : left) {
            EXPECT_FALSE(vemo_test::holds_any_form(text, kSecret)) << operation << ": " << text;
            EXPECT_FALSE(vemo_test::holds_any_form(text, kToken)) << operation << ": " << text;
            EXPECT_NE(text.find("**********"), std::string::npos) << operation << ": " << text;
        }
    }
}

}  // namespace
