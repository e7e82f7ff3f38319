/*
 * TextCodec converts between UTF-8, ASCII or Latin-1 bytes and UTF-8 text, with the strict, ignore
 * or replace error mode chosen at construction. decode first finds the longest prefix that needs
 * no change, and when that prefix is the whole input it returns a view of the input. Otherwise it
 * copies the input into caller storage and handles each invalid run according to the mode. encode
 * goes the other way, from UTF-8 to the target encoding. scan is shared by both directions and
 * measures invalid runs by the maximal-subpart rule, so one bad run costs exactly one replacement.
 */
#include "vemo_tools/sdk/mcp/codec.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/support/utf8.hpp"

namespace vemo_tools::sdk::mcp::detail {
namespace {

// Lowers the name and maps '_' to '-', so "UTF_8" and "utf8" both match. Error handler names get
// no such treatment.
std::string normalize(std::string_view name) {
    std::string out;
    for (char c : name) {
        char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(l == '_' ? '-' : l);
    }
    return out;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or the negated length of its maximal invalid
// prefix (at least 1), as Unicode's "maximal subpart" rule counts it.
int scan(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    // The lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF take the else branch, and each is an invalid
    // run of one byte.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        // The narrowed ranges after 0xE0, 0xED, 0xF0 and 0xF4 reject overlong forms, surrogates
        // and values above the Unicode maximum at the second byte.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return -k;
        unsigned char d = b(i + k);
        if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return -k;
        cp = (cp << 6) | (d & 0x3F);
    }
    return need + 1;
}

}  // namespace

TextCodec::TextCodec(std::string_view encoding, std::string_view errors) {
    const std::string e = normalize(encoding);
    if (e == "utf-8" || e == "utf8" || e == "u8") {
        enc_ = Enc::utf8;
    } else if (e == "ascii" || e == "us-ascii" || e == "646") {
        enc_ = Enc::ascii;
    } else if (e == "latin-1" || e == "latin1" || e == "iso-8859-1" || e == "iso8859-1" || e == "l1") {
        enc_ = Enc::latin1;
    } else {
        throw std::invalid_argument(fmt::format("unknown encoding: {}", encoding));
    }
    if (errors == "strict") {
        err_ = Err::strict;
    } else if (errors == "ignore") {
        err_ = Err::ignore;
    } else if (errors == "replace") {
        err_ = Err::replace;
    } else {
        throw std::invalid_argument(fmt::format("unknown error handler name '{}'", errors));
    }
}

std::size_t TextCodec::valid_prefix(std::string_view bytes) const {
    // Latin-1 reports no valid prefix, so decode converts every byte itself.
    if (enc_ == Enc::latin1) return 0;  // every byte above 0x7F becomes two
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (;;) {
        // Eight ASCII bytes at a time: the common case costs next to nothing.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            // A set high bit in any of the eight bytes stops the fast path; the byte-wise loop
            // then finds which byte it is. memcpy avoids an unaligned read.
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
        // For ASCII, the first byte of 0x80 or more ends the valid prefix.
        if (i == n || enc_ == Enc::ascii) return i;
        char32_t cp = 0;
        const int len = scan(bytes, i, cp);
        if (len < 0) return i;
        i += static_cast<std::size_t>(len);
    }
}

std::string_view TextCodec::decode(std::string_view bytes, std::string& storage) const {
    const std::size_t valid = valid_prefix(bytes);
    // The returned view points into `bytes` here and into `storage` below, so the caller must keep
    // whichever one applies alive.
    if (valid == bytes.size()) return bytes;
    storage.clear();
    storage.reserve(bytes.size());
    storage.append(bytes.substr(0, valid));
    for (std::size_t i = valid; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (enc_ == Enc::latin1) {
            support::append_utf8(storage, c);
            ++i;
            continue;
        }
        int n;
        char32_t cp = 0;
        if (enc_ == Enc::ascii) {
            // Under ASCII, every byte of 0x80 or more is an invalid run of length one.
            n = c < 0x80 ? 1 : -1;
        } else {
            n = scan(bytes, i, cp);
        }
        if (n > 0) {
            storage.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
            continue;
        }
        if (err_ == Err::strict)
            throw ProtocolError(fmt::format("output of the MCP server is not valid {}",
                                            enc_ == Enc::ascii ? "ascii" : "utf-8"));
        // Replace appends one replacement sequence per invalid run; ignore appends nothing. Both
        // skip the run's -n bytes.
        if (err_ == Err::replace) storage.append(kReplacement);
        i += static_cast<std::size_t>(-n);
    }
    return storage;
}

std::string TextCodec::decode(std::string_view bytes) const {
    std::string storage;
    const std::string_view text = decode(bytes, storage);
    // When the view points into the local storage, that string is returned whole rather than
    // copied again.
    if (text.data() == storage.data()) return storage;
    return std::string(text);
}

std::string TextCodec::encode(std::string_view utf8) const {
    // For UTF-8 the input is returned unchanged, even when it holds invalid sequences.
    if (enc_ == Enc::utf8) return std::string(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        int n = scan(utf8, i, cp);
        // An invalid run is skipped by its own length, so a truncated three-byte sequence counts
        // as one unencodable character.
        std::size_t step = static_cast<std::size_t>(n > 0 ? n : -n);
        // ASCII accepts code points below 0x80, and Latin-1 accepts those below 0x100, each
        // written as a single byte.
        const char32_t limit = enc_ == Enc::ascii ? 0x80 : 0x100;
        if (n > 0 && cp < limit) {
            out.push_back(static_cast<char>(cp));
        } else if (err_ == Err::strict) {
            throw std::invalid_argument(fmt::format("message to the MCP server cannot be encoded as {}",
                                                    enc_ == Enc::ascii ? "ascii" : "latin-1"));
        } else if (err_ == Err::replace) {
            out.push_back('?');
        }
        i += step;
    }
    return out;
}

}  // namespace vemo_tools::sdk::mcp::detail
