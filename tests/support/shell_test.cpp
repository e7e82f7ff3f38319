/*
 * Checks the shell helpers, which the tests show working as a pair: shell_quote and shell_join
 * write words so that shell_split gives back the same list. Quoting leaves a word of safe bytes
 * bare and puts anything else in single quotes. Splitting follows POSIX word rules for quotes and
 * backslashes, with no comments, operators or expansions. Input that is malformed fails with
 * std::invalid_argument and a fixed message.
 */
#include "vemo_tools/support/shell.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vemo_tools::support {
namespace {

using Words = std::vector<std::string>;

// The safe set shown is letters, digits and - _ . / : , @ % + =; anything else, including
// non-ASCII and the empty word, is put in single quotes.
TEST(ShellQuote, LeavesSafeWordsAndSingleQuotesTheRest) {
    // A single quote cannot sit inside single quotes, so the quote is closed, a double-quoted
    // quote follows, and the quote reopens: it's becomes 'it' then "'" then 's'.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "''"},
        {"abc", "abc"},
        {"a-b_c.d/e:f,g@h%i+j=k0", "a-b_c.d/e:f,g@h%i+j=k0"},
        {"a b", "'a b'"},
        {"it's", "'it'\"'\"'s'"},
        {"'", "''\"'\"''"},
        {"$HOME", "'$HOME'"},
        {"a\nb", "'a\nb'"},
        {"pandas>=2", "'pandas>=2'"},
        {"*", "'*'"},
        {"\u00e9", "'\u00e9'"},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(shell_quote(word), expected) << word;

    // The trailing empty word becomes '' so that it survives as a word of its own when the line is
    // split again.
    EXPECT_EQ(shell_join(Words{"pip", "install", "-q", "numpy", "pandas>=2", ""}),
              "pip install -q numpy 'pandas>=2' ''");
    // An empty list joins to an empty string, not to ''.
    EXPECT_EQ(shell_join(std::vector<std::string_view>{}), "");
}

// Each list is joined and split back and must come out equal. The {""} and {"", ""} cases check
// that empty words are neither dropped nor merged.
TEST(ShellSplit, JoinedWordsSplitBackUnchanged) {
    const std::vector<Words> cases = {
        {""},
        {"", ""},
        {"plain", "two words", "it's", "\"double\"", "both ' and \""},
        {"$HOME", "`cmd`", "$(sub)", "a;b|c&d", "#not-a-comment", "*?[x]"},
        {"back\\slash", "\\", "'", "\"", "trailing\\"},
        {"line\nbreak", "tab\there", "cr\rhere", " padded "},
        {"\u00e9\u65e5\u672c", "\U0001F600"},
    };
    for (const auto& words : cases) {
        const std::string command = shell_join(words);
        EXPECT_EQ(shell_split(command), words) << command;
    }
}

TEST(ShellSplit, FollowsPosixWordRules) {
    const std::vector<std::pair<std::string, Words>> cases = {
        {"", {}},
        {" \t\r\n ", {}},
        {"a b\t\tc\nd", {"a", "b", "c", "d"}},
        {"'a b' \"c d\"", {"a b", "c d"}},
        {"a'b'\"c\"d", {"abcd"}},
        {"'' \"\" a''", {"", "", "a"}},
        // Inside double quotes a backslash escapes only \ " $ ` and a line break.
        {R"("a\"b\\c\$d\`e\xf\'g")", {R"(a"b\c$d`e\xf\'g)"}},
        {"\"a\\\nb\"", {"ab"}},
        {"\"a\nb\"", {"a\nb"}},
        // Inside single quotes nothing is special.
        {R"('a\b"c$d')", {R"(a\b"c$d)"}},
        // Outside quotes a backslash escapes any character; backslash-newline joins lines.
        {R"(a\ b \'c \"d \\e)", {"a b", "'c", "\"d", "\\e"}},
        {"run \\\n  --flag", {"run", "--flag"}},
        {"x\\\ny", {"xy"}},
        // No comments, no operators, no expansions.
        {"echo # hi", {"echo", "#", "hi"}},
        {"cmd;ls|wc>out $HOME", {"cmd;ls|wc>out", "$HOME"}},
        {"bash -c 'echo \"$HOME\"'", {"bash", "-c", "echo \"$HOME\""}},
    };
    for (const auto& [command, words] : cases) EXPECT_EQ(shell_split(command), words) << command;
}

TEST(ShellSplit, RejectsOpenQuotesAndTrailingEscapes) {
    // In "abc\" the backslash escapes the closing double quote, so the quote stays open.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"'abc", "No closing quotation"},
        {"a \"bc", "No closing quotation"},
        {"\"abc\\\"", "No closing quotation"},
        {"'a'\"", "No closing quotation"},
        {"abc\\", "No escaped character"},
        {"\\", "No escaped character"},
    };
    for (const auto& [command, message] : cases) {
        try {
            (void)shell_split(command);
            // Records a failure when no exception is thrown and goes on to the next case instead
            // of stopping.
            ADD_FAILURE() << "accepted " << command;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message) << command;
        }
    }
}

}  // namespace
}  // namespace vemo_tools::support
