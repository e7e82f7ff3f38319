#pragma once
// Python-compatible renderings of values in message texts, and Python's whitespace stripping.

#include <concepts>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

namespace vemo_tools::support {

namespace detail {
template <class T>
concept PyInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                    !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                    !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;
template <class T>
concept JsonValue = std::same_as<T, nlohmann::json> || std::same_as<T, nlohmann::ordered_json>;
}  // namespace detail

// Python's repr() of a str. `text` is UTF-8; ill-formed input throws std::invalid_argument.
[[nodiscard]] std::string py_repr(std::string_view text);

// A char is neither a text nor a number here; say which one is meant.
std::string py_repr(char) = delete;

// "True" / "False". A template so that pointers and strings never convert to bool.
template <std::same_as<bool> B>
[[nodiscard]] std::string py_repr(B value) {
    return value ? "True" : "False";
}

template <detail::PyInteger T>
[[nodiscard]] std::string py_repr(T value) {
    return std::to_string(value);
}

// Python's repr() of a float: shortest round-trip digits, exponent form below 1e-4 and from 1e16
// on ("1e-05", "1e+16"), ".0" on whole numbers ("100000.0"), "inf", "-inf", "nan", "-0.0".
[[nodiscard]] std::string py_repr(double value);

// A JSON value as Python shows the equivalent object: dicts in member order, lists, str reprs,
// True/False/None, ints and floats.
template <detail::JsonValue J>
[[nodiscard]] std::string py_repr(const J& value);
extern template std::string py_repr<nlohmann::json>(const nlohmann::json&);
extern template std::string py_repr<nlohmann::ordered_json>(const nlohmann::ordered_json&);

// A sequence as a Python list: "['x', 'y']", "[]".
template <std::ranges::input_range R>
    requires(!std::convertible_to<const R&, std::string_view>) && (!detail::JsonValue<R>) &&
            requires(std::ranges::range_reference_t<const R> item) { py_repr(item); }
[[nodiscard]] std::string py_repr(const R& items) {
    std::string out = "[";
    bool first = true;
    for (auto&& item : items) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(item);
    }
    out += ']';
    return out;
}

// The shortest text of a number in a message: integers as integers, a whole double without a
// fraction ("30"), any other double as its shortest round-trip digits ("2.5", "1e-05"). Whole
// doubles of 1e16 and more keep the exponent form ("1e+16").
[[nodiscard]] std::string number_text(double value);
template <detail::PyInteger T>
[[nodiscard]] std::string number_text(T value) {
    return std::to_string(value);
}

// Space, tab, line feed and carriage return: the white space JSON allows between tokens, and the
// blanks that part a shell's words.
[[nodiscard]] constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// ASCII white space, as C's isspace() has it: the blanks, form feed and vertical tab.
[[nodiscard]] constexpr bool is_ascii_space(char c) noexcept { return is_blank(c) || c == '\f' || c == '\v'; }

// Python's str.isspace() for one code point.
[[nodiscard]] bool is_py_whitespace(char32_t code_point) noexcept;

// Python's str.strip() / lstrip() / rstrip() without arguments, on UTF-8 text. The result is a
// view into `text`. Never throws, so that failure texts can use it: an ill-formed byte is not
// white space, and stripping stops at it.
[[nodiscard]] std::string_view strip(std::string_view text) noexcept;
[[nodiscard]] std::string_view lstrip(std::string_view text) noexcept;
[[nodiscard]] std::string_view rstrip(std::string_view text) noexcept;

}  // namespace vemo_tools::support
