#include "vemo_tools/support/clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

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

}  // namespace
}  // namespace vemo_tools::support
