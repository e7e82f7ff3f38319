#include "vemo_tools/support/json.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/colliding_keys.hpp"

namespace vemo_tools::support {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStack = 1024 << 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kSmallStack = 1024 << 10;
#else
constexpr std::size_t kSmallStack = 128 << 10;
#endif
#else
constexpr std::size_t kSmallStack = 128 << 10;
#endif

// A line of /proc/self/status, in KiB (0 when missing).
long resident_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    return 0;
}

std::string nested(std::size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

TEST(ParseJson, NestingUpToTheBoundIsReadAndDeeperIsRefused) {
    const auto deepest = parse_json(nested(MAX_JSON_DEPTH));
    EXPECT_TRUE(deepest.is_array());
    EXPECT_THROW((void)parse_json(nested(MAX_JSON_DEPTH + 1)), JsonNestingError);
    // Deep enough to overflow the stack of any recursive step, objects as well as arrays.
    std::string objects;
    for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(200000, '}');
    EXPECT_THROW((void)parse_json(objects), JsonNestingError);
    EXPECT_THROW((void)parse_json(std::string(500000, '[')), JsonNestingError);
    EXPECT_THROW((void)parse_json<nlohmann::json>(nested(5), {.max_depth = 4}), JsonNestingError);
    EXPECT_NO_THROW((void)parse_json<nlohmann::json>(nested(4), {.max_depth = 4}));
}

// Runs `work` on a thread of its own whose stack is `stack_bytes`, as a host's I/O thread may have.
void on_small_stack(std::size_t stack_bytes, void (*work)()) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, [](void* w) -> void* {
        reinterpret_cast<void (*)()>(w)();
        return nullptr;
    }, reinterpret_cast<void*>(work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// The depth of a text costs no stack: texts nested to the bound, and past it, are read on a
// thread with a 128 KiB stack (a sanitizer's larger frames get more room).
TEST(ParseJson, TheDeepestTextsNeedLittleStack) {
    static std::atomic<int> read{0};
    on_small_stack(kSmallStack, [] {
        std::string objects;
        for (std::size_t i = 1; i < MAX_JSON_DEPTH; ++i) objects += "{\"a\":";
        objects += "[1]" + std::string(MAX_JSON_DEPTH - 1, '}');
        for (const std::string& text : {nested(MAX_JSON_DEPTH), objects}) {
            read += try_parse_json(text).has_value();
            read += try_parse_json<nlohmann::json>(text).has_value();
            JsonRefusal why;
            read += !try_parse_json("[" + text + "]", &why) && why.too_deep;
        }
    });
    EXPECT_EQ(read.load(), 6);
}

// A text nested past the bound is refused where the bound is passed: 64 MiB of "[" cost next to
// nothing beside the text itself. Measured in a child of its own, by its peak resident memory.
TEST(ParseJson, ATextTooDeepIsRefusedWithoutIndexingIt) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string text(std::size_t{64} << 20, '[');
        const long before = resident_kib("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        bool refused = false;
        try {
            (void)parse_json(text);
        } catch (const JsonNestingError&) {
            refused = true;
        }
        const long grew = resident_kib("VmHWM:") - before;
        std::printf("refusing 64 MiB of '[': peak grew by %ld KiB\n", grew);
        std::fflush(stdout);
        _exit(refused && before > 0 && grew < 8 * 1024 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "refused within 8 MiB";
}

TEST(ParseJson, BracketsInsideStringsDoNotCount) {
    const std::string deep_text = "\"" + nested(5000) + "\\\"[[[\"";
    EXPECT_EQ(parse_json("[" + deep_text + "]")[0].get<std::string>(), nested(5000) + "\"[[[");
}

TEST(ParseJson, LoneSurrogateEscapesReadAsReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("\ud83d")", fffd},                                   // high surrogate cut at the end
        {R"("ab\uD83Dcd")", "ab" + fffd + "cd"},                 // upper-case hex
        {R"("\ude00x")", fffd + "x"},                            // low surrogate alone
        {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},  // a high one, then a pair
        {R"("\ud83d\n")", fffd + "\n"},
        {R"("\ud83d\u0041")", fffd + "A"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                // a pair stays a pair
        {R"("\\ud83d")", "\\ud83d"},                             // an escaped backslash, no escape
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(parse_json(text).get<std::string>(), want) << text;
        EXPECT_EQ(parse_json("{" + text + ":1}").begin().key(), want) << text;
    }
}

TEST(ParseJson, SyntaxErrorsNameThePlaceButNotTheInput) {
    for (const std::string text : {"{\"secret-token\": nope}", "", "[1,2", "{\"a\":1} x", "\"\\u12\""}) {
        try {
            (void)parse_json(text);
            ADD_FAILURE() << text;
        } catch (const JsonError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("invalid JSON"), std::string::npos) << what;
            EXPECT_EQ(what.find("nope"), std::string::npos) << what;
            EXPECT_EQ(what.find("secret"), std::string::npos) << what;
        }
    }
    EXPECT_TRUE((std::is_base_of_v<std::invalid_argument, JsonError>));
}

// The parser reads a NUL as the end of its input; a NUL anywhere must not hide what follows.
TEST(ParseJson, ANulByteIsRefusedWherever) {
    using namespace std::string_literals;
    for (const std::string& text : {"{\"id\":1}\0{\"id\":2} garbage"s, "{\"id\":1}\0"s, "\0"s, "[1,\0 2]"s,
                                   "\"a\0b\""s}) {
        try {
            (void)parse_json(text);
            ADD_FAILURE() << "accepted a NUL at " << text.find('\0');
        } catch (const JsonError& e) {
            EXPECT_NE(std::string(e.what()).find("NUL"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(parse_json(R"(["a\u0000b"])")[0].get<std::string>(), "a\0b"s);  // escaped, it is text
}

// Members in order and repeated keys as nlohmann reads them, for both kinds of object.
TEST(ParseJson, ObjectsAsNlohmannBuildsThem) {
    const std::string text = R"({"z":{"b":[1,{"c":null}],"a":"x"},"y":[],"x":{},"z2":1.5,"d":1,"d":2})";
    EXPECT_EQ(parse_json(text), nlohmann::ordered_json::parse(text));
    EXPECT_EQ(parse_json<nlohmann::json>(text), nlohmann::json::parse(text));
    EXPECT_EQ(parse_json(text).dump(), nlohmann::ordered_json::parse(text).dump());
}

// An object of many members takes time linear in them, a repeated key too: a search among the
// members before each, as an ordered object's own insertion makes, would take far longer than the
// test's time limit here, not a few seconds.
TEST(ParseJson, AnObjectOfManyMembersIsReadInOnePass) {
    constexpr std::size_t members = 1'000'000;
    std::string text = "{";
    text.reserve(members * 20);
    for (std::size_t i = 0; i < members; ++i) {
        const std::string n = std::to_string(i);
        text.append("\"k").append(n).append("\":").append(n).append(",");
    }
    text += "\"k0\":\"last\"}";
    const auto value = parse_json(text);
    ASSERT_EQ(value.size(), members);
    EXPECT_EQ(value.begin().key(), "k0");
    EXPECT_EQ(value.begin().value(), "last") << "a repeated key keeps its first place and its last value";
    EXPECT_EQ((--value.end()).key(), "k" + std::to_string(members - 1));
}

// Small objects and large ones find repeated keys their own ways; both keep each key's first place
// and last value, as nlohmann's ordered object does, at any depth, keys that differ only past their
// first eight bytes or by a trailing NUL staying apart.
TEST(ParseJson, RepeatedKeysKeepTheirFirstPlaceAndLastValueInObjectsOfEverySize) {
    const std::vector<std::string> twins = {R"("ab")", R"("ab\u0000")", R"("ab\u0000\u0000")", R"("abcdefgh1")",
                                            R"("abcdefgh2")", R"("abcdefgh")", R"("")"};
    for (const std::size_t members : {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33}, std::size_t{200}}) {
        SCOPED_TRACE(members);
        std::string object = "{";
        for (std::size_t i = 0; i < members; ++i) {
            // Every third member repeats a key of an earlier one, twins among them.
            const std::string key = i % 3 == 2 ? twins[(i / 3) % twins.size()]
                                               : i < twins.size() ? twins[i] : "\"k" + std::to_string(i % 40) + "\"";
            object += (i ? "," : "") + key + ":" + std::to_string(i);
        }
        object += "}";
        const std::string text = R"({"outer":[)" + object + R"(,{"inner":)" + object + R"(}],"last":)" + object + "}";
        const auto expected = nlohmann::ordered_json::parse(text);
        EXPECT_EQ(parse_json(text).dump(), expected.dump());
        EXPECT_EQ(detail::try_parse_json_portable<nlohmann::ordered_json>(text, nullptr, JsonParseOptions())->dump(),
                  expected.dump());
        EXPECT_EQ(parse_json<nlohmann::json>(text), nlohmann::json::parse(text));
    }
}

// Keys a peer makes share one hash value cost what any keys cost: an object of them is read in a few
// seconds even under sanitizers, where finding repeated keys through a hash table of them, each
// member compared with every one before it, takes far longer than the test's time limit. Both
// readers build it, its members in order and a repeated key in its first place with its last value.
TEST(ParseJson, AnObjectOfKeysThatShareAHashValueIsReadInOnePass) {
    constexpr std::size_t members = 300'000;
    std::vector<std::string> keys = vemo_test::colliding_keys(members);
#if defined(__GLIBCXX__)
    const std::size_t one = std::hash<std::string_view>{}(keys.front());
    ASSERT_TRUE(std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return std::hash<std::string_view>{}(k) == one; }));
#endif
    keys.push_back(keys[members / 2]);
    const std::string text = vemo_test::json_object_of(keys);
    for (const bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "the portable reader" : "the vectorised reader");
        const auto value = portable ? detail::try_parse_json_portable<nlohmann::ordered_json>(text, nullptr, JsonParseOptions())
                                    : try_parse_json<nlohmann::ordered_json>(text);
        ASSERT_TRUE(value);
        ASSERT_EQ(value->size(), members);
        std::size_t at = 0;
        for (const auto& [key, v] : value->items()) {
            ASSERT_EQ(key, keys[at]) << at;
            ASSERT_EQ(v, at == members / 2 ? members : at) << at;
            ++at;
        }
    }
}

TEST(ParseJson, KeepsKeyOrder) {
    const auto j = parse_json(R"( {"b": 1, "a": [true, null, 2.5]} )");
    EXPECT_EQ(j.dump(), R"({"b":1,"a":[true,null,2.5]})");
}

// The vectorised reader and the portable one it falls back to give every text the same value, with
// the same kinds of number, or the same refusal; texts only the portable one reads still read.
TEST(ParseJson, BothReadersReadEveryTextAlike) {
    const std::vector<std::string> texts = {
        R"([0, 5, -5, 1.5, -0.0, 1E3, 1e-400, 9223372036854775807, 9223372036854775808, -9223372036854775808])",
        R"([18446744073709551615, 18446744073709551616, -9223372036854775809, 123456789012345678901234567890])",
        R"({"a":1,"b":{"c":[true,false,null]},"a":"last","":""})",
        "\xEF\xBB\xBF{\"bom\":1}",
        R"(["\u00e9\u20ac\ud83d\ude00", "\ud800", "tab\there", "\"\\\/\b\f\n\r"])",
        "[\"caf\xC3\xA9 \xE2\x82\xAC\"]",
        // Refused by both: syntax, bad UTF-8, control characters, out-of-range numbers, NUL.
        "[1,]", "{\"a\" 1}", "[\"\xC3\"]", "[\"\x01\"]", "[1e400]", "[01]", "1 2", "[\"\\x\"]",
        std::string("[1,\0 2]", 7), "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        JsonRefusal fast_why;
        JsonRefusal portable_why;
        const auto fast = try_parse_json(text, &fast_why);
        const auto portable = detail::try_parse_json_portable<nlohmann::ordered_json>(text, &portable_why, {});
        ASSERT_EQ(fast.has_value(), portable.has_value());
        if (!fast) {
            EXPECT_EQ(fast_why.message, portable_why.message);
            continue;
        }
        EXPECT_EQ(fast->dump(), portable->dump());
        if (fast->is_array()) {
            for (std::size_t i = 0; i < fast->size(); ++i) EXPECT_EQ((*fast)[i].type(), (*portable)[i].type()) << i;
        }
    }
}

