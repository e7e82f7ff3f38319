/*
 * Checks the text helpers that print values the way Python does, and the UTF-8 helpers beneath
 * them. py_repr renders strings, numbers, containers and JSON as Python's repr would, and
 * number_text drops the fraction from whole numbers. strip, lstrip and rstrip trim Python
 * whitespace and return views. The UTF-8 functions count code points, cut at character boundaries,
 * encode, decode and validate. Ill-formed UTF-8 makes most helpers throw std::invalid_argument
 * with the byte offset. Stripping is the exception: it never throws and keeps such bytes, while
 * to_valid_utf8 replaces them with U+FFFD.
 */
#include "vemo_tools/support/text.hpp"
#include "vemo_tools/support/utf8.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vemo_tools::support {
namespace {

// One string case: the input text and its exact expected repr, quotes included.
struct ReprCase {
    std::string input;
    std::string expected;
};

// The quote is chosen as Python chooses it. Single quotes are used unless the text holds a single
// quote and no double quote. With both present, single quotes are kept and the inner one is
// escaped: both ' and " becomes 'both \' and "'.
TEST(PyRepr, StringsFollowPythonQuotingAndEscaping) {
    const std::vector<ReprCase> cases = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"a\nb\rc\td", "'a\\nb\\rc\\td'"},
        {"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
        {std::string("nul\0", 4), "'nul\\x00'"},
        // Printable non-ASCII stays, combining marks included.
        {"caf\u00e9 \u65e5\u672c \U0001F600 e\u0301", "'caf\u00e9 \u65e5\u672c \U0001F600 e\u0301'"},
        // C1 control, no-break space, soft hyphen: \x form.
        {"\u0085\u00a0\u00ad", "'\\x85\\xa0\\xad'"},
        // Line/paragraph separators, format characters, wide space, private use, unassigned.
        {"\u2028\u2029", "'\\u2028\\u2029'"},
        {"\u200b\ufeff\u061c", "'\\u200b\\ufeff\\u061c'"},
        {"\u3000\ue000\u0378", "'\\u3000\\ue000\\u0378'"},
        {"\U000E0001\U0010FFFF", "'\\U000e0001\\U0010ffff'"},
    };
    // The message shows the expected repr, because the input may hold control bytes.
    for (const auto& c : cases) EXPECT_EQ(py_repr(c.input), c.expected) << c.expected;
}

