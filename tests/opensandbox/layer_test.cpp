// The OpenSandbox layer without a network: configuration, stream reading, records, error kinds and
// the scriptable fake.

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <limits>
#include <map>

#include "tests/code_interpreter/run_coro.hpp"
#include "tests/hostile_measure.hpp"
#include "tests/opensandbox/fake_opensandbox.hpp"
#include "tests/support/secret_forms.hpp"
#include "tests/tiny_values.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/sdk/opensandbox/config.hpp"
#include "vemo_tools/sdk/opensandbox/errors.hpp"
#include "vemo_tools/sdk/opensandbox/sandbox.hpp"
#include "vemo_tools/sdk/opensandbox/wire_stream.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/json.hpp"
#include "vemo_tools/support/secret.hpp"

namespace {

namespace os = vemo_tools::sdk::opensandbox;
namespace http = vemo_tools::sdk::http;
using vemo_test::opensandbox::event;
using vemo_tools::testing::run_coro;
using json = nlohmann::json;

os::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(OpenSandboxConfig, DomainNormalisesAsTheOfficialSdkDoes) {
    struct Case {
        std::optional<std::string> domain;
        std::string protocol;
        std::map<std::string, std::string> env;
        std::string base_url;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "http", {}, "http://localhost:8080/v1"},
        {std::nullopt, "http", {{"OPEN_SANDBOX_DOMAIN", "10.0.0.5:9000"}}, "http://10.0.0.5:9000/v1"},
        {"127.0.0.1:1", "http", {{"OPEN_SANDBOX_DOMAIN", "10.0.0.5:9000"}}, "http://127.0.0.1:1/v1"},
        {"", "http", {{"OPEN_SANDBOX_DOMAIN", "10.0.0.5:9000"}}, "http://10.0.0.5:9000/v1"},  // the backends' way
        {"http://127.0.0.1:18888/v1/", "https", {}, "http://127.0.0.1:18888/v1"},
        {"https://api.example.com/prefix", "http", {}, "https://api.example.com/prefix/v1"},
        {"HTTPS://api.example.com/p/?q=1#f", "http", {}, "https://api.example.com/p/v1"},
        {"sandbox.example.com", "https", {}, "https://sandbox.example.com/v1"},
    };
    for (const auto& c : cases) {
        os::ConnectionConfig config;
        config.domain = c.domain;
        config.protocol = c.protocol;
        EXPECT_EQ(os::resolve(config, env_of(c.env)).base_url, c.base_url) << c.domain.value_or("<none>");
    }
    os::ConnectionConfig bad;
    bad.protocol = "ftp";
    EXPECT_THROW((void)os::resolve(bad, env_of({})), std::invalid_argument);
}

TEST(OpenSandboxConfig, KeyFromOptionThenEnvironmentAndNoLimitForZeroTimeout) {
    os::ConnectionConfig config;
    config.request_timeout = std::chrono::seconds(0);
    auto r = os::resolve(config, env_of({{"OPEN_SANDBOX_API_KEY", "env-key"}}));
    ASSERT_TRUE(r.api_key);
    EXPECT_EQ(r.api_key->reveal(), "env-key");
    EXPECT_FALSE(r.request_timeout);
    config.api_key = vemo_tools::support::SecretString("option-key");
    config.request_timeout = std::chrono::milliseconds(1500);
    r = os::resolve(config, env_of({{"OPEN_SANDBOX_API_KEY", "env-key"}}));
    EXPECT_EQ(r.api_key->reveal(), "option-key");
    EXPECT_DOUBLE_EQ(r.request_timeout->count(), 1.5);
}

TEST(OpenSandboxConfig, PlainHttpToARemoteHostWarnsOnceWithoutTheKey) {
    vemo_core::ScopedLogCapture capture;
    os::ConnectionConfig config;
    config.api_key = vemo_tools::support::SecretString("sk-very-secret");
    config.domain = "127.0.0.1:8080";
    (void)os::resolve(config, env_of({}));
    config.domain = "localhost:8080";
    (void)os::resolve(config, env_of({}));
    config.domain = "https://remote-a.example";
    (void)os::resolve(config, env_of({}));
    EXPECT_TRUE(capture.records().empty());

    config.domain = "remote-b.example:8080";
    (void)os::resolve(config, env_of({}));
    (void)os::resolve(config, env_of({}));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, vemo_core::LogLevel::warning);
    EXPECT_NE(records[0].message.find("in clear"), std::string::npos);
    EXPECT_EQ(records[0].message.find("sk-very-secret"), std::string::npos);
    EXPECT_EQ(records[0].fields.dump().find("sk-very-secret"), std::string::npos);
}

TEST(OpenSandboxConfig, LoopbackHosts) {
    for (const char* h : {"localhost", "127.0.0.1", "127.8.9.1", "::1", "api.localhost"}) EXPECT_TRUE(os::is_loopback_host(h)) << h;
    for (const char* h : {"10.0.0.1", "example.com", "localhost.example.com", "::2"}) EXPECT_FALSE(os::is_loopback_host(h)) << h;
}

