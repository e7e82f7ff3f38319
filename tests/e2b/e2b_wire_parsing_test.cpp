// What the E2B wire clients read without a service: Dockerfiles as template steps, the daemon's
// base64 output, the daemon versions that need the default user named, and a code run's record.

#include "vemo_tools/sdk/e2b/wire_detail.hpp"
#include "vemo_tools/support/base64.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace e2b_wire_parsing_test {

namespace e2b = vemo_tools::sdk::e2b;
namespace wire_detail = vemo_tools::sdk::e2b::wire_detail;

std::string shown(const std::vector<wire_detail::TemplateStep>& steps) {
    std::string out;
    for (const auto& step : steps) {
        out += step.type;
        for (const auto& arg : step.args) out += " [" + arg + "]";
        out += "\n";
    }
    return out;
}

TEST(DockerfileSteps, FramedAsTheOfficialSdkFramesThem) {
    struct Case {
        const char* name;
        const char* dockerfile;
        std::string expected;  // shown()
    };
    const std::vector<Case> cases{
        {"neither set", "FROM img\nRUN make\n",
         "USER [root]\nWORKDIR [/]\nRUN [make]\nUSER [user]\nWORKDIR [/home/user]\n"},
        {"user set", "FROM img\nUSER app\nRUN make\n", "USER [root]\nWORKDIR [/]\nUSER [app]\nRUN [make]\nWORKDIR [/home/user]\n"},
        {"workdir set, even to the default", "FROM img\nWORKDIR /home/user\n",
         "USER [root]\nWORKDIR [/]\nWORKDIR [/home/user]\nUSER [user]\n"},
        {"both set, root among them", "FROM img\nUSER root\nWORKDIR /srv\n",
         "USER [root]\nWORKDIR [/]\nUSER [root]\nWORKDIR [/srv]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = wire_detail::parse_dockerfile(c.dockerfile);
        EXPECT_EQ(parsed.image, "img");
        EXPECT_EQ(shown(parsed.steps), c.expected);
    }
}

// The file's own steps, between the framing, as Docker reads them.
TEST(DockerfileSteps, QuotesEscapesAndContinuationsAsDockerReadsThem) {
    struct Case {
        const char* name;
        std::string body;  // after "FROM img\n"
        std::string expected;
    };
    const std::vector<Case> cases{
        {"pairs with a quoted value", "ENV A=1 B=\"two words\"", "ENV [A] [1] [B] [two words]"},
        {"name and value", "ENV k v", "ENV [k] [v]"},
        {"name and the rest of the line", "ENV k two  words", "ENV [k] [two  words]"},
        {"name and a quoted value", "ENV k \"two words\"", "ENV [k] [two words]"},
        {"escapes and single quotes", R"(ENV Q="a \"q\" \\ b" R='s "q" \n' S=x\ y)",
         R"(ENV [Q] [a "q" \ b] [R] [s "q" \n] [S] [x y])"},
        {"an empty value", "ENV E= F=\"\"", "ENV [E] [] [F] []"},
        {"variables passed on as written", R"(ENV P=$HOME/x V="\$X" W=\$Y)", R"(ENV [P] [$HOME/x] [V] [\$X] [W] [\$Y])"},
        {"a value continued on the next line", "ENV Z=\"a b\\\nc\"", "ENV [Z] [a bc]"},
        {"a quoted word next to a plain one", "ENV A=\"x\"y'z'", "ENV [A] [xyz]"},
        {"a continued RUN joined as Docker joins it", "RUN echo a \\\n   && echo \"b  c\"",
         "RUN [echo a    && echo \"b  c\"]"},
        {"comment and blank lines inside a continuation", "RUN a \\\n# note\n\n  b", "RUN [a   b]"},
        {"blanks after the continuation mark, and CRLF", "RUN a \\  \r\n b\r", "RUN [a  b]"},
        {"the exec form as written", "RUN [\"echo\", \"hi\"]", "RUN [[\"echo\", \"hi\"]]"},
        {"lower case, LABEL and EXPOSE dropped", "label a=b\nexpose 80\nrun x", "RUN [x]"},
        {"a quoted workdir and user", "WORKDIR \"/my dir\"\nUSER 'app'", "WORKDIR [/my dir]\nUSER [app]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = wire_detail::parse_dockerfile("FROM img\n" + c.body + "\n");
        auto steps = parsed.steps;
        ASSERT_GE(steps.size(), 2u);
        steps.erase(steps.begin(), steps.begin() + 2);
        while (!steps.empty() && ((steps.back().type == "USER" && steps.back().args[0] == "user") ||
                                  (steps.back().type == "WORKDIR" && steps.back().args[0] == "/home/user"))) {
            steps.pop_back();
        }
        EXPECT_EQ(shown(steps), c.expected + "\n");
    }
}

TEST(DockerfileSteps, BaseImageAndRefusals) {
    EXPECT_EQ(wire_detail::parse_dockerfile("# syntax\n\nFROM --platform=linux/amd64 python:3.12 AS base\n").image,
              "python:3.12");
    const std::vector<std::pair<const char*, std::string>> refused{
        {"no FROM", "RUN x\n"},
        {"two FROMs", "FROM a\nFROM b\n"},
        {"COPY", "FROM a\nCOPY x y\n"},
        {"ARG", "FROM a\nARG X=1\n"},
        {"ENV without a value", "FROM a\nENV k\n"},
        {"ENV pairs mixed with a word", "FROM a\nENV A=1 B\n"},
        {"ENV with an empty name", "FROM a\nENV =1\n"},
        {"an unterminated quote", "FROM a\nENV A=\"x\n"},
        {"RUN without a command", "FROM a\nRUN\n"},
        {"FROM with flags only", "FROM --platform=x\n"},
    };
    for (const auto& [name, dockerfile] : refused) {
        SCOPED_TRACE(name);
        EXPECT_THROW((void)wire_detail::parse_dockerfile(dockerfile), std::invalid_argument);
    }
}

// As the official SDK's decoder reads the daemon's output: both alphabets, padding optional and
// allowed between groups, blanks skipped.
TEST(RpcBytes, DecodedAsTheOfficialSdkDecodesThem) {
    const std::vector<std::pair<std::string, std::string>> decoded{
        {"aGk=", "hi"},        {"aGk", "hi"},          {"aGk=aGk=", "hihi"}, {"aGk_aGk", "hi?hi"},
        {"aGk/aGk", "hi?hi"},  {" aG\nk\r\t", "hi"},   {"", ""},             {"aA==", "h"},
        {"aA", "h"},           {"a=", ""},             {"+/-_", "\xfb\xff\xbf"}, {"AAEC", std::string("\0\1\2", 3)},
    };
    for (const auto& [text, bytes] : decoded) {
        SCOPED_TRACE(text);
        EXPECT_EQ(wire_detail::decode_rpc_bytes(text), bytes);
    }
    for (const std::string text : {"a", "aGk*", "aGkKa", "aG.k", "\xc3\xa9"}) {
        SCOPED_TRACE(text);
        try {
            (void)wire_detail::decode_rpc_bytes(text);
            ADD_FAILURE() << "decoded";
        } catch (const e2b::SandboxException& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("invalid base64"));
        }
    }
}