// A string literal would otherwise pick a bool overload, since the pointer-to-bool conversion is
// standard and beats the user-defined one to std::string.
TEST(PyRepr, OverloadsPickPythonTypes) {
    // Literals and std::string are texts, never bools.
    EXPECT_EQ(py_repr("abc"), "'abc'");
    EXPECT_EQ(py_repr(std::string("abc")), "'abc'");
    EXPECT_EQ(py_repr(true), "True");
    EXPECT_EQ(py_repr(false), "False");
    EXPECT_EQ(py_repr(42), "42");
    EXPECT_EQ(py_repr(-7LL), "-7");
    // The exact digits show that the value never passes through a double, which would round it to
    // 2^64.
    EXPECT_EQ(py_repr(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    // A whole double keeps its ".0" here, unlike in number_text.
    EXPECT_EQ(py_repr(30.0), "30.0");

    EXPECT_EQ(py_repr(std::vector<std::string>{}), "[]");
    EXPECT_EQ(py_repr(std::vector<std::string>{"x", "y"}), "['x', 'y']");
    // Each element follows the single-string quoting rules, so neighbouring elements can use
    // different quotes.
    EXPECT_EQ(py_repr(std::vector<std::string>{"it's", "a\\b"}), "[\"it's\", 'a\\\\b']");
    EXPECT_EQ(py_repr(std::vector<int>{1, -2}), "[1, -2]");
    EXPECT_EQ(py_repr(std::array<double, 2>{0.5, 1.0}), "[0.5, 1.0]");
}

// The cases pin the notation switch. Fixed notation is used from 1e-4 up to below 1e16, and
// scientific otherwise, with a signed exponent of at least two digits. Digits are the shortest
// that read back, so 0.1 stays 0.1, and NaN loses its sign.
TEST(PyRepr, FloatsMatchPythonRepr) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {100000.0, "100000.0"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {1.5e-10, "1.5e-10"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.5, "2.5"},
        {-123.456, "-123.456"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(py_repr(value), expected) << expected;
}

// The fixed seed makes the 20000 bit patterns repeatable. memcpy reinterprets the bits without
// breaking aliasing rules.
TEST(PyRepr, FloatTextReadsBackToTheSameDouble) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = rng();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        // Infinities and NaN are skipped, since NaN never compares equal to itself.
        if (!std::isfinite(value)) continue;
        const std::string text = py_repr(value);
        // Reading the text back to the same double shows that the shortest digits lose no
        // precision.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
        // Python's layout: a float always shows a point or an exponent.
        EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
    }
}

// ordered_json keeps insertion order, so zeta comes before alpha. The largest unsigned 64-bit
// value stays exact, null becomes None, and keys are quoted like strings.
TEST(PyRepr, JsonShowsAsPythonObjects) {
    const auto doc = nlohmann::ordered_json::parse(
        R"({"zeta": 1, "alpha": [true, false, null, 2.5, 1.0, -3, "x"], "nested": {"it's": "a\nb"}, "big": 18446744073709551615})");
    EXPECT_EQ(py_repr(doc),
              "{'zeta': 1, 'alpha': [True, False, None, 2.5, 1.0, -3, 'x'], 'nested': {\"it's\": 'a\\nb'}, "
              "'big': 18446744073709551615}");
    // The plain json type orders keys; the rendering follows its order.
    EXPECT_EQ(py_repr(nlohmann::json::parse(R"({"b": {}, "a": []})")), "{'a': [], 'b': {}}");
    // Binary data is shown as a bytes literal. It holds a single quote, so double quotes enclose
    // it, and the bytes outside printable ASCII are written in \x form.
    EXPECT_EQ(py_repr(nlohmann::json::binary({0x00, 0x41, 0x27, 0xff})), "b\"\\x00A'\\xff\"");
}

// Whole values lose ".0" and -0.0 prints as "0". Other values print as py_repr prints them, so
// 1e16 still gives "1e+16".
TEST(NumberText, WholeNumbersPrintWithoutFraction) {
    const std::vector<std::pair<double, std::string>> cases = {
        {30.0, "30"},   {-3.0, "-3"},       {2.5, "2.5"},   {0.1, "0.1"},
        {0.0, "0"},     {-0.0, "0"},        {1e-05, "1e-05"}, {1e15, "1000000000000000"},
        {1e16, "1e+16"}, {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(number_text(value), expected) << expected;
    // The integer overloads print plain digits.
    EXPECT_EQ(number_text(30), "30");
    EXPECT_EQ(number_text(-5L), "-5");
}

// The expected results of strip, lstrip and rstrip for one input.
struct StripCase {
    std::string input;
    std::string both;
    std::string left;
    std::string right;
};

// Whitespace here means Python's: ASCII \t to \r, the bytes \x1c to \x1f, and Unicode spaces such
// as U+00A0 and U+3000. Whitespace between other characters is kept.
TEST(Strip, UsesPythonWhitespaceAndKeepsInnerText) {
    const std::vector<StripCase> cases = {
        {"  a  b  ", "a  b", "a  b  ", "  a  b"},
        {"\u00a0\u3000x\u3000y\u00a0", "x\u3000y", "x\u3000y\u00a0", "\u00a0\u3000x\u3000y"},
        {"\t\n\v\f\r\x1c\x1fz\x1d\x1e", "z", "z\x1d\x1e", "\t\n\v\f\r\x1c\x1fz"},
        {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fq", "q", "q", "\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fq"},
        // Zero-width space and BOM are not whitespace to Python.
        {"\u200b x \ufeff", "\u200b x \ufeff", "\u200b x \ufeff", "\u200b x \ufeff"},
        {"", "", "", ""},
        {" \u3000 ", "", "", ""},
        {"\u65e5", "\u65e5", "\u65e5", "\u65e5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip(c.input), c.both) << py_repr(c.input);
        EXPECT_EQ(lstrip(c.input), c.left) << py_repr(c.input);
        EXPECT_EQ(rstrip(c.input), c.right) << py_repr(c.input);
    }
    // The result is a view into the argument.
    const std::string text = "  inner  ";
    // Pointer equality proves the result views the argument instead of copying it, so the result
    // must not outlive the string.
    EXPECT_EQ(strip(text).data(), text.data() + 2);
}

// Code points are counted, not bytes, so a multi-byte character counts once. first_code_points and
// last_code_points clamp a count past the end to the whole text.
TEST(Utf8, CountsCodePointsAndCutsAtTheirBoundaries) {
    EXPECT_EQ(code_point_count(""), 0U);
    EXPECT_EQ(code_point_count("abc"), 3U);
    EXPECT_EQ(code_point_count("h\u00e9llo \u65e5\u672c\U0001F600"), 9U);
    EXPECT_EQ(code_point_count(std::string(1000, 'x') + "\u00e9"), 1001U);

    const std::string text = "h\u00e9llo\U0001F600";
    EXPECT_EQ(first_code_points(text, 2), "h\u00e9");
    EXPECT_EQ(last_code_points(text, 2), "o\U0001F600");
    EXPECT_EQ(first_code_points(text, 0), "");
    EXPECT_EQ(last_code_points(text, 0), "");
    EXPECT_EQ(first_code_points(text, 100), text);
    EXPECT_EQ(last_code_points(text, 100), text);
}

// A cut at a byte keeps no part of a character: the kept head ends before a character the cut
// splits, the kept tail begins after it; a byte that continues no character before the cut stays,
// but a text that begins with continuation bytes drops up to three of them.
TEST(Utf8, ACutKeepsNoPartOfACharacter) {
    // at is the byte cut; after and before are the boundaries expected from boundary_after and
    // boundary_before. For "a\xC3\xA9b" cut at 2, the two-byte character spans bytes 1 to 3, so
    // after is 3 and before is 1. Five leading continuation bytes cut at 0 give 3, since at most
    // three are skipped.
    const struct {
        std::string text;
        std::size_t at;
        std::size_t after;
        std::size_t before;
    } cases[] = {
        {"a\xC3\xA9" "b", 0, 0, 0},
        {"a\xC3\xA9" "b", 1, 1, 1},
        {"a\xC3\xA9" "b", 2, 3, 1},
        {"a\xC3\xA9" "b", 3, 3, 3},
        {"\xE2\x82\xAC", 1, 3, 0},
        {"\xE2\x82\xAC", 2, 3, 0},
        {"\xE2\x82\xAC", 3, 3, 3},
        {"\xF0\x9F\x98\x80", 3, 4, 0},
        {"\x82\xAC" "z", 0, 2, 0},
        {"\x82\xAC" "z", 1, 2, 1},
        {"\x80\x80\x80\x80\x80", 0, 3, 0},
        {"\x80\x80\x80\x80\x80", 4, 4, 4},
        {"ab\xC3", 3, 3, 2},
        {"a\x80" "b", 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " at " + std::to_string(c.at));
        EXPECT_EQ(boundary_after(c.text, c.at), c.after);
        EXPECT_EQ(boundary_before(c.text, c.at), c.before);
    }
}

// Every code point is visited except the 2048 surrogates, which is why the total is 0x110000 -
// 0x800. The expected length follows the UTF-8 ranges.
TEST(Utf8, EveryScalarValueRoundTrips) {
    std::string all;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string encoded = encode_utf8(cp);
        const std::size_t expected_length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        // ASSERT stops at the first failure instead of repeating it across a million values.
        ASSERT_EQ(encoded.size(), expected_length) << static_cast<std::uint32_t>(cp);
        std::size_t pos = 0;
        // decode_utf8 returns the code point and moves pos past its sequence.
        ASSERT_EQ(decode_utf8(encoded, pos), cp);
        ASSERT_EQ(pos, encoded.size());
        all += encoded;
    }
    EXPECT_TRUE(is_valid_utf8(all));
    EXPECT_EQ(code_point_count(all), 0x110000U - 0x800U);

    // Surrogates and values past U+10FFFF cannot be encoded and throw.
    for (const char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
        std::string out;
        EXPECT_THROW(append_utf8(out, bad), std::invalid_argument);
    }
    // Decoding at the end of the text throws std::out_of_range rather than std::invalid_argument.
    std::size_t end = 3;
    EXPECT_THROW((void)decode_utf8("abc", end), std::out_of_range);
}

// Ill-formed bytes, the offset where the first bad sequence starts, and a word the error message
// must contain.
struct BadUtf8 {
    std::string bytes;
    std::size_t offset;
    std::string reason;
};

// Ill-formed bytes are not whitespace, so trimming stops at them. In the second case, lstrip
// removes the valid U+3000 and stops at the cut byte \xc3, while rstrip removes " \t" and stops at
// the same byte.
TEST(Text, StrippingNeverThrowsAndStopsAtIllFormedBytes) {
    struct Case {
        std::string input, both, left, right;
    };
    const std::vector<Case> cases = {
        {" \xff ", "\xff", "\xff ", " \xff"},
        {"\xe3\x80\x80\xc3 \t", "\xc3", "\xc3 \t", "\xe3\x80\x80\xc3"},  // U+3000, a cut sequence
        {"\x80\xe3\x80\x80", "\x80", "\x80\xe3\x80\x80", "\x80"},
        {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80", "\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
        {"\n\xed\xa0\x80\n", "\xed\xa0\x80", "\xed\xa0\x80\n", "\n\xed\xa0\x80"},  // a surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        // Checked at compile time: none of the three may throw.
        static_assert(noexcept(strip(c.input)) && noexcept(lstrip(c.input)) && noexcept(rstrip(c.input)));
        EXPECT_EQ(strip(c.input), c.both);
        EXPECT_EQ(lstrip(c.input), c.left);
        EXPECT_EQ(rstrip(c.input), c.right);
    }
}

// The offset is where the bad sequence starts, not where it fails. In "ab\xe6\x97" it is 2, and
// "\xe6\x97a" fails at 0 because "a" is no continuation byte.
TEST(Utf8, IllFormedInputIsRejectedWithItsOffset) {
    const std::vector<BadUtf8> cases = {
        {"\xc3", 0, "truncated"},
        {"ab\xe6\x97", 2, "truncated"},
        {"\xe6\x97" "a", 0, "truncated"},
        {"ok\xf0\x9f\x98", 2, "truncated"},
        {"a\x80", 1, "continuation"},
        {"\xc0\xaf", 0, "overlong"},
        {"x\xe0\x80\xaf", 1, "overlong"},
        {"\xf0\x82\x82\xac", 0, "overlong"},
        {"\xed\xa0\x80", 0, "surrogate"},
        {"\xed\xbf\xbf", 0, "surrogate"},
        {"\xf4\x90\x80\x80", 0, "U+10FFFF"},
        {"\xf5\x80\x80\x80", 0, "U+10FFFF"},
        {"0123456789\xff", 10, "never used"},
    };
    for (const auto& c : cases) {
        // The bytes are printed as numbers, because py_repr of the text itself would throw.
        SCOPED_TRACE(py_repr(std::vector<int>(c.bytes.begin(), c.bytes.end())));
        EXPECT_FALSE(is_valid_utf8(c.bytes));
        EXPECT_EQ(find_invalid_utf8(c.bytes), c.offset);
        try {
            validate_utf8(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            // The message must hold both "byte offset N" and the reason word.
            EXPECT_NE(what.find("byte offset " + std::to_string(c.offset)), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
        // Every text helper refuses it rather than producing garbage.
        EXPECT_THROW((void)code_point_count(c.bytes), std::invalid_argument);
        EXPECT_THROW((void)py_repr(c.bytes), std::invalid_argument);
        // Except stripping, which failure texts use: ill-formed bytes are kept as they are.
        EXPECT_EQ(strip(c.bytes), c.bytes);
        EXPECT_THROW((void)first_code_points(c.bytes, 1), std::invalid_argument);
        // ... unless made fit to be shown first.
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.bytes)));
        EXPECT_THROW((void)last_code_points(c.bytes, 1), std::invalid_argument);
    }
    EXPECT_EQ(find_invalid_utf8("fine \u00e9"), std::nullopt);
    EXPECT_EQ(to_valid_utf8("fine \u00e9"), "fine \u00e9");
    // In this case each bad byte becomes one U+FFFD: two for the cut three-byte sequence, one for
    // \xff.
    EXPECT_EQ(to_valid_utf8("a\xe6\x97" "b\xff"), "a\uFFFD\uFFFDb\uFFFD");
}

}  // namespace
}  // namespace vemo_tools::support
