// The wire clients against a scripted loopback server: request shape and signing, the error
// mapping, retries, event streams and their faults.
#include "vemo_tools/sdk/aws/agentcore.hpp"
#include "vemo_tools/sdk/aws/ecr.hpp"
#include "vemo_tools/sdk/aws/errors.hpp"
#include "vemo_tools/sdk/aws/event_stream.hpp"
#include "vemo_tools/sdk/aws/session.hpp"
#include "tests/aws/aws_test_support.hpp"
#include "vemo_tools/support/async.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace aws = vemo_tools::sdk::aws;
namespace es = vemo_tools::sdk::aws::event_stream;
namespace th = vemo_tools::sdk::http::testing;
namespace asio = boost::asio;

namespace {

// One scripted answer: raw bytes written in pieces, then the connection closed.
struct Raw {
    // The whole answer as it goes on the wire, status line, headers and body together, with no
    // framing added by the server.
    std::string bytes;
    // A nonzero value makes the scripted server write the bytes in slices of this size, 1 ms
    // apart, so the client sees a reply split across many reads.
    std::size_t piece = 0;  // 0: all at once
    // With a body shorter than its Content-Length, this makes a stalled answer that only a
    // client-side timeout or deadline can end.
    bool hold = false;      // the connection is then kept open until the client closes it
};

// Builds a Content-Length answer that closes its connection; any extra headers follow the fixed
// ones. The result writes all at once and does not hold. For example, status 429 with the 18-byte
// body {"message":"slow"} starts "HTTP/1.1 429 X\r\nContent-Length: 18\r\n".
Raw http_reply(int status, const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The reason phrase is the placeholder X, so the three status digits always sit at bytes 9 to
    // 11; the error-mapping test reads the expected status back from there.
    std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", status, body.size());
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    return {head + "\r\n" + body};
}

// Wraps the body in a single chunk, its size in hex, then the terminating zero chunk. A 26-byte
// body gives "1a\r\n" + body + "\r\n0\r\n\r\n". An empty body would yield a zero chunk followed by
// stray bytes, which is why stream_reply never passes one in.
std::string chunked(const std::string& body) {
    return fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n";
}

// A 200 event-stream answer with chunked framing that carries the session id S1. With no frames it
// sends only the terminating chunk, so the stream ends with no messages. The piece value is passed
// through so the frames can arrive sliced.
Raw stream_reply(const std::string& frames, std::size_t piece = 0) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.amazon.eventstream\r\nTransfer-Encoding: chunked\r\n"
                       "x-amzn-code-interpreter-session-id: S1\r\nConnection: close\r\n\r\n";
    // Initializes bytes and piece only, so hold stays false and the connection closes after
    // writing.
    return {head + (frames.empty() ? std::string("0\r\n\r\n") : chunked(frames)), piece};
}

// One event-stream message carrying the three headers of a result event, with the JSON as its
// payload. An empty string gives an empty payload, which the invoke test expects to come out as an
// empty result.
std::string result_frame(const std::string& json) {
    return es::encode({{{":event-type", std::string("result")},
                        {":content-type", std::string("application/json")},
                        {":message-type", std::string("event")}},
                       json});
}

// An exception message names its type by the member name, such as "throttlingException". The
// client is expected to map that to the shape name, for example ThrottlingException.
std::string exception_frame(const std::string& member, const std::string& json) {
    return es::encode({{{":exception-type", member}, {":message-type", std::string("exception")}}, json});
}

// A loopback server that reads one request per connection and answers it with the next queued Raw,
// in push order. Once the queue is empty it answers 599 with no body, so an attempt beyond the
// script still gets an answer and shows up as an unexpected status.
class ScriptedAws {
public:
    explicit ScriptedAws(asio::io_context& io)
        : answers_(std::make_shared<std::deque<Raw>>()),
          server_(io, [answers = answers_](th::ServerConnection& c) -> asio::awaitable<void> {
              // The request's content is not used here; the tests inspect it later through
              // requests().
              co_await c.read_request();
              // The front is copied before it is popped, so the coroutine owns its answer. The
              // empty check guards both steps: nothing is popped when the 599 fallback is used.
              Raw r = answers->empty() ? http_reply(599, "") : answers->front();
              if (!answers->empty()) answers->pop_front();
              // A sliced write tests that the client reassembles heads, chunks and event frames
              // split at arbitrary byte offsets.
              if (r.piece)
                  co_await c.write_split(r.bytes, r.piece, std::chrono::milliseconds(1));
              else
                  co_await c.write(r.bytes);
              // Holding the connection open keeps an incomplete body stalled instead of cut, so
              // the client's read timeout or deadline has to end it.
              if (r.hold)
                  co_await c.wait_closed();
              else
                  c.close();
          }) {}

    // Each pushed answer is consumed by exactly one connection, so a case with N scripted answers
    // can be retried at most N times before hitting the 599 fallback.
    void push(Raw r) { answers_->push_back(std::move(r)); }
    [[nodiscard]] const std::vector<th::ReceivedRequest>& requests() const { return server_.observed().requests; }

    // Aims a client at this server under the path prefix "/prefix", so tests can check that
    // request targets keep it. The credentials are static and include a session token. Retry
    // delays are a few milliseconds. The config and credentials file variables point at a path
    // that does not exist.
    [[nodiscard]] aws::ClientConfig config(int attempts = 3) const {
        aws::ClientConfig c;
        c.region = "us-east-1";
        c.endpoint_url = server_.url("/prefix");
        c.credentials = aws::Credentials{.access_key_id = "AKIDTEST", .secret_access_key = "TESTSECRETKEY",
                                         .session_token = vemo_tools::support::SecretString("TESTSESSIONTOKEN")};
        // This count shows up in each request as "max=N" in the amz-sdk-request header, for
        // example "attempt=1; max=3".
        c.max_attempts = attempts;
        // Delays of 1 ms, capped at 20 ms, keep the retries of a three-attempt case to a few
        // milliseconds.
        c.retry = aws::RetryOptions{.base_delay = std::chrono::milliseconds(1),
                                    .throttling_base_delay = std::chrono::milliseconds(1),
                                    .max_delay = std::chrono::milliseconds(20)};
        // An explicit Environment map replaces the process environment. Setting both file
        // variables to "/nonexistent" keeps the test from depending on files on the host.
        c.environment = aws::Environment(std::map<std::string, std::string>{{"AWS_CONFIG_FILE", "/nonexistent"},
                                                                           {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}});
        return c;
    }

private:
    // Declared before server_ because members are initialized in declaration order, and server_'s
    // script captures this pointer. Reordering the two would capture an empty shared_ptr.
    std::shared_ptr<std::deque<Raw>> answers_;
    // Owns the listening socket. Its observed requests are what requests() reports.
    th::TestServer server_;
};

