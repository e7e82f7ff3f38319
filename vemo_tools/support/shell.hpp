#pragma once
// POSIX shell quoting and word splitting.

#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace vemo_tools::support {

// One word quoted for a POSIX shell: "" gives "''"; a word of ASCII letters, digits and
// @%+=:,./_- stays as is; anything else is single-quoted, each ' written as '"'"'.
[[nodiscard]] std::string shell_quote(std::string_view word);

// The words quoted and joined by single blanks.
template <std::ranges::input_range R>
    requires std::convertible_to<std::ranges::range_reference_t<const R>, std::string_view>
[[nodiscard]] std::string shell_join(const R& words) {
    std::string out;
    for (auto&& word : words) {
        if (!out.empty()) out += ' ';
        out += shell_quote(word);
    }
    return out;
}

// Splits a command line into words as a POSIX shell does, without expansions: blanks (space,
// tab, carriage return, line feed) separate words; quotes group and are removed ('' and "" give
// an empty word); inside single quotes every character is literal; inside double quotes a
// backslash escapes only \ " $ ` and a line break; elsewhere it escapes any character, and a
// backslash-newline pair joins lines. "#", "$", ";", "|" and the like have no special meaning.
// Throws std::invalid_argument "No closing quotation" for an open quote and "No escaped character"
// for a trailing backslash.
[[nodiscard]] std::vector<std::string> shell_split(std::string_view command);

}  // namespace vemo_tools::support
