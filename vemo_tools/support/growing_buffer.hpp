#pragma once
// How a buffer filled from a peer grows: memory is taken as bytes arrive, never as announced.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo_tools::support {

// Gives `text` room for `capacity` bytes, exactly: libstdc++'s reserve would round a step up to
// twice the old capacity.
inline void reserve_exactly(std::string& text, std::size_t capacity) {
    if (capacity <= text.capacity()) return;
    std::string bigger;
    bigger.reserve(capacity);
    bigger.append(text);
    text.swap(bigger);
}

// Gives `text` room for `needed` bytes and `slack` more, doubling its room as a string grows but
// never past `most` and the slack: a buffer of a bounded line or text takes its bound at most.
inline void reserve_within(std::string& text, std::size_t needed, std::size_t most, std::size_t slack = 0) {
    if (needed + slack <= text.capacity()) return;
    reserve_exactly(text, std::min(most, std::max(needed, 2 * text.capacity())) + slack);
}

// Bytes from a peer, kept toward the length it stated (none when unsaid) and taken out whole.
// They arrive into pieces that are never copied to grow. With a stated length, once a quarter of it
// has arrived the pieces (a quarter at most) are joined into one string of exactly the stated
// length and `slack` more: a body is copied a quarter, holds at most four times what arrived (64 KiB
// at least) and peaks within 1.25 times its stated length (and the slack). Without one, the pieces
// are joined once at the end into a string of exactly what arrived and `slack` more: the peak is
// within twice that and one piece (1 MiB at most). More than was stated is kept as if unsaid.
class GrowingBuffer {
public:
    // The smallest piece and the largest made ahead of what arrived.
    static constexpr std::size_t least_piece = std::size_t{64} << 10;
    static constexpr std::size_t largest_piece = std::size_t{1} << 20;

    explicit GrowingBuffer(std::optional<std::uint64_t> stated = std::nullopt, std::size_t slack = 0) noexcept;

    void append(std::string_view bytes);
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    // The bytes in one string with room for the slack past them; the buffer is left empty.
    [[nodiscard]] std::string take();

private:
    void open(std::size_t arriving);
    void join(std::size_t capacity);

    std::vector<std::string> pieces_;
    std::size_t size_ = 0;
    std::size_t slack_ = 0;
    std::optional<std::size_t> stated_;
    bool whole_ = false;  // the one piece has room for the stated length
};

}  // namespace vemo_tools::support