TEST(OpenSandboxTime, ParsesAndFormatsRfc3339) {
    const auto t = os::parse_time("2026-12-14T13:51:09.464Z");
    EXPECT_EQ(os::format_time(t), "2026-12-14T13:51:09.464Z");
    EXPECT_EQ(os::parse_time("2026-12-14T15:51:09.464+02:00"), t);
    EXPECT_LT(os::parse_time("2026-12-14T13:51:09Z"), t);
    EXPECT_EQ(os::parse_time("2026-12-14T13:51:09.4641239Z") - os::parse_time("2026-12-14T13:51:09.464Z"),
              std::chrono::microseconds(123));
    for (const char* bad : {"", "2026-12-14", "2026-13-01T00:00:00Z", "2026-12-14T13:51:09", "2026-12-14T13:51:09.Z",
                            "2026-12-14T13:51:09Zjunk", "2026-12-14T13:51:09+05:3p", "2019-02-29T13:51:09Z", "2026-12-14T13:51:09+25:30"})
        EXPECT_THROW((void)os::parse_time(bad), std::invalid_argument) << bad;
}

// Snapshots are ordered by these dates: every four-digit year reads as itself, in order (nanoseconds
// since 1970 hold only 1678 to 2262).
TEST(OpenSandboxTime, EveryFourDigitYearKeepsItsPlace) {
    const std::vector<std::string> ordered = {
        "0000-01-01T00:00:00.000Z", "1677-09-21T00:12:43.145Z", "1969-12-31T23:59:59.999Z",
        "1970-01-01T00:00:00.000Z", "2261-12-31T23:59:59.999Z", "2262-04-11T23:47:16.855Z",
        "2263-01-01T00:00:00.000Z", "9999-12-31T23:59:59.999Z"};
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        SCOPED_TRACE(ordered[i]);
        const auto t = os::parse_time(ordered[i]);
        EXPECT_EQ(os::format_time(t), ordered[i]);
        if (i > 0) {
            EXPECT_LT(os::parse_time(ordered[i - 1]), t);
        }
    }
    EXPECT_EQ(os::format_time(os::parse_time("9999-12-31T23:59:59-01:00")), "10000-01-01T00:59:59.000Z");
}

std::vector<json> parse_all(const std::vector<std::string>& chunks) {
    std::vector<json> out;
    os::wire::EventLineParser parser;
    const os::wire::EventLineParser::Sink sink = [&out](json&& e) {
        out.push_back(std::move(e));
        return true;
    };
    for (const auto& c : chunks) parser.feed(c, sink);
    parser.finish(sink);
    return out;
}

TEST(OpenSandboxStream, ReadsRawAndSseLinesSplitAnywhere) {
    const std::string raw = "{\"type\":\"init\",\"text\":\"a\"}\n\n: comment\nevent: x\nid: 3\nretry: 10\n"
                            "data: {\"type\":\"stdout\",\"text\":\"h\\u00e9\\n\"}\r\n\r\n{\"type\":\"execution_complete\"}";
    const auto whole = parse_all({raw});
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[1]["text"], "h\xc3\xa9\n");
    std::vector<std::string> bytes;
    for (char c : raw) bytes.emplace_back(1, c);
    EXPECT_EQ(parse_all(bytes), whole);
}

// Lines that carry no readable event are skipped with a debug record, as the reference SDK skips
// them (an over-long one, with a WARNING); the events around them count.
TEST(OpenSandboxStream, UnreadableLinesAreSkipped) {
    const std::string init = "{\"type\":\"init\",\"text\":\"e\"}\n";
    const std::string done = "{\"type\":\"execution_complete\"}\n";
    struct Case {
        std::string name;
        std::vector<std::string> middle;  // the chunks between the two events
        std::string skipped;              // the debug record's text
    };
    const std::vector<Case> cases = {
        {"not JSON", {"garbage\n"}, "Skipped a line of 7 bytes that is not JSON in the execution stream"},
        {"cut JSON", {"data: {\"type\":\"stdout\"\n"}, "Skipped a line of 16 bytes that is not JSON in the execution stream"},
        {"an array", {"data: [1,2]\n"}, "Skipped an event without a type in the execution stream"},
        {"no type", {"{\"text\":\"x\"}\n"}, "Skipped an event without a type in the execution stream"},
        {"a number as type", {"{\"type\":7}\n"}, "Skipped an event without a type in the execution stream"},
        {"no type over the bound", {"{\"text\":\"" + std::string(100, 's') + "\",\"type\":[\"stdout\"]}\n"},
         "Skipped a line of 129 bytes, over the bound of 64 bytes of one event in the execution stream"},
        {"not JSON over the bound", {"{\"type\":\"stdout\",\"text\":\"" + std::string(100, 's') + "\"}}\n"},
         "Skipped a line of 128 bytes, over the bound of 64 bytes of one event in the execution stream"},
        {"a type the line ends in", {"{\"text\":\"" + std::string(40, 'x') + "\",\"type\":\"stdout\n"},
         "Skipped a line of 65 bytes, over the bound of 64 bytes of one event in the execution stream"},
        {"an SSE comment over the bound", {": " + std::string(100, 'c') + "\n"},
         "Skipped a line of 102 bytes, over the bound of 64 bytes of one event in the execution stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vemo_core::ScopedLogCapture logs;
        std::vector<json> out;
        os::wire::EventLineParser parser(64);
        const os::wire::EventLineParser::Sink sink = [&out](json&& e) {
            out.push_back(std::move(e));
            return true;
        };
        parser.feed(init, sink);
        for (const auto& chunk : c.middle) parser.feed(chunk, sink);
        parser.feed(done, sink);
        parser.finish(sink);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0]["type"], "init");
        EXPECT_EQ(out[1]["type"], "execution_complete");
        std::vector<std::string> records;
        for (const auto& r : logs.records()) records.push_back(r.message);
        EXPECT_EQ(records, std::vector<std::string>{c.skipped});
    }
    // An over-long last line without a line break that names no type is dropped too.
    os::wire::EventLineParser small(8);
    int seen = 0;
    const os::wire::EventLineParser::Sink counter = [&seen](json&&) {
        ++seen;
        return true;
    };
    small.feed("{\"kind\":\"stdout\",", counter);
    small.feed("\"text\":\"x\"}", counter);
    small.finish(counter);
    EXPECT_EQ(seen, 0);

    // Nesting is bounded: a hostile reply cannot exhaust the stack.
    try {
        (void)os::wire::parse_json(std::string(100000, '[') + std::string(100000, ']'), "Get sandbox failed");
        ADD_FAILURE() << "deep nesting accepted";
    } catch (const os::SandboxException& e) {
        EXPECT_EQ(e.code(), "UNEXPECTED_RESPONSE");
        EXPECT_NE(dynamic_cast<const vemo_tools::support::JsonNestingError*>(
                      vemo_tools::support::exception_object(e.cause())),
                  nullptr);
    }

    // Nothing after the last wanted event is read.
    os::wire::EventLineParser parser;
    const os::wire::EventLineParser::Sink first_only = [&seen](json&&) {
        ++seen;
        return false;
    };
    parser.feed("{\"type\":\"execution_complete\"}\n{\"type\":\"stdout\"}\n", first_only);
    parser.feed("{\"type\":\"stdout\"}", first_only);
    parser.finish(first_only);
    EXPECT_EQ(seen, 1);
}

