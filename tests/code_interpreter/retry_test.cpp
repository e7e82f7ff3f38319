/*
 * Exercises create_with_retry, kill_with_retry and terminate_with_retry, running each to its end
 * with run_coro. The tests count attempts and time the pauses with steady_clock. They read the
 * info lines the utils logger writes on every retry to pin their wording. They cover which
 * failures are retried, including those accepted through an attached cause, argument checks, and
 * the wrapping of a terminate that keeps failing. They also cover pauses capped to the overall
 * budget, an overall time-out that cancels the attempt in flight, and cancellation during a pause.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/code_interpreter/run_coro.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/base_sandbox.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"
#include "vemo_tools/support/async.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::Seconds;
using testing::run_coro;
using testing::sleep_for;
using Clock = std::chrono::steady_clock;

// Keeps only records of the utils logger and asserts each one is a plain info line with no fields
// and no exception. A change of level or an added field therefore fails every test that counts
// retry messages.
std::vector<std::string> retry_messages(const vemo_core::ScopedLogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.logger == "vemo_tools.code_interpreter.code_sandbox.utils") {
            EXPECT_EQ(r.level, vemo_core::LogLevel::info);
            EXPECT_TRUE(r.fields.empty());
            EXPECT_FALSE(r.exception);
            out.push_back(r.message);
        }
    }
    return out;
}

// Classifier that accepts only time-out errors, used where a test needs a predictable transient
// failure.
bool accept_timeouts(const std::exception& e) { return support::is_timeout_error(e); }

TEST(Retry, CreateRetriesAcceptedFailuresWithFixedPauses) {
    vemo_core::ScopedLogCapture capture;
    int calls = 0;
    std::vector<Clock::time_point> starts;
    const auto begin = Clock::now();
    // With the default attempt count this gives three calls and two 50 ms pauses.
    CreateWithRetryOptions options{.is_transient = accept_timeouts, .backoff = 50ms};
    try {
        (void)run_coro(create_with_retry<int>(
            [&]() -> asio::awaitable<int> {
                starts.push_back(Clock::now());
                // Each attempt throws a numbered time-out, so the caught message shows which
                // attempt's exception escaped. The co_return below only makes the lambda a
                // coroutine.
                throw support::TimeoutError("boom " + std::to_string(++calls));
                co_return 0;
            },
            options));
        ADD_FAILURE();
    } catch (const support::TimeoutError& e) {
        EXPECT_STREQ(e.what(), "boom 3");  // the last failure itself
    }
    EXPECT_EQ(calls, 3);
    // Only two retry lines, numbered from 1 against the attempt count: the third failure is
    // raised, not logged as a retry.
    EXPECT_EQ(retry_messages(capture), (std::vector<std::string>{"Sandbox operation retry 1/3 after: boom 1",
                                                                 "Sandbox operation retry 2/3 after: boom 2"}));
    EXPECT_GE(starts[1] - starts[0], 50ms);
    EXPECT_GE(starts[2] - starts[1], 50ms);
    // Two pauses of 50 ms put the whole run at 100 ms or more.
    EXPECT_GE(Clock::now() - begin, 100ms);

    // Success on a later attempt returns its value.
    calls = 0;
    EXPECT_EQ(run_coro(create_with_retry<int>(
                  [&]() -> asio::awaitable<int> {
                      // ConnectionError is one of the errors _is_transient_create_error accepts,
                      // so the first call is retried, and backoff 0s lets the second return 7 at
                      // once.
                      if (++calls < 2) throw support::ConnectionError("refused");
                      co_return 7;
                  },
                  {.is_transient = BaseSandbox::_is_transient_create_error, .backoff = 0s})),
              7);
}

TEST(Retry, RejectedFailuresAndTheirCauses) {
    struct Case {
        const char* name;
        int attempts;
        bool cause_is_transient;
        int expected_calls;
    };
    // A wrapped SandboxStartError is not a time-out itself. It is retried only when a time-out is
    // attached as its cause, and a single attempt never consults the classifier at all.
    const Case cases[] = {
        {"rejected at every link", 3, false, 1},
        {"single attempt never classifies", 1, true, 1},
        {"accepted through the cause", 3, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vemo_core::ScopedLogCapture capture;
        int calls = 0;
        int classified = 0;
        std::exception_ptr thrown;
        CreateWithRetryOptions options{.is_transient =
                                           [&](const std::exception& e) {
                                               ++classified;
                                               return support::is_timeout_error(e);
                                           },
                                       .attempts = c.attempts,
                                       .backoff = 0s};
        try {
            (void)run_coro(create_with_retry<int>(
                [&]() -> asio::awaitable<int> {
                    ++calls;
                    auto error = std::make_exception_ptr(SandboxStartError("wrapped", {.stage = Stage::CREATE}));
                    // Attaching a TimeoutError as the cause lets the classifier accept the error
                    // through its cause chain.
                    if (c.cause_is_transient) support::attach_cause(error, std::make_exception_ptr(support::TimeoutError()));
                    thrown = error;
                    std::rethrow_exception(error);
                    co_return 0;
                },
                options));
            ADD_FAILURE();
        } catch (const SandboxStartError& e) {
            // The caller receives the exact object the operation threw, not a copy or a wrapper.
            EXPECT_EQ(&e, support::exception_object(thrown));  // the very same object
        }
        EXPECT_EQ(calls, c.expected_calls);
        if (c.attempts == 1) {
            EXPECT_EQ(classified, 0);
        }
        // Every call but the last logs a retry line, so lines = calls − 1.
        EXPECT_EQ(retry_messages(capture).size(), static_cast<std::size_t>(c.expected_calls - 1));
    }

    // An error that is its own cause is classified once and raised.
    int classified = 0;
    auto looped = std::make_exception_ptr(support::Chained<std::runtime_error>("loop"));
    // Makes the exception its own cause, a loop the chain walk has to stop on.
    support::attach_cause(looped, looped);
    EXPECT_THROW(run_coro(create_with_retry<int>([&]() -> asio::awaitable<int> { std::rethrow_exception(looped); co_return 0; },
                                                 {.is_transient = [&](const std::exception&) { ++classified; return false; }})),
                 std::runtime_error);
    // The walk visits the looped object only once, so the classifier runs once and the error is
    // raised without retrying.
    EXPECT_EQ(classified, 1);
    // Removes the self-reference again once the check is done.
    support::attach_cause(looped, nullptr);
}

TEST(Retry, BadArguments) {
    auto never = []() -> asio::awaitable<void> {
        ADD_FAILURE() << "called";
        co_return;
    };
    struct Case {
        KillWithRetryOptions options;
        const char* message;
    };
    // Each bad option raises invalid_argument before the operation is ever called; never() would
    // record a failure if it ran.
    const Case cases[] = {
        {{.attempts = 0}, "`attempts` must be at least 1"},
        {{.backoff = Seconds(-1)}, "`backoff` must be non-negative"},
        {{.backoff = Seconds(std::nan(""))}, "`backoff` must be non-negative"},
        {{.total_timeout = 0s}, "`total_timeout` must be positive"},
        {{.total_timeout = Seconds(std::nan(""))}, "`total_timeout` must be positive"},
    };
    for (const auto& c : cases) {
        try {
            run_coro(kill_with_retry(never, c.options));
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // terminate_with_retry rejects both a zero and a negative timeout with the same message.
    for (Seconds t : {0s, -1s}) {
        try {
            run_coro(terminate_with_retry(never, {.timeout = t, .error_message = "x {}"}));
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "`timeout` must be positive");
        }
    }
}

TEST(Retry, TerminateWrapsPersistentFailures) {
    vemo_core::ScopedLogCapture capture;
    int calls = 0;
    // A budget that three attempts and their two 0.5 s pauses stay well within.
    const Seconds budget(6);
    try {
        run_coro(terminate_with_retry(
            [&]() -> asio::awaitable<void> {
                throw std::runtime_error("kill " + std::to_string(++calls));
                co_return;
            },
            {.timeout = budget, .error_message = "Failed to terminate X: {}"}));
        ADD_FAILURE();
    } catch (const SandboxTerminateError& e) {
        // The last failure's text replaces {} in error_message.
        EXPECT_STREQ(e.what(), "Failed to terminate X: kill 3");
        EXPECT_EQ(e.stage, Stage::TERMINATE);
        EXPECT_FALSE(e.transient());
        // The wrapped error is not transient and keeps the last failure as its cause.
        EXPECT_STREQ(support::exception_object(e.cause())->what(), "kill 3");
    }
    EXPECT_EQ(calls, 3);
    // Three attempts, two retries; attempts and pauses are terminate_with_retry's own, since only
    // the timeout is passed.
    EXPECT_EQ(retry_messages(capture).size(), 2U);

    // Two failures, then success: returns normally.
    calls = 0;
    run_coro(terminate_with_retry(
        [&]() -> asio::awaitable<void> {
            if (++calls < 3) throw std::runtime_error("flaky");
            co_return;
        },
        {.timeout = budget, .error_message = "{}"}));
    EXPECT_EQ(calls, 3);
}

TEST(Retry, KillCapsItsPausesToTheBudget) {
    // Uncapped, the first pause would outlast the budget and end the retries after one attempt.
    int calls = 0;
    std::vector<Clock::time_point> starts;
    run_coro(kill_with_retry(
        [&]() -> asio::awaitable<void> {
            starts.push_back(Clock::now());
            if (++calls < 2) throw std::runtime_error("flaky");
            co_return;
        },
        {.attempts = 2, .backoff = Seconds(1000), .total_timeout = Seconds(4)}));
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_GE(starts[1] - starts[0], 1s);  // 4 s / (2 x 2 attempts)
}

TEST(Retry, TotalTimeoutCancelsTheAttemptInFlight) {
    // A kill that never completes: cancelled at the budget, unwound, not retried, wrapped.
    int calls = 0;
    bool unwound = false;
    try {
        run_coro(terminate_with_retry(
            [&]() -> asio::awaitable<void> {
                ++calls;
                // Its destructor runs when the attempt's frame is destroyed, so the flag proves
                // the cancelled attempt was unwound.
                struct Mark {
                    bool& flag;
                    ~Mark() { flag = true; }
                } mark{unwound};
                co_await sleep_for(10s);
            },
            {.timeout = Seconds(0.2), .error_message = "Failed: {}"}));
        ADD_FAILURE();
    } catch (const SandboxTerminateError& e) {
        // The cause of the wrapped error is a time-out error.
        EXPECT_TRUE(support::is_timeout_error(*support::exception_object(e.cause())));
    }
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(unwound);

    // An attempt's own time-out is an ordinary, classified failure; the overall one is not.
    calls = 0;
    EXPECT_THROW(run_coro(create_with_retry<int>(
                     [&]() -> asio::awaitable<int> {
                         ++calls;
                         co_await sleep_for(1s);
                         co_return 1;
                     },
                     {.is_transient = accept_timeouts, .total_timeout = Seconds(0.15)})),
                 support::TimeoutError);
    EXPECT_EQ(calls, 1);
    calls = 0;
    EXPECT_EQ(run_coro(create_with_retry<int>(
                  [&]() -> asio::awaitable<int> {
                      auto slow = []() -> asio::awaitable<int> {
                          co_await sleep_for(1s);
                          co_return 0;
                      };
                      // Only the first attempt's own 0.02 s with_timeout fires. That TimeoutError
                      // is an ordinary failure, so it is classified, retried, and the second
                      // attempt returns 5.
                      if (++calls == 1) co_return co_await support::with_timeout(slow(), Seconds(0.02));
                      co_return 5;
                  },
                  {.is_transient = accept_timeouts, .backoff = 0s})),
              5);
}

TEST(Retry, CancellationDuringAPausePassesAtOnce) {
    asio::io_context io;
    asio::cancellation_signal signal;
    int calls = 0;
    std::exception_ptr outcome;
    // A 10 s pause; the test checks below that cancellation does not wait it out.
    CreateWithRetryOptions options{.is_transient = accept_timeouts, .backoff = 10s};
    asio::co_spawn(io,
                   create_with_retry<int>(
                       [&]() -> asio::awaitable<int> {
                           ++calls;
                           throw support::TimeoutError();
                           co_return 0;
                       },
                       options),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int) { outcome = e; }));
    // After the first failure the coroutine is parked in its pause.
    testing::run_until_parked(io);  // in the pause
    signal.emit(asio::cancellation_type::terminal);
    const auto begin = Clock::now();
    io.run();
    // Ending well under the 10 s backoff shows the pause was cut short.
    EXPECT_LT(Clock::now() - begin, 5s);
    EXPECT_EQ(calls, 1);
    // The run ends with the cancellation itself, after only one call.
    EXPECT_TRUE(support::is_cancellation(outcome));
}

TEST(Retry, CauseChainFollowsExplicitCausesOnce) {
    auto outer = std::make_exception_ptr(SandboxStartError("outer", {.stage = Stage::CREATE}));
    auto inner = std::make_exception_ptr(support::TimeoutError("inner"));
    support::attach_cause(outer, inner);
    // Links outer and inner into a two-object cycle through explicit causes.
    support::attach_cause(inner, outer);
    const auto chain = _cause_chain(*support::exception_object(outer));
    // The chain lists each object once, starting with the error itself and then its cause.
    ASSERT_EQ(chain.size(), 2U);
    EXPECT_STREQ(chain[0]->what(), "outer");
    EXPECT_STREQ(chain[1]->what(), "inner");
    // Breaks the cycle once the check is done.
    support::attach_cause(inner, nullptr);
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_sandbox
