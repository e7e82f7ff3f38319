#pragma once
// How a buffer filled from a peer grows: memory is taken as bytes arrive, never as announced.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace vemo_tools::support {

// The capacity to reserve for `needed` bytes in a buffer that holds `held` and fills toward
// `stated`, the length a peer announced (none when unsaid). With a stated length: at most four
// times what is held (64 KiB at least), never beyond `stated`, and a step that would end past half
// of it stops at half, so the last step is taken from half at most and the peak (old buffer and new)
// stays within 1.5 times the stated length however much was announced. Without one: doubling.
[[nodiscard]] constexpr std::size_t grown_capacity(std::size_t held, std::size_t needed,
                                                   std::optional<std::uint64_t> stated) noexcept {
    constexpr std::size_t top = std::numeric_limits<std::size_t>::max();
    const std::size_t twice = held > top / 2 ? top : 2 * held;
    if (!stated || needed >= *stated) return std::max(needed, twice);
    const auto whole = static_cast<std::size_t>(*stated);
    constexpr std::size_t least = 64 * 1024;
    const std::size_t next = std::max({needed, least, held > top / 4 ? top : 4 * held});
    if (next >= whole) return whole;
    if (next > whole / 2) return std::max(needed, whole / 2);
    return next;
}

}  // namespace vemo_tools::support
