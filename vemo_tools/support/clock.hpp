#pragma once
// Time limits on the steady clock. A limit given in Seconds may lie beyond the clock's range
// (infinity included); converting it saturates instead of overflowing.

#include <chrono>
#include <optional>

#include "vemo_tools/support/types.hpp"

namespace vemo_tools::support {

using SteadyClock = std::chrono::steady_clock;

// `limit` as a clock duration, rounded up: zero for a limit that is not positive (NaN included),
// the largest duration for one beyond the clock's range.
[[nodiscard]] inline SteadyClock::duration to_clock_duration(Seconds limit) noexcept {
    using Duration = SteadyClock::duration;
    if (!(limit.count() > 0)) return Duration::zero();
    // The largest duration as a double rounds up past it: anything at or above it saturates.
    if (limit >= std::chrono::duration<double, Duration::period>(Duration::max())) return Duration::max();
    const auto whole = std::chrono::duration_cast<Duration>(limit);
    return whole < limit ? whole + Duration(1) : whole;
}

// The moment `limit` after `from`, saturated at the clock's last moment.
[[nodiscard]] inline SteadyClock::time_point deadline_after(Seconds limit,
                                                           SteadyClock::time_point from = SteadyClock::now()) noexcept {
    const SteadyClock::duration span = to_clock_duration(limit);
    if (span >= SteadyClock::time_point::max() - from) return SteadyClock::time_point::max();
    return from + span;
}

// What is left until `deadline`; never zero or less, so that a limit used up still reads as a limit
// (one that ends at once), not as none. Not for a step about to begin: see Deadline::begin_step.
[[nodiscard]] inline Seconds time_left(SteadyClock::time_point deadline) noexcept {
    const SteadyClock::time_point now = SteadyClock::now();
    if (deadline <= now) return Seconds(1e-6);
    return std::chrono::duration_cast<Seconds>(deadline - now);
}

// The one deadline of a call under a limit of the caller's, taken when the call began: every step
// of the call (an upload, a session start, a request, its reply) is awaited within it
// (support::within), so that together they end within the limit, whatever each peer does.
// Without a limit every step runs unbounded.
class Deadline {
public:
    // No limit.
    Deadline() = default;
    // The limit from now; none: no limit.
    explicit Deadline(std::optional<Seconds> limit) : limit_(limit) {
        if (limit_) at_ = deadline_after(*limit_);
    }

    [[nodiscard]] const std::optional<Seconds>& limit() const noexcept { return limit_; }
    [[nodiscard]] SteadyClock::time_point at() const noexcept { return at_; }
    // What is left (see time_left); none without a limit.
    [[nodiscard]] std::optional<Seconds> left() const noexcept {
        if (!limit_) return std::nullopt;
        return time_left(at_);
    }
    [[nodiscard]] bool passed() const noexcept { return limit_ && SteadyClock::now() >= at_; }
    // What is left for a step that begins now (none without a limit). Once the deadline has passed
    // the step must not begin at all, for a cancellation cannot take back what it sends at once (a
    // socket writes a request as the write is started): this throws expire()'s TimeoutError instead.
    [[nodiscard]] std::optional<Seconds> begin_step() const {
        if (!limit_) return std::nullopt;
        const SteadyClock::time_point now = SteadyClock::now();
        if (now >= at_) expire();
        return std::chrono::duration_cast<Seconds>(at_ - now);
    }
    // Leaves `pause` out of the limit (a step that is not the call's to pay for): the deadline
    // moves that much later, saturated; without a limit nothing changes.
    void leave_out(SteadyClock::duration pause) noexcept {
        if (!limit_ || pause <= SteadyClock::duration::zero()) return;
        at_ = pause >= SteadyClock::time_point::max() - at_ ? SteadyClock::time_point::max() : at_ + pause;
    }
    // Throws the TimeoutError of a step this deadline ended, naming the whole limit.
    [[noreturn]] void expire() const;

private:
    std::optional<Seconds> limit_;
    SteadyClock::time_point at_{};
};

}  // namespace vemo_tools::support
