#pragma once
// The memory a run's record may give one output stream, and the accounting that holds it: the
// same in every wire client and backend.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vemo_tools/support/growing_buffer.hpp"
#include "vemo_tools/support/secret.hpp"

namespace vemo_tools::support {

// The memory one stream's output may take in the record of a run (each piece counted with the
// bookkeeping of its entry).
inline constexpr std::size_t MAX_KEPT_OUTPUT_BYTES = 32 * 1024 * 1024;

// The longest event (one line of a run's stream) read whole. Past it an event that carries text
// keeps the newest part of its text, followed by event_cut_notice.
inline constexpr std::size_t MAX_EVENT_BYTES = 16 * 1024 * 1024;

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

// The line that follows the text kept of an event of `event_bytes` over `bound`, whose text lost
// `dropped_bytes`.
[[nodiscard]] inline std::string event_cut_notice(std::size_t event_bytes, std::size_t dropped_bytes,
                                                  std::size_t bound = MAX_EVENT_BYTES) {
    return "[... output cut: an event of " + std::to_string(event_bytes) + " bytes passed the bound of " +
           std::to_string(bound) + " bytes; " + std::to_string(dropped_bytes) + " bytes of its text were dropped ...]";
}

// Ends `text`, the newest part kept of the text of an event cut at `bound`, with event_cut_notice
// on a line of its own.
inline void end_cut_text(std::string& text, std::size_t event_bytes, std::size_t dropped_bytes, std::size_t bound) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += event_cut_notice(event_bytes, dropped_bytes, bound);
    text += '\n';
}

// The WARNING text for one event of `kind` ("stdout", "result", "error"...) of `event_bytes` bytes,
// cut at `bound`, whose texts the caller reads kept `kept_bytes` and lost `dropped_bytes`.
[[nodiscard]] inline std::string event_cut_message(std::string_view kind, std::size_t kept_bytes,
                                                   std::size_t dropped_bytes, std::size_t event_bytes,
                                                   std::size_t bound) {
    return "Cut one " + std::string(kind) + " event of " + std::to_string(event_bytes) + " bytes at the bound of " +
           std::to_string(bound) + " bytes of one event in the run's stream: its text kept " +
           std::to_string(kept_bytes) + " bytes and lost " + std::to_string(dropped_bytes);
}

// The newest bytes of a text that arrives in pieces, at most `bound` of them: memory is taken as
// bytes arrive and never passes the bound (and room for a notice), whatever the text's length;
// each byte costs O(1).
class KeptTail {
public:
    explicit KeptTail(std::size_t bound) : bound_(bound) {}

    void append(std::string_view piece) {
        seen_ += piece.size();
        if (bound_ == 0) return;
        if (piece.size() >= bound_) {
            piece.remove_prefix(piece.size() - bound_);
            buffer_.clear();
            grow(bound_);
            buffer_.assign(piece);
            start_ = 0;
            return;
        }
        if (buffer_.size() < bound_) {
            const std::size_t fits = std::min(piece.size(), bound_ - buffer_.size());
            reserve_within(buffer_, buffer_.size() + fits, bound_, NOTICE_ROOM);
            buffer_.append(piece.substr(0, fits));
            piece.remove_prefix(fits);
        }
        // Full: the buffer turns as a ring, `start_` at its oldest byte.
        while (!piece.empty()) {
            const std::size_t run = std::min(piece.size(), bound_ - start_);
            std::copy_n(piece.data(), run, buffer_.data() + start_);
            piece.remove_prefix(run);
            start_ = (start_ + run) % bound_;
        }
    }

    // Every byte appended so far, and those still kept.
    [[nodiscard]] std::size_t seen() const noexcept { return seen_; }
    [[nodiscard]] std::size_t kept() const noexcept { return buffer_.size(); }

    // Spare capacity past the bound: the owner may append a notice to what it takes.
    static constexpr std::size_t NOTICE_ROOM = 256;

    // The kept bytes in order, with NOTICE_ROOM to spare; the tail is emptied.
    [[nodiscard]] std::string take() {
        std::rotate(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end());
        start_ = 0;
        grow(buffer_.size());
        std::string out = std::move(buffer_);
        buffer_ = std::string();
        seen_ = 0;
        return out;
    }

private:
    void grow(std::size_t capacity) { reserve_exactly(buffer_, capacity + NOTICE_ROOM); }

    std::size_t bound_;
    std::string buffer_;
    std::size_t start_ = 0;
    std::size_t seen_ = 0;
};

// One text of an event past the bound as it was read: its newest bytes (those it may keep and a
// margin before them), how many it had, and how many texts ended before it.
struct KeptText {
    std::string kept;
    std::size_t seen = 0;
    std::size_t order = 0;
};

// `sizes`, the bytes each text of one event may keep, brought within `bound`: one shorter than its
// share keeps all of it, the longer ones keep equal shares, so a short name survives a long value.
template <std::size_t N>
void share_bound(std::array<std::size_t, N>& sizes, std::size_t bound) {
    std::size_t total = 0;
    for (const std::size_t size : sizes) total += size;
    if (total <= bound) return;
    std::array<std::size_t, N> sorted = sizes;
    std::sort(sorted.begin(), sorted.end());
    std::size_t left = bound;
    std::size_t share = 0;
    for (std::size_t i = 0; i < N; ++i) {
        share = left / (N - i);
        if (sorted[i] > share) break;
        left -= sorted[i];
    }
    for (std::size_t& size : sizes) size = std::min(size, share);
}

// What the caller gets of a text that keeps its newest `keep` bytes: those bytes from the first
// character on, masked by `scrubber` when given (a secret the cut splits is masked whole, read
// back into the margin), else in the text's own buffer, with room for a notice; and of the bytes
// the text had, those it kept and those it lost.
struct CutText {
    std::string text;
    std::size_t kept = 0;
    std::size_t lost = 0;
};
[[nodiscard]] CutText cut_text(KeptText text, std::size_t keep, const Scrubber* scrubber = nullptr);

// The texts the caller reads of one event past `bound` (the others none), sharing it: each as the
// caller gets it, and what they kept and lost in all.
template <std::size_t N>
struct SharedTexts {
    std::array<std::optional<std::string>, N> texts;
    std::size_t kept = 0;
    std::size_t lost = 0;
    std::optional<std::size_t> last_cut;  // of the texts that lost bytes, the one that ended last
};
template <std::size_t N>
[[nodiscard]] SharedTexts<N> share_texts(std::array<std::optional<KeptText>, N>& texts, std::size_t bound,
                                         const Scrubber* scrubber = nullptr) {
    std::array<std::size_t, N> keep{};
    for (std::size_t i = 0; i < N; ++i) keep[i] = texts[i] ? std::min(texts[i]->seen, bound) : 0;
    share_bound(keep, bound);
    SharedTexts<N> shared;
    std::size_t last_order = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (!texts[i]) continue;
        const std::size_t order = texts[i]->order;
        CutText cut = cut_text(std::move(*texts[i]), keep[i], scrubber);
        texts[i].reset();
        shared.kept += cut.kept;
        shared.lost += cut.lost;
        if (cut.lost > 0 && (!shared.last_cut || order >= last_order)) {
            shared.last_cut = i;
            last_order = order;
        }
        shared.texts[i] = std::move(cut.text);
    }
    return shared;
}

}  // namespace vemo_tools::support
