#include "vemo_tools/support/growing_buffer.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vemo_tools::support {

namespace {

constexpr std::size_t top = std::numeric_limits<std::size_t>::max();

std::size_t saturated_sum(std::size_t a, std::size_t b) noexcept { return a > top - b ? top : a + b; }

}  // namespace

GrowingBuffer::GrowingBuffer(std::optional<std::uint64_t> stated, std::size_t slack) noexcept : slack_(slack) {
    // A length no string could hold is as good as unsaid: the bytes will never reach it.
    if (stated && *stated < top / 2) stated_ = static_cast<std::size_t>(*stated);
}

void GrowingBuffer::append(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!pieces_.empty()) {
            std::string& last = pieces_.back();
            const std::size_t n = std::min(last.capacity() - last.size(), bytes.size());
            last.append(bytes.data(), n);
            size_ += n;
            bytes.remove_prefix(n);
            if (bytes.empty()) return;
        }
        open(bytes.size());
    }
}

// Makes room for more of `arriving` bytes, none of which fit.
void GrowingBuffer::open(std::size_t arriving) {
    const std::size_t needed = saturated_sum(size_, arriving);
    if (stated_ && (whole_ || needed > *stated_)) stated_.reset();
    const std::size_t quarter = stated_ ? *stated_ / 4 + (*stated_ % 4 != 0) : top;
    if (stated_ && (*stated_ <= least_piece || needed >= quarter)) {
        join(saturated_sum(*stated_, slack_));
        whole_ = true;
        return;
    }
    // Before the join the pieces stay within a quarter of the stated length.
    const std::size_t room = std::min(std::clamp(size_ / 4, least_piece, largest_piece), quarter - size_);
    reserve_exactly(pieces_.emplace_back(), std::max(room, arriving));
}

// Copies the pieces into one string of `capacity`, each given back once copied.
void GrowingBuffer::join(std::size_t capacity) {
    std::string whole;
    reserve_exactly(whole, capacity);
    for (std::string& piece : pieces_) {
        whole.append(piece);
        std::string().swap(piece);
    }
    pieces_.clear();
    pieces_.push_back(std::move(whole));
}

std::string GrowingBuffer::take() {
    const std::size_t exact = saturated_sum(size_, slack_);
    // A piece with no more room than asked for is handed over as it is.
    if (pieces_.size() != 1 || (!whole_ && pieces_.front().capacity() > std::max(exact, std::size_t{32}))) {
        join(exact);
    }
    std::string out = pieces_.empty() ? std::string() : std::move(pieces_.front());
    pieces_.clear();
    size_ = 0;
    stated_.reset();
    whole_ = false;
    return out;
}

}  // namespace vemo_tools::support
