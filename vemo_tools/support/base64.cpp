/*
 * Encodes bytes as standard padded base64 and decodes it in two ways: strictly, rejecting any text
 * whose length, alphabet or padding is not exact, and leniently, skipping characters outside the
 * alphabet. Both decoders look up each character's six-bit value in a table built at compile time
 * and shift it into an accumulator. Each full group of four goes to flush, which also emits the
 * one or two bytes of a shorter final group. Every rejection goes through fail, so all of them
 * throw std::invalid_argument with an "invalid base64: " prefix.
 */
#include "vemo_tools/support/base64.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace vemo_tools::support {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks table entries for characters outside the alphabet; a real sextet is at most 63, so it
// cannot collide with this value.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    // Maps each alphabet character back to its index, e.g. 'a' to 26 and '/' to 63; the cast to
    // unsigned char keeps the index within the table's 256 entries.
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_table();

std::uint8_t sextet(char c) noexcept { return kDecode[static_cast<unsigned char>(c)]; }

[[noreturn]] void fail(const std::string& why) { throw std::invalid_argument("invalid base64: " + why); }

// Quotes printable characters other than space and writes the rest in hex, so blanks and control
// bytes show up in error messages, e.g. a newline reads "byte 0x0a".
std::string describe(char c) {
    const auto b = static_cast<unsigned char>(c);
    char buf[32];
    if (b > 0x20 && b < 0x7F) {
        std::snprintf(buf, sizeof buf, "'%c'", c);
    } else {
        std::snprintf(buf, sizeof buf, "byte 0x%02x", b);
    }
    return buf;
}

// Appends the bytes of `count` (2..4) sextets held in `acc` (high bits first).
void flush(Bytes& out, std::uint32_t acc, int count) {
    if (count == 4) {
        out += static_cast<char>((acc >> 16) & 0xFF);
        out += static_cast<char>((acc >> 8) & 0xFF);
        out += static_cast<char>(acc & 0xFF);
    } else if (count == 3) {
        // Three sextets hold 18 bits: the top 16 are two bytes and the low 2 bits are dropped.
        out += static_cast<char>((acc >> 10) & 0xFF);
        out += static_cast<char>((acc >> 2) & 0xFF);
    } else if (count == 2) {
        // Two sextets hold 12 bits: one byte plus 4 dropped bits.
        out += static_cast<char>((acc >> 4) & 0xFF);
    }
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Each started group of three bytes becomes four characters, so 5 bytes reserve (5+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += kAlphabet[(v >> 6) & 0x3F];
        out += kAlphabet[v & 0x3F];
    }
    // rest is 0, 1 or 2. Leftover bytes are shifted into the top of a 24-bit group so the same
    // shifts yield their characters, and the missing characters are written as "=", e.g. "M"
    // becomes "TQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += kAlphabet[(v >> 6) & 0x3F];
        out += '=';
    }
    return out;
}

Bytes base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) fail("length " + std::to_string(text.size()) + " is not a multiple of 4");
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::size_t data_end = text.size() - padding;

    Bytes out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int count = 0;
    for (std::size_t i = 0; i < data_end; ++i) {
        const std::uint8_t v = sextet(text[i]);
        if (v == kInvalid) {
            if (text[i] == '=') fail("padding at offset " + std::to_string(i) + " before the end");
            fail(describe(text[i]) + " at offset " + std::to_string(i) + " is not in the alphabet");
        }
        acc = (acc << 6) | v;
        if (++count == 4) {
            flush(out, acc, 4);
            acc = 0;
            count = 0;
        }
    }
    // One or two "=" complete a last group of three or two characters; three never do.
    if (padding > 0 && count + static_cast<int>(padding) != 4)
        fail("padding at offset " + std::to_string(data_end) + " before the end");
    // Without padding count is 0 here; with one "=" it is 3 (two bytes), and with two it is 2 (one
    // byte).
    flush(out, acc, count);
    return out;
}

Bytes base64_decode_lenient(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int count = 0;
    int pads = 0;
    std::size_t data_chars = 0;
    for (const char c : text) {
        if (c == '=') {
            // Padding counts only after two or more characters of a group; once it completes the
            // group, the data ends.
            if (count >= 2 && count + ++pads >= 4) {
                flush(out, acc, count);
                return out;
            }
            continue;
        }
        const std::uint8_t v = sextet(c);
        // Characters outside the alphabet, blanks and line breaks included, are skipped and leave
        // pads unchanged.
        if (v == kInvalid) continue;
        // A data character after an incomplete padding discards it: in "AB=C", the "=" is
        // forgotten and C becomes the third sextet.
        pads = 0;
        ++data_chars;
        acc = (acc << 6) | v;
        if (++count == 4) {
            flush(out, acc, 4);
            acc = 0;
            count = 0;
        }
    }
    // Five data characters, for instance, leave count at 1, and 6 bits cannot make a byte.
    if (count == 1)
        fail("number of data characters (" + std::to_string(data_chars) +
             ") cannot be 1 more than a multiple of 4");
    // Two or three leftover sextets whose padding never completed the group.
    if (count != 0) fail("incorrect padding");
    return out;
}

}  // namespace vemo_tools::support
