// Our AWS clients against the local AWS of tests/peers/aws (a Node service that checks every
// signature and runs code in a persistent python3), and the official JavaScript SDK against the
// same service, which is what makes its answers trustworthy.
#include "vemo_tools/sdk/aws/agentcore.hpp"
#include "vemo_tools/sdk/aws/ecr.hpp"
#include "vemo_tools/sdk/aws/errors.hpp"
#include "vemo_tools/sdk/aws/session.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/base64.hpp"

#include "tests/aws/local_aws.hpp"

#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace aws = vemo_tools::sdk::aws;
namespace http = vemo_tools::sdk::http;
namespace asio = boost::asio;

namespace {

using vemo_test::local_aws::kKeyId;
using vemo_test::local_aws::kSecret;
using vemo_test::local_aws::control;
using vemo_test::local_aws::kToken;

// Points a client at the peer with fixed test credentials. The secret parameter lets one test sign
// with a wrong secret. Retry delays are cut to 5–50 ms so that retried throttling ends quickly.
// The config and credentials file variables name missing files, which keeps files on the host out
// of the setup.
aws::ClientConfig config_for(const vemo_test::HttpPeer& peer, std::string secret = kSecret) {
    aws::ClientConfig c;
    c.region = "us-east-1";
    c.endpoint_url = peer.url("");
    c.credentials = aws::Credentials{.access_key_id = kKeyId, .secret_access_key = secret,
                                     .session_token = vemo_tools::support::SecretString(kToken)};
    c.retry = aws::RetryOptions{.base_delay = std::chrono::milliseconds(5),
                                .throttling_base_delay = std::chrono::milliseconds(5),
                                .max_delay = std::chrono::milliseconds(50)};
    c.environment = aws::Environment(std::map<std::string, std::string>{{"AWS_CONFIG_FILE", "/nonexistent"},
                                                                       {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}});
    return c;
}

// Sends one invoke, then reads the stream until next() yields nothing and collects every event, so
// the body is read to its end. An error raised while reading reaches the caller.
asio::awaitable<std::vector<aws::StreamEvent>> run_tool(aws::CodeInterpreterClient& client, std::string session,
                                                        std::string name, nlohmann::json arguments) {
    aws::InvokeRequest request{.session_id = std::move(session), .name = std::move(name), .arguments = std::move(arguments)};
    aws::InvokeResponse response = co_await client.invoke_code_interpreter(std::move(request));
    std::vector<aws::StreamEvent> events;
    while (auto e = co_await response.stream.next()) events.push_back(std::move(*e));
    co_return events;
}

// Returns the structured content of the final event's result. It falls back to a static empty
// value when there are no events, the last event has no result, or there is no structured content,
// so the returned reference stays valid in every case.
const aws::StructuredContent& last_output(const std::vector<aws::StreamEvent>& events) {
    static const aws::StructuredContent none;
    if (events.empty() || !events.back().result || !events.back().result->structured_content) return none;
    return *events.back().result->structured_content;
}

// Builds the executeCode arguments, a language field plus a code field.
nlohmann::json python(const std::string& code) {
    nlohmann::json j = nlohmann::json::object();
    j["language"] = "python";
    j["code"] = code;
    return j;
}

// Runs op to completion and turns what it threw into a value, or null when it succeeded, so a test
// can rethrow it and match it against catch clauses. The wrapper takes op as a parameter, so the
// coroutine frame owns it.
template <class T>
std::exception_ptr failure_of(asio::awaitable<T> op) {
    auto wrapped = [](asio::awaitable<T> o) -> asio::awaitable<std::exception_ptr> {
        try {
            co_await std::move(o);
        } catch (...) {
            co_return std::current_exception();
        }
        co_return nullptr;
    };
    return vemo_test::run(wrapped(std::move(op)));
}

}  // namespace

