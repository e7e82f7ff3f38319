#pragma once
// A byte buffer for readers of outside bytes: grown with realloc, so that a large buffer is moved
// by remapping its pages (growing it copies nothing and touches each page once), never past its
// bound, and always followed by JSON_PADDING readable bytes so that parse_json reads it in place.

#include <cstddef>
#include <cstdlib>
#include <ostream>
#include <string_view>
#include <utility>

#include "vemo_tools/support/json.hpp"

namespace vemo_tools::support {

class PaddedBuffer {
public:
    PaddedBuffer() = default;
    PaddedBuffer(const PaddedBuffer& other) { append(other.view(), other.size()); }
    PaddedBuffer(PaddedBuffer&& other) noexcept { swap(other); }
    // By value: the old buffer goes with `other`, never kept.
    PaddedBuffer& operator=(PaddedBuffer other) noexcept {
        swap(other);
        return *this;
    }
    ~PaddedBuffer() { std::free(bytes_); }

    // Room for `size` bytes and the padding: at least twice the capacity, but never past `limit`
    // (which `size` must not pass) and the padding.
    void reserve(std::size_t size, std::size_t limit);
    // Appends `more`; the size must stay within `limit`.
    void append(std::string_view more, std::size_t limit);
    // Keeps the first `size` bytes, within what reserve() made room for.
    void resize(std::size_t size) noexcept { size_ = size; }
    // Gives back all but what the bytes held and `room` more need.
    void shrink(std::size_t room);
    void clear() noexcept { size_ = 0; }
    // Clears and gives the memory back when it holds more than `kept` bytes.
    void clear_keeping(std::size_t kept) noexcept {
        if (capacity_ > kept) *this = PaddedBuffer();
        size_ = 0;
    }
    void swap(PaddedBuffer& other) noexcept {
        std::swap(bytes_, other.bytes_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    [[nodiscard]] char* data() noexcept { return bytes_; }
    [[nodiscard]] const char* data() const noexcept { return bytes_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::string_view view() const noexcept { return {bytes_, size_}; }
    // The buffer goes on for JSON_PADDING bytes past the data.
    [[nodiscard]] bool padded() const noexcept { return capacity_ >= size_ + JSON_PADDING; }
    operator std::string_view() const noexcept { return view(); }  // NOLINT: read as text wherever text is

    friend bool operator==(const PaddedBuffer& a, const PaddedBuffer& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const PaddedBuffer& a, std::string_view b) noexcept { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, const PaddedBuffer& d) { return out << d.view(); }

private:
    void reallocate(std::size_t capacity);
    char* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace vemo_tools::support
