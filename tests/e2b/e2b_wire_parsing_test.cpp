// What the E2B wire clients read without a service: Dockerfiles as template steps, the daemon's
// base64 output, the daemon versions that need the default user named, and a code run's record.

#include "vemo_tools/sdk/e2b/wire_detail.hpp"
#include "vemo_tools/support/base64.hpp"
#include "vemo_tools/support/json.hpp"
#include "vemo_tools/support/kept_output.hpp"
#include "vemo_tools/support/secret.hpp"

#include "tests/hostile_measure.hpp"
#include "tests/support/secret_forms.hpp"
#include "tests/tiny_values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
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

// A run read with a line bound of `bound` bytes, in pieces of `piece`: the lines handed out ("out:"
// or "err:" and the text, "-" for none) and the record; or the refusal's text.
struct ReadRun {
    std::vector<std::string> handed;
    e2b::Execution execution;
    std::optional<std::string> refused;
};

ReadRun read_run(std::string_view body, std::size_t piece, std::size_t bound) {
    ReadRun out;
    e2b::RunCodeOptions options;
    options.on_stdout = [&](const e2b::OutputMessage& m) { out.handed.push_back("out:" + m.line.value_or("-")); };
    options.on_stderr = [&](const e2b::OutputMessage& m) { out.handed.push_back("err:" + m.line.value_or("-")); };
    try {
        out.execution = wire_detail::read_execute_stream(body, piece, std::move(options), bound);
    } catch (const vemo_tools::sdk::http::RemoteProtocolError& e) {
        out.refused = e.what();
    }
    return out;
}

// A line past the bound is read as it streams, by the rules of a whole line: its members in any
// order, the last of a repeated key, escapes and nesting read alike; only a text that does not fit
// is cut, keeping its newest bytes and a line that says how many were dropped.
TEST(ExecuteStream, ALinePastTheBoundReadsAsAWholeLineKeepingItsNewestText) {
    constexpr std::size_t bound = 64;
    const std::string pad = R"("pad":[{"deep":[1,-2.5e-3,0,1E+2,true,false,null,"\"]}"]},[]],)";
    const std::string long_text = std::string(150, 'a') + std::string(60, 'z') + "\\n";
    const std::string kept_tail = std::string(3, 'a') + std::string(60, 'z');  // and "\n": the bound
    const auto notice = [](std::size_t line, std::size_t dropped) {
        return vemo_tools::support::event_cut_notice(line, dropped, bound);
    };
    const auto cut = [&](const std::string& stream, const std::string& line) {
        // The text had 150 + 60 + 1 bytes; the tail keeps the last 64 and the line break ends it.
        return std::vector<std::string>{stream + kept_tail + "\n" + notice(line.size(), 211 - kept_tail.size() - 1) + "\n"};
    };
    const std::string type_first = R"({"type":"stdout","text":")" + long_text + R"("})";
    const std::string text_first = R"({"text":")" + long_text + R"(","type":"stdout"})";
    const std::string nested_first = "{" + pad + R"("type":"stderr","text":")" + long_text + R"("})";
    // An error's texts in an output event, and a type given again: they take no share of the bound.
    const std::string other_kind = R"({"type":"error","value":")" + std::string(100, 'v') + R"(","name":")" +
                                   std::string(100, 'n') + R"(","text":")" + long_text + R"(","type":"stdout"})";
    const struct Case {
        const char* name;
        std::string line;  // without its line break
        std::vector<std::string> handed;
        bool cut;
    } cases[] = {
        {"type first", type_first, cut("out:", type_first), true},
        {"text first", text_first, cut("out:", text_first), true},
        {"stderr after nested members", nested_first, cut("err:", nested_first), true},
        {"texts of another kind", other_kind, cut("out:", other_kind), true},
        {"a repeated key: the last counts",
         R"({"type":"stdout","text":")" + long_text + R"(","text":"short\u00e9\ud83d\ude00\ud800!"})",
         {"out:short\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd!"}, false},
        {"a repeated key that is no text", R"({"type":"stdout","text":")" + long_text + R"(","text":[0,0]})", {"out:-"}, false},
        {"a long member that is not read", "{" + pad + pad + R"("type":"stdout","text":"fits"})", {"out:fits"}, false},
        {"an event of no kind we read", R"({"type":"result","text":")" + long_text + R"("})", {}, false},
        {"blanks only", std::string(100, ' '), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.line.size(), bound);
        const std::string body = c.line + "\n" + R"({"type":"stdout","text":"after\n"})" + "\n";
        std::vector<std::string> expected = c.handed;
        expected.push_back("out:after\n");
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, body.size()}) {
            SCOPED_TRACE(piece);
            const ReadRun read = read_run(body, piece, bound);
            ASSERT_FALSE(read.refused) << *read.refused;
            EXPECT_EQ(read.handed, expected);
            // What was not cut is exactly what a whole line gives.
            if (!c.cut) {
                EXPECT_EQ(read.handed, read_run(body, piece, body.size()).handed);
            }
        }
    }
}

