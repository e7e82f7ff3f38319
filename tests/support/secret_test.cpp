#include "vemo_tools/support/secret.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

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

}  // namespace
}  // namespace vemo_tools::support
