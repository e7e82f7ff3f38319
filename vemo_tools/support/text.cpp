/*
 * Renders text, doubles and JSON values in Python's repr layout, and strips white space by a
 * Python-style rule over UTF-8. Strings go byte by byte: ASCII passes through a shared escape
 * table, and other code points are decoded, then either copied or hex-escaped, depending on
 * whether they fall in the sorted kNonPrintable ranges. Doubles take their shortest round-trip
 * digits from std::to_chars and are then laid out in fixed or exponent form; number_text builds on
 * that. JSON values recurse through append_json_repr, which uses the string and bytes reprs for
 * leaves and object keys.
 */
#include "vemo_tools/support/text.hpp"

#include "vemo_tools/support/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace vemo_tools::support {
namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

constexpr CodePointRange kNonPrintable[] = {
#include "vemo_tools/support/unicode_nonprintable.inc"
};

// Fails the build unless the generated table is in ascending order under the same comparison that
// lower_bound uses below.
static_assert(std::is_sorted(std::begin(kNonPrintable), std::end(kNonPrintable),
                             [](const CodePointRange& a, const CodePointRange& b) {
                                 return a.last < b.first;
                             }));

// lower_bound finds the first range whose last is at least cp; cp is non-printable only if it also
// reaches that range's first, and a code point past every range finds the end and counts as
// printable.
bool is_printable_non_ascii(char32_t cp) noexcept {
    const auto* it = std::lower_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                                      [](const CodePointRange& r, char32_t c) { return r.last < c; });
    return it == std::end(kNonPrintable) || cp < it->first;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex_escape(std::string& out, char kind, char32_t value, int digits) {
    out += '\\';
    out += kind;
    // Writes exactly `digits` hex digits, from the most significant nibble down and zero-padded:
    // value 0x7 with 2 digits gives \x07.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xFU];
}

// The quote Python picks: ' unless the text holds ' and no ".
char choose_quote(std::string_view text) noexcept {
    // Only text holding ' and no " switches to ": it's gives "it's", while text holding both keeps
    // ' and escapes each ' inside.
    const bool single = text.find('\'') != std::string_view::npos;
    const bool dbl = text.find('"') != std::string_view::npos;
    return single && !dbl ? '"' : '\'';
}

// Escapes shared by str and bytes reprs; false when `c` needs no escape.
bool append_ascii_escape(std::string& out, unsigned char c, char quote) {
    switch (c) {
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: break;
    }
    // Only the chosen quote is escaped; the other quote character is printed bare.
    if (c == static_cast<unsigned char>(quote)) {
        out += '\\';
        out += static_cast<char>(c);
        return true;
    }
    // The remaining control bytes and DEL become \xNN; printable ASCII returns false so that the
    // caller copies it.
    if (c < 0x20 || c == 0x7F) {
        append_hex_escape(out, 'x', c, 2);
        return true;
    }
    return false;
}

void append_str_repr(std::string& out, std::string_view text) {
    const char quote = choose_quote(text);
    out.reserve(out.size() + text.size() + 2);
    out += quote;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            if (!append_ascii_escape(out, c, quote)) out += static_cast<char>(c);
            ++pos;
            continue;
        }
        // decode_utf8 moves pos past the whole sequence, so a printable character is copied as its
        // own bytes.
        const std::size_t start = pos;
        const char32_t cp = decode_utf8(text, pos);
        if (is_printable_non_ascii(cp)) {
            out.append(text.substr(start, pos - start));
        } else if (cp <= 0xFF) {
            append_hex_escape(out, 'x', cp, 2);
        } else if (cp <= 0xFFFF) {
            append_hex_escape(out, 'u', cp, 4);
        } else {
            append_hex_escape(out, 'U', cp, 8);
        }
    }
    out += quote;
}

template <class Container>
void append_bytes_repr(std::string& out, const Container& bytes) {
    // Each byte is judged alone, with no UTF-8 decoding, so every byte from 0x80 up prints as
    // \xNN.
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const char quote = choose_quote(view);
    out += 'b';
    out += quote;
    for (const char ch : view) {
        const auto c = static_cast<unsigned char>(ch);
        if (append_ascii_escape(out, c, quote)) continue;
        if (c >= 0x80) {
            append_hex_escape(out, 'x', c, 2);
        } else {
            out += ch;
        }
    }
    out += quote;
}