// An error event past the bound: its members share the bound, a short name kept whole, the longer
// texts their newest bytes; the last one cut ends with the line that says so. A member given again
// counts as given last: its earlier text takes no share.
TEST(ExecuteStream, AnErrorPastTheBoundSharesItAmongItsMembers) {
    constexpr std::size_t bound = 64;
    const auto notice = [](std::size_t line, std::size_t dropped) {
        return vemo_tools::support::event_cut_notice(line, dropped, bound) + "\n";
    };
    const std::string shared = R"({"type":"error","name":"ValueError","value":")" + std::string(100, 'v') +
                               R"(","traceback":")" + std::string(100, 't') + R"(ValueError: )" + std::string(100, 'v') + R"("})";
    const std::size_t share = (bound - 10) / 2;  // what the two long members keep each
    const std::string again = R"({"type":"error","name":")" + std::string(100, 'n') + R"(","value":")" +
                              std::string(100, 'v') + R"(","value":"short","traceback":""})";
    const struct {
        const char* name;
        std::string line;
        e2b::ExecutionError error;
    } cases[] = {
        {"a short name and two long texts", shared,
         {"ValueError", std::string(share, 'v'),
          std::string(share, 'v') + "\n" + notice(shared.size(), (100 - share) + (212 - share))}},
        {"a value given again", again, {std::string(bound - 5, 'n') + "\n" + notice(again.size(), 100 - (bound - 5)), "short", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadRun read = read_run(c.line, 5, bound);
        ASSERT_FALSE(read.refused) << *read.refused;
        ASSERT_TRUE(read.execution.error.has_value());
        EXPECT_EQ(read.execution.error->name, c.error.name);
        EXPECT_EQ(read.execution.error->value, c.error.value);
        EXPECT_EQ(read.execution.error->traceback, c.error.traceback);
    }
}

// An error's text whose newest part the bound keeps begins inside a secret, in any form a service
// writes it: the part of it that is kept shows as the mask, nothing of the secret.
TEST(ExecuteStream, ASecretTheBoundSplitsIsMaskedWhole) {
    constexpr std::size_t bound = 128;
    vemo_tools::support::Scrubber scrubber;
    scrubber.add(vemo_test::SLASHED_SECRET);
    for (const auto& form : vemo_test::secret_forms()) {
        SCOPED_TRACE(form.name);
        const std::string written = form.write(vemo_test::SLASHED_SECRET);
        // The value keeps its newest bound - 1 bytes (the name keeps one): the cut falls mid-form.
        const std::size_t tail = bound - 1 - written.size() / 2;
        const std::string value = std::string(40, 'x') + written + std::string(tail, 'y');
        const std::string line = nlohmann::json{{"type", "error"}, {"name", "E"}, {"value", value}, {"traceback", ""}}.dump();
        for (const std::size_t piece : {std::size_t{1}, line.size()}) {
            const e2b::Execution run = wire_detail::read_execute_stream(line, piece, {}, bound, scrubber);
            ASSERT_TRUE(run.error.has_value());
            EXPECT_EQ(run.error->value, std::string(vemo_tools::support::SecretString::MASK) + std::string(tail, 'y') +
                                            "\n" + vemo_tools::support::event_cut_notice(line.size(), value.size() - (bound - 1), bound) +
                                            "\n");
        }
    }
}

// A line past the bound that is not a JSON object is refused as one within it is, wherever the
// fault lies and however the line arrives; so is one the stream ends before it closes.
TEST(ExecuteStream, ALinePastTheBoundIsRefusedAsAWholeLineIs) {
    constexpr std::size_t bound = 64;
    const std::string filler = R"("pad":")" + std::string(80, 'p') + R"(",)";
    const struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"ends inside a string", R"({"type":"stdout","text":")" + std::string(100, 'x')},
        {"ill-formed UTF-8", "{" + filler + R"("type":"stdout","text":"a)" "\xff" R"("})"},
        {"a surrogate in UTF-8", "{" + filler + R"("text":")" "\xed\xa0\x80" R"("})"},
        {"an overlong form", "{" + filler + R"("text":")" "\xc0\xaf" R"("})"},
        {"a control character", "{" + filler + "\"text\":\"a\tb\"}"},
        {"an unknown escape", "{" + filler + R"("text":"\q"})"},
        {"a short \\u escape", "{" + filler + R"("text":"\u12"})"},
        {"not an object", "[" + std::string(100, '1') + "]"},
        {"something after the object", "{" + filler + R"("type":"stdout"} x)"},
        {"a trailing comma", "{" + filler + R"("a":[1,],"type":"stdout"})"},
        {"a number with a leading zero", "{" + filler + R"("a":01})"},
        {"a number without digits after the point", "{" + filler + R"("a":1.})"},
        {"a misspelt literal", "{" + filler + R"("a":nul})"},
        {"a bracket that closes a brace", "{" + filler + R"("a":{]})"},
        {"nested past the bound", "{" + filler + R"("a":)" + std::string(1001, '[') + std::string(1001, ']') + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.line.size(), bound);
        EXPECT_TRUE(read_run(c.line + "\n", c.line.size() + 1, c.line.size() + 1).refused) << "within the bound";
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.line.size() + 1}) {
            const ReadRun read = read_run(c.line + "\n", piece, bound);
            ASSERT_TRUE(read.refused) << piece;
            EXPECT_THAT(*read.refused, ::testing::HasSubstr("not a JSON object"));
        }
    }
}

