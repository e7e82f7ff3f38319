#pragma once
// The memory a run's record may give one output stream, and the accounting that holds it: the
// same in every wire client and backend.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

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

// The bytes one event of a run's stream (output, a result, an error) is read whole up to. An event
// past it keeps the text of its first bytes, up to the bound, and says so in the field the caller
// reads (`cut_event_text`).
inline constexpr std::size_t MAX_EVENT_BYTES = 16 * 1024 * 1024;

// Ends `text`, the part of an event's text that its first `bound` bytes held, with a line saying
// that the event of `event_bytes` bytes was cut.
inline void cut_event_text(std::string& text, std::size_t event_bytes, std::size_t bound) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "[... output cut: an event of " + std::to_string(event_bytes) + " bytes passed the bound of " +
            std::to_string(bound) + " bytes; its text is kept up to the bound ...]\n";
}

// The WARNING text for one event of `kind` ("stdout", "result", "error"...) of `event_bytes`
// bytes, of which the first `kept` were read.
[[nodiscard]] inline std::string event_cut_message(std::string_view kind, std::size_t kept, std::size_t event_bytes,
                                                   std::size_t bound) {
    return "Kept the first " + std::to_string(kept) + " bytes of one " + std::string(kind) + " event of " +
           std::to_string(event_bytes) + " bytes, over the bound of " + std::to_string(bound) +
           " bytes of one event in the execution stream";
}

}  // namespace vemo_tools::support
