#pragma once
// A JSON string decoded as its bytes arrive, for the readers of a line too long to hold: what an
// escape stands for, and the UTF-16 units of \u escapes made UTF-8 as a whole line's parser makes
// them.

#include <cstdint>
#include <string>

#include "vemo_tools/support/utf8.hpp"

namespace vemo_tools::support {

// The value of a hex digit; -1 for another character.
[[nodiscard]] constexpr int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte a backslash and `c` stand for; -1 when they are no escape of one byte ('u' included).
[[nodiscard]] constexpr int escaped_byte(char c) noexcept {
    switch (c) {
        case '"':
        case '\\':
        case '/': return c;
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return -1;
    }
}

// The units of \u escapes: a surrogate pair makes one character, a lone surrogate reads as U+FFFD.
class Utf16Units {
public:
    // Appends to `out` what `unit` ends: nothing for a high surrogate, which waits for its pair.
    void add(std::uint32_t unit, std::string& out) {
        if (high_ != 0) {
            const std::uint32_t high = high_;
            high_ = 0;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00)));
                return;
            }
            append_utf8(out, U'\uFFFD');
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            high_ = unit;
            return;
        }
        append_utf8(out, unit >= 0xDC00 && unit <= 0xDFFF ? U'\uFFFD' : static_cast<char32_t>(unit));
    }

    // Something other than a \u escape follows: a high surrogate waiting reads as U+FFFD.
    void end(std::string& out) {
        if (high_ == 0) return;
        high_ = 0;
        append_utf8(out, U'\uFFFD');
    }

    [[nodiscard]] bool waiting() const noexcept { return high_ != 0; }

private:
    std::uint32_t high_ = 0;
};

}  // namespace vemo_tools::support