// An event over the bound keeps the newest bytes of the texts the caller reads, wherever they
// stand, an error's short name whole; the rest as far as the bound goes, whatever its shape: its
// type wherever it stands, a key given twice, nesting of any depth. One that carries text (output,
// a result, an error) and lost anything ends the text the caller reads of it with the line that
// says how much of its text was dropped; a WARNING says so. However the stream is cut into pieces,
// the same event comes out.
TEST(OpenSandboxStream, AnOverLongEventKeepsTheNewestPartOfItsText) {
    const auto notice = [](std::size_t size, std::size_t dropped, std::size_t bound = 64) {
        return vemo_tools::support::event_cut_notice(size, dropped, bound) + "\n";
    };
    const auto repeat = [](std::string_view unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    const std::string plain = R"({"type":"stdout","text":")";
    const std::string sse = R"(data: {"timestamp":5,"type":"stderr","text":")";
    const std::string raw = R"({"type":"stdout","text":"ab)";
    const std::string result = R"({"type":"result","results":{"text":")";
    const std::string error = R"({"type":"error","error":{"ename":"ValueError","evalue":")";
    const std::string traceback = R"({"type":"error","error":{"ename":"E","evalue":"v","traceback":["a","b")";
    const std::string text_first = R"({"text":")";
    const std::string error_first = R"({"error":{"ename":"ValueError","evalue":")";
    const std::string late = R"({"type":"stdout","pad":")";
    const std::string shared = R"({"type":"error","error":{"evalue":")" + std::string(100, 'e') + R"(","value":")" +
                               std::string(100, 'w') + R"(","ename":"E","ename":"ValueError"}})";
    const std::string repeated = R"({"type":"stdout","text":"a","text":{"99999999999999999999":"a"},"text":[0,0,0]})";
    const std::string deep = R"({"type":"result","results":{"text/plain":"r","application/json":)" +
                             std::string(200, '[') + repeat("1,", 50) + std::string(200, ']') + "}}";
    const std::string retyped = R"({"type":"error","error":{"evalue":")" + std::string(100, 'e') + R"("},"text":")" +
                                std::string(100, 't') + R"(","type":"stdout"})";
    const std::string image = R"({"type":"result","results":{"image/png":")" + std::string(100, 'p') + R"("}})";
    const std::string revalued = R"({"type":"error","error":{"ename":")" + std::string(100, 'n') + R"(","evalue":")" +
                                 std::string(100, 'e') + R"(","evalue":"short"}})";
    const auto warning = [](std::string_view type, std::size_t kept, std::size_t lost, std::size_t size) {
        return vemo_tools::support::event_cut_message(type, kept, lost, size, 64);
    };
    const struct {
        std::string name;
        std::string line;
        std::string type;
        std::string where;  // the text the caller reads, "" for none
        std::string text;
        std::optional<std::int64_t> timestamp = std::nullopt;
        std::size_t bound = 64;
        std::string warning = "";  // the WARNING's text, when checked
    } cases[] = {
        {"plain", plain + std::string(100, 'x') + R"("})", "stdout", "/text",
         std::string(64, 'x') + "\n" + notice(plain.size() + 102, 36)},
        // The head the bound left begins inside a character: its last bytes are left out.
        {"escapes, SSE", sse + repeat("\\u20ac", 30) + R"("})", "stderr", "/text",
         repeat("\xe2\x82\xac", 21) + "\n" + notice(sse.size() + 182, 27), 5},
        {"raw UTF-8", raw + repeat("\xe2\x82\xac", 30) + R"("})", "stdout", "/text",
         repeat("\xe2\x82\xac", 21) + "\n" + notice(raw.size() + 92, 29)},
        {"a result's value", result + std::string(100, 'r') + R"("}})", "result", "/results/text",
         std::string(64, 'r') + "\n" + notice(result.size() + 103, 36)},
        // The name kept whole, the value the rest of the bound.
        {"an error's value", error + std::string(100, 'e') + R"(","traceback":[]}})", "error", "/error/evalue",
         std::string(54, 'e') + "\n" + notice(error.size() + 118, 46)},
        // The name the last one given; the value the caller reads (not the one it does not)
        // takes the rest of the bound.
        {"an error's texts given again", shared, "error", "/error/evalue",
         std::string(54, 'e') + "\n" + notice(shared.size(), 46)},
        // Cut in the traceback: the error's value, which the run's error shows, says so.
        // Its lines count among the texts the caller reads: "a" kept, "b" and "c" lost.
        {"an error's traceback", traceback + "," + std::string(40, ' ') + R"("c"]}})", "error", "/error/evalue",
         "v\n" + notice(traceback.size() + 47, 2), std::nullopt, 64, warning("error", 3, 2, traceback.size() + 47)},
        // Of a type given twice the last counts, and the texts of the other kind take no share.
        {"a type given again", retyped, "stdout", "/text", std::string(64, 't') + "\n" + notice(retyped.size(), 36),
         std::nullopt, 64, warning("stdout", 64, 36, retyped.size())},
        // A result with no plain text says the cut in the member the bound cut: none is made up.
        {"a result without plain text", image, "result", "/results/image~1png",
         std::string(23, 'p') + "\n" + notice(image.size(), 77), std::nullopt, 64, warning("result", 23, 77, image.size())},
        // A value given again gives back its share: the name keeps what the last value leaves.
        {"a value given again", revalued, "error", "/error/ename", std::string(59, 'n'), std::nullopt, 64,
         warning("error", 64, 41, revalued.size())},
        // The type is found past the bound.
        {"the text before the type", text_first + std::string(100, 'x') + R"(","type":"stdout"})", "stdout", "/text",
         std::string(64, 'x') + "\n" + notice(text_first.size() + 118, 36)},
        {"the error before the type", error_first + std::string(100, 'e') + R"("},"type":"error"})", "error",
         "/error/evalue", std::string(54, 'e') + "\n" + notice(error_first.size() + 118, 46)},
        {"the type cut in two", R"({"timestamp":1,"text":"x","type":"stdout"})", "stdout", "/text",
         "x\n" + notice(42, 0, 37), 1, 37},
        // The text stands past the bound, which cut another member: it is kept all the same, and
        // no byte of it is lost.
        {"the text after the bound", late + std::string(100, 'p') + R"(","text":"late"})", "stdout", "/text",
         "late\n" + notice(late.size() + 116, 0)},
        // Of a text given again the last counts, its newest bytes.
        {"a text given again", plain + std::string(100, 'a') + R"(",")" + "text\":\"" + std::string(100, 'b') + R"("})",
         "stdout", "/text", std::string(64, 'b') + "\n" + notice(plain.size() + 212, 36)},
        // Cut after "[0,": of a key given thrice the last value counts, and it is no text.
        {"a key given again", repeated, "stdout", "/text", notice(repeated.size(), 0, repeated.find("[0,") + 2),
         std::nullopt, repeated.find("[0,") + 2},
        // Cut deep in a value nested past the members of the result: its text says so.
        {"deep nesting", deep, "result", "/results/text~1plain", "r\n" + notice(deep.size(), 0, 128), std::nullopt, 128},
        // An event of another kind is handed on as read: the run still ends.
        {"an end with a long member", R"({"type":"execution_complete","extra":")" + std::string(100, 'z') + R"("})",
         "execution_complete", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t piece : {c.line.size() + 1, std::size_t{1}, std::size_t{10}}) {
            SCOPED_TRACE(piece);
            vemo_core::ScopedLogCapture logs;
            std::vector<json> out;
            os::wire::EventLineParser parser(c.bound);
            const os::wire::EventLineParser::Sink sink = [&out](json&& e) {
                out.push_back(std::move(e));
                return true;
            };
            const std::string stream = "{\"type\":\"init\"}\n" + c.line + "\n{\"type\":\"execution_complete\"}\n";
            for (std::size_t at = 0; at < stream.size(); at += piece) parser.feed(stream.substr(at, piece), sink);
            parser.finish(sink);
            ASSERT_EQ(out.size(), 3u);
            ASSERT_EQ(logs.records().size(), 1u);
            EXPECT_EQ(logs.records()[0].level, vemo_core::LogLevel::warning);
            EXPECT_EQ(out[1]["type"], c.type);
            if (!c.where.empty()) {
                EXPECT_EQ(out[1].value(json::json_pointer(c.where), json()), c.text) << out[1].dump();
            }
            if (c.timestamp) {
                EXPECT_EQ(out[1]["timestamp"], *c.timestamp);
            } else {
                EXPECT_FALSE(out[1].contains("timestamp"));
            }
            if (!c.warning.empty()) {
                EXPECT_EQ(logs.records()[0].message, c.warning);
            }
            if (c.type == "result") {
                EXPECT_EQ(out[1]["results"].contains("text/plain"), c.where == "/results/text~1plain");
            }
        }
    }
}

