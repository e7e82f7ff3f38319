/*
 * Converts RFC 3339 text to and from microsecond time points and flattens an execution's streamed
 * output into plain text. Parsing goes through the support RFC 3339 reader, and formatting always
 * writes UTC with exactly three fractional digits.
 */
#include "vemo_tools/sdk/opensandbox/models.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "vemo_tools/support/rfc3339.hpp"

namespace vemo_tools::sdk::opensandbox {

TimePoint parse_time(std::string_view s) {
    // Microseconds hold every four-digit year, so far-off dates keep their order.
    const auto t = support::parse_rfc3339_instant(s);
    if (!t) throw std::invalid_argument("not an RFC 3339 time");
    // The nanoseconds are truncated to microseconds: ".4645678" gives 464567 µs on top of the
    // whole seconds.
    return TimePoint(std::chrono::seconds(t->seconds) +
                     std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(t->nanoseconds)));
}

std::string format_time(TimePoint t) {
    // Output keeps milliseconds only, so the microseconds of a TimePoint are dropped.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ms / 1000;
    std::int64_t rem = ms % 1000;
    // Division truncates toward zero, so a time before the epoch needs a borrow: ms = -1 gives
    // secs 0 and rem -1, which become secs -1 and rem 999, that is "1969-12-31T23:59:59.999Z".
    if (rem < 0) {
        rem += 1000;
        secs -= 1;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, rem);
}

std::string joined_lines(const std::vector<OutputMessage>& messages) {
    std::string out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::string_view text = messages[i].text;
        while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        if (i > 0) out += '\n';
        out += text;
    }
    return out;
}

std::string Execution::text() const {
    std::string out;
    // Standard output is taken as is, with no separator between messages.
    for (const auto& m : logs.stdout) out += m.text;
    for (const auto& r : result) {
        if (!r.text) continue;
        // A result starts a fresh line only when text precedes it without a final feed: stdout "x"
        // and result "1" give "x\n1". Results without text are skipped.
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += *r.text;
    }
    return out;
}

}  // namespace vemo_tools::sdk::opensandbox
