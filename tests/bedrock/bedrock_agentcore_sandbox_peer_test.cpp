// The Bedrock backend end to end: its own AWS session and wire client against the local AWS of
// tests/peers/aws (signature-checked, real python3 per session), configured as a user would.
#include "vemo_tools/code_interpreter/code_sandbox/bedrock_agentcore_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "tests/aws/local_aws.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/sdk/aws/agentcore.hpp"
#include "vemo_tools/sdk/http/client.hpp"

namespace {

namespace asio = boost::asio;
namespace support = vemo_tools::support;
using namespace vemo_tools::code_interpreter::code_sandbox;
using ::testing::HasSubstr;

using vemo_test::local_aws::kKeyId;
using vemo_test::local_aws::kSecret;
using vemo_test::local_aws::control;
using vemo_test::local_aws::kToken;

// Sets environment variables for the test's lifetime (before any thread starts) and restores them.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::string>& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The test keys, given as a user gives them.
BedrockAgentCoreSandboxOptions keyed_options() {
    BedrockAgentCoreSandboxOptions options;
    options.aws_access_key_id = kKeyId;
    options.aws_secret_access_key = support::SecretString(kSecret);
    options.aioboto3_session_kwargs["aws_session_token"] = kToken;
    return options;
}

TEST(BedrockPeer, LazyStartRunsUploadsDownloadsAndRestartsAfterTerminate) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer peer(vemo_test::local_aws::server_js(), {});
    const ScopedEnvironment env({{"AWS_ENDPOINT_URL_BEDROCK_AGENTCORE", peer.url("")},
                                 {"AWS_CONFIG_FILE", "/nonexistent"},
                                 {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}});
    vemo_core::ScopedLogCapture logs;

    auto sandbox = std::make_shared<BedrockAgentCoreSandbox>(keyed_options());
    const auto connections = [&] { return vemo_test::run(control(peer.url("/__control/stats")))["connections"].get<long>(); };
    const long connections_before = connections();

    auto test = [&]() -> asio::awaitable<void> {
        EXPECT_EQ(sandbox->sandbox_id(), std::nullopt);
        const ExecutionResult printed =
            co_await sandbox->execute_code("import sys\nprint('to stdout')\nprint('to stderr', file=sys.stderr)\n");
        EXPECT_EQ(printed.status, ExecutionStatus::SUCCESS) << printed.error;
        EXPECT_EQ(printed.stdout, "to stdout\n");
        EXPECT_EQ(printed.stderr, "to stderr\n");
        const std::optional<std::string> first_session = sandbox->sandbox_id();
        EXPECT_TRUE(first_session.has_value()) << "the first run started the session";

        const ExecutionResult raised = co_await sandbox->execute_code("raise ValueError('boom')\n");
        EXPECT_EQ(raised.status, ExecutionStatus::ERROR);
        EXPECT_EQ(raised.error, "ValueError: boom");
        EXPECT_THAT(raised.stderr, HasSubstr("Traceback"));

        ExecuteCodeOptions upload;
        upload.files = {{"data.csv", "a,b\n1,2\n3,4\n"}};
        const ExecutionResult summed = co_await sandbox->execute_code(
            "import csv\nrows = list(csv.reader(open('data.csv')))\nprint(sum(int(r[0]) for r in rows[1:]))\n",
            std::move(upload));
        EXPECT_EQ(summed.status, ExecutionStatus::SUCCESS) << summed.error;
        EXPECT_EQ(summed.stdout, "4\n");

        const ExecutionResult wrote = co_await sandbox->execute_code(
            "import os\nos.makedirs('out', exist_ok=True)\nopen('out/all.bin', 'wb').write(bytes(range(256)))\n");
        EXPECT_EQ(wrote.status, ExecutionStatus::SUCCESS) << wrote.error;
        std::string every_byte;
        for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
        const std::optional<support::Bytes> fetched = co_await sandbox->download_file("out/all.bin");
        EXPECT_EQ(fetched, every_byte);

        ExecuteCommandOptions command;
        command.env = nlohmann::ordered_json{{"GREETING", "hé 'there'"}};
        const ExecutionResult echoed = co_await sandbox->execute_command("echo \"$GREETING\"; echo oops >&2", std::move(command));
        EXPECT_EQ(echoed.status, ExecutionStatus::SUCCESS) << echoed.error;
        EXPECT_EQ(echoed.stdout, "hé 'there'\n");
        EXPECT_EQ(echoed.stderr, "oops\n");
        const ExecutionResult exited = co_await sandbox->execute_command("exit 3");
        EXPECT_EQ(exited.status, ExecutionStatus::ERROR);

        co_await sandbox->terminate();
        EXPECT_EQ(sandbox->sandbox_id(), std::nullopt);
        const ExecutionResult again = co_await sandbox->execute_code("print('again')\n");
        EXPECT_EQ(again.stdout, "again\n");
        EXPECT_TRUE(sandbox->sandbox_id().has_value());
        EXPECT_NE(sandbox->sandbox_id(), first_session) << "a new session after terminate";
        co_await sandbox->terminate();
    };
    vemo_test::run(test());
    // Less the count's own connection: one kept-alive connection served both sessions, the file
    // read's stream included.
    EXPECT_EQ(connections() - connections_before - 1, 1);

    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.message.find(kSecret), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(kToken), std::string::npos) << record.message;
        EXPECT_EQ(record.fields.dump().find(kSecret), std::string::npos) << record.message;
    }
}