// The bound cuts an error's texts inside a secret, in any form a service writes it: the value keeps
// its newest part, a traceback line its first; what either keeps of the secret shows as the mask.
TEST(OpenSandboxStream, ASecretTheBoundSplitsIsMaskedWhole) {
    constexpr std::size_t bound = 128;
    vemo_tools::support::Scrubber scrubber;
    scrubber.add(vemo_test::SLASHED_SECRET);
    const std::string mask(vemo_tools::support::SecretString::MASK);
    // The bytes of the line the bound counts before a traceback line's text (not the error's texts).
    const std::string counted = json{{"error", {{"ename", ""}, {"evalue", ""}, {"traceback", {""}}}}}.dump();
    const std::size_t before_line = counted.find("[\"") + 2;
    for (const auto& form : vemo_test::secret_forms()) {
        SCOPED_TRACE(form.name);
        const std::string written = form.write(vemo_test::SLASHED_SECRET);
        const std::size_t escaped = json(written).dump().size() - 2;  // its bytes in the line
        // The value keeps its newest bound - 1 bytes (the name keeps one): the cut falls mid-form.
        const std::size_t tail = bound - 1 - written.size() / 2;
        const std::string value = std::string(40, 'x') + written + std::string(tail, 'y');
        // The traceback line fills the rest of the bound: the cut falls mid-form.
        const std::size_t lead = bound - before_line - escaped / 2;
        const json line_texts = json::array({std::string(lead, 'a') + written + std::string(100, 'z')});
        const std::string line =
            json{{"type", "error"}, {"error", {{"ename", "E"}, {"evalue", value}, {"traceback", line_texts}}}}.dump();
        for (const std::size_t piece : {std::size_t{1}, line.size() + 1}) {
            vemo_core::ScopedLogCapture logs;
            std::vector<json> out;
            os::wire::EventLineParser parser(bound);
            parser.mask_errors(scrubber);
            const os::wire::EventLineParser::Sink sink = [&out](json&& e) {
                out.push_back(std::move(e));
                return true;
            };
            const std::string stream = line + "\n";
            for (std::size_t at = 0; at < stream.size(); at += piece) parser.feed(stream.substr(at, piece), sink);
            parser.finish(sink);
            ASSERT_EQ(out.size(), 1u);
            const json& error = out[0]["error"];
            EXPECT_THAT(error["evalue"].get<std::string>(),
                        ::testing::StartsWith(mask + std::string(tail, 'y') + "\n[... output cut: an event of "));
            EXPECT_EQ(error["traceback"], json::array({std::string(lead, 'a') + mask}));
            EXPECT_EQ(logs.records().size(), 1u);
        }
    }
}

