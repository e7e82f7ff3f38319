#include "vemo_tools/support/secret.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/secret_boundaries.hpp"
#include "tests/support/secret_forms.hpp"

namespace vemo_tools::support {
namespace {

std::string streamed(const SecretString& s) {
    std::ostringstream os;
    os << s;
    return os.str();
}

TEST(SecretString, NeverShowsTheSecret) {
    const SecretString secret = "hunter2";
    EXPECT_EQ(secret.reveal(), "hunter2");

    EXPECT_EQ(streamed(secret), "**********");
    EXPECT_EQ(fmt::format("{}", secret), "**********");
    EXPECT_EQ(fmt::format("[{:>12}]", secret), "[  **********]");

    const nlohmann::json record = {{"username", "bob"}, {"password", secret}};
    EXPECT_EQ(record.dump(), R"({"password":"**********","username":"bob"})");
    const nlohmann::ordered_json ordered = {{"password", secret}};
    EXPECT_EQ(ordered.dump(), R"({"password":"**********"})");

    // A trip through JSON keeps the mask, not the secret.
    EXPECT_EQ(nlohmann::json(secret).get<SecretString>().reveal(), "**********");
}

TEST(SecretString, EmptySecretShowsEmpty) {
    const SecretString empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(streamed(empty), "");
    EXPECT_EQ(fmt::format("{}", empty), "");
    EXPECT_EQ(nlohmann::json(empty).dump(), R"("")");
}

TEST(SecretString, ReadsPlainTextAndComparesSecrets) {
    const auto from_json = nlohmann::json::parse(R"({"password": "s3cr\u00e9t"})").at("password").get<SecretString>();
    EXPECT_EQ(from_json.reveal(), "s3cr\u00e9t");
    EXPECT_THROW((void)nlohmann::json(5).get<SecretString>(), nlohmann::json::type_error);

    EXPECT_EQ(SecretString("abc"), SecretString(std::string("abc")));
    EXPECT_NE(SecretString("abc"), SecretString("abd"));
    EXPECT_NE(SecretString("abc"), SecretString("abcd"));
    EXPECT_NE(SecretString("abc"), SecretString());
    EXPECT_EQ(SecretString(), SecretString(""));
}

TEST(Scrubber, MasksEverySecretItKnowsAsSentAndAsJsonEscapesIt) {
    Scrubber scrubber;
    const Scrubber shared = scrubber;  // copies share what they know
    scrubber.add(SecretString("tok-12345").reveal());
    scrubber.add("pa\"ss\\word");
    scrubber.add("tok-12345-longer");  // holds another secret: masked whole
    scrubber.add("abc");               // too short to tell from ordinary text
    const struct {
        std::string text;
        std::string scrubbed;
    } cases[] = {
        {"token tok-12345 and tok-12345!", "token ********** and **********!"},
        {"tok-12345-longer", "**********"},
        {R"({"password":"pa\"ss\\word"})", R"({"password":"**********"})"},
        {"pa\"ss\\word", "**********"},
        {"abc stays", "abc stays"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shared.scrub(c.text), c.scrubbed) << c.text;
}

// A short secret is ordinary text inside a longer word: it is masked only where it stands as a
// word of its own. A long one is masked wherever it occurs, glued to other text included.
TEST(Scrubber, MasksAShortSecretOnlyAsAWholeWord) {
    Scrubber scrubber;
    scrubber.add("data");
    scrubber.add("#tok");                  // starts with a byte that is not a word byte
    scrubber.add("0123456789abcdef0123");  // long: anywhere
    const struct {
        std::string text;
        std::string scrubbed;
    } cases[] = {
        {"metadata", "metadata"},
        {"datas dataset data2", "datas dataset data2"},
        {"data_set", "**********_set"},
        {"data\u00e9 \xc3\xa9" "data", "**********\u00e9 \xc3\xa9" "**********"},  // non-ASCII stands between words
        {"data", "**********"},
        {"key=data&next", "key=**********&next"},
        {"\"data\" (data) data.", "\"**********\" (**********) **********."},
        {"metadata then data", "metadata then **********"},
        {"x#tok #toky #tok.", "x********** #toky **********."},  // only a word-byte end must stand free
        {"tok0123456789abcdef0123xyz", "tok**********xyz"},
        {R"(\\ndata \\\ndata)", R"(\\n********** \\\n**********)"},  // a backslash and a letter end an escape
        {"%3data %ZZdata x\x1b[31data", "%3data %ZZdata x\x1b[31data"},  // no escape ends before them
    };
    for (const auto& c : cases) EXPECT_EQ(scrubber.scrub(c.text), c.scrubbed) << c.text;
}

// Every boundary of a word: a short secret next to it is masked as a long one is, by the
// Scrubber and by mask_secret alike; only ASCII letters and digits glue a short one into a word.
TEST(Scrubber, MasksSecretsNextToEveryWordBoundary) {
    Scrubber scrubber;
    scrubber.add(vemo_test::SHORT_SECRET);
    scrubber.add(vemo_test::LONG_SECRET);
    for (const auto& row : vemo_test::secret_boundaries()) {
        for (const std::string_view secret : {vemo_test::SHORT_SECRET, vemo_test::LONG_SECRET}) {
            const std::string text = vemo_test::fill(row.text, secret);
            const bool masked = row.short_masked || secret == vemo_test::LONG_SECRET;
            const std::string expected = masked ? vemo_test::fill(row.text, SecretString::MASK) : text;
            EXPECT_EQ(scrubber.scrub(text), expected) << row.name << ": " << secret;
            std::string alone = text;
            mask_secret(alone, secret);
            EXPECT_EQ(alone, expected) << row.name << ": " << secret;
        }
    }
}

// One rule for both: the secret as JSON escapes it and as percent-encoding writes it; a text under
// four bytes is too common to be taken for a secret.
TEST(Scrubber, MasksTheEscapedAndEncodedFormsAndIgnoresTinySecrets) {
    const struct {
        std::string secret;
        std::string text;
        std::string scrubbed;
    } cases[] = {
        {"p/ss w\"d", R"(body {"pw":"p/ss w\"d"} url ?pw=p%2Fss%20w%22d)",
         R"(body {"pw":"**********"} url ?pw=**********)"},
        {"k\u00e9y!", "?k=k%C3%A9y%21&x", "?k=**********&x"},
        {"a&b1", "x=a%26b1 xa%26b1", "x=********** xa%26b1"},  // a short one's forms stand as whole words
        {"abc", "abc stays", "abc stays"},
    };
    for (const auto& c : cases) {
        Scrubber scrubber;
        scrubber.add(c.secret);
        EXPECT_EQ(scrubber.scrub(c.text), c.scrubbed) << c.secret;
        std::string alone = c.text;
        mask_secret(alone, c.secret);
        EXPECT_EQ(alone, c.scrubbed) << c.secret;
    }
}

