/*
 * Grows, fills and trims PaddedBuffer through one realloc path; every capacity asked for counts
 * JSON_PADDING past the bytes, so padded() holds after reserve and append.
 */
#include "vemo_tools/support/padded_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace vemo_tools::support {

void PaddedBuffer::reserve(std::size_t size, std::size_t limit) {
    if (size + JSON_PADDING <= capacity_) return;
    // Doubling, capped at limit plus padding: with capacity 1000, limit 4000 and size 1100, grown
    // is max(1164, 2000, 256) = 2000.
    const std::size_t grown = std::max({size + JSON_PADDING, std::min(capacity_ * 2, limit + JSON_PADDING),
                                        std::size_t{256}});
    reallocate(grown);
}

void PaddedBuffer::append(std::string_view more, std::size_t limit) {
    if (more.empty()) return;
    reserve(size_ + more.size(), limit);
    std::memcpy(bytes_ + size_, more.data(), more.size());
    size_ += more.size();
}

void PaddedBuffer::shrink(std::size_t room) {
    const std::size_t want = size_ + room + JSON_PADDING;
    if (want < capacity_) reallocate(want);
}

void PaddedBuffer::reallocate(std::size_t capacity) {
    void* moved = std::realloc(bytes_, capacity);
    // A failed realloc leaves the old block in place, so bytes_ stays valid.
    if (!moved) throw std::bad_alloc();
    bytes_ = static_cast<char*>(moved);
    capacity_ = capacity;
}

}  // namespace vemo_tools::support