// At the real bound, a line of any shape past it takes memory of the order of the bound: nesting
// millions deep, millions of tiny values or members, a long key given again and again. Its event
// still comes out, its text ending with the notice of the cut.
TEST(OpenSandboxStream, AnOverLongEventOfAnyShapeTakesMemoryOfTheOrderOfTheBound) {
    constexpr std::size_t bound = os::wire::EventLineParser::DEFAULT_MAX_LINE;
    // `head`, then `unit(i)` for i = 0, 1, ... up to `size` bytes, then `end`.
    const auto filled = [](std::string head, const std::function<std::string(std::size_t)>& unit, std::size_t size,
                           std::string_view end) {
        head.reserve(size + end.size() + 64);
        for (std::size_t i = 0; head.size() < size; ++i) head += unit(i);
        return head + std::string(end);
    };
    // `unit` over and over, in blocks of some KiB.
    const auto same = [](const std::string& unit) {
        std::string block;
        while (block.size() < 16 * 1024) block += unit;
        return [block](std::size_t) { return block; };
    };
    const struct {
        std::string name;
        std::string line;
        std::string type;
        std::string where;  // the text the caller reads, "" for none
        std::string kept;   // what it holds before the notice
        bool cut = true;    // else it holds that alone
    } cases[] = {
        // A result with no plain text gets none: the WARNING alone says the cut.
        {"nesting", filled(R"({"type":"result","results":{"application/json":)" + std::string(16'773'000, '['), same("1,"),
                           17'800'000, ""),
         "result", "", ""},
        {"tiny values", filled(R"({"text":"a","n":[)", same("0,"), 17'000'000, R"(0],"type":"stdout"})"), "stdout",
         "/text", "a\n"},
        {"tiny members",
         filled(R"({"type":"error","error":{"evalue":"v")",
                [](std::size_t i) { return ",\"" + std::to_string(i) + "\":0"; }, 17'000'000, "}}"),
         "error", "/error/evalue", "v\n"},
        {"a key given again",
         filled(R"({"type":"stdout")", same(R"(,"text":")" + std::string(1 << 20, 't') + '"'), 17'000'000, "}"), "stdout",
         "/text", std::string(1 << 20, 't'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vemo_core::ScopedLogCapture logs;
        std::vector<json> out;
#if defined(__GLIBC__)
        ::malloc_trim(0);  // the memory of the case before, freed but held, would hide this one's growth
#endif
        const vemo_test::PeakGrowth growth;
        {
            os::wire::EventLineParser parser;
            const os::wire::EventLineParser::Sink sink = [&out](json&& e) {
                out.push_back(std::move(e));
                return true;
            };
            constexpr std::size_t piece = 64 * 1024;
            for (std::size_t at = 0; at < c.line.size(); at += piece)
                parser.feed(std::string_view(c.line).substr(at, piece), sink);
            parser.feed("\n", sink);
        }
        const long grew = growth.kib();
        std::printf("[memory] %s: a line of %zu bytes, peak grew by %ld MiB\n", c.name.c_str(), c.line.size(), grew / 1024);
        // The line held up to the bound, then what is kept of it; a reader that keeps every node or
        // every level grows by hundreds of MiB to GiB.
        EXPECT_LT(grew, 80L * 1024 + vemo_test::sanitizer_margin_kib());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["type"], c.type);
        if (c.where.empty()) {
            EXPECT_FALSE(out[0]["results"].contains("text/plain")) << out[0]["results"].dump();
        } else {
            const std::string text = out[0].value(json::json_pointer(c.where), std::string());
            // Of the texts of these lines, none is cut.
            const std::string notice = c.cut ? vemo_tools::support::event_cut_notice(c.line.size(), 0, bound) + "\n" : "";
            EXPECT_TRUE(text == c.kept + notice) << text.size() << " bytes: " << text.substr(0, 100);
        }
        EXPECT_EQ(logs.records().size(), c.cut ? 1u : 0u);
    }
}

// The run of one line fed in pieces of 64 KiB, as the client reads it: its record.
os::Execution run_of_line(const std::string& line) {
    os::wire::EventLineParser parser;
    os::wire::ExecutionBuilder builder(os::ExecutionHandlers{}, false);
    const os::wire::EventLineParser::Sink sink = [&builder](json&& e) {
        builder.apply(std::move(e));
        return !builder.done();
    };
    constexpr std::size_t piece = 64 * 1024;
    for (std::size_t at = 0; at < line.size(); at += piece) parser.feed(std::string_view(line).substr(at, piece), sink);
    parser.feed("\n", sink);
    return builder.take();
}

// A result's data reaches the record as nlohmann::json reads it: its members in the order of their
// keys, of a key given twice the last, every kind of value as it came, however deep.
TEST(OpenSandboxStream, AResultsDataReachesTheRecordAsRead) {
    const std::string line = R"({"type":"result","results":{"text/plain":"t","z":[1,-2,3.5,true,null,"s",[],{},)"
                             R"([[{"b":1,"a":[2,{"d":"x","c":"y","d":"w"}]}]]],"a":{"y":"1","x":{}},)"
                             R"("m":18446744073709551615,"a":{"y":"2","x":{"k":["v"]}}}})";
    const os::Execution run = run_of_line(line);
    ASSERT_EQ(run.result.size(), 1u);
    EXPECT_EQ(run.result[0].text, "t");
    EXPECT_EQ(run.result[0].raw.dump(),
              R"({"a":{"x":{"k":["v"]},"y":"2"},"m":18446744073709551615,"text/plain":"t",)"
              R"("z":[1,-2,3.5,true,null,"s",[],{},[[{"a":[2,{"c":"y","d":"w"}],"b":1}]]]})");
    EXPECT_EQ(run.result[0].raw, nlohmann::ordered_json(json::parse(line)["results"]));
}

// An event under the bound is parsed whole, and a result's data is kept as the caller reads it:
// its line of the tiny values a tree of parsed values takes the most memory for takes what the
// README says, the line, the parser's buffers (14 bytes for each of its bytes) and the values (32
// bytes for each), the record taking the values over from the event without a copy.
TEST(OpenSandboxStream, AResultOfTinyValuesUnderTheBoundTakesNoMoreThanItsFigure) {
    const std::string head = R"({"type":"result","results":{"text/plain":"1","application/json":)";
    // AddressSanitizer's allocator changes every figure: there only what is kept is checked, of a
    // shorter line.
    const std::size_t size = vemo_test::address_sanitizer ? std::size_t{256} << 10 : std::size_t{4} << 20;
    for (const std::string_view shape : {"nested", "objects", "strings"}) {
        SCOPED_TRACE(shape);
        const std::string line = head + vemo_test::tiny_values(shape, size - head.size() - 2) + "}}";
#if defined(__GLIBC__)
        ::malloc_trim(0);  // the memory of the case before, freed but held, would hide this one's growth
#endif
        const vemo_test::PeakGrowth growth;
        const os::Execution run = run_of_line(line);
        const long grew = growth.kib();
        std::printf("[memory] %s: a line of %zu bytes, peak grew by %ld MiB\n", std::string(shape).c_str(), line.size(),
                    grew / 1024);
        ASSERT_EQ(run.result.size(), 1u);
        EXPECT_GT(run.result[0].raw["application/json"].size(), 100u);
        // A record that copied the data from the event would take half as much again.
        if (!vemo_test::address_sanitizer) {
            EXPECT_LE(grew, static_cast<long>((1 + 14 + 32) * line.size() / 1024));
        }
    }
}

// A record keeps each stream within its bound: past it the stream's list is let go and flagged,
// the handlers still get every message; an error event's texts are masked before anything sees them.
TEST(OpenSandboxStream, ARecordKeepsOutputWithinItsBoundAndMasksErrors) {
    std::vector<std::string> handed;
    std::string error_seen;
    os::ExecutionHandlers h;
    h.on_stdout = [&handed](const os::OutputMessage& m) { handed.push_back(m.text); };
    h.on_error = [&error_seen](const os::ExecutionError& e) { error_seen = e.name + e.value; };
    os::wire::ExecutionBuilder run(h, false);
    run.bound_output(2 * (10 + sizeof(os::OutputMessage)));
    run.mask_errors([](std::string text) {
        for (auto at = text.find("sekrit"); at != std::string::npos; at = text.find("sekrit")) text.replace(at, 6, "***");
        return text;
    });
    for (const char* text : {"0123456789", "abcdefghij", "second one"})
        run.apply(json{{"type", "stdout"}, {"text", text}});
    run.apply(json{{"type", "stderr"}, {"text", "kept"}});
    run.apply(json{{"type", "stdout"}, {"text", "tail"}});
    run.apply(json{{"type", "error"},
                   {"error", {{"ename", "Leak sekrit"}, {"evalue", "sekrit!"}, {"traceback", {"at sekrit"}}}}});
    const os::Execution done = run.take();
    EXPECT_EQ(handed, (std::vector<std::string>{"0123456789", "abcdefghij", "second one", "tail"}));
    EXPECT_TRUE(done.logs.stdout.empty());
    EXPECT_TRUE(done.logs.stdout_over_bound);
    ASSERT_EQ(done.logs.stderr.size(), 1u);
    EXPECT_FALSE(done.logs.stderr_over_bound);
    ASSERT_TRUE(done.error.has_value());
    EXPECT_EQ(done.error->name, "Leak ***");
    EXPECT_EQ(done.error->value, "***!");
    EXPECT_EQ(done.error->traceback, std::vector<std::string>{"at ***"});
    EXPECT_EQ(error_seen, "Leak ******!");
}

// The run's time as the service reports it, whatever the number: never undefined behaviour.
TEST(OpenSandboxStream, ExecutionTimeOfAnySizeSaturates) {
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    constexpr auto bottom = std::numeric_limits<std::int64_t>::min();
    const std::vector<std::pair<json, std::int64_t>> cases = {
        {5, 5},          {2.9, 2},        {-3, -3},      {1e300, top}, {-1e300, bottom}, {9.3e18, top},
        {json(std::uint64_t{18000000000000000000u}), top}, {"12", 0},  {nullptr, 0},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.dump());
        os::wire::ExecutionBuilder run(os::ExecutionHandlers{}, false);
        run.apply(event("execution_complete", {{"execution_time", value}}));
        const auto done = run.take();
        ASSERT_TRUE(done.complete);
        EXPECT_EQ(done.complete->execution_time_ms, expected);
        EXPECT_TRUE(done.success());
    }
}

TEST(OpenSandboxStream, BuilderKeepsOrderSkipsUnknownAndDerivesExitCodes) {
    std::vector<std::string> seen;
    os::ExecutionHandlers h;
    h.on_init = [&](const os::ExecutionInit& i) { seen.push_back("init:" + i.id.value_or("")); };
    h.on_stdout = [&](const os::OutputMessage& m) { seen.push_back("out:" + m.text); };
    h.on_stderr = [&](const os::OutputMessage& m) { seen.push_back("err:" + m.text); };
    h.on_result = [&](const os::Result& r) { seen.push_back("result:" + r.text.value_or("")); };
    h.on_error = [&](const os::ExecutionError& e) { seen.push_back("error:" + e.name); };

    os::wire::ExecutionBuilder code(h, false);
    for (const auto& e : {event("init", {{"text", "ctx"}}), event("stdout", {{"text", "1\n"}}),
                          event("something_new", {{"text", "x"}}), event("ping", {{"text", "pong"}}),
                          event("execution_count", {{"execution_count", 4}}),
                          event("result", {{"results", {{"text/plain", "2"}}}}), event("stderr", {{"text", "w\n"}}),
                          event("error", {{"error", {{"ename", "NameError"}, {"evalue", "x"}, {"traceback", {"t1"}}}}}),
                          event("stdout", {{"text", "after"}})})
        code.apply(e);
    EXPECT_TRUE(code.done());
    const auto run = code.take();
    EXPECT_EQ(seen, (std::vector<std::string>{"init:ctx", "out:1\n", "result:2", "err:w\n", "error:NameError"}));
    EXPECT_EQ(run.execution_count, 4);
    EXPECT_EQ(run.text(), "1\n2");
    EXPECT_FALSE(run.exit_code);
    EXPECT_EQ(run.error->traceback, std::vector<std::string>{"t1"});
    EXPECT_FALSE(run.success());

    struct Case {
        std::vector<json> events;
        std::optional<int> exit_code;
    };
    const std::vector<Case> cases = {
        {{event("init"), event("execution_complete", {{"execution_time", 5}})}, 0},
        {{event("init"), event("error", {{"error", {{"ename", "CommandExecError"}, {"evalue", "3"}}}})}, 3},
        {{event("init"), event("error", {{"error", {{"ename", "CommandExecError"}, {"evalue", "-9"}}}})}, -9},
        {{event("init"), event("error", {{"error", {{"name", "E"}, {"value", "cannot start"}}}})}, std::nullopt},
    };
    for (const auto& c : cases) {
        os::wire::ExecutionBuilder cmd(os::ExecutionHandlers{}, true);
        for (const auto& e : c.events) cmd.apply(e);
        EXPECT_EQ(cmd.take().exit_code, c.exit_code) << c.events.back().dump();
    }
    os::wire::ExecutionBuilder background(os::ExecutionHandlers{}, true, true);
    background.apply(event("execution_complete"));
    EXPECT_FALSE(background.take().exit_code);
    os::wire::ExecutionBuilder untyped(os::ExecutionHandlers{}, true);
    EXPECT_THROW(untyped.apply(json{{"text", "x"}}), os::SandboxException);
}

template <class E>
std::string caught_as(const E& error) {
    try {
        throw error;
    } catch (const os::SandboxConnectionException&) {
        return "connection";
    } catch (const os::SandboxTimeoutException&) {
        return "timeout";
    } catch (const os::SandboxReadyTimeoutException&) {
        return "ready";
    } catch (const os::PoolException&) {
        return "pool";
    } catch (const os::SandboxApiException&) {
        return "api";
    } catch (const os::SandboxException&) {
        return "sandbox";
    } catch (const std::exception&) {
        return "other";
    }
}

TEST(OpenSandboxErrors, KindsAreDistinctFromThePlatformsAndFromEachOther) {
    EXPECT_EQ(caught_as(os::SandboxConnectionException("x")), "connection");
    EXPECT_EQ(caught_as(os::SandboxTimeoutException("x")), "timeout");
    EXPECT_EQ(caught_as(os::SandboxReadyTimeoutException("x")), "ready");
    EXPECT_EQ(caught_as(os::PoolEmptyException("x")), "pool");
    EXPECT_EQ(caught_as(os::PoolStateStoreUnavailableException("x")), "pool");
    EXPECT_EQ(caught_as(os::SandboxApiException("x", 404, "C")), "api");
    EXPECT_EQ(caught_as(os::SandboxUnhealthyException("x")), "sandbox");
    EXPECT_FALSE(vemo_tools::support::is_timeout_error(os::SandboxTimeoutException("x")));
    EXPECT_FALSE(vemo_tools::support::is_connection_error(os::SandboxConnectionException("x")));
    EXPECT_EQ(vemo_tools::support::type_name(os::SandboxTimeoutException("x")),
              "vemo_tools::sdk::opensandbox::SandboxTimeoutException");
    EXPECT_EQ(os::SandboxReadyTimeoutException().code(), "READY_TIMEOUT");
    const os::SandboxApiException copy = os::SandboxApiException("m", 500, "RUNTIME_ERROR", "rid-1");
    EXPECT_EQ(copy.request_id(), "rid-1");
    EXPECT_EQ(copy.status_code(), 500);
}

// A sandbox whose state polls answer `states` in turn and then never answer, as a poll the service
// dribbles does not.
class PolledSandbox final : public os::Sandbox {
public:
    explicit PolledSandbox(std::vector<std::string> states) : states_(std::move(states)) {}
    const std::string& id() const noexcept override { return id_; }
    std::shared_ptr<os::Commands> commands() override { return nullptr; }
    std::shared_ptr<os::Filesystem> files() override { return nullptr; }
    boost::asio::awaitable<os::SandboxInfo> get_info() override {
        os::SandboxInfo info;
        info.id = id_;
        if (polls_ < states_.size()) {
            info.status.state = states_[polls_++];
            co_return info;
        }
        ++polls_;
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::time_point::max());
        co_await never.async_wait(boost::asio::use_awaitable);
        co_return info;
    }
    boost::asio::awaitable<os::Endpoint> get_endpoint(int) override { co_return os::Endpoint{}; }
    boost::asio::awaitable<void> kill() override { co_return; }
    boost::asio::awaitable<void> close() override { co_return; }
    boost::asio::awaitable<std::optional<os::TimePoint>> renew(vemo_tools::support::Seconds) override {
        co_return std::nullopt;
    }

private:
    std::string id_ = "sbx-polled";
    std::vector<std::string> states_;
    std::size_t polls_ = 0;
};

