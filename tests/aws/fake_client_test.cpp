// The scripted fake behaves as the wire client does where callers can tell: a failure thrown by
// the call or by the stream, streams always closed on destruction, cancellation of a hang.
#include "tests/aws/fake_code_interpreter_client.hpp"

#include "vemo_tools/support/async.hpp"
#include "tests/http/test_server.hpp"

#include <gtest/gtest.h>

namespace th = vemo_tools::sdk::http::testing;

TEST(FakeCodeInterpreterClient, ScriptsOutcomesAndRecordsCallsAndStreams) {
    boost::asio::io_context io;
    auto fake = std::make_shared<aws_fake::FakeCodeInterpreterClient>();
    // The first invocation streams two events, then its stream throws a broken-stream error in
    // place of ending.
    fake->push_invoke({.events = {aws_fake::output("a\n"), aws_fake::output("a\nb\n", "", true)},
                       .after_events = aws_fake::broken_stream()});
    fake->push_invoke({.error = aws_fake::client_error(429, "ThrottlingException")});
    // The third invocation never answers; the timeout below has to cancel it.
    fake->push_invoke({.hang = true});

    auto test = [&]() -> boost::asio::awaitable<void> {
        aws_fake::aws::StartSessionRequest start{.name = "n", .session_timeout_seconds = 60};
        // No start outcome was queued, so the fake answers with a plain success and a generated
        // session id.
        const auto s = co_await fake->start_code_interpreter_session(std::move(start));
        aws_fake::aws::InvokeRequest first{.session_id = s.session_id, .name = "executeCode",
                                           .arguments = nlohmann::json{{"code", "x"}}};
        {
            // The response lives only in this block, so its stream is destroyed, and so closed,
            // before the later calls.
            auto r = co_await fake->invoke_code_interpreter(std::move(first));
            auto e1 = co_await r.stream.next();
            auto e2 = co_await r.stream.next();
            EXPECT_EQ(e2->result->structured_content->stdout, "a\nb\n");
            EXPECT_EQ(e2->result->is_error, true);
            // The third next() rethrows the scripted after_events error, which capture hands back
            // as a non-null exception.
            auto broken = co_await th::capture(r.stream.next());
            EXPECT_TRUE(broken);
        }
        aws_fake::aws::InvokeRequest second{.session_id = s.session_id, .name = "executeCode"};
        auto refused = co_await th::capture(fake->invoke_code_interpreter(std::move(second)));
        try {
            std::rethrow_exception(refused);
        } catch (const aws_fake::aws::ClientError& e) {
            EXPECT_EQ(e.http_status(), 429);
        }
        aws_fake::aws::InvokeRequest third{.session_id = s.session_id, .name = "executeCode"};
        auto timed_out = co_await th::capture(
            vemo_tools::support::with_timeout(fake->invoke_code_interpreter(std::move(third)), std::chrono::milliseconds(20)));
        EXPECT_TRUE(timed_out);
    };
    th::run(io, test());
    // A call is recorded before its outcome is applied, so the refused and the hanging invocation
    // count too.
    EXPECT_EQ(fake->count("invoke"), 3u);
    // Entry 0 is the start call and entry 1 the first invocation.
    EXPECT_EQ(fake->calls().at(0).session_timeout_seconds, 60);
    EXPECT_EQ(fake->calls().at(1).arguments->at("code"), "x");
    ASSERT_EQ(fake->streams().size(), 1u);
    EXPECT_TRUE(fake->streams()[0]->closed) << "destroying the stream closes it";
    // Only the two events count as delivered; the error thrown after them does not.
    EXPECT_EQ(fake->streams()[0]->delivered, 2u);
}