// The service makes the session at once and answers the start 3 s later, past the runs' limit of
// 1 s. A session start is the sandbox's setup: the first run (and any other whose limit passes
// first) leaves with an "error" that says a start is still under way, the start goes on, and its
// session serves every later run. The service made one session, which terminate stops.
TEST(BedrockPeer, ASessionStartAnsweredAfterTheRunsLimitServesTheNextRunsAndIsNeverLeftRunning) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer peer(vemo_test::local_aws::server_js(), {});
    const ScopedEnvironment env({{"AWS_ENDPOINT_URL_BEDROCK_AGENTCORE", peer.url("")},
                                 {"AWS_CONFIG_FILE", "/nonexistent"},
                                 {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}});
    vemo_test::run(control(peer.url("/__control/faults"), nlohmann::json{{"startDelayMs", 3000}}));
    const auto made = [&] { return vemo_test::run(control(peer.url("/__control/stats")))["sessionsMade"].get<int>(); };
    const auto running = [&] { return vemo_test::run(control(peer.url("/__control/sessions"))).size(); };
    const std::string waited =
        "Timed out waiting for a Bedrock session start still under way: operation timed out after 1 seconds";

    auto sandbox = std::make_shared<BedrockAgentCoreSandbox>(keyed_options());
    auto runs = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            ExecuteCodeOptions limited;
            limited.timeout = std::chrono::seconds(1);
            const ExecutionResult result = co_await sandbox->execute_code("print('ran')", std::move(limited));
            if (i == 0 || result.status != ExecutionStatus::SUCCESS) {
                EXPECT_EQ(result.status, ExecutionStatus::ERROR) << i;
                EXPECT_EQ(result.error, waited) << i;
            } else {
                EXPECT_EQ(result.stdout, "ran\n") << i;
            }
        }
        const ExecutionResult after = co_await sandbox->execute_code("print('ran')");
        EXPECT_EQ(after.status, ExecutionStatus::SUCCESS) << after.error;
        EXPECT_EQ(after.stdout, "ran\n");
    };
    vemo_test::run(runs());
    EXPECT_EQ(made(), 1);
    EXPECT_EQ(running(), 1u);
    vemo_test::run(sandbox->terminate());
    EXPECT_EQ(running(), 0u) << "no session left running";
}

// Output and files are data: the client's own secret key and token in them come back as they are,
// never masked.
TEST(BedrockPeer, OutputAndFilesHoldingASecretsTextComeBackByteExact) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer peer(vemo_test::local_aws::server_js(), {});
    const ScopedEnvironment env({{"AWS_ENDPOINT_URL_BEDROCK_AGENTCORE", peer.url("")},
                                 {"AWS_CONFIG_FILE", "/nonexistent"},
                                 {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}});
    BedrockAgentCoreSandboxOptions options;
    options.aws_access_key_id = kKeyId;
    options.aws_secret_access_key = support::SecretString(kSecret);
    options.aioboto3_session_kwargs["aws_session_token"] = kToken;
    auto sandbox = std::make_shared<BedrockAgentCoreSandbox>(std::move(options));
    const std::string secrets = std::string(kSecret) + " " + kToken + " \"" + kSecret + "\"";
    auto test = [&]() -> asio::awaitable<void> {
        ExecuteCodeOptions run;
        run.files = {{"secrets.txt", secrets}};
        const ExecutionResult printed = co_await sandbox->execute_code(
            "import sys\ntext = open('secrets.txt').read()\nprint(text)\nprint(text, file=sys.stderr)\n"
            "open('copy.txt', 'w').write(text)\n",
            std::move(run));
        EXPECT_EQ(printed.status, ExecutionStatus::SUCCESS) << printed.error;
        EXPECT_EQ(printed.stdout, secrets + "\n");
        EXPECT_EQ(printed.stderr, secrets + "\n");
        EXPECT_EQ(co_await sandbox->download_file("copy.txt"), secrets);
        co_await sandbox->terminate();
    };
    vemo_test::run(test());
}