// Drives op to completion on io and returns the exception it ended with. The tests treat a null
// result as success, as in EXPECT_FALSE(failure).
template <class T>
std::exception_ptr failure_of(asio::io_context& io, asio::awaitable<T> op) {
    // th::capture turns a thrown error into a returned exception_ptr, so the test can inspect its
    // dynamic type afterwards.
    return th::run(io, th::capture(std::move(op)));
}

// Collects events until next() yields an empty optional, meaning the stream has ended. A fault in
// the stream propagates out of this coroutine to whoever awaits it.
asio::awaitable<std::vector<aws::StreamEvent>> drain(aws::EventStream& s) {
    std::vector<aws::StreamEvent> out;
    while (auto e = co_await s.next()) out.push_back(std::move(*e));
    co_return out;
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), as a service's clock gives it in a Date header.
std::string http_date(std::chrono::system_clock::time_point at) {
    // Converts to time_t first, because gmtime_r works on calendar seconds and gives UTC, as the
    // GMT suffix requires.
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char date[64];
    // 64 bytes leaves ample room for the 29-character fixed-length date this format produces.
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return date;
}

// Returns an empty string when the event has no result, the result has no structured content, or
// there is no stdout. Tests can therefore compare any event directly.
std::string stdout_of(const aws::StreamEvent& e) {
    return e.result && e.result->structured_content ? e.result->structured_content->stdout.value_or("") : "";
}

}  // namespace

TEST(AgentCoreClient, StartAndStopSendSignedRequestsOfTheServiceShape) {
    asio::io_context io;
    ScriptedAws server(io);
    // The x-amzn-RequestId header of the answer is what becomes started.request_id.
    server.push(http_reply(200, R"({"codeInterpreterIdentifier":"aws.codeinterpreter.v1","sessionId":"01S","createdAt":"2025-07-16T12:34:56.789Z"})",
                           {{"x-amzn-RequestId", "req-1"}}));
    server.push(http_reply(200, R"({"codeInterpreterIdentifier":"aws.codeinterpreter.v1","sessionId":"01S","lastUpdatedAt":"2025-07-16T12:40:00+02:00"})"));
    auto client = aws::make_code_interpreter_client(server.config());
    // th::run runs io until this call's coroutine finishes and returns its value.
    const auto started = th::run(io, client->start_code_interpreter_session(
                                         {.name = "bedrock-sandbox-1", .session_timeout_seconds = 900}));
    EXPECT_EQ(started.session_id, "01S");
    EXPECT_EQ(started.request_id, "req-1");
    ASSERT_TRUE(started.created_at);
    const auto stopped = th::run(io, client->stop_code_interpreter_session({.session_id = "a/b c+d=e"}));
    EXPECT_EQ(stopped.session_id, "01S");
    EXPECT_EQ(stopped.last_updated_at, aws::parse_rfc3339("2025-07-16T10:40:00Z"));

    ASSERT_EQ(server.requests().size(), 2u);
    const auto& start = server.requests()[0];
    EXPECT_EQ(start.method, "PUT");
    EXPECT_EQ(start.target, "/prefix/code-interpreters/aws.codeinterpreter.v1/sessions/start");
    const auto body = nlohmann::json::parse(start.body);
    EXPECT_EQ(body["name"], "bedrock-sandbox-1");
    EXPECT_EQ(body["sessionTimeoutSeconds"], 900);
    // 36 characters is the length of a UUID in its usual hyphenated text form, used as the
    // idempotency token when the request supplies none.
    EXPECT_EQ(body["clientToken"].get<std::string>().size(), 36u);
    EXPECT_EQ(start.header("content-type"), "application/json");
    EXPECT_EQ(start.header("x-amz-security-token"), "TESTSESSIONTOKEN");
    // The first attempt is numbered 1, and the maximum comes from config()'s default of 3.
    EXPECT_EQ(start.header("amz-sdk-request"), "attempt=1; max=3");
    const std::string auth = start.header("authorization").value_or("");
    // rfind with position 0 returning 0 is a prefix test: the header must begin with the algorithm
    // and the access key.
    EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDTEST/", 0), 0u) << auth;
    EXPECT_NE(auth.find("/us-east-1/bedrock-agentcore/aws4_request"), std::string::npos);
    // SignedHeaders lists lowercase names in sorted order, and the trailing comma pins
    // x-amz-security-token as the last signed header. This shows the session token is part of the
    // signature.
    EXPECT_NE(auth.find("SignedHeaders=amz-sdk-invocation-id;amz-sdk-request;content-length;content-type;host;"
                        "x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
              std::string::npos)
        << auth;
    // The stop call sends the session id in the query string, percent-encoded, under the same
    // "/prefix" path.
    EXPECT_EQ(server.requests()[1].target,
              "/prefix/code-interpreters/aws.codeinterpreter.v1/sessions/stop?sessionId=a%2Fb%20c%2Bd%3De");
    // A stop also carries a clientToken in its body, even though the test's request sets none.
    EXPECT_TRUE(nlohmann::json::parse(server.requests()[1].body).contains("clientToken"));
}

TEST(AgentCoreClient, ErrorResponsesMapToClientErrorsAndOnlyRetryableOnesAreRetried) {
    struct Case {
        const char* name;
        Raw reply;
        std::string code, message;
        bool server_fault;
        std::size_t attempts;
    };
    // The error name is read from the x-amzn-ErrorType header, dropping anything after ':', or
    // from __type, dropping a namespace up to '#', or from a Code key. The message comes from
    // message or Message. A body that is not JSON, including one nested 5000 deep, gets a message
    // naming the status. An ill-formed byte in the name becomes the UTF-8 replacement character.
    // Only throttling and 5xx answers are retried, up to three attempts.
    const std::vector<Case> cases{
        {"header name with a URL suffix",
         http_reply(400, R"({"message":"1 validation error","reason":"FieldValidationFailed","fieldList":[]})",
                    {{"x-amzn-ErrorType", "ValidationException:http://internal.amazon.com/coral/"}}),
         "ValidationException", "1 validation error", false, 1},
        {"__type with a namespace, Message",
         http_reply(404, R"({"__type":"com.amazonaws.bedrockagentcore#ResourceNotFoundException","Message":"gone"})"),
         "ResourceNotFoundException", "gone", false, 1},
        {"code key", http_reply(403, R"({"Code":"AccessDeniedException","message":"no"})"), "AccessDeniedException", "no",
         false, 1},
        {"quota (402)", http_reply(402, R"({"message":"q"})", {{"x-amzn-errortype", "ServiceQuotaExceededException"}}),
         "ServiceQuotaExceededException", "q", false, 1},
        {"throttling retried", http_reply(429, R"({"message":"slow"})", {{"x-amzn-errortype", "ThrottlingException"}}),
         "ThrottlingException", "slow", false, 3},
        {"internal error retried", http_reply(500, R"({"message":"x"})", {{"x-amzn-errortype", "InternalServerException"}}),
         "InternalServerException", "x", true, 3},
        {"503 without a name", http_reply(503, R"({"message":"unavailable"})"), "Unknown", "unavailable", true, 3},
        {"502 HTML page", http_reply(502, "<html>bad gateway</html>"), "Unknown",
         "the service answered HTTP 502 with a body that is not JSON", true, 3},
        {"empty 400", http_reply(400, ""), "Unknown", "UnknownError", false, 1},
        {"nesting beyond any reply's", http_reply(400, std::string(5000, '[') + std::string(5000, ']')), "Unknown",
         "the service answered HTTP 400 with a body that is not JSON", false, 1},
        {"unknown name", http_reply(400, R"({"__type":"UnrecognizedClientException","message":"bad token"})"),
         "UnrecognizedClientException", "bad token", false, 1},
        {"ill-formed UTF-8 in the name", http_reply(400, R"({"message":"m"})", {{"x-amzn-errortype", "Odd\xffName"}}),
         "Odd\xef\xbf\xbdName", "m", false, 1},
    };
    // Each case gets a fresh io_context and server, so request counts never carry over between
    // cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        ScriptedAws server(io);
        // Three copies match the three attempts allowed, so a retryable error meets the same
        // answer on every attempt rather than the 599 fallback.
        for (int i = 0; i < 3; ++i) server.push(c.reply);
        auto client = aws::make_code_interpreter_client(server.config());
        // An empty StartSessionRequest is enough here; only the error mapping matters.
        auto failure = failure_of(io, client->start_code_interpreter_session({}));
        try {
            std::rethrow_exception(failure);
        } catch (const aws::ClientError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.detail().message, c.message);
            EXPECT_EQ(e.detail().server_fault, c.server_fault);
            // The expected status is parsed from the reply's status digits, for example "503"
            // parsed as a JSON number gives 503.
            EXPECT_EQ(e.http_status(), nlohmann::json::parse(std::string(c.reply.bytes.substr(9, 3))).get<int>());
        } catch (...) {
            ADD_FAILURE() << "not a ClientError";
        }
        // One request means the error was not retried; three means every allowed attempt was used.
        EXPECT_EQ(server.requests().size(), c.attempts);
    }
}

