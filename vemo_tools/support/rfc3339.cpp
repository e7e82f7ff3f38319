/*
 * Parses fixed-position RFC 3339 date-times: parse_rfc3339_instant checks each field, turns the
 * date into days since 1970, then seconds with the offset taken off; parse_rfc3339 bounds that to
 * the system clock's range.
 */
#include "vemo_tools/support/rfc3339.hpp"

#include <cstdint>

namespace vemo_tools::support {

namespace rfc3339_detail {

// The `n` ASCII digits at `pos` as a number; none when any of them is not a digit.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) noexcept {
    // Two comparisons, so that pos + n cannot overflow; a pos past the end gives none.
    if (pos > s.size() || s.size() - pos < n) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

bool is_leap(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) noexcept {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day ends its year. For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 584388
    // + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace rfc3339_detail

std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view s) noexcept {
    using rfc3339_detail::digits;
    const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    // digits() gives none for a text too short for its field, so by here s holds at least 19 bytes
    // and the separator checks stay within it.
    if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
        (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    // A second of 60 is added as it stands, so 23:59:60 lands on the next day's 00:00:00.
    if (*month < 1 || *month > 12 || *day < 1 || *day > rfc3339_detail::days_in_month(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0;
        // Digits past the ninth are read but dropped; fewer are scaled up: ".5" gives n = 1, then
        // 500000000.
        for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n)
            if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
        if (n == 0) return std::nullopt;
        for (; n < 9; ++n) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
        // The short-circuit keeps s[pos + 3] in range: om succeeds only when s holds pos + 6
        // bytes.
        if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        // Local time minus the offset is UTC: "14:34:56+02:00" gives 7200, and 14:34:56 less two
        // hours is 12:34:56.
        offset = (s[pos] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const std::int64_t days =
        rfc3339_detail::days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    return Rfc3339Instant{days * 86400 + *hour * 3600 + *minute * 60 + *second - offset, nanos};
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) noexcept {
    const auto instant = parse_rfc3339_instant(s);
    if (!instant) return std::nullopt;
    const std::int64_t secs = instant->seconds;
    const std::int64_t nanos = instant->nanoseconds;
    // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
    using Clock = std::chrono::system_clock;
    // One second short of the clock's maximum, so adding up to 999999999 nanoseconds cannot
    // overflow the duration; the negative side is bounded alike.
    constexpr auto bound = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    if (secs > bound || secs < -bound) return std::nullopt;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                                         std::chrono::nanoseconds(nanos)));
}

}  // namespace vemo_tools::support