// A text read in place may be followed by anything: nothing past its end is taken for JSON.
TEST(ParseJson, APaddedTextIsReadUpToItsEndOnly) {
    for (const std::string& tail : {std::string(JSON_PADDING, ']'), std::string(JSON_PADDING, '\0'),
                                   "\"x\"" + std::string(JSON_PADDING, ' ')}) {
        const std::string text = R"({"a":[1,"two"]})";
        const std::string buffer = text + tail;
        EXPECT_EQ(parse_json(std::string_view(buffer).substr(0, text.size()), {.padded = true}).dump(), text);
        const std::string cut = R"({"a":[1,)";
        const std::string cut_buffer = cut + tail;
        EXPECT_THROW((void)parse_json(std::string_view(cut_buffer).substr(0, cut.size()), {.padded = true}), JsonError);
    }
}

// Text that is not JSON is an ordinary answer, told apart from nesting past the bound.
TEST(ParseJson, TryParseTellsWhyWithoutThrowing) {
    JsonRefusal why;
    EXPECT_FALSE(try_parse_json("server started on port 8080", &why));
    EXPECT_FALSE(why.too_deep);
    EXPECT_NE(why.message.find("invalid JSON"), std::string::npos);
    for (const std::string& deep : {nested(9), "[" + nested(9) + ",]"}) {
        JsonRefusal deep_why;
        EXPECT_FALSE(try_parse_json(deep, &deep_why, {.max_depth = 8}));
        EXPECT_TRUE(deep_why.too_deep) << deep;
        EXPECT_EQ(deep_why.message, "JSON nested deeper than 8 levels");
    }
    EXPECT_EQ(try_parse_json(nested(8), nullptr, {.max_depth = 8}), parse_json(nested(8)));
}

}  // namespace
}  // namespace vemo_tools::support