// A failure answer whose body cannot be read (cut, or stalled past the library's idle limit) is
// still the error its status and error name give, for a plain call and an invoke alike; its
// message says the body could not be read.
TEST(AgentCoreClient, AFailureAnswerWhoseBodyCannotBeReadKeepsItsStatus) {
    // The head promises 100 body bytes but only the 11 bytes of {"message": follow, so the body
    // can never be read in full.
    const std::string head = "HTTP/1.1 400 Bad Request\r\nContent-Length: 100\r\nx-amzn-errortype: ValidationException\r\n\r\n"
                             "{\"message\":";
    // "cut" closes the connection right after those bytes. "stalled" holds it open until the 3 s
    // read timeout fires. The why text is what each case's message must contain.
    const struct {
        const char* name;
        Raw reply;
        std::string why;
    } cases[] = {
        {"cut", Raw{head}, "closed the connection before the response was complete"},
        {"stalled", Raw{head, 0, true}, "for 3s"},
    };
    for (const auto& c : cases) {
        // Both the plain JSON call and the streaming invoke go through the same failure-answer
        // reading, so each case runs through both.
        for (const bool invoke : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (invoke ? ", invoke" : ", session start"));
            asio::io_context io;
            ScriptedAws server(io);
            server.push(c.reply);
            aws::ClientConfig config = server.config();
            // Connect and overall limits are set far above the read timeout, so in the stalled
            // case only the read timeout can end the wait.
            config.connect_timeout = std::chrono::seconds(300);
            config.timeout = std::chrono::seconds(300);
            config.read_timeout = std::chrono::seconds(3);  // the stall's limit, a wide margin for the head
            auto client = aws::make_code_interpreter_client(config);
            const auto failure = invoke ? failure_of(io, client->invoke_code_interpreter({.name = "executeCode"}))
                                        : failure_of(io, client->start_code_interpreter_session({}));
            try {
                std::rethrow_exception(failure);
            } catch (const aws::ClientError& e) {
                EXPECT_EQ(e.code(), "ValidationException");
                EXPECT_EQ(e.http_status(), 400);
                EXPECT_EQ(e.detail().message.rfind("400 Bad Request: the answer's text could not be read: ", 0), 0u)
                    << e.detail().message;
                EXPECT_NE(e.detail().message.find(c.why), std::string::npos) << e.detail().message;
            } catch (...) {
                ADD_FAILURE() << "not a ClientError";
            }
            // A 400 ValidationException is not retried, so exactly one request reaches the server
            // in every case.
            EXPECT_EQ(server.requests().size(), 1u);
        }
    }
}

