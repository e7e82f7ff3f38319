#pragma once
// UTF-8 checks and code point helpers. "Characters" are Unicode code points; every helper that
// takes text rejects ill-formed UTF-8 (truncated or overlong sequences, surrogates, values above
// U+10FFFF) with std::invalid_argument naming the byte offset.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vemo_tools::support {

// Byte offset of the first ill-formed sequence, or nullopt when `text` is valid UTF-8.
[[nodiscard]] std::optional<std::size_t> find_invalid_utf8(std::string_view text) noexcept;
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;
// Throws std::invalid_argument("invalid UTF-8 at byte offset N: <reason>").
void validate_utf8(std::string_view text);

// Decodes the code point starting at `pos` and moves `pos` past it. Throws std::invalid_argument
// for an ill-formed sequence and std::out_of_range when `pos` is at or past the end.
[[nodiscard]] char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Decodes the code point starting at `pos` and moves `pos` past it; nullopt, `pos` unchanged, for
// an ill-formed sequence or a `pos` at or past the end.
[[nodiscard]] std::optional<char32_t> try_decode_utf8(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of `code_point`; throws std::invalid_argument for a surrogate or a value
// above U+10FFFF.
void append_utf8(std::string& out, char32_t code_point);
[[nodiscard]] std::string encode_utf8(char32_t code_point);

// `text` with each ill-formed byte replaced by U+FFFD: text from elsewhere made fit to be shown
// (repr, JSON) by helpers that refuse ill-formed input.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

[[nodiscard]] std::size_t code_point_count(std::string_view text);

// Where a text cut at byte `at` begins or ends without a part of a character: the first character
// boundary at or after `at`, and the last at or before it. A byte that continues no character
// before the cut (ill-formed UTF-8) stays; a text that begins with continuation bytes drops up to
// three of them, which may belong to a character whose start it no longer holds.
[[nodiscard]] std::size_t boundary_after(std::string_view text, std::size_t at) noexcept;
[[nodiscard]] std::size_t boundary_before(std::string_view text, std::size_t at) noexcept;

// The first / last `count` code points of `text` (all of it when it is shorter), as a view into it.
[[nodiscard]] std::string_view first_code_points(std::string_view text, std::size_t count);
[[nodiscard]] std::string_view last_code_points(std::string_view text, std::size_t count);

}  // namespace vemo_tools::support