// Every form a service writes a secret in, for secrets with a "/", a "+", a space, a quote, a
// control character and characters outside ASCII: masked whole, the text around it kept.
TEST(Scrubber, MasksEveryFormAServiceWritesASecretIn) {
    const std::string secrets[] = {std::string(vemo_test::SLASHED_SECRET), std::string(vemo_test::UNICODE_SECRET),
                                   "LOCAL/TEST+SECRET/KEY", "q\"u\\o<t>e&\x01-token", std::string(vemo_test::LONG_SECRET),
                                   std::string(vemo_test::SHORT_SECRET), "pa$$", "abc="};
    for (const auto& secret : secrets) {
        Scrubber scrubber;
        scrubber.add(secret);
        for (const auto& form : vemo_test::secret_forms()) {
            const std::string written = form.write(secret);
            for (const std::string_view around : {"error: @ (x)", "\"key\":\"@\"", "?k=@&n=1", "@"}) {
                const std::string text = vemo_test::fill(around, written);
                const std::string expected = vemo_test::fill(around, SecretString::MASK);
                EXPECT_EQ(scrubber.scrub(text), expected) << form.name << ": " << written;
                std::string alone = text;
                mask_secret(alone, secret);
                EXPECT_EQ(alone, expected) << form.name << ": " << written;
            }
        }
    }
}

