#pragma once
// The memory a run's record may give one output stream, and the accounting that holds it: the
// same in every wire client and backend.

#include <algorithm>
#include <cstddef>

namespace vemo_tools::support {

// The memory one stream's output may take in the record of a run (each piece counted with the
// bookkeeping of its entry).
inline constexpr std::size_t MAX_KEPT_OUTPUT_BYTES = 32 * 1024 * 1024;

// Admits `cost` more bytes into a stream's record that holds `kept` under `bound`. Once a cost does
// not fit, `over` is set for good, `kept` drops to zero and nothing more is admitted: the caller
// then lets go of what the record holds.
[[nodiscard]] inline bool keep_within(std::size_t& kept, bool& over, std::size_t cost, std::size_t bound) noexcept {
    if (over) return false;
    if (cost > bound - std::min(kept, bound)) {
        over = true;
        kept = 0;
        return false;
    }
    kept += cost;
    return true;
}

}  // namespace vemo_tools::support
