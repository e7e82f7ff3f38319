/*
 * Validates, decodes, encodes and cuts UTF-8 text. decode_at is the one place that judges a
 * sequence: it returns either the code point and its byte length or the reason for rejecting it.
 * scan runs decode_at over a whole text, skipping ASCII runs eight bytes at a time, and the
 * checking, counting and slicing functions all work from scan's first fault and its offset.
 * throw_invalid turns a fault and an offset into the std::invalid_argument text that the decoding
 * and checking functions share. The boundary functions never reject input; they walk back over
 * continuation bytes through character_start instead.
 */
#include "vemo_tools/support/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vemo_tools::support {
namespace {

// The reason a sequence was rejected. none marks a well-formed sequence, and fault_text gives
// every other value a phrase for the error message.
enum class Utf8Fault { none, truncated, stray_continuation, overlong, surrogate, too_large, bad_byte };

// Result of decode_at. code_point means something only when length is 1 to 4, and callers test
// length == 0 to detect failure.
struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;  // 0 when ill-formed
    Utf8Fault fault = Utf8Fault::none;
};

// Continuation bytes have the form 10xxxxxx, which is 0x80 to 0xBF.
constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0U) == 0x80U; }

// The bytes of a character by its first byte; 1 for a byte that starts none.
constexpr std::size_t sequence_length(unsigned char b) noexcept {
    // Only the top bits are looked at, so 0xC0 and 0xC1 still give 2 and any byte from 0xF0 up
    // gives 4 even though decode_at rejects some of them. This helper is for walking, not
    // validating.
    return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

// Where the character that holds the byte before `at` starts: at most three continuation bytes back.
std::size_t character_start(std::string_view s, std::size_t at) noexcept {
    // Requires at >= 1. The walk stops at the first non-continuation byte, at offset 0, or after
    // stepping back over three continuation bytes, so a long run of stray bytes is never scanned
    // far.
    std::size_t lead = at - 1;
    while (lead > 0 && at - lead < 4 && is_continuation(static_cast<unsigned char>(s[lead]))) --lead;
    return lead;
}

Decoded decode_at(std::string_view s, std::size_t pos) noexcept {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1, Utf8Fault::none};
    // Lead bytes are sorted by range before any later byte is read. 0x80-0xBF only continue a
    // character, 0xC0 and 0xC1 could only encode values below 0x80, 0xF5-0xF7 would start values
    // above U+10FFFF, and 0xF8-0xFF never occur.
    if (b0 < 0xC0) return {0, 0, Utf8Fault::stray_continuation};
    if (b0 < 0xC2) return {0, 0, Utf8Fault::overlong};
    if (b0 > 0xF7) return {0, 0, Utf8Fault::bad_byte};
    if (b0 > 0xF4) return {0, 0, Utf8Fault::too_large};

    const std::size_t length = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 this gives 0x03, and the loop then makes (0x03 << 6) | 0x29 = U+00E9.
    char32_t cp = b0 & (0x7FU >> length);
    for (std::size_t i = 1; i < length; ++i) {
        // A sequence that runs past the end, or meets a non-continuation byte, counts as truncated
        // and is reported at the lead byte's offset.
        if (pos + i >= s.size() || !is_continuation(static_cast<unsigned char>(s[pos + i])))
            return {0, 0, Utf8Fault::truncated};
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3FU);
    }
    // Three- and four-byte sequences whose bytes are all in range can still encode too little (E0
    // 80 80) or, from F4 90 on, too much. That is why the value is checked only after it is
    // assembled.
    if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000)) return {0, 0, Utf8Fault::overlong};
    if (cp >= 0xD800 && cp <= 0xDFFF) return {0, 0, Utf8Fault::surrogate};
    if (cp > 0x10FFFF) return {0, 0, Utf8Fault::too_large};
    return {cp, length, Utf8Fault::none};
}

const char* fault_text(Utf8Fault fault) noexcept {
    switch (fault) {
    case Utf8Fault::truncated: return "truncated sequence";
    case Utf8Fault::stray_continuation: return "unexpected continuation byte";
    case Utf8Fault::overlong: return "overlong encoding";
    case Utf8Fault::surrogate: return "encoded surrogate";
    case Utf8Fault::too_large: return "code point above U+10FFFF";
    case Utf8Fault::bad_byte: return "byte never used in UTF-8";
    case Utf8Fault::none: break;
    }
    return "ill-formed sequence";
}

[[noreturn]] void throw_invalid(std::size_t offset, Utf8Fault fault) {
    throw std::invalid_argument("invalid UTF-8 at byte offset " + std::to_string(offset) + ": " +
                                fault_text(fault));
}