// Under the caller's limit a failure answer whose body stalls is ended by that limit alone, and is
// still the error its status and error name give, its message naming that limit; nothing goes out
// again past the limit, not even the throttled answer that is retried otherwise.
TEST(AgentCoreClient, AFailureAnswerThatTheCallersLimitEndsKeepsItsStatusAndIsNotSentAgain) {
    const struct {
        int status;
        const char* reason;
        const char* code;
    } cases[] = {{429, "Too Many Requests", "ThrottlingException"}, {500, "Internal Server Error", "InternalServerException"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        asio::io_context io;
        ScriptedAws server(io);
        // The same truncated head-and-body shape as the previous test, but held open, so the body
        // stalls. The status and error name vary per case: 429 is retryable for a run and 500 is
        // not.
        server.push(Raw{fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 100\r\nx-amzn-errortype: {}\r\n\r\n{{\"message\":",
                                    c.status, c.reason, c.code),
                        0, true});
        // Three attempts are allowed, so a retry after the deadline would show up as a second
        // request.
        aws::ClientConfig config = server.config(3);
        // All three library timeouts are set to 300 s, so the 3 s caller deadline is the only
        // limit that can end the stalled read.
        config.connect_timeout = std::chrono::seconds(300);
        config.read_timeout = std::chrono::seconds(300);
        config.timeout = std::chrono::seconds(300);
        auto client = aws::make_code_interpreter_client(config);
        // A wide margin for the head, which comes at once; the body never does.
        const vemo_tools::support::Deadline deadline(std::chrono::seconds(3));
        // The deadline goes in twice: as the request's bound, which the message says limits the
        // failure-answer read, and through within() around the whole call.
        aws::InvokeRequest request{.name = "executeCode", .bound = vemo_tools::sdk::http::run_bound(deadline)};
        const auto failure =
            failure_of(io, vemo_tools::support::within(client->invoke_code_interpreter(std::move(request)), deadline));
        try {
            std::rethrow_exception(failure);
        } catch (const aws::ClientError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.http_status(), c.status);
            // The message starts with the status and reason phrase, says the text could not be
            // read, and names the caller's 3 s limit as the cause.
            EXPECT_THAT(e.detail().message,
                        ::testing::MatchesRegex(fmt::format("{} {}: the answer's text could not be read: reading the "
                                                            "failure answer of .* exceeded the caller's time limit of 3s",
                                                            c.status, c.reason)));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a ClientError: " << e.what();
        }
        // Exactly one request is sent even for 429: once the caller's limit has passed, no retry
        // goes out.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(AgentCoreClient, RetriesAreResignedWithTheSameInvocationAndToken) {
    asio::io_context io;
    ScriptedAws server(io);
    // A throttle, then a 500 without an error name, then success. The idempotent session start is
    // retried past both failures.
    server.push(http_reply(429, R"({"message":"slow"})", {{"x-amzn-errortype", "ThrottlingException"}}));
    server.push(http_reply(500, R"({"message":"oops"})"));
    server.push(http_reply(200, R"({"codeInterpreterIdentifier":"i","sessionId":"01S","createdAt":"2025-07-16T12:34:56Z"})"));
    auto client = aws::make_code_interpreter_client(server.config());
    EXPECT_EQ(th::run(io, client->start_code_interpreter_session({})).session_id, "01S");
    const auto& r = server.requests();
    ASSERT_EQ(r.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The attempt number counts up 1, 2, 3 while max stays at the configured 3.
        EXPECT_EQ(r[i].header("amz-sdk-request"), fmt::format("attempt={}; max=3", i + 1));
        // All attempts share the invocation id of the first, so they are recognizable as one call.
        EXPECT_EQ(r[i].header("amz-sdk-invocation-id"), r[0].header("amz-sdk-invocation-id"));
        // The body, including its generated clientToken, is byte-identical on every attempt, so
        // the service can tell a replay from a new session start.
        EXPECT_EQ(r[i].body, r[0].body) << "the idempotency token stays";
        if (i) {
            // amz-sdk-request is a signed header and its attempt number changes, so a retry that
            // is signed again necessarily carries a different signature.
            EXPECT_NE(r[i].header("authorization"), r[i - 1].header("authorization")) << "signed again";
        }
    }
}

TEST(AgentCoreClient, ServerReportedClockSkewIsCorrectedAndRetried) {
    asio::io_context io;
    ScriptedAws server(io);
    // A server clock two hours ahead is far outside any signing tolerance, so the first attempt is
    // refused.
    const auto ahead = std::chrono::system_clock::now() + std::chrono::hours(2);
    const std::string date = http_date(ahead);
    // The skew is reported by a 403 InvalidSignatureException carrying the server's Date header.
    // The client is expected to take its clock offset from that Date.
    server.push(http_reply(403, R"({"message":"Signature expired"})",
                           {{"x-amzn-errortype", "InvalidSignatureException"}, {"Date", date}}));
    server.push(http_reply(200, R"({"codeInterpreterIdentifier":"i","sessionId":"01S"})"));
    auto client = aws::make_code_interpreter_client(server.config());
    EXPECT_EQ(th::run(io, client->start_code_interpreter_session({})).session_id, "01S");
    ASSERT_EQ(server.requests().size(), 2u);
    const std::string second = server.requests()[1].header("x-amz-date").value_or("");
    // An x-amz-date value has the form YYYYMMDDTHHMMSSZ, so the first 11 characters compare the
    // date and hour, leaving room for the seconds that pass during the test.
    EXPECT_EQ(second.substr(0, 11), aws::amz_date(ahead).substr(0, 11)) << "signed with the server's clock";
}

// A run is sent again only when the service throttled it with a 4xx status, which it answers before
// acting on a request; any other answer may come after the code ran. Retries are signed again.
TEST(AgentCoreClient, ARunIsSentAgainOnlyAfterAThrottleRefusedIt) {
    // The same two-hour skew as the previous test, used here to show that a run is not resent on a
    // skew refusal.
    const std::string date = http_date(std::chrono::system_clock::now() + std::chrono::hours(2));
    const Raw throttled = http_reply(429, R"({"message":"slow"})", {{"x-amzn-errortype", "ThrottlingException"}});
    const Raw internal = http_reply(500, R"({"message":"x"})", {{"x-amzn-errortype", "InternalServerException"}});
    // A throttling name on a 5xx status does not count as a refusal for a run, because only a 4xx
    // throttle is answered before the code runs.
    const Raw throttled_5xx = http_reply(503, R"({"message":"slow"})", {{"x-amzn-errortype", "ThrottlingException"}});
    const Raw skewed = http_reply(403, R"({"message":"Signature expired"})",
                                  {{"x-amzn-errortype", "InvalidSignatureException"}, {"Date", date}});
    // The successful answer is one result event whose stdout is "42\n".
    const Raw ok = stream_reply(result_frame(R"({"content":[],"structuredContent":{"stdout":"42\n"}})"));
    struct Case {
        const char* name;
        std::vector<Raw> answers;
        std::size_t requests;
        int status;  // of the ClientError; 0: the run's result arrives
    };
    // A throttle, a throttle, then the result gives three requests. Throttles at every attempt
    // give three requests and 429, leaving the queued ok unused. A throttle, then a 500 stops at
    // two requests with 500. A 500 alone, a 503 throttle and a skew refusal each stop after one
    // request.
    const std::vector<Case> cases{
        {"two throttles, then the result", {throttled, throttled, ok}, 3, 0},
        {"throttled at every attempt", {throttled, throttled, throttled, ok}, 3, 429},
        {"a throttle, then a server error", {throttled, internal, ok}, 2, 500},
        {"a server error", {internal, ok}, 1, 500},
        {"a throttling name on a 5xx status", {throttled_5xx, ok}, 1, 503},
        {"a clock-skew refusal", {skewed, ok}, 1, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        ScriptedAws server(io);
        for (const auto& a : c.answers) server.push(a);
        auto client = aws::make_code_interpreter_client(server.config());
        std::vector<aws::StreamEvent> events;
        auto test = [&]() -> asio::awaitable<void> {
            aws::InvokeRequest request{.session_id = "S1", .name = "executeCode"};  // named: GCC 12
            aws::InvokeResponse response = co_await client->invoke_code_interpreter(std::move(request));
            // Draining inside the same coroutine means a fault in the stream is also captured by
            // failure_of.
            events = co_await drain(response.stream);
        };
        const std::exception_ptr failure = failure_of(io, test());
        if (c.status == 0) {
            EXPECT_FALSE(failure);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(stdout_of(events[0]), "42\n");
        } else {
            // th::as yields a pointer to the ClientError inside failure, or null when the failure
            // is another type or absent.
            const auto* answered = th::as<aws::ClientError>(failure);
            ASSERT_NE(answered, nullptr) << "not the service's answer";
            EXPECT_EQ(answered->http_status(), c.status);
        }
        const auto& sent = server.requests();
        ASSERT_EQ(sent.size(), c.requests);
        // Every attempt that was sent keeps the same body, counts its attempt number up and
        // carries a fresh signature.
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].header("amz-sdk-request"), fmt::format("attempt={}; max=3", i + 1));
            EXPECT_EQ(sent[i].body, sent[0].body);
            if (i) {
                EXPECT_NE(sent[i].header("authorization"), sent[i - 1].header("authorization")) << "signed again";
            }
        }
    }
}