// A line within the bound and one past it take a number of any size (JSON's grammar sets none; the
// official SDK reads 1e999 as infinity) and skip a line of JSON's white space alone, carriage
// returns included: the run goes on as the service meant it.
TEST(ExecuteStream, LinesOfAnyLengthTakeNumbersOfAnySizeAndSkipBlankLines) {
    constexpr std::size_t bound = 64;
    const std::string pad = R"("pad":")" + std::string(70, 'p') + R"(",)";
    const struct {
        const char* name;
        std::string line;
        std::vector<std::string> handed;
    } cases[] = {
        {"past the double range", R"({"type":"stdout","n":1e999,"text":"a"})", {"out:a"}},
        {"negative, nested", R"({"type":"stderr","m":{"x":[-1e400]},"text":"b"})", {"err:b"}},
        {"a fraction past it", R"({"type":"stdout","n":-12.5E+999,"text":"c"})", {"out:c"}},
        {"an integer of 400 digits", R"({"type":"stdout","n":)" + std::string(400, '9') + R"(,"text":"d"})", {"out:d"}},
        {"an error's member", R"({"type":"error","name":"E","value":"v","n":1e999})", {}},
        {"a carriage return", "\r", {}},
        {"carriage returns and blanks", " \r\t\r ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same line short, and past the bound with a member that pads it.
        const bool blank = c.line.find('{') == std::string::npos;
        const std::string padded = blank ? c.line + std::string(bound, ' ') + "\r" : "{" + pad + c.line.substr(1);
        for (const std::string& line : {c.line, padded}) {
            const std::string body = line + "\n" + R"({"type":"stdout","text":"after"})" + "\n";
            std::vector<std::string> expected = c.handed;
            expected.push_back("out:after");
            for (const std::size_t piece : {std::size_t{1}, body.size()}) {
                const ReadRun read = read_run(body, piece, bound);
                ASSERT_FALSE(read.refused) << *read.refused;
                EXPECT_EQ(read.handed, expected);
                EXPECT_EQ(read.execution.error.has_value(), std::string(c.name) == "an error's member");
            }
        }
    }
}

// A byte order mark that leads a line is skipped, as a reader of whole texts skips it: a line led by
// one is read or refused as that reader reads or refuses it, short or past the bound, however the
// line arrives.
TEST(ExecuteStream, ALineLedByAByteOrderMarkIsReadAsAWholeTextIs) {
    constexpr std::size_t bound = 64;
    const std::string mark = "\xEF\xBB\xBF";
    const std::string pad = R"("pad":")" + std::string(70, 'p') + R"(",)";
    const struct {
        const char* name;
        std::string head;  // what comes before the object, whose text is "a"
        bool read;
    } cases[] = {
        {"a mark", mark, true},
        {"a mark and blanks", mark + " \t", true},
        {"blanks, then a mark", " " + mark, false},
        {"two marks", mark + mark, false},
        {"a mark cut short", mark.substr(0, 2), false},
        {"a mark's last byte alone", mark.substr(2), false},
    };
    for (const auto& c : cases) {
        for (const std::string& object : {std::string(R"({"type":"stdout","text":"a"})"),
                                          R"({"type":"stdout",)" + pad + R"("text":"a"})"}) {
            const std::string line = c.head + object;
            SCOPED_TRACE(std::string(c.name) + (line.size() > bound ? ", past the bound" : ""));
            const auto whole = vemo_tools::support::try_parse_json<nlohmann::json>(line);
            ASSERT_EQ(whole.has_value(), c.read) << "as a reader of whole texts reads it";
            const std::string body = line + "\n" + R"({"type":"stdout","text":"after"})" + "\n";
            for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, body.size()}) {
                const ReadRun read = read_run(body, piece, bound);
                EXPECT_EQ(!read.refused, c.read) << piece;
                if (c.read) {
                    EXPECT_EQ(read.handed, (std::vector<std::string>{"out:a", "out:after"}));
                }
            }
        }
    }
    // A mark and nothing else, as a reader of whole texts reads it, is not a blank line.
    for (const std::string& line : {mark, mark + "  \r"}) {
        ASSERT_FALSE(vemo_tools::support::try_parse_json<nlohmann::json>(line));
        EXPECT_TRUE(read_run(line + "\n", 1, bound).refused);
    }
}