// Length of the ASCII run starting at `pos`, eight bytes at a time.
std::size_t ascii_run(std::string_view s, std::size_t pos) noexcept {
    const std::size_t start = pos;
    while (pos + 8 <= s.size()) {
        std::uint64_t word = 0;
        // memcpy avoids an unaligned load. The mask tests the top bit of all eight bytes at once,
        // so byte order does not matter, and the byte loop below then finds exactly where the run
        // ends.
        std::memcpy(&word, s.data() + pos, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
        pos += 8;
    }
    while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
    return pos - start;
}

// Walks `s`; returns the first fault and its offset, and counts code points.
struct Scan {
    std::size_t offset = 0;
    Utf8Fault fault = Utf8Fault::none;
    std::size_t code_points = 0;
};

// Each ASCII byte and each decoded sequence adds one to code_points, so the count is complete only
// when no fault stopped the walk.
Scan scan(std::string_view s) noexcept {
    Scan result;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t run = ascii_run(s, pos);
        pos += run;
        result.code_points += run;
        if (pos >= s.size()) break;
        const Decoded d = decode_at(s, pos);
        if (d.length == 0) {
            result.offset = pos;
            result.fault = d.fault;
            return result;
        }
        pos += d.length;
        ++result.code_points;
    }
    return result;
}

}  // namespace

std::optional<std::size_t> find_invalid_utf8(std::string_view text) noexcept {
    const Scan s = scan(text);
    if (s.fault == Utf8Fault::none) return std::nullopt;
    return s.offset;
}

bool is_valid_utf8(std::string_view text) noexcept { return scan(text).fault == Utf8Fault::none; }

void validate_utf8(std::string_view text) {
    const Scan s = scan(text);
    if (s.fault != Utf8Fault::none) throw_invalid(s.offset, s.fault);
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) throw std::out_of_range("decode_utf8: position past the end of the text");
    const Decoded d = decode_at(text, pos);
    if (d.length == 0) throw_invalid(pos, d.fault);
    pos += d.length;
    return d.code_point;
}

std::optional<char32_t> try_decode_utf8(std::string_view text, std::size_t& pos) noexcept {
    if (pos >= text.size()) return std::nullopt;
    const Decoded d = decode_at(text, pos);
    if (d.length == 0) return std::nullopt;
    pos += d.length;
    return d.code_point;
}

// Replacement goes byte by byte: a rejected lead byte is replaced and the walk resumes at the next
// byte. So E2 82 41 becomes two U+FFFD followed by A, because 82 is then read as a stray
// continuation byte.
std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = decode_at(text, pos);
        if (d.length == 0) {
            // EF BF BD is U+FFFD in UTF-8.
            out.append("\xEF\xBF\xBD");
            ++pos;
        } else {
            out.append(text.substr(pos, d.length));
            pos += d.length;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // The range is checked before anything is appended, so out never receives a partial sequence.
    // The message shows at least four hex digits, and hex has room for eight digits plus the
    // terminator.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        throw std::invalid_argument("cannot encode U+" + [cp] {
            char hex[9];
            const int n = std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(cp));
            return std::string(hex, static_cast<std::size_t>(n));
        }() + " as UTF-8");
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // Each branch takes six bits per continuation byte from the low end. For example, U+20AC
        // gives E2 82 AC.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode_utf8(char32_t code_point) {
    std::string out;
    append_utf8(out, code_point);
    return out;
}

std::size_t boundary_after(std::string_view text, std::size_t at) noexcept {
    // A byte that starts a character, and the end of the text, are already boundaries.
    if (at >= text.size() || !is_continuation(static_cast<unsigned char>(text[at]))) return at;
    // Calling character_start with at + 1 finds the lead of the character that holds byte at, and
    // that lead's declared length bounds how far the cut may move. For E2 82 AC with at = 1, lead
    // is 0, stop is 3 and the result is 3. After 'a' 80, stop is 1, so the stray 80 is kept.
    const std::size_t lead = character_start(text, at + 1);
    const auto first = static_cast<unsigned char>(text[lead]);
    // A text that begins with continuation bytes may hold the end of a character, as far as it shows.
    const std::size_t stop = lead == 0 && is_continuation(first) ? 3 : lead + sequence_length(first);
    std::size_t end = at;
    while (end < stop && end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) ++end;
    return end;
}

std::size_t boundary_before(std::string_view text, std::size_t at) noexcept {
    // Zero and positions past the end are clamped, not rejected.
    if (at == 0 || at > text.size()) return std::min(at, text.size());
    const std::size_t lead = character_start(text, at);
    const auto first = static_cast<unsigned char>(text[lead]);
    // Backs up to the lead byte only when that character runs past the cut. For E2 82 AC 41, at =
    // 2 returns 0 and at = 3 returns 3. Only the declared length of the lead byte is checked here,
    // not its continuation bytes.
    return !is_continuation(first) && lead + sequence_length(first) > at ? lead : at;
}

std::size_t code_point_count(std::string_view text) {
    const Scan s = scan(text);
    if (s.fault != Utf8Fault::none) throw_invalid(s.offset, s.fault);
    return s.code_points;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
    validate_utf8(text);
    std::size_t pos = 0;
    // Because the text was validated first, skipping continuation bytes is enough to count
    // characters. A count of 0 gives an empty view, and a count past the end gives the whole text.
    for (; count > 0 && pos < text.size(); --count) {
        ++pos;
        while (pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
    }
    return text.substr(0, pos);
}

std::string_view last_code_points(std::string_view text, std::size_t count) {
    validate_utf8(text);
    std::size_t pos = text.size();
    for (; count > 0 && pos > 0; --count) {
        // Walks back to each lead byte. pos stops at 0 when the text has fewer than count
        // characters.
        --pos;
        while (pos > 0 && is_continuation(static_cast<unsigned char>(text[pos]))) --pos;
    }
    return text.substr(pos);
}

}  // namespace vemo_tools::support
