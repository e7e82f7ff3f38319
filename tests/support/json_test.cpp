#include "vemo_tools/support/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace vemo_tools::support {
namespace {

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

TEST(ParseJson, KeepsKeyOrder) {
    const auto j = parse_json(R"( {"b": 1, "a": [true, null, 2.5]} )");
    EXPECT_EQ(j.dump(), R"({"b":1,"a":[true,null,2.5]})");
}

}  // namespace
}  // namespace vemo_tools::support