// Walks one session through a streamed run, state kept across runs, a failing run, a file round
// trip, a stop, and a use after the stop.
TEST(AwsPeer, SessionStartInvokeWithStreamedOutputAndStop) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer peer(vemo_test::local_aws::server_js(), {});
    auto client = aws::make_code_interpreter_client(config_for(peer));
    auto test = [&]() -> asio::awaitable<void> {
        aws::StartSessionRequest start{.name = "bedrock-sandbox-1", .session_timeout_seconds = 900};
        const aws::StartSessionResponse s = co_await client->start_code_interpreter_session(std::move(start));
        EXPECT_FALSE(s.session_id.empty());

        // The flushes and the 0.3 s sleeps spread the three lines over time, so they arrive as at
        // least two events.
        const nlohmann::json counting =
            python("import time\nfor i in range(3):\n    print(i, flush=True)\n    time.sleep(0.3)\n");
        const auto streamed = co_await run_tool(*client, s.session_id, "executeCode", counting);
        EXPECT_GE(streamed.size(), 2u) << "output arrives over several events";
        EXPECT_EQ(last_output(streamed).stdout, "0\n1\n2\n");
        EXPECT_EQ(streamed.back().result->is_error, false);

        // The second run can print 42 only if it reaches the x set by the first run in the same
        // Python process.
        const nlohmann::json assign = python("x = 41");
        const nlohmann::json use = python("print(x + 1)");
        (void)co_await run_tool(*client, s.session_id, "executeCode", assign);
        const auto kept = co_await run_tool(*client, s.session_id, "executeCode", use);
        EXPECT_EQ(last_output(kept).stdout, "42\n") << "one python per session";

        const nlohmann::json divide = python("1/0");
        const auto failed = co_await run_tool(*client, s.session_id, "executeCode", divide);
        EXPECT_EQ(failed.back().result->is_error, true);
        EXPECT_NE(last_output(failed).stderr.value_or("").find("ZeroDivisionError"), std::string::npos);

        // The length 4 is given explicitly because the bytes include a NUL, and a plain C-string
        // constructor would stop there; the 0xff byte is not valid UTF-8, so it travels as a
        // base64 blob.
        const std::string bytes("\x00\x01\x02\xff", 4);
        nlohmann::json write = nlohmann::json::object();
        write["content"] = nlohmann::json::array();
        write["content"].push_back(nlohmann::json::object());
        write["content"][0]["path"] = "out/b.bin";
        write["content"][0]["blob"] = vemo_tools::support::base64_encode(bytes);
        write["content"].push_back(nlohmann::json::object());
        write["content"][1]["path"] = "a.txt";
        write["content"][1]["text"] = "hé";
        (void)co_await run_tool(*client, s.session_id, "writeFiles", write);
        nlohmann::json paths = nlohmann::json::object();
        paths["paths"] = std::vector<std::string>{"out/b.bin", "a.txt"};
        const auto read = co_await run_tool(*client, s.session_id, "readFiles", paths);
        const auto& content = read.back().result->content;
        // The size check guards the indexing below, so a short answer fails the test instead of
        // reading past the end.
        EXPECT_EQ(content.size(), 2u);
        if (content.size() == 2u) {
            EXPECT_EQ(content[0].resource->blob, bytes);
            EXPECT_EQ(content[1].resource->text, "hé");
        }

        aws::StopSessionRequest stop{.session_id = s.session_id};
        const aws::StopSessionResponse stopped = co_await client->stop_code_interpreter_session(std::move(stop));
        EXPECT_EQ(stopped.session_id, s.session_id);

        std::exception_ptr gone;
        try {
            const nlohmann::json one = python("1");
            (void)co_await run_tool(*client, s.session_id, "executeCode", one);
        } catch (...) {
            gone = std::current_exception();
        }
        // The run after the stop must fail with the service's not-found error: code
        // ResourceNotFoundException and HTTP status 404.
        try {
            std::rethrow_exception(gone);
        } catch (const aws::ClientError& e) {
            EXPECT_EQ(e.code(), "ResourceNotFoundException");
            EXPECT_EQ(e.http_status(), 404);
        } catch (...) {
            ADD_FAILURE() << "a stopped session must give ResourceNotFoundException";
        }
    };
    vemo_test::run(test());
}