// A short secret's form is masked wherever the secret as sent would stand as a whole word: the
// rule looks at the secret's own first and last byte, not at the escape that writes it.
TEST(Scrubber, JudgesAShortSecretsFormByTheSecretsOwnEnds) {
    const struct {
        std::string secret;
        std::string text;
        std::string scrubbed;
    } cases[] = {
        {"pa$$", "pass=pa%24%24word", "pass=**********word"},
        {"pa$$", "pass=pa%24%24 pa$$word", "pass=********** **********word"},
        {"abc=", "key=abc%3Dxyz key=abc%3dxyz", "key=**********xyz key=**********xyz"},
        {"abc=", "xabc%3D xabc=", "xabc%3D xabc="},           // a letter before "a" glues it, in every form
        {"$abc", "x%24abc x\\u0024abc", "x********** x**********"},  // "$" glues nothing
        {"$abc", "%24abcd", "%24abcd"},
        {"k\u00e9y1", "k\\u00e9y1 k%C3%A9y1x", "********** k%C3%A9y1x"},
        {"key1", "%6b%65%791 %6B%65%79%31x", "********** %6B%65%79%31x"},
        {"key1", "\\u006bey1 x\\u006bey1", "********** x\\u006bey1"},
        {"key1", "k%3Dkey1 k\\u00253Dkey1 k\\\\u00253dkey1", "k%3D********** k\\u00253D********** k\\\\u00253d**********"},
    };
    for (const auto& c : cases) {
        Scrubber scrubber;
        scrubber.add(c.secret);
        EXPECT_EQ(scrubber.scrub(c.text), c.scrubbed) << c.secret << " in " << c.text;
    }
}