std::size_t runs_sent(const nlohmann::json& log) {
    std::size_t n = 0;
    for (const auto& entry : log)
        if (entry.value("target", "").find("/tools/invoke") != std::string::npos) ++n;
    return n;
}

// A run the service throttled (HTTP 429) never ran, so it goes out again as the official SDK sends
// it, with that SDK's attempts and back-off; one answered with a 500 may have run: never resent.
TEST(BedrockPeer, AThrottledRunIsSentAgainAndAServerErrorNeverIs) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer peer(vemo_test::local_aws::server_js(), {});
    const ScopedEnvironment env({{"AWS_ENDPOINT_URL_BEDROCK_AGENTCORE", peer.url("")},
                                 {"AWS_CONFIG_FILE", "/nonexistent"},
                                 {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}});
    auto sandbox = std::make_shared<BedrockAgentCoreSandbox>(keyed_options());
    // Named here: GCC 12 cannot keep a braced list inside a co_await.
    const nlohmann::json reset = nlohmann::json::object();
    const nlohmann::json throttle_twice = {{"throttle", 2}};
    const nlohmann::json fail_once = {{"serverError", 1}};

    auto test = [&]() -> asio::awaitable<void> {
        const ExecutionResult started = co_await sandbox->execute_code("print('session')\n");
        EXPECT_EQ(started.status, ExecutionStatus::SUCCESS) << started.error;

        co_await control(peer.url("/__control/reset"), reset);
        co_await control(peer.url("/__control/faults"), throttle_twice);
        const ExecutionResult throttled = co_await sandbox->execute_code("print(6 * 7)\n");
        EXPECT_EQ(throttled.status, ExecutionStatus::SUCCESS) << throttled.error;
        EXPECT_EQ(throttled.stdout, "42\n");
        const nlohmann::json throttled_log = co_await control(peer.url("/__control/log"));
        EXPECT_EQ(runs_sent(throttled_log), 3u) << throttled_log.dump();
        EXPECT_EQ(throttled_log.size(), 3u) << "the session was not started again";

        co_await control(peer.url("/__control/reset"), reset);
        co_await control(peer.url("/__control/faults"), fail_once);
        const ExecutionResult failed = co_await sandbox->execute_code("print('once')\n");
        EXPECT_EQ(failed.status, ExecutionStatus::UNKNOWN);
        EXPECT_TRUE(failed.failure.has_value() && !failed.failure->retry_safe);
        const nlohmann::json failed_log = co_await control(peer.url("/__control/log"));
        EXPECT_EQ(runs_sent(failed_log), 1u) << failed_log.dump();

        co_await sandbox->terminate();
    };
    vemo_test::run(test());
}

// The next readFiles answers its head, then keeps silent for `ms`.
nlohmann::json read_pause(int ms) { return {{"readPauseMs", ms}}; }