TEST(EnvdVersion, DaemonsBefore040NeedTheDefaultUser) {
    const std::vector<std::pair<const char*, bool>> cases{
        {"0.3.9", true},  {"0.1.0", true},   {"v0.3.0", true},  {"0.4.0-rc.1", true}, {"0.3", true},
        {"0.4.0", false}, {"0.4", false},    {"0.5.7", false},  {"0.10.0", false},    {"1.0.0", false},
        {"0.4.0+build", false}, {"", false}, {"latest", false}, {"0.3.x", false},
    };
    for (const auto& [version, needs] : cases) {
        SCOPED_TRACE(version);
        EXPECT_EQ(wire_detail::envd_needs_default_user(version), needs);
    }
}

// A run's record keeps each stream's lines within its bound; past it the stream's list is let go
// and flagged, while the handlers still see every line, and the other stream is kept whole.
TEST(ExecuteStream, TheRecordKeepsOutputWithinItsBound) {
    const std::string line = std::string(100, 'y') + "\n";
    const std::string out_event = R"({"type":"stdout","text":")" + std::string(100, 'y') + R"(\n"})" "\n";
    std::string body;
    for (int i = 0; i < 50; ++i) body += out_event;
    body += R"({"type":"stderr","text":"warn\n"})" "\n";
    const std::size_t per_line = line.size() + sizeof(std::string);
    const struct {
        std::size_t bound;
        std::size_t kept;  // stdout lines in the record
        bool over;
    } cases[] = {
        {50 * per_line, 50, false},  // exactly the bound: all kept
        {50 * per_line - 1, 0, true},
        {3 * per_line, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        std::size_t handed = 0;
        std::string seen;
        e2b::RunCodeOptions options;
        options.max_kept_output = c.bound;
        options.on_stdout = [&](const e2b::OutputMessage& m) {
            ++handed;
            if (handed == 50) seen = m.line.value_or("");
        };
        const e2b::Execution run = wire_detail::read_execute_stream(body, 7, std::move(options));
        ASSERT_TRUE(run.logs.has_value());
        EXPECT_EQ(handed, 50u);
        EXPECT_EQ(seen, line);
        EXPECT_EQ(run.logs->stdout.size(), c.kept);
        EXPECT_EQ(run.logs->stdout_over_bound, c.over);
        EXPECT_EQ(run.logs->stderr, std::vector<std::string>{"warn\n"});
        EXPECT_FALSE(run.logs->stderr_over_bound);
    }
}

// A command's kept text stops at the bound: the handlers still get every piece, in order, and a
// stream past the bound comes back empty and flagged while the other stays whole.
TEST(ProcessStream, KeptOutputStopsAtTheBoundWhileHandlersGetEveryPiece) {
    const auto envelope = [](char flags, const nlohmann::json& message) {
        const std::string payload = message.dump();
        std::string out = {flags, 0, 0, static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xFF)};
        return out + payload;
    };
    const std::string piece = std::string(99, 'y') + "\n";
    std::string body = envelope(0, {{"event", {{"start", {{"pid", 1}}}}}});
    std::string all;
    for (int i = 0; i < 50; ++i) {
        const std::string numbered = std::to_string(1000 + i) + piece;
        all += numbered;
        body += envelope(0, {{"event", {{"data", {{"stdout", vemo_tools::support::base64_encode(numbered)}}}}}});
    }
    body += envelope(0, {{"event", {{"data", {{"stderr", vemo_tools::support::base64_encode("warn\n")}}}}}});
    body += envelope(0, {{"event", {{"end", {{"exitCode", 0}, {"exited", true}}}}}});
    body += envelope(2, nlohmann::json::object());
    const struct {
        std::size_t bound;
        bool over;
    } cases[] = {{all.size(), false}, {all.size() - 1, true}, {3 * piece.size(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        std::string handed;
        e2b::CommandRunOptions options;
        options.max_kept_output = c.bound;
        options.on_stdout = [&](std::string_view p) { handed += p; };
        const e2b::CommandResult done = wire_detail::read_process_stream(body, 7, std::move(options));
        EXPECT_EQ(handed, all);
        EXPECT_EQ(done.stdout.value_or(""), c.over ? "" : all);
        EXPECT_EQ(done.stdout_over_bound, c.over);
        EXPECT_EQ(done.stderr.value_or(""), "warn\n");
        EXPECT_FALSE(done.stderr_over_bound);
        EXPECT_EQ(done.exit_code, 0);
    }
}

// The daemon's end-of-stream error goes into the exception text bounded, its code as its message.
TEST(ProcessStream, AnEndOfStreamErrorIsBoundedInTheText) {
    for (const auto& [code, message] : std::vector<std::pair<std::string, std::string>>{
             {std::string(5000, 'c'), "short"}, {"unknown", std::string(5000, 'm')}}) {
        const std::string payload = nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
        std::string body = {'\x02', 0, 0, static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xFF)};
        body += payload;
        try {
            wire_detail::read_process_stream(body, 64);
            ADD_FAILURE() << "no error";
        } catch (const e2b::SandboxException& e) {
            EXPECT_LT(std::string_view(e.what()).size(), 2200u);
            EXPECT_NE(std::string_view(e.what()).find(code.substr(0, 100)), std::string_view::npos);
        }
    }
}

}  // namespace e2b_wire_parsing_test