// Occurrences that overlap or touch, and secrets that share a beginning or hold one another: no
// byte of any of them is left, and ordinary text between them is kept.
TEST(Scrubber, MasksOverlappingAndNestedSecretsWhole) {
    Scrubber scrubber;
    for (const char* secret : {"abab", "abababab", "abcabcab", "abcabcabX", "tok-12345", "tok-12345-longer"})
        scrubber.add(secret);
    const struct {
        std::string text;
        std::string scrubbed;
    } cases[] = {
        {"ababababab", "**********"},
        {"ababab abab", "ababab **********"},  // a short one glued into a longer word stays
        {"abcabcabcabcab", "**********"},
        {"abcabcabX!", "**********!"},
        {"tok-12345-longertok-12345", "********************"},
        {"tok-12345-long", "**********-long"},
        {"tok%2D12345-longer", "**********"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrubber.scrub(c.text), c.scrubbed) << c.text;
}

// A text cut for display is cut before it is masked: the shown part only, a secret across the cut
// masked whole, and nothing of a secret that starts past the cut.
TEST(Scrubber, MasksTheShownPartOfACutText) {
    Scrubber scrubber;
    const std::string key = "e2b_0123456789abcdef0123456789abcdef01234567";
    scrubber.add(key);
    const std::string encoded = "e2b%5f0123456789abcdef0123456789abcdef01234567";
    const struct {
        std::string text;
        std::size_t limit;
        std::string shown;
    } cases[] = {
        {"error " + key + " end", 10, "error **********"},
        {"error " + encoded + " end", 10, "error **********"},
        {"error " + key, 6, "error "},
        {key + key + key, 50, "********************"},
        {"short", 100, "short"},
        {"", 10, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scrubber.scrub_cut(c.text, c.limit), c.shown) << c.text;
    }
    // No partial key at the end of a cut text full of keys, whatever the cut.
    std::string keys;
    while (keys.size() < 5000) keys += key;
    for (std::size_t limit = 1000; limit < 1000 + key.size(); ++limit) {
        const std::string shown = scrubber.scrub_cut(keys, limit);
        EXPECT_EQ(shown.find_first_not_of('*'), std::string::npos) << limit;
    }
    EXPECT_EQ(Scrubber().scrub_cut("no secrets here", 2), "no");
}

// A form is masked wherever it starts, also where an escape that begins before it would take its
// first bytes; and masking one form never uncovers another (the text masked again stays as it is).
TEST(Scrubber, MasksAFormWhereverItStarts) {
    const struct {
        std::string secret;
        std::string text;
        std::string scrubbed;
    } cases[] = {
        // JSON-escaped, then percent-encoded, back to back: the first one's "%" and the second's "11".
        {"11>11x1n!#<a\"bfau%", "11>11x1n!#<a\\\"bfau%11%3E11x1n%21%23%3Ca%22bfau%25", "********************"},
        {"Az/ky-1234", "%4Az%2Fky-1234", "%4**********"},                        // "%4A" would read as one byte
        {"41-key/abc\"def", "x\\u0041-key/abc\\\"def", "x\\u00**********"},        // "\u0041" would
        {"\"quoted-key1", "\\\\\"quoted-key1", "\\**********"},                     // "\\" would
        // Masking a form ends the escape the text before it began: that text is read as it will be shown.
        {"Abcdefg%4", "%41bcdefg%4Abcdefg%4", "********************"},
        {"Abcdefg%4", "x%4A%62cdefg%4A%62cdefg%4Abcdefg%4", "x%4******************************"},
        {"cl\xed\xa0\xbd-key", "cl\\ud83d-key cl\\ud83d\xed\xb4\x91-key", "********** cl\\ud83d\xed\xb4\x91-key"},
    };
    for (const auto& c : cases) {
        Scrubber scrubber;
        scrubber.add(c.secret);
        EXPECT_EQ(scrubber.scrub(c.text), c.scrubbed) << c.text;
        EXPECT_EQ(scrubber.scrub(c.scrubbed), c.scrubbed) << c.text;
    }
}

// A text of megabytes is masked as its parts are, and forms that each end an escape the one before
// them began are masked all the way back, however far that is.
TEST(Scrubber, MasksALongTextAsItsParts) {
    Scrubber scrubber;
    scrubber.add("Abcdefg%4");
    scrubber.add("e2b_53ae1fed82754c17ad8077fbc8bcdd90a4a2c9b5");
    const std::string unit = "x%4A%62cdefg%4Abcdefg%4 e2b%5F53ae1fed82754c17ad8077fbc8bcdd90a4a2c9b5\\n ";
    const std::string unit_masked = scrubber.scrub(unit);
    EXPECT_EQ(unit_masked, "x%4******************** **********\\n ");
    std::string text;
    std::string expected;
    while (text.size() < (std::size_t{3} << 20)) {
        text += unit;
        expected += unit_masked;
    }
    EXPECT_EQ(scrubber.scrub(text), expected);

    std::string chain = "x%4";
    std::string chain_masked = "x%4";
    for (int i = 0; i < 120000; ++i) {
        chain += "A%62cdefg%4";
        chain_masked += SecretString::MASK;
    }
    chain += "Abcdefg%4";
    chain_masked += SecretString::MASK;
    EXPECT_EQ(scrubber.scrub(chain), chain_masked);
}

// JSON text quoted in a JSON string, that quoted again, and so on: every secret is masked up to
// five times deep, with escapes as JSON writes them (non-ASCII characters as themselves or as
// \uXXXX). Six times deep is past the limit, where a character that needs an escape after the
// first one is read no more; a secret that needs none reads the same at every depth.
TEST(Scrubber, MasksJsonQuotedUpToFiveTimes) {
    const struct {
        const char* name;
        std::string secret;
        bool ascii;
        bool escaped;  // holds a character JSON escapes, after its first
    } rows[] = {
        {"quote", "pa\"ss-w0rd-1", false, true},
        {"backslash", "C:\\key-w0rd-1", false, true},
        {"non-ASCII as \\u", "cl\u00e9-w0rd-1", true, true},
        {"surrogate pair", "cl\U0001F511-w0rd", true, true},
        {"control character", "tab\there-w0rd", false, true},
        {"short, with a quote", "k\"9z", false, true},
        {"non-ASCII as itself", "cl\u00e9-w0rd-1", false, false},
        {"no escape", "e2b_53ae1fed8275", true, false},
    };
    for (const auto& row : rows) {
        Scrubber scrubber;
        scrubber.add(row.secret);
        for (int depth = 1; depth <= 8; ++depth) {
            const std::string text = "error: [" + vemo_test::json_quoted(row.secret, depth, row.ascii) + "] end";
            const bool masked = depth <= 5 || !row.escaped;
            EXPECT_EQ(scrubber.scrub(text), masked ? "error: [**********] end" : text)
                << row.name << ", quoted " << depth << " times";
        }
    }
}

// A URL in a JSON string whose writer escapes more than JSON needs (a "+", a "%", or the bytes
// HTML gives a meaning, as \u002B, \u0025, \u003C...): the percent form is read through those
// escapes, in either case of hex, at every depth of quoting masking reads.
TEST(Scrubber, MasksAPercentFormWhoseBytesAJsonWriterEscaped) {
    namespace d = vemo_test::secret_forms_detail;
    // Each of `bytes` in `text` as \u00XX, its hex upper- or lower-case.
    const auto escaped = [](const std::string& text, std::string_view bytes, bool upper) {
        std::string out;
        for (const char c : text) {
            if (bytes.find(c) == std::string_view::npos) out += c;
            else if (upper) out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
            else out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        }
        return out;
    };
    const std::string spaced = "pass word 1234";
    const std::string reserved = "k=v&w<x>y'z+1 2";
    const struct {
        const char* name;
        std::string secret;
        std::string written;  // in a JSON string
    } rows[] = {
        {"\"+\" for a space as \\u002B", spaced, escaped(d::percent(spaced, false, "", true), "+", true)},
        {"\"+\" for a space as \\u002b", spaced, escaped(d::percent(spaced, false, "", true), "+", false)},
        {"\"%\" as \\u0025", spaced, escaped(d::percent(spaced, false), "%", true)},
        {"%20 and \\u002B", spaced, "pass%20word\\u002B1234"},
        {"\\u0025 and \\u002b", spaced, "pass\\u002520word\\u002b1234"},
        {"kept =&<>' escaped, upper hex", reserved, escaped(d::percent(reserved, false, "=&<>'", true), "=&<>'", true)},
        {"kept =&<>' escaped, lower hex", reserved, escaped(d::percent(reserved, true, "=&<>'", true), "=&<>'", false)},
        {"%+=&<>' escaped, upper hex", reserved, escaped(d::percent(reserved, false, "=&<>'", true), "%+=&<>'", true)},
        {"%+=&<>' escaped, lower hex", reserved, escaped(d::percent(reserved, true, "=&<>'", true), "%+=&<>'", false)},
    };
    for (const auto& row : rows) {
        Scrubber scrubber;
        scrubber.add(row.secret);
        for (int depth = 1; depth <= 5; ++depth) {
            const std::string quoted = vemo_test::json_quoted(row.written, depth - 1, false);
            const std::string text = "x " + quoted + " y";
            EXPECT_EQ(scrubber.scrub(text), "x ********** y") << row.name << ", depth " << depth << ": " << quoted;
            std::string alone = text;
            mask_secret(alone, row.secret);
            EXPECT_EQ(alone, "x ********** y") << row.name << ", depth " << depth << ": " << quoted;
        }
    }
}

// Masking changes no byte outside a form: a secret that ends in backslashes, JSON-quoted once to
// five times, keeps the escape written right after it (whose backslash a reading of a deeper
// quoting would otherwise take for the secret's last one).
TEST(Scrubber, KeepsTheEscapeAfterASecretEndingInBackslashes) {
    for (const std::string secret : {"abcdefgh\\", "abcdefgh\\\\", "C:\\key\\\\\\", "k9z\\\\\\"}) {
        Scrubber scrubber;
        scrubber.add(secret);
        for (int depth = 1; depth <= 5; ++depth) {
            for (const std::string_view after : {"\\x1b[0m", "\\u001b[0m", "\\n", "\\t", "\\\"", "\\"}) {
                const std::string text = "[" + vemo_test::json_quoted(secret, depth, false) + std::string(after) + "]";
                const std::string expected = "[" + std::string(SecretString::MASK) + std::string(after) + "]";
                EXPECT_EQ(scrubber.scrub(text), expected) << secret << " quoted " << depth << " times, then " << after;
            }
        }
    }
}

// A short secret next to the form of another secret stands on its own: both are masked, so that
// the masked text, judged again, stays as it is. Glued into a longer word it stays shown.
TEST(Scrubber, JudgesAShortSecretNextToAnotherAsItWillBeShown) {
    Scrubber scrubber;
    for (const char* secret : {"data", "abcdefgh1234", "key1"}) scrubber.add(secret);
    const struct {
        std::string text;
        std::string scrubbed;
    } cases[] = {
        {"dataabcdefgh1234", "********************"},
        {"abcdefgh1234data", "********************"},
        {"datadata key1data", "******************** ********************"},
        {"key%31key1", "********************"},
        {"xdataabcdefgh1234", "xdata**********"},
        {"abcdefgh1234\\ndata", "**********\\n**********"},
        {"metadata datas", "metadata datas"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scrubber.scrub(c.text), c.scrubbed) << c.text;
        EXPECT_EQ(scrubber.scrub(c.scrubbed), c.scrubbed) << c.text;
    }
}

// A secret split by a cut, at every byte of each of its forms, cut at its head and kept at its
// tail: the kept side shows the mask where the form was, never a byte of it; a text without a
// secret is cut byte for byte as it stands.
TEST(Scrubber, MasksASecretACutSplitsWholeOnTheKeptSide) {
    const std::string secret = "SANDBOX-KEY/3c\"4d+5e6f\u00e9";
    Scrubber scrubber;
    scrubber.add(secret);
    scrubber.add("unrelated-token-0001");
    std::vector<std::pair<std::string, std::string>> forms;
    for (const auto& form : vemo_test::secret_forms()) forms.emplace_back(form.name, form.write(secret));
    forms.emplace_back("json-quoted-five-times", vemo_test::json_quoted(secret, 5, false));
    forms.emplace_back("json-u-quoted-five-times", vemo_test::json_quoted(secret, 5, true));
    for (const auto& [name, written] : forms) {
        struct Piece {
            std::string text;
            bool form;
        };
        const Piece pieces[] = {{"error: ", false}, {written, true}, {" (", false}, {written, true}, {")", false}};
        std::string text;
        for (const auto& piece : pieces) text += piece.text;
        for (std::size_t at = 0; at <= text.size(); ++at) {
            std::string head;
            std::string tail;
            std::size_t start = 0;
            for (const auto& piece : pieces) {
                const std::size_t end = start + piece.text.size();
                if (start < at) head += piece.form ? std::string(SecretString::MASK) : piece.text.substr(0, at - start);
                if (end > at)
                    tail += piece.form ? std::string(SecretString::MASK) : piece.text.substr(std::max(at, start) - start);
                start = end;
            }
            EXPECT_EQ(scrubber.scrub_cut(text, at), head) << name << ", cut at " << at;
            const std::size_t context = std::min(at, scrubber.reach());
            EXPECT_EQ(scrubber.scrub_tail(std::string_view(text).substr(at - context), context), tail)
                << name << ", kept from " << at;
        }
    }

    const std::string plain = std::string("C:\\\\dir %41%2 \\u00e9 \"q\" *\xff") + '\0' + "end";
    for (const Scrubber& s : {scrubber, Scrubber()}) {
        for (std::size_t at = 0; at <= plain.size() + 1; ++at) {
            EXPECT_EQ(s.scrub_cut(plain, at), plain.substr(0, at)) << at;
            EXPECT_EQ(s.scrub_tail(plain, at), plain.substr(std::min(at, plain.size()))) << at;
        }
    }
    EXPECT_EQ(Scrubber().reach(), 0U);
    EXPECT_GE(scrubber.reach(), vemo_test::json_quoted(secret, 5, true).size());
    // The figures the README gives: 32 × n + 541 bytes for a longest secret of n bytes.
    Scrubber keys;
    keys.add(std::string(40, 'k'));
    EXPECT_EQ(keys.reach(), 1821U);
    keys.add(std::string(std::size_t{64} << 10, 's'));
    EXPECT_EQ(keys.reach(), 2097693U);
}

TEST(Scrubber, TellsCredentialHeadersFromPlainOnes) {
    for (const char* name : {"Authorization", "proxy-authorization", "Cookie", "X-API-Key", "OPEN-SANDBOX-API-KEY",
                             "X-Access-Token", "E2B-Traffic-Access-Token", "x-client-secret", "X-Password",
                             "X-Amz-Security-Token", "x-signature", "X-Auth-User"}) {
        EXPECT_TRUE(is_credential_header(name)) << name;
    }
    for (const char* name : {"Content-Type", "X-Request-Id", "X-Team", "User-Agent", "Accept", "X-Region"}) {
        EXPECT_FALSE(is_credential_header(name)) << name;
    }
}

}  // namespace
}  // namespace vemo_tools::support