// The wait for a new sandbox to run has one deadline: a state poll has what is left of it, so a
// poll that never ends ends at the wait's limit, as the wait's own time-out that names the last
// state read ("unknown" before any).
TEST(OpenSandboxReadiness, AStatePollThatNeverEndsEndsAtTheWaitsLimit) {
    const struct {
        std::vector<std::string> states;
        const char* last;
    } cases[] = {{{"Pending"}, "Pending"}, {{}, "unknown"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        auto sandbox = std::make_shared<PolledSandbox>(c.states);
        auto wait = os::wait_until_running(sandbox, std::chrono::seconds(1), std::chrono::milliseconds(50));
        const auto failure = vemo_tools::testing::failure_of(
            vemo_tools::support::with_timeout(std::move(wait), std::chrono::seconds(60)));  // the guard
        ASSERT_TRUE(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const os::SandboxReadyTimeoutException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Sandbox sbx-polled did not reach the Running state within 1 "
                                                         "seconds (last state: ") + c.last + ")");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(OpenSandboxFake, ScriptsFailuresHangsAndStreamedRuns) {
    auto fake = std::make_shared<vemo_test::opensandbox::FakeOpenSandbox>();
    fake->fail("codes.run", vemo_test::opensandbox::transport_error<os::SandboxTimeoutException>(http::ReadTimeout("no data")));
    fake->on_code = [](const std::string&, const os::RunCodeOptions&) {
        return std::vector<json>{event("init", {{"text", "e1"}}), event("stdout", {{"text", "partial"}})};
    };
    auto client = fake->client();
    run_coro([&]() -> boost::asio::awaitable<void> {
        os::SandboxCreateOptions create;
        create.image = os::SandboxImageSpec{"python:3.12"};
        auto sandbox = co_await client->create_sandbox(std::move(create));
        const os::CodeInterpreterCreateOptions interpreter_options;
        auto interpreter = co_await client->create_code_interpreter(sandbox, interpreter_options);
        std::exception_ptr first, second;
        try {
            const os::RunCodeOptions plain;
            co_await interpreter->codes()->run("1", plain);
        } catch (...) {
            first = std::current_exception();
        }
        std::vector<std::string> out;
        os::RunCodeOptions options;
        options.handlers.on_stdout = [&](const os::OutputMessage& m) { out.push_back(m.text); };
        try {
            co_await interpreter->codes()->run("2", std::move(options));
        } catch (...) {
            second = std::current_exception();
        }
        try {
            std::rethrow_exception(first);
        } catch (const os::SandboxTimeoutException& e) {
            EXPECT_NE(dynamic_cast<const http::ReadTimeout*>(vemo_tools::support::exception_object(e.cause())), nullptr);
        }
        try {
            std::rethrow_exception(second);
        } catch (const os::SandboxConnectionException& e) {
            EXPECT_NE(dynamic_cast<const http::ReadError*>(vemo_tools::support::exception_object(e.cause())), nullptr);
        }
        EXPECT_EQ(out, std::vector<std::string>{"partial"});

        fake->hang("kill");
        auto killing = sandbox->kill();
        EXPECT_THROW(co_await vemo_tools::support::with_timeout(std::move(killing), std::chrono::milliseconds(20)),
                     vemo_tools::support::TimeoutError);
    }());
    EXPECT_EQ(fake->count("codes.run"), 2);
    EXPECT_EQ(fake->count("kill"), 1);
}

}  // namespace
