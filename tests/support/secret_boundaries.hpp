#pragma once
// Failure texts holding a secret (at "@") next to each kind of word boundary, for every layer
// that masks secrets.

#include <string>
#include <string_view>
#include <vector>

namespace vemo_test {

// A short secret (4-7 bytes: masked as a whole word) and a long one (masked wherever it stands).
inline constexpr std::string_view SHORT_SECRET = "k9Tz2Q";
inline constexpr std::string_view LONG_SECRET = "abc123def456";

struct SecretBoundary {
    const char* name;
    std::string_view text;
    bool short_masked = true;  // false where ASCII letters or digits glue a short secret into a word
};

inline const std::vector<SecretBoundary>& secret_boundaries() {
    static const std::vector<SecretBoundary> rows = {
        {"curly quotes", "invalid key \u201c@\u201d"},
        {"guillemets", "cl\u00e9 \u00ab@\u00bb refus\u00e9e"},
        {"full-width colon", "\u5bc6\u94a5\uff1a@"},
        {"ellipsis", "key\u2026@\u2026"},
        {"no-break space", "key\u00a0@\u00a0end"},
        {"CJK text", "\u5bc6\u94a5@\u65e0\u6548"},
        {"JSON \\n escape", R"({"message":"bad key:\n@"})"},
        {"JSON \\u escape", R"({"message":"\u00e9@\u00e9"})"},
        {"JSON \\t and \\\" escapes", R"({"m":"\t@\""})"},
        {"Python \\x escape", R"('\x1b@')"},
        {"ANSI colour", "\x1b[1;31m@\x1b[0m"},
        {"ANSI colour as a repr spells it", R"('\x1b[31m@\x1b[0m')"},
        {"ANSI colour as JSON spells it", R"({"m":"\u001B[1;31m@\u001b[0m"})"},
        {"percent-escape", "key%3D@%26next"},
        {"underscore", "@_prod"},
        {"punctuation", "token=@; (@) \"@\"."},
        {"glued words", "xx@yy", false},
        {"glued digits", "7@7", false},
    };
    return rows;
}

// `text` with every "@" replaced by `with`.
inline std::string fill(std::string_view text, std::string_view with) {
    std::string out;
    for (const char c : text) {
        if (c == '@') out += with;
        else out += c;
    }
    return out;
}

}  // namespace vemo_test
