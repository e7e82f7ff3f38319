#pragma once
// Reading RFC 3339 date-times ("2025-07-16T12:34:56.5Z", "2025-07-16T14:34:56+02:00") from outside
// the process: credential expiry, service records.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vemo_tools::support {

// "YYYY-MM-DD" "T" (or "t" or a space) "hh:mm:ss", an optional fraction of one or more digits
// (kept to the nanosecond), then "Z" (or "z") or "+hh:mm" / "-hh:mm". Every field has exactly its
// digits, the date exists (2019-02-29 does not), hours are 00-23, minutes 00-59, seconds 00-60 (a
// leap second reads as the next second), offsets at most 23:59. None when the text is anything else
// or lies beyond the clock's range.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) noexcept;

// The same reading as seconds since 1970 plus the fraction in nanoseconds, for every four-digit
// year: for clocks of a coarser tick than the system clock's.
struct Rfc3339Instant {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;  // 0 to 999,999,999
};
[[nodiscard]] std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view text) noexcept;

}  // namespace vemo_tools::support