// A run and a download run under the caller's limit, not the client's (short here). With no limit
// of the caller's a run is awaited to its end however long the service keeps silent (it hands the
// output over when the run has finished), and a download takes as long as its bytes keep moving:
// the client's read limit ends only a stall, as the download's time-out naming that limit; an
// upload of a run with no limit likewise.
TEST(BedrockPeer, RunsAwaitTheirEndAndTransfersRunUnderTheCallersLimitOrWhileTheirBytesMove) {
    using namespace std::chrono_literals;
    namespace aws = vemo_tools::sdk::aws;
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer peer(vemo_test::local_aws::server_js(), {});
    vemo_core::ScopedLogCapture logs;

    BedrockAgentCoreSandboxOptions options;
    options.client_factory = [url = peer.url("")] {
        aws::ClientConfig config;
        config.region = "us-west-2";
        config.endpoint_url = url;
        config.credentials = aws::Credentials{.access_key_id = kKeyId, .secret_access_key = kSecret, .session_token = kToken};
        config.max_attempts = 1;
        config.read_timeout = support::Seconds(2);
        config.timeout = support::Seconds(2);
        config.environment = aws::Environment{};
        return aws::make_code_interpreter_client(std::move(config));
    };
    auto sandbox = std::make_shared<BedrockAgentCoreSandbox>(std::move(options));

    DownloadOptions generous;
    generous.timeout = 300s;
    DownloadOptions unlimited;
    unlimited.timeout = 0s;
    auto test = [&]() -> asio::awaitable<void> {
        // Silent for 5 s, past the client's limits of 2 s, with no limit of the caller's or a long one.
        for (const support::Seconds limit : {support::Seconds(0), support::Seconds(300)}) {
            const nlohmann::json hold = {{"holdOutput", 1}};
            co_await control(peer.url("/__control/faults"), hold);
            ExecuteCodeOptions patient;
            patient.timeout = limit;
            const ExecutionResult woke = co_await sandbox->execute_code(
                "import time\nprint('early', flush=True)\ntime.sleep(5)\nprint('woke')\n", std::move(patient));
            EXPECT_EQ(woke.status, ExecutionStatus::SUCCESS) << limit.count() << ": " << woke.error;
            EXPECT_EQ(woke.stdout, "early\nwoke\n");
        }

        const ExecutionResult wrote =
            co_await sandbox->execute_code("open('all.bin', 'wb').write(bytes(range(256)) * 4096)\n");
        EXPECT_EQ(wrote.status, ExecutionStatus::SUCCESS) << wrote.error;
        std::string expected;
        for (int i = 0; i < 256 * 4096; ++i) expected.push_back(static_cast<char>(i & 0xFF));

        // Silent for longer than the client's limit before the file comes.
        const nlohmann::json short_pause = read_pause(5000);  // named: GCC 12 and co_await
        co_await control(peer.url("/__control/faults"), short_pause);
        const std::optional<support::Bytes> slow = co_await sandbox->download_file("all.bin", generous);
        EXPECT_TRUE(slow == expected);

        // The 1.4 MB frame 8 KiB every 20 ms: 3.4 s at the least, past the client's limit of 2 s,
        // never 2 s without a byte.
        const nlohmann::json paced = {{"readDripBytes", 8192}, {"readDripMs", 20}};
        co_await control(peer.url("/__control/faults"), paced);
        const std::optional<support::Bytes> moving = co_await sandbox->download_file("all.bin", unlimited);
        EXPECT_TRUE(moving == expected) << moving.value_or("(none)").size() << " bytes";

        // 64 KiB, then silence for good, with no limit of the caller's.
        const nlohmann::json stalled = {{"readStallAfterBytes", 65536}};
        co_await control(peer.url("/__control/faults"), stalled);
        EXPECT_EQ(co_await sandbox->download_file("all.bin", unlimited), std::nullopt);

        // A run with no limit whose upload is never answered: the client's read limit ends it, and
        // the code is not sent.
        const nlohmann::json hang = {{"hang", 1}};
        co_await control(peer.url("/__control/faults"), hang);
        ExecuteCodeOptions unanswered;
        unanswered.timeout = 0s;
        unanswered.files = {{"lost.txt", "lost bytes"}};
        const ExecutionResult lost = co_await sandbox->execute_code("print('ran')\n", std::move(unanswered));
        EXPECT_EQ(lost.status, ExecutionStatus::ERROR);
        EXPECT_THAT(lost.error, ::testing::StartsWith("Failed to upload 1 file(s) to sandbox backend 'bedrock': "));
        EXPECT_THAT(lost.error, HasSubstr("for 2s"));
        EXPECT_EQ(lost.stdout, "");
        co_await sandbox->terminate();
    };
    vemo_test::run(test());

    std::vector<std::string> timed_out;
    std::vector<std::string> errors;
    for (const auto& record : logs.records()) {
        if (record.level == vemo_core::LogLevel::error) errors.push_back(record.message);
        if (record.level == vemo_core::LogLevel::warning && record.message.rfind("Download of", 0) == 0) {
            timed_out.push_back(record.message);
            EXPECT_EQ(record.fields.value("error_code", ""), "download");
        }
    }
    ASSERT_EQ(timed_out.size(), 1u) << ::testing::PrintToString(timed_out);
    EXPECT_THAT(timed_out[0], ::testing::StartsWith("Download of all.bin exceeded timeout of None seconds: "));
    EXPECT_THAT(timed_out[0], HasSubstr("no data from 127.0.0.1:"));
    EXPECT_THAT(timed_out[0], HasSubstr("for 2s"));
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);  // the lost upload's
    EXPECT_THAT(errors[0], ::testing::StartsWith("Upload before execution failed: Failed to upload 1 file(s)"));
}

}  // namespace