// An invoke's event stream is read to the end of its body: one kept-alive connection serves a
// whole session of code runs, or of commands.
TEST(AwsPeer, AWholeSessionOfInvokesKeepsOneConnection) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer peer(vemo_test::local_aws::server_js(), {});
    auto client = aws::make_code_interpreter_client(config_for(peer));
    const std::vector<std::pair<std::string, nlohmann::json>> cases{
        {"executeCode", python("print(1)")},
        {"executeCommand", nlohmann::json{{"command", "echo 1"}}},
    };
    for (const auto& c : cases) {
        const std::string& tool = c.first;
        const nlohmann::json& arguments = c.second;
        SCOPED_TRACE(tool);
        // The start, 20 runs and the stop make 22 requests. With the stats request itself taken
        // away, the count must rise by exactly 1, so all 22 requests share one connection.
        const long before = vemo_test::run(control(peer.url("/__control/stats")))["connections"].get<long>();
        vemo_test::run([&]() -> asio::awaitable<void> {
            aws::StartSessionRequest start;
            const aws::StartSessionResponse s = co_await client->start_code_interpreter_session(std::move(start));
            for (int i = 0; i < 20; ++i) {
                const auto events = co_await run_tool(*client, s.session_id, tool, arguments);
                EXPECT_EQ(last_output(events).stdout, "1\n");
            }
            aws::StopSessionRequest stop{.session_id = s.session_id};
            co_await client->stop_code_interpreter_session(std::move(stop));
        }());
        // Less the count's own connection.
        EXPECT_EQ(vemo_test::run(control(peer.url("/__control/stats")))["connections"].get<long>() - before - 1, 1);
    }
}

// The peer throttles the first two attempts, so the start succeeds on attempt 3. Each of the 3
// logged requests must carry a valid signature, an attempt header counting 1 to 3 out of max=3,
// and the first attempt's invocation id.
TEST(AwsPeer, ThrottlingIsRetriedAndSignedAgain) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer peer(vemo_test::local_aws::server_js(), {});
    auto client = aws::make_code_interpreter_client(config_for(peer));
    vemo_test::run(control(peer.url("/__control/faults"), nlohmann::json{{"throttle", 2}}));
    const auto s = vemo_test::run(client->start_code_interpreter_session({}));
    const nlohmann::json log = vemo_test::run(control(peer.url("/__control/log")));
    ASSERT_EQ(log.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(log[i]["signatureValid"].get<bool>()) << i;
        EXPECT_EQ(log[i]["attempt"], fmt::format("attempt={}; max=3", i + 1));
        EXPECT_EQ(log[i]["invocationId"], log[0]["invocationId"]);
    }
    vemo_test::run(client->stop_code_interpreter_session({.session_id = s.session_id}));
}

// A wrong secret must give InvalidSignatureException with status 403. The message must not contain
// the secret, and the peer must log a single attempt.
TEST(AwsPeer, AWrongSecretIsRefusedWithTheServiceErrorShape) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer peer(vemo_test::local_aws::server_js(), {});
    auto client = aws::make_code_interpreter_client(config_for(peer, "not-the-secret"));
    auto failure = failure_of(client->start_code_interpreter_session({}));
    try {
        std::rethrow_exception(failure);
    } catch (const aws::ClientError& e) {
        EXPECT_EQ(e.code(), "InvalidSignatureException");
        EXPECT_EQ(e.http_status(), 403);
        EXPECT_EQ(std::string(e.what()).find("not-the-secret"), std::string::npos);
    } catch (...) {
        ADD_FAILURE() << "not a ClientError";
    }
    const nlohmann::json log = vemo_test::run(control(peer.url("/__control/log")));
    ASSERT_EQ(log.size(), 1u) << "a refused signature is not retried";
    EXPECT_FALSE(log[0]["signatureValid"].get<bool>());
}