// An endpoint that answers once and then refuses connections: a call that is not idempotent is
// never sent again once an attempt may have reached the service (a throttled one is tried again,
// and the refused connection never hides the throttle), and a retried idempotent one that can no
// longer connect still reports the answer, never a "never sent" ConnectionError.
TEST(AgentCoreClient, AnAttemptThatMayHaveArrivedIsNeverReplayedNorHiddenByALaterRefusal) {
    // Answers are given as aws_test::Answer because ClosingServer builds its bytes with
    // answer_bytes.
    const aws_test::Answer internal{500, R"({"message":"x"})", {{"x-amzn-errortype", "InternalServerException"}}};
    const aws_test::Answer throttled{429, R"({"message":"slow"})", {{"x-amzn-errortype", "ThrottlingException"}}};
    struct Case {
        const char* name;
        aws_test::Answer answer;
        bool invoke;  // else the idempotent session start
        int status;
    };
    // The two invoke cases differ in retryability: 500 stops at once, while the throttled one is
    // retried. The session start is idempotent, so after its 500 it retries too.
    for (const auto& c : {Case{"invoke answered 500", internal, true, 500}, Case{"invoke throttled", throttled, true, 429},
                          Case{"start answered 500, then refused", internal, false, 500}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // The server answers exactly one connection and closes its acceptor before writing that
        // answer, so every retry that follows is refused at connect.
        aws_test::ClosingServer server(io, 1, [&](const th::ReceivedRequest&) { return c.answer; });
        // A throwaway ScriptedAws lends its config. Only the endpoint is then aimed at the closing
        // server.
        aws::ClientConfig config = ScriptedAws(io).config();
        config.endpoint_url = server.url();
        auto client = aws::make_code_interpreter_client(config);
        const std::exception_ptr failure =
            c.invoke ? failure_of(io, client->invoke_code_interpreter({.session_id = "S1", .name = "executeCode"}))
                     : failure_of(io, client->start_code_interpreter_session({}));
        // Even where a retry went out and was refused, the reported failure must be the service's
        // answer, with its status, not a connection error.
        const auto* answered = th::as<aws::ClientError>(failure);
        ASSERT_NE(answered, nullptr) << "not the service's answer";
        EXPECT_EQ(answered->http_status(), c.status);
        // Only the first attempt ever reaches the server; any later attempt is refused at connect.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(AgentCoreClient, AnUnreachableEndpointIsAConnectionErrorNeverSent) {
    asio::io_context io;
    // Two attempts, so the connection error is reported after retrying.
    aws::ClientConfig config = ScriptedAws(io).config(2);
    // closed_port binds an ephemeral loopback port and releases it, so a connect to it is expected
    // to be refused.
    config.endpoint_url = "http://127.0.0.1:" + std::to_string(aws_test::closed_port());
    auto client = aws::make_code_interpreter_client(config);
    auto failure = failure_of(io, client->invoke_code_interpreter({.name = "executeCode"}));
    try {
        std::rethrow_exception(failure);
    } catch (const aws::ConnectionError& e) {
        // The connection error keeps the underlying failure as its cause.
        EXPECT_TRUE(e.cause());
    } catch (...) {
        ADD_FAILURE() << "not a ConnectionError";
    }
}

TEST(AgentCoreClient, InvokeHandsOverEventsAsTheyArrive) {
    asio::io_context io;
    ScriptedAws server(io);
    // The frames are a result, an initial-response event, an event type the client does not know,
    // a rich result and an empty result. Three events are expected, so the initial-response and
    // unknown events are not handed over.
    const std::string frames = result_frame(R"({"content":[],"structuredContent":{"stdout":"one\n"}})") +
                               es::encode({{{":event-type", std::string("initial-response")},
                                            {":message-type", std::string("event")}},
                                           "{}"}) +
                               es::encode({{{":event-type", std::string("somethingNew")},
                                            {":message-type", std::string("event")}},
                                           "{}"}) +
                               result_frame(R"({"content":[{"type":"resource","resource":{"type":"blob","uri":"file:///a.bin","blob":"AAEC/w=="}},{"type":"image","data":"UE5HREFUQQ==","mimeType":"image/png"}],"structuredContent":{"stdout":"two\n","stderr":"","exitCode":0,"executionTime":12.5},"isError":false})") +
                               result_frame("");
    // Slices of 7 bytes split frame headers, payloads and chunk framing across many reads.
    server.push(stream_reply(frames, 7));
    auto client = aws::make_code_interpreter_client(server.config());
    aws::InvokeRequest request{.session_id = "S1", .name = "executeCode",
                               .arguments = nlohmann::json{{"language", "python"}, {"code", "print('é')"}}};
    auto test = [&]() -> asio::awaitable<void> {
        aws::InvokeResponse response = co_await client->invoke_code_interpreter(request);
        EXPECT_EQ(response.session_id, "S1");
        auto events = co_await drain(response.stream);
        EXPECT_EQ(events.size(), 3u);
        // Stops before indexing when the count is wrong, so a short result fails the expectation
        // instead of reading out of range.
        if (events.size() != 3u) co_return;
        EXPECT_EQ(stdout_of(events[0]), "one\n");
        EXPECT_EQ(stdout_of(events[1]), "two\n");
        const auto& content = events[1].result->content;
        // The resource blob arrives base64-encoded in the JSON and is handed over as raw bytes;
        // the expected string has an explicit length because it contains a NUL byte.
        EXPECT_EQ(content.at(0).resource->blob, std::string("\x00\x01\x02\xff", 4));
        // Image data is base64-decoded in the same way before being handed over.
        EXPECT_EQ(content.at(1).data, "PNGDATA");
        EXPECT_EQ(events[1].result->structured_content->execution_time, 12.5);
        EXPECT_EQ(events[1].result->is_error, false);
        EXPECT_TRUE(events[2].result && events[2].result->content.empty()) << "an empty payload is an empty result";
    };
    th::run(io, test());
    const auto& sent = server.requests().at(0);
    EXPECT_EQ(sent.target, "/prefix/code-interpreters/aws.codeinterpreter.v1/tools/invoke");
    EXPECT_EQ(sent.header("x-amzn-code-interpreter-session-id"), "S1");
    // The top-level name precedes arguments, while the arguments object comes out with its keys in
    // sorted order, code before language, as nlohmann::json's default object orders them.
    EXPECT_EQ(sent.body, "{\"name\":\"executeCode\",\"arguments\":{\"code\":\"print('é')\",\"language\":\"python\"}}");
}

TEST(AgentCoreClient, StreamFaultsAreTypedErrors) {
    const std::string ok = result_frame(R"({"content":[{"type":"text","text":"partial"}]})");
    // Flipping the lowest bit of the last byte breaks the message checksum that ends each
    // event-stream message, while leaving the frame's length intact.
    std::string bad_crc = result_frame(R"({"content":[]})");
    bad_crc[bad_crc.size() - 1] = static_cast<char>(bad_crc.back() ^ 1);
    // A throttling exception sent as the first message, used to show that even a throttle is not
    // resent once the stream answer has started.
    const std::string throttle = exception_frame("throttlingException", R"({"message":"Rate exceeded"})");
    // client is a ClientError, stream an EventStreamError and broken an HttpClientError from the
    // transport.
    enum class Kind { client, stream, broken };
    struct Case {
        const char* name;
        std::vector<Raw> replies;
        Kind kind;
        std::string code;             // ClientError's
        std::size_t events_before;    // delivered before the failure
        bool from_invoke;             // thrown by the call itself
        std::size_t requests;
    };
    // An exception as the first message is thrown by invoke itself and is never retried. An
    // exception after a result, a bad checksum, a missing :message-type or a payload that is not
    // JSON all surface from next(). A Content-Length body cut short is a transport error; a
    // chunked body that ends mid-frame is a stream error.
    const std::vector<Case> cases{
        {"exception after a result", {stream_reply(ok + exception_frame("validationException", R"({"message":"v","reason":"CannotParse"})"))},
         Kind::client, "ValidationException", 1, false, 1},
        {"first-message throttling is thrown by the call, never sent again",
         {stream_reply(throttle), stream_reply(ok)}, Kind::client, "ThrottlingException", 0, true, 1},
        {"first-message internal error is not retried",
         {stream_reply(exception_frame("internalServerException", R"({"message":"x"})"))}, Kind::client,
         "InternalServerException", 0, true, 1},
        {"shape name instead of member name",
         {stream_reply(ok + exception_frame("ValidationException", R"({"message":"raw"})"))}, Kind::client,
         "ValidationException", 1, false, 1},
        {"error message",
         {stream_reply(ok + es::encode({{{":message-type", std::string("error")},
                                          {":error-code", std::string("InternalFailure")},
                                          {":error-message", std::string("boom")}},
                                         ""}))},
         Kind::client, "InternalFailure", 1, false, 1},
        {"corrupted checksum", {stream_reply(ok + bad_crc)}, Kind::stream, "", 1, false, 1},
        {"no :message-type", {stream_reply(ok + es::encode({{{":event-type", std::string("result")}}, "{}"}))},
         Kind::stream, "", 1, false, 1},
        {"result payload not JSON", {stream_reply(ok + result_frame("{not json"))}, Kind::stream, "", 1, false, 1},
        {"body ends mid-frame", {stream_reply(ok + ok.substr(0, 30))}, Kind::stream, "", 1, false, 1},
        {"connection cut mid-frame",
         {Raw{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + ok + ok.substr(0, 30)}},
         Kind::broken, "", 1, false, 1},
        // What goes wrong with the first message belongs to the stream, unless the service sent an exception.
        {"first message corrupted", {stream_reply(bad_crc + ok)}, Kind::stream, "", 0, false, 1},
        {"first result payload not JSON", {stream_reply(result_frame("{not json") + ok)}, Kind::stream, "", 0, false, 1},
        {"first result malformed", {stream_reply(result_frame(R"({"content":"not a list"})"))}, Kind::stream, "", 0,
         false, 1},
        {"connection cut before the first message",
         {Raw{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + ok.substr(0, 30)}},
         Kind::broken, "", 0, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        ScriptedAws server(io);
        for (const auto& r : c.replies) server.push(r);
        auto client = aws::make_code_interpreter_client(server.config());
        std::size_t delivered = 0;
        // Stays true when invoke throws, and turns false only once invoke has returned a response,
        // which tells a call-time failure from a stream-time one.
        bool thrown_by_invoke = true;
        auto test = [&]() -> asio::awaitable<void> {
            aws::InvokeRequest request{.name = "executeCode"};
            aws::InvokeResponse response = co_await client->invoke_code_interpreter(std::move(request));
            thrown_by_invoke = false;
            while (auto e = co_await response.stream.next()) ++delivered;
        };
        auto failure = failure_of(io, test());
        // Every case expects one request, even the throttled first message, whose second queued
        // reply is never used.
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_EQ(delivered, c.events_before);
        if (c.code.empty() && c.kind == Kind::client) {
            EXPECT_FALSE(failure);
            continue;
        }
        EXPECT_EQ(thrown_by_invoke, c.from_invoke);
        try {
            std::rethrow_exception(failure);
        } catch (const aws::ClientError& e) {
            EXPECT_EQ(c.kind, Kind::client);
            EXPECT_EQ(e.code(), c.code);
            // A ClientError raised from inside the stream has no HTTP status, unlike one mapped
            // from a failure answer.
            EXPECT_FALSE(e.http_status()) << "an exception inside the stream has no HTTP status";
        } catch (const aws::EventStreamError&) {
            EXPECT_EQ(c.kind, Kind::stream);
        } catch (const aws::HttpClientError&) {
            EXPECT_EQ(c.kind, Kind::broken);
        } catch (...) {
            ADD_FAILURE() << "unexpected failure kind";
        }
    }
}

TEST(AgentCoreClient, MissingRegionFailsBeforeSending) {
    asio::io_context io;
    ScriptedAws server(io);
    aws::ClientConfig config = server.config();
    // Without a region the request cannot be signed or addressed, so ConfigError is expected
    // before anything is sent.
    config.region.reset();
    auto client = aws::make_code_interpreter_client(config);
    auto failure = failure_of(io, client->start_code_interpreter_session({}));
    EXPECT_THROW(std::rethrow_exception(failure), aws::ConfigError);
    // An empty request list shows the failure happened before any connection was made.
    EXPECT_TRUE(server.requests().empty());
}

TEST(EcrClient, TokenDecodedAndErrorsMapped) {
    asio::io_context io;
    ScriptedAws server(io);
    server.push(http_reply(200, R"({"authorizationData":[{"authorizationToken":"QVdTOnMzY3IzdHBhc3N3b3Jk","expiresAt":1752712345.678,"proxyEndpoint":"https://123456789012.dkr.ecr.us-east-1.amazonaws.com"}]})"));
    // The __type body name and the header name disagree; the test expects the JSON 1.1 client to
    // take __type.
    server.push(http_reply(400, R"({"__type":"InvalidParameterException","message":"bad id"})",
                           {{"x-amzn-errortype", "SomethingElse"}}));
    // The third answer's token is expected to fail to give a username and password, and its text
    // must not appear in the error.
    server.push(http_reply(200, R"({"authorizationData":[{"authorizationToken":"bm9jb2xvbg=="}]})"));
    // An expiry of 1e300 seconds lies beyond what system_clock can represent, so conversion must
    // fail with an AwsError rather than wrap.
    server.push(http_reply(200, R"({"authorizationData":[{"authorizationToken":"QVdTOng=","expiresAt":1e300}]})"));
    auto client = aws::make_ecr_client(server.config());
    const auto auths = th::run(io, client->get_authorization_token());
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0].username, "AWS");
    EXPECT_EQ(auths[0].password.reveal(), "s3cr3tpassword");
    // Formatting the password prints only a mask, so logging it does not reveal the secret.
    EXPECT_EQ(fmt::format("{}", auths[0].password), "**********");
    EXPECT_EQ(auths[0].proxy_endpoint, "https://123456789012.dkr.ecr.us-east-1.amazonaws.com");
    ASSERT_TRUE(auths[0].expires_at);
    // 1752712345.678 s becomes 1752712345678 ms: the fractional part is kept, not truncated away.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(auths[0].expires_at->time_since_epoch()).count(),
              1752712345678);
    const auto& sent = server.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    // A JSON 1.1 call posts to the endpoint's root, here "/prefix/", and names the operation in
    // x-amz-target.
    EXPECT_EQ(sent.target, "/prefix/");
    EXPECT_EQ(sent.body, "{}");
    EXPECT_EQ(sent.header("x-amz-target"), "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken");
    EXPECT_EQ(sent.header("content-type"), "application/x-amz-json-1.1");
    EXPECT_NE(sent.header("authorization").value_or("").find("/us-east-1/ecr/aws4_request"), std::string::npos);

    auto failure = failure_of(io, client->get_authorization_token({"123456789012"}));
    try {
        std::rethrow_exception(failure);
    } catch (const aws::ClientError& e) {
        EXPECT_EQ(e.code(), "InvalidParameterException") << "JSON 1.1 reads __type first";
    }
    EXPECT_EQ(server.requests().at(1).body, R"({"registryIds":["123456789012"]})");

    failure = failure_of(io, client->get_authorization_token());
    try {
        std::rethrow_exception(failure);
    } catch (const aws::AwsError& e) {
        EXPECT_EQ(std::string(e.what()).find("nocolon"), std::string::npos) << "no part of the token in the text";
    }
    EXPECT_THROW(std::rethrow_exception(failure_of(io, client->get_authorization_token())), aws::AwsError)
        << "a time beyond the clock's range";
}

TEST(AwsSession, ClientsOfOneSessionShareTheCredentialCache) {
    asio::io_context io;
    ScriptedAws server(io);
    int fetches = 0;
    // The metadata server counts its fetches and hands out credentials that expire an hour from
    // now, so a cached copy is still fresh for the second call.
    th::TestServer metadata(io, aws_test::routes([&](const th::ReceivedRequest&) {
        ++fetches;
        const auto later = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::hours(1));
        std::tm tm{};
        ::gmtime_r(&later, &tm);
        char expiration[32];
        std::strftime(expiration, sizeof expiration, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return aws_test::Answer{200, std::string(R"({"AccessKeyId":"AKFROMCONTAINER","SecretAccessKey":"s","Token":"t","Expiration":")") +
                                         expiration + "\"}"};
    }));
    aws::ClientConfig config = server.config();
    // Without static credentials the client has to find them through
    // AWS_CONTAINER_CREDENTIALS_FULL_URI, which points at the metadata server.
    config.credentials.reset();
    config.environment = aws::Environment(std::map<std::string, std::string>{
        {"AWS_CONFIG_FILE", "/nonexistent"}, {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", metadata.url("/creds")}});
    const aws::Session session(config);
    // Each pass asks the session for a new client, so a single fetch across both passes shows the
    // cache belongs to the session, not the client.
    for (int i = 0; i < 2; ++i) {
        server.push(http_reply(200, R"({"codeInterpreterIdentifier":"i","sessionId":"01S"})"));
        (void)th::run(io, session.code_interpreter_client()->start_code_interpreter_session({}));
    }
    EXPECT_EQ(fetches, 1);
    ASSERT_EQ(server.requests().size(), 2u);
    for (const auto& r : server.requests())
        EXPECT_NE(r.header("authorization").value_or("").find("Credential=AKFROMCONTAINER/"), std::string::npos);
}

// The client used from several threads at once: the server runs on its own thread, the calls on a
// four-thread pool, each on a strand of its own, with throttled answers among the session calls
// (a run, never sent twice, is not throttled here).
TEST(AwsThreads, ConcurrentCallsOnAFourThreadPool) {
    asio::io_context server_io;
    auto requests = std::make_shared<int>(0);
    th::TestServer server(server_io, [requests](th::ServerConnection& c) -> asio::awaitable<void> {
        const th::ReceivedRequest r = co_await c.read_request();
        Raw answer;
        // Every third request other than a run is throttled, so session starts and stops get
        // retried. Runs are never throttled, so a run never needs a second attempt. The counter is
        // only touched on the server's thread.
        if (r.target.find("/tools/invoke") == std::string::npos && ++*requests % 3 == 0) {
            answer = http_reply(429, R"({"message":"slow"})", {{"x-amzn-errortype", "ThrottlingException"}});
        } else if (r.target.find("/sessions/start") != std::string::npos) {
            answer = http_reply(200, R"({"codeInterpreterIdentifier":"i","sessionId":"01S"})");
        } else if (r.target.find("/sessions/stop") != std::string::npos) {
            answer = http_reply(200, R"({"codeInterpreterIdentifier":"i","sessionId":"01S"})");
        } else {
            // The run's code argument is echoed as stdout: the first result gives n and the second
            // gives n twice, so the last event for n = 3 reads "33".
            const auto code = nlohmann::json::parse(r.body)["arguments"]["code"].get<std::string>();
            answer = stream_reply(result_frame(R"({"content":[],"structuredContent":{"stdout":")" + code + "\"}}") +
                                  result_frame(R"({"content":[],"structuredContent":{"stdout":")" + code + code + "\"}}"),
                                  5);
        }
        // Slicing with no pause still splits frames across reads without slowing the eight
        // concurrent calls.
        if (answer.piece)
            co_await c.write_split(answer.bytes, answer.piece, std::chrono::milliseconds(0));
        else
            co_await c.write(answer.bytes);
        c.close();
    });
    // The work guard keeps server_io.run from returning while no connection is pending yet.
    auto guard = asio::make_work_guard(server_io);
    std::thread server_thread([&] { server_io.run(); });

    aws::ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = server.url("/");
    config.credentials = aws::Credentials{.access_key_id = "AKIDTEST", .secret_access_key = "TESTSECRETKEY"};
    // Ten attempts leave plenty of room for the throttles, which hit every third start or stop.
    config.max_attempts = 10;
    config.retry = aws::RetryOptions{.base_delay = std::chrono::milliseconds(1),
                                     .throttling_base_delay = std::chrono::milliseconds(1),
                                     .max_delay = std::chrono::milliseconds(5)};
    config.environment = aws::Environment(std::map<std::string, std::string>{{"AWS_CONFIG_FILE", "/nonexistent"},
                                                                            {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}});
    auto client = aws::make_code_interpreter_client(config);

    asio::thread_pool pool(4);
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < 8; ++i) {
        // Parameters, not captures: the frame must own what it uses after the lambda is gone.
        auto one = [](std::shared_ptr<aws::CodeInterpreterClient> c, int n) -> asio::awaitable<std::string> {
            aws::StartSessionRequest start;
            const auto s = co_await c->start_code_interpreter_session(std::move(start));
            aws::InvokeRequest invoke{.session_id = s.session_id, .name = "executeCode",
                                      .arguments = nlohmann::json{{"code", std::to_string(n)}}};
            auto response = co_await c->invoke_code_interpreter(std::move(invoke));
            const auto events = co_await drain(response.stream);
            aws::StopSessionRequest stop{.session_id = s.session_id};
            (void)co_await c->stop_code_interpreter_session(std::move(stop));
            co_return events.empty() ? std::string() : stdout_of(events.back());
        };
        // Each call runs on its own strand of the pool, so calls proceed in parallel while each
        // coroutine stays serialized.
        results.push_back(asio::co_spawn(asio::make_strand(pool), one(client, i), asio::use_future));
    }
    // get blocks until each call finishes, and rethrows if it failed; call i must end with stdout
    // "ii".
    for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i].get(), std::to_string(i) + std::to_string(i));
    // Shutdown order: wait for the pool's work, release the guard, then stop the server's loop and
    // join its thread, so no server coroutine outlives the test.
    pool.join();
    guard.reset();
    server_io.stop();
    server_thread.join();
}
