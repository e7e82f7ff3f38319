/*
 * Checks that parse_rfc3339 reads well-formed times, each compared as an offset from one known
 * instant, and returns an empty result for texts it must refuse. The accepted cases show that
 * offsets, a lower-case "t" or "z", a space separator, fractions and second 60 all reach the
 * expected instant.
 */
#include "vemo_tools/support/rfc3339.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using vemo_tools::support::parse_rfc3339;
using std::chrono::system_clock;

TEST(Rfc3339, ReadsWellFormedTimes) {
    const auto base = system_clock::from_time_t(1752669296);  // 2025-07-16T12:34:56Z
    struct Case {
        const char* text;
        system_clock::duration from_base;
    };
    // Each offset leads back to the base instant. 07:04:56 at -05:30 plus 5 h 30 min is 12:34:56,
    // and 12:33:56 on the 17th at +23:59 falls back to the 16th. Fractions keep nine digits, so
    // "1234567899" gives 123456789 ns, not rounded. Second 60 reads as 4 s past :56.
    for (const Case c : {Case{"2025-07-16T12:34:56Z", {}},
                         Case{"2025-07-16t14:34:56+02:00", {}},
                         Case{"2025-07-16 12:34:56z", {}},
                         Case{"2025-07-16T07:04:56-05:30", {}},
                         Case{"2025-07-17T12:33:56+23:59", {}},
                         Case{"2025-07-16T12:34:56.5Z", std::chrono::milliseconds(500)},
                         Case{"2025-07-16T12:34:56.000000001Z", std::chrono::nanoseconds(1)},
                         Case{"2025-07-16T12:34:56.1234567899Z", std::chrono::nanoseconds(123456789)},
                         Case{"2025-07-16T12:34:60Z", std::chrono::seconds(4)}}) {
        const auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t - base, c.from_base) << c.text;
    }
    // 2020 and 2000 both have 29 February, since 2000 is a multiple of 400. 1969 shows that an
    // instant before the epoch reads as a negative time_t.
    EXPECT_EQ(parse_rfc3339("2020-02-29T00:00:00Z"), system_clock::from_time_t(1582934400));
    EXPECT_EQ(parse_rfc3339("2000-02-29T00:00:00Z"), system_clock::from_time_t(951782400));
    EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59Z"), system_clock::from_time_t(-1));
}

TEST(Rfc3339, RefusesWhatTheFormatRefuses) {
    // 2019 and 1900 have no 29 February. An offset needs two-digit hours and minutes joined by a
    // colon, and years 0000 and 9999 are refused too.
    for (const char* bad : {"", "2025-07-16", "2025-07-16T12:34:56", "2025-07-16T12:34:56Zx", "1752669296",
                            "2025-07-16T12:34:56.Z", "2025-07-16T12:34:56+05:3p", "2025-07-16T12:34:56+5:30",
                            "2025-07-16T12:34:56+05:30:00", "2025-07-16T12:34:56+0530", "2025-07-16T12:34:56+25:30",
                            "2025-07-16T12:34:56+05:60", "2025-07-16T12:34:56+05:", "2025-07-16T12:34:56+",
                            "2025-07-16T12:34:56 Z", "2025-07-16T12:34:56.5.5Z", "2019-02-29T00:00:00Z",
                            "1900-02-29T00:00:00Z", "2025-04-31T00:00:00Z", "2025-00-10T00:00:00Z",
                            "2025-13-10T00:00:00Z", "2025-07-00T00:00:00Z", "2025-07-16T24:00:00Z",
                            "2025-07-16T12:60:00Z", "2025-07-16T12:34:61Z", "-025-07-16T12:34:56Z",
                            "+2025-07-16T12:34:56Z", " 2025-07-16T12:34:56Z", "2025-07-16T12:34:56Z ",
                            "2025-7-16T12:34:56Z", "2025-07- 6T12:34:56Z", "2025-07-16T-1:34:56Z",
                            "2025-07-16T12:+4:56Z", "2025-07-16T12:34:-6Z", "2025/07/16T12:34:56Z",
                            "2025-07-16X12:34:56Z", "2025-07-16T12-34-56Z", "２025-07-16T12:34:56Z",
                            "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

}  // namespace