template <class J>
void append_json_repr(std::string& out, const J& value) {
    using Kind = typename J::value_t;
    switch (value.type()) {
    case Kind::null:
    // A discarded value has no Python counterpart and prints as None, like null.
    case Kind::discarded: out += "None"; return;
    case Kind::boolean: out += value.template get<bool>() ? "True" : "False"; return;
    case Kind::number_integer: out += std::to_string(value.template get<std::int64_t>()); return;
    case Kind::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); return;
    case Kind::number_float: out += py_repr(value.template get<double>()); return;
    case Kind::string: append_str_repr(out, value.template get_ref<const std::string&>()); return;
    case Kind::binary: append_bytes_repr(out, value.get_binary()); return;
    case Kind::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            append_json_repr(out, item);
        }
        out += ']';
        return;
    }
    case Kind::object: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            // Keys print as quoted strings, in the order the JSON type iterates: sorted for json,
            // insertion order for ordered_json.
            append_str_repr(out, it.key());
            out += ": ";
            append_json_repr(out, it.value());
        }
        out += '}';
        return;
    }
    }
}

}  // namespace

std::string py_repr(std::string_view text) {
    std::string out;
    append_str_repr(out, text);
    return out;
}

std::string py_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

    // Shortest round-trip digits in the form [-]d[.ddd]e±XX, then laid out by Python's rule.
    std::array<char, 64> buf{};
    // Scientific format without a precision gives the shortest digits that read back to the same
    // double: 1234.5 becomes 1.2345e+03, so digits is 12345 and exponent is 3.
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    const std::size_t e_pos = sci.find('e');
    const bool negative = sci.front() == '-';
    std::string digits;
    for (const char c : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0)))
        if (c != '.') digits += c;
    int exponent = 0;
    const std::string_view exp_text = sci.substr(e_pos + 1);
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                    exponent);

    std::string out = negative ? "-" : "";
    // Exponent form is used below 1e-4 and from 1e16 up, with at least two exponent digits: 1e16
    // gives 1e+16, and 1.5e-5 gives 1.5e-05.
    if (exponent < -4 || exponent >= 16) {
        out += digits.front();
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
        return out;
    }
    // 1234.5 has point 4 and gives 1234.5; 0.00123 has exponent -3 and point -2 and gives 0.00123;
    // 100.0 has the single digit 1 and point 3 and gives 100.0.
    const int point = exponent + 1;  // digits before the decimal point
    const auto ndigits = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point < ndigits) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else {
        out += digits;
        out.append(static_cast<std::size_t>(point - ndigits), '0');
        out += ".0";
    }
    return out;
}

template <detail::JsonValue J>
std::string py_repr(const J& value) {
    std::string out;
    append_json_repr(out, value);
    return out;
}
// The template is defined in this file, so only these two JSON types link.
template std::string py_repr<nlohmann::json>(const nlohmann::json&);
template std::string py_repr<nlohmann::ordered_json>(const nlohmann::ordered_json&);

std::string number_text(double value) {
    if (value == 0) return "0";  // also -0.0: a whole number has no sign of zero
    std::string text = py_repr(value);
    // Whole values drop the trailing .0, so 3.0 gives 3, while 2.5 and 1e+16 keep their form.
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

bool is_py_whitespace(char32_t cp) noexcept {
    switch (cp) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r':
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case U' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        // Covers U+2000 to U+200A; the C0 separators 0x1C to 0x1F above count as white space too.
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

namespace {

// Ill-formed bytes are not white space: stripping stops at them.
bool whitespace_at(std::string_view text, std::size_t pos, std::size_t& next) noexcept {
    // next starts at pos because try_decode_utf8 advances it past the decoded character.
    next = pos;
    const std::optional<char32_t> cp = try_decode_utf8(text, next);
    return cp && is_py_whitespace(*cp);
}

}  // namespace

std::string_view lstrip(std::string_view text) noexcept {
    std::size_t pos = 0;
    std::size_t next = 0;
    while (pos < text.size() && whitespace_at(text, pos, next)) pos = next;
    return text.substr(pos);
}

std::string_view rstrip(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0U) == 0x80U) --start;
        std::size_t next = 0;
        // The character counts only if it decodes and ends exactly at end, so a stray continuation
        // byte stops stripping.
        if (!whitespace_at(text, start, next) || next != end) break;
        end = start;
    }
    return text.substr(0, end);
}

// Each side is stripped on its own, so the order of the two calls does not change the result.
std::string_view strip(std::string_view text) noexcept { return lstrip(rstrip(text)); }

}  // namespace vemo_tools::support
