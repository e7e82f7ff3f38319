/*
 * Checks the ExecutionResult model and the ExecutionStatus texts. create() derives text and
 * exit_code from the status and its arguments, while building the struct directly derives nothing.
 * The tests also pin how retry_safe() reads the failure detail, and the exact string value()
 * returns for each status.
 */
#include "vemo_tools/code_interpreter/code_sandbox/models.hpp"

#include <gtest/gtest.h>

namespace vemo_tools::code_interpreter::code_sandbox {
namespace {

TEST(ExecutionResult, CreateDerivesTextAndExitCode) {
    struct Case {
        ExecutionStatus status;
        ExecutionResult::CreateArgs args;
        std::string text;
        int exit_code;
    };
    // For SUCCESS, text is stdout and exit code 0. Every other status gives exit code 1, and its
    // text is error when set, else stdout. stderr never becomes text, so ERROR with only stderr
    // yields "".
    const std::vector<Case> cases = {
        {ExecutionStatus::SUCCESS, {.stdout = "out", .stderr = "warn"}, "out", 0},
        {ExecutionStatus::ERROR, {.stdout = "out", .error = "boom"}, "boom", 1},
        {ExecutionStatus::ERROR, {.stderr = "only stderr"}, "", 1},
        {ExecutionStatus::TIMEOUT, {.stdout = "partial"}, "partial", 1},
        {ExecutionStatus::UNKNOWN, {}, "", 1},
    };
    for (const auto& c : cases) {
        const auto r = ExecutionResult::create(c.status, "print(1)", c.args);
        EXPECT_EQ(r.text, c.text) << value(c.status);
        EXPECT_EQ(r.exit_code, c.exit_code) << value(c.status);
        EXPECT_EQ(r.code, "print(1)");
        EXPECT_EQ(r.stdout, c.args.stdout);
        EXPECT_EQ(r.stderr, c.args.stderr);
        EXPECT_EQ(r.error, c.args.error);
        // Duration and failure stay empty unless passed in the arguments, as the call below does.
        EXPECT_FALSE(r.duration_ms.has_value());
        EXPECT_FALSE(r.failure.has_value());
    }
    const auto passed = ExecutionResult::create(ExecutionStatus::UNKNOWN, "x",
                                                {.duration_ms = 12, .failure = FailureDetail("a.B", false)});
    EXPECT_EQ(passed.duration_ms, 12);
    EXPECT_EQ(passed.failure, FailureDetail("a.B", false));
}

TEST(ExecutionResult, DirectBuildDerivesNothingAndReplayFailsClosed) {
    // Aggregate initialisation bypasses create(), so an ERROR here still has exit code 0 and empty
    // text.
    const ExecutionResult direct{.status = ExecutionStatus::ERROR};
    EXPECT_EQ(direct.text, "");
    EXPECT_EQ(direct.exit_code, 0);
    EXPECT_FALSE(direct.duration_ms);
    EXPECT_FALSE(direct.failure);

    // retry_safe() is true only when a failure detail is present and marked retryable; with no
    // detail it is false whatever the status.
    EXPECT_FALSE(direct.retry_safe());
    EXPECT_FALSE((ExecutionResult{.status = ExecutionStatus::UNKNOWN, .failure = FailureDetail("x", false)}.retry_safe()));
    EXPECT_TRUE((ExecutionResult{.status = ExecutionStatus::ERROR, .failure = FailureDetail("x", true)}.retry_safe()));
    // A FailureDetail cannot be made without its arguments.
    static_assert(!std::is_default_constructible_v<FailureDetail>);
}

TEST(ExecutionStatus, ValueTextsAndNoEqualityWithText) {
    EXPECT_EQ(value(ExecutionStatus::SUCCESS), "success");
    EXPECT_EQ(value(ExecutionStatus::ERROR), "error");
    EXPECT_EQ(value(ExecutionStatus::TIMEOUT), "timeout");
    EXPECT_EQ(value(ExecutionStatus::UNKNOWN), "unknown");
    // A status is compared with text only through value(), never directly.
    static_assert(!std::equality_comparable_with<ExecutionStatus, std::string_view>);
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_sandbox
