#include "vemo_tools/support/clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::support {
namespace {

using Duration = SteadyClock::duration;

TEST(Clock, ConversionsOfALimitSaturate) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        Duration expected;
    };
    const std::vector<Case> cases = {
        {0, Duration::zero()},
        {-1, Duration::zero()},
        {std::numeric_limits<double>::quiet_NaN(), Duration::zero()},
        {1.5, std::chrono::milliseconds(1500)},
        {1e-12, Duration(1)},  // rounded up, never shorter than asked
        {9.2e9, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(9.2e9))},
        {1e10, Duration::max()},
        {inf, Duration::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(to_clock_duration(Seconds(c.seconds)), c.expected);
    }

    const auto now = SteadyClock::now();
    EXPECT_EQ(deadline_after(Seconds(2), now), now + std::chrono::seconds(2));
    EXPECT_EQ(deadline_after(Seconds(-2), now), now);
    EXPECT_EQ(deadline_after(Seconds(9.2e9), SteadyClock::time_point(Duration::max() / 2)), SteadyClock::time_point::max());
    for (const double far : {1e10, 1e300, inf}) {
        SCOPED_TRACE(far);
        EXPECT_EQ(deadline_after(Seconds(far), now), SteadyClock::time_point::max());
    }
}

// A pause left out of a limit moves its deadline that much later, saturating; a pause of nothing,
// or a call with no limit, changes nothing.
TEST(Clock, APauseLeftOutOfALimitMovesItsDeadline) {
    Deadline none;
    none.leave_out(std::chrono::hours(1));
    EXPECT_FALSE(none.limit().has_value());
    EXPECT_FALSE(none.passed());

    const Deadline limited(Seconds(60));
    struct Case {
        Duration pause;
        SteadyClock::time_point expected;
    };
    const std::vector<Case> cases = {
        {Duration::zero(), limited.at()},
        {-std::chrono::seconds(5), limited.at()},
        {std::chrono::seconds(5), limited.at() + std::chrono::seconds(5)},
        {Duration::max(), SteadyClock::time_point::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pause.count());
        Deadline moved = limited;
        moved.leave_out(c.pause);
        EXPECT_EQ(moved.at(), c.expected);
        EXPECT_EQ(moved.limit(), limited.limit()) << "the limit a time-out names stays";
    }
    Deadline far(Seconds(1e300));
    far.leave_out(std::chrono::seconds(1));
    EXPECT_EQ(far.at(), SteadyClock::time_point::max());
}

// A step about to begin gets what is left of its deadline, none without a limit; once the deadline
// has passed it gets the time-out that names the whole limit instead of the token microsecond that
// time_left() gives a limit used up.
TEST(Clock, AStepDoesNotBeginPastItsDeadline) {
    EXPECT_FALSE(Deadline().begin_step().has_value());

    const Deadline ahead(Seconds(3600));
    const auto left = ahead.begin_step();
    ASSERT_TRUE(left.has_value());
    EXPECT_GT(*left, Seconds(3000));
    EXPECT_LE(*left, Seconds(3600));

    const Deadline passed(Seconds(0.002));
    while (!passed.passed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string message;
    try {
        (void)passed.begin_step();
    } catch (const TimeoutError& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "operation timed out after 0.002 seconds");
}

}  // namespace
}  // namespace vemo_tools::support