// Each fault maps to one error type: a corrupt CRC gives EventStreamError, a cut frame gives
// HttpClientError, a hang gives TimeoutError, and a throttle or server error inside the stream
// gives ClientError. The first catch clause that matches decides the result.
TEST(AwsPeer, StreamFaultsOfTheServiceAreTypedErrors) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer peer(vemo_test::local_aws::server_js(), {});
    aws::ClientConfig config = config_for(peer);
    auto client = aws::make_code_interpreter_client(config);
    const auto s = vemo_test::run(client->start_code_interpreter_session({}));
    // The 0.3 s pause between the two prints lets a fault strike after the first event has already
    // arrived.
    const std::string two_outputs = "import time\nprint(1, flush=True)\ntime.sleep(0.3)\nprint(2)\n";
    struct Case {
        const char* fault;
        const char* expected;  // "stream", "broken", "timeout", "client"
    };
    // Each fault meets the one request of the run: a run that may have reached the service is never sent again.
    for (const auto& c : {Case{"corruptCrc", "stream"}, Case{"cutMidFrame", "broken"}, Case{"hang", "timeout"},
                          Case{"streamThrottle", "client"}, Case{"serverError", "client"}}) {
        SCOPED_TRACE(c.fault);
        // The reset clears the log and the fault left by the previous case, so the log count below
        // covers this run only.
        vemo_test::run(control(peer.url("/__control/reset"), nlohmann::json::object()));
        vemo_test::run(control(peer.url("/__control/faults"), nlohmann::json{{c.fault, 1}}));
        auto op = [&]() -> asio::awaitable<void> {
            const nlohmann::json code = python(two_outputs);
            (void)co_await run_tool(*client, s.session_id, "executeCode", code);
        };
        auto limited = [&]() -> asio::awaitable<void> {
            // Only the hanging request is meant to meet the limit.
            const auto limit = std::string(c.fault) == "hang" ? std::chrono::seconds(1) : std::chrono::seconds(30);
            co_await vemo_tools::support::with_timeout(op(), limit);
        };
        auto failure = failure_of(limited());
        const std::string expected = c.expected;
        const nlohmann::json log = vemo_test::run(control(peer.url("/__control/log")));
        // Exactly one logged request per case: even a throttled or failed run is not sent again.
        EXPECT_EQ(log.size(), 1u);
        if (!failure) {
            ADD_FAILURE() << "the fault went unnoticed";
            continue;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const aws::ClientError& e) {
            EXPECT_EQ(expected, "client");
            EXPECT_TRUE(e.code() == "ThrottlingException" || e.http_status() == 500) << e.what();
        } catch (const aws::EventStreamError&) {
            EXPECT_EQ(expected, "stream");
        } catch (const aws::HttpClientError&) {
            EXPECT_EQ(expected, "broken");
        } catch (const vemo_tools::support::TimeoutError&) {
            EXPECT_EQ(expected, "timeout");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected " << vemo_tools::support::type_name(e) << ": " << e.what();
        }
    }
    // This reset clears any fault that is still armed, so the stop request below meets a clean
    // service.
    vemo_test::run(control(peer.url("/__control/reset"), nlohmann::json::object()));
    vemo_test::run(client->stop_code_interpreter_session({.session_id = s.session_id}));
}

