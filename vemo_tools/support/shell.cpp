/*
 * Quotes single words for a POSIX shell and splits a command line back into words, each in one
 * pass with no shared state. shell_quote asks is_safe about every byte to decide whether the word
 * may stand bare. shell_split walks the text with an index, a word buffer and an in_word flag, so
 * that empty quotes still make a word.
 */
#include "vemo_tools/support/shell.hpp"

#include <stdexcept>

#include "vemo_tools/support/text.hpp"

namespace vemo_tools::support {
namespace {

// Bytes a shell gives no special meaning, so a word made only of them needs no quotes; any byte
// from 0x80 up is unsafe and forces quoting.
bool is_safe(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/': case '_': case '-':
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string shell_quote(std::string_view word) {
    if (word.empty()) return "''";
    bool safe = true;
    for (const char c : word) safe = safe && is_safe(c);
    if (safe) return std::string(word);
    std::string out = "'";
    for (const char c : word) {
        if (c == '\'') {
            // A ' cannot stand inside single quotes, so quoting is closed, a double-quoted '
            // follows, and quoting reopens: it's becomes 'it'"'"'s'.
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::vector<std::string> shell_split(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a word has started, even if it is still empty ('' or "")
    std::size_t i = 0;
    const std::size_t n = command.size();
    while (i < n) {
        const char c = command[i];
        if (is_blank(c)) {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= n) throw std::invalid_argument("No escaped character");
            // Backslash-newline is a line continuation: both bytes vanish and no word is started,
            // so a, backslash, newline, b gives the one word ab.
            if (command[i + 1] != '\n') {
                word += command[i + 1];
                in_word = true;
            }
            i += 2;
        } else if (c == '\'') {
            // Single quotes end at the very next ', with no escapes inside, so a backslash there
            // is copied as it is.
            const std::size_t close = command.find('\'', i + 1);
            if (close == std::string_view::npos) throw std::invalid_argument("No closing quotation");
            word.append(command.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            in_word = true;
            ++i;
            for (;;) {
                if (i >= n) throw std::invalid_argument("No closing quotation");
                const char d = command[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                // A backslash before any other character is kept along with that character, so
                // backslash-n inside double quotes stays two bytes.
                if (d == '\\' && i + 1 < n) {
                    const char e = command[i + 1];
                    if (e == '\\' || e == '"' || e == '$' || e == '`') {
                        word += e;
                        i += 2;
                        continue;
                    }
                    if (e == '\n') {
                        i += 2;
                        continue;
                    }
                }
                word += d;
                ++i;
            }
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    // in_word makes a trailing '' still yield one empty word.
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace vemo_tools::support