// Every line is read as it arrives, whatever its length, and a run keeps nothing of it but its type
// and texts: a line just under the bound made of tiny values, each of which a tree of parsed
// values would take dozens of bytes for, takes next to nothing.
TEST(ExecuteStream, ALineOfTinyValuesUnderTheBoundTakesNextToNothing) {
    constexpr std::size_t bound = vemo_tools::support::MAX_EVENT_BYTES;
    const std::string head = R"({"type":"stdout","text":"a\n","n":)";
    for (const std::string_view shape : {"nested", "objects", "members"}) {
        SCOPED_TRACE(shape);
        const std::string line = head + vemo_test::tiny_values(shape, bound - head.size() - 1) + "}";
        ASSERT_GT(line.size(), bound - 4096);
        ASSERT_LE(line.size(), bound);
        const std::string body = line + "\n";
#if defined(__GLIBC__)
        ::malloc_trim(0);  // the memory of the case before, freed but held, would hide this one's growth
#endif
        const vemo_test::PeakGrowth growth;
        const ReadRun read = read_run(body, 64 * 1024, bound);
        const long grew = growth.kib();
        std::printf("[memory] %s: a line of %zu bytes, peak grew by %ld KiB\n", std::string(shape).c_str(), line.size(),
                    grew);
        ASSERT_FALSE(read.refused) << *read.refused;
        EXPECT_EQ(read.handed, std::vector<std::string>{"out:a\n"});
        // A reader that builds the line's values grows by hundreds of MiB.
        EXPECT_LT(grew, 16L * 1024 + vemo_test::sanitizer_margin_kib());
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