// The config sets no fields besides the environment map. The endpoint, region and credentials all
// come from variables, and one Session builds both the code-interpreter client and the ECR client.
TEST(AwsPeer, EnvironmentAloneConfiguresTheClientsAndEcrGivesALogin) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer peer(vemo_test::local_aws::server_js(), {});
    aws::ClientConfig config;
    config.environment = aws::Environment(std::map<std::string, std::string>{
        {"AWS_ENDPOINT_URL_BEDROCK_AGENTCORE", peer.url("")}, {"AWS_ENDPOINT_URL", peer.url("")},
        {"AWS_REGION", "eu-central-1"}, {"AWS_ACCESS_KEY_ID", kKeyId}, {"AWS_SECRET_ACCESS_KEY", kSecret},
        {"AWS_SESSION_TOKEN", kToken}, {"AWS_CONFIG_FILE", "/nonexistent"}, {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}});
    const aws::Session session(config);
    auto client = session.code_interpreter_client();
    const auto s = vemo_test::run(client->start_code_interpreter_session({}));
    vemo_test::run(client->stop_code_interpreter_session({.session_id = s.session_id}));

    auto ecr = session.ecr_client();
    const auto auths = vemo_test::run(ecr->get_authorization_token());
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0].username, "AWS");
    EXPECT_EQ(auths[0].password.reveal(), "local-password-123456789012");
    ASSERT_TRUE(auths[0].expires_at);
    // The token's expiry must lie more than 11 hours after now.
    EXPECT_GT(*auths[0].expires_at, std::chrono::system_clock::now() + std::chrono::hours(11));
}

// Four sessions run at once, each on its own strand of a 4-thread pool, all sharing one client.
// For example, run i=3 must print "6\n".
TEST(AwsPeer, ConcurrentSessionsOnAMultiThreadedContext) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer peer(vemo_test::local_aws::server_js(), {});
    auto client = aws::make_code_interpreter_client(config_for(peer));
    asio::thread_pool pool(4);
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < 4; ++i) {
        // Parameters, not captures: the frame must own what it uses after the lambda is gone.
        auto one = [](std::shared_ptr<aws::CodeInterpreterClient> client, int i) -> asio::awaitable<std::string> {
            aws::StartSessionRequest start;
            const auto s = co_await client->start_code_interpreter_session(std::move(start));
            const nlohmann::json code = python(fmt::format("print({} * 2)", i));
            const auto events = co_await run_tool(*client, s.session_id, "executeCode", code);
            aws::StopSessionRequest stop{.session_id = s.session_id};
            (void)co_await client->stop_code_interpreter_session(std::move(stop));
            co_return last_output(events).stdout.value_or("");
        };
        // use_future hands back a std::future, and the client goes into the frame as a shared_ptr
        // copy that lives as long as the run.
        results.push_back(asio::co_spawn(asio::make_strand(pool), one(client, i), asio::use_future));
    }
    // Each get() blocks until its coroutine finishes and rethrows any exception the coroutine
    // raised.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i].get(), std::to_string(i * 2) + "\n");
    // The pool is joined only after every future has been read.
    pool.join();
}

// Runs the peer's sdk_check.mjs under node, with a 120 s limit and missing config files, and sends
// all of its output to a temporary file. The test passes when the exit status is 0 and the output
// contains the ECR token line.
TEST(AwsPeer, OfficialSdkAgreesWithTheLocalService) {
    VEMO_REQUIRE_AWS_PEERS();
    vemo_test::HttpPeer peer(vemo_test::local_aws::server_js(), {});
    // The process id in the name keeps concurrent test processes from sharing one output file.
    const std::string out_path = ::testing::TempDir() + "vemo-aws-sdk-check-" + std::to_string(::getpid()) + ".txt";
    const std::string command = "cd '" + vemo_test::peers_dir() + "/aws' && LOCAL_AWS_URL='" + peer.url("") +
                                "' AWS_CONFIG_FILE=/nonexistent AWS_SHARED_CREDENTIALS_FILE=/nonexistent timeout 120 '" +
                                vemo_test::find_node().value() + "' sdk_check.mjs > '" + out_path + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(out_path);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is removed before the assertions, so a failing check does not leave it behind; its
    // text is already in output.
    std::remove(out_path.c_str());
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("ok   ECR authorization token"), std::string::npos) << output;
}
