#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"

#include <gtest/gtest.h>

#include "vemo_tools/code_interpreter/errors.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace vemo_tools::code_interpreter::code_sandbox {
namespace {

TEST(FailureDescriptions, QualifiedTypeNamesTheDefiningNamespace) {
    const SandboxStartError error("x", {.stage = Stage::CREATE});
    EXPECT_EQ(qualified_type(error), "vemo_tools::code_interpreter::SandboxStartError");
    EXPECT_EQ(qualified_type(std::make_exception_ptr(support::TimeoutError())), "vemo_tools::support::TimeoutError");
    EXPECT_EQ(qualified_type(std::make_exception_ptr(std::runtime_error("r"))), "std::runtime_error");
    EXPECT_EQ(qualified_type(std::make_exception_ptr(42)), "int");
    EXPECT_EQ(qualified_type(std::exception_ptr{}), "");
}

struct Provider {
    struct InnerError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
};

TEST(FailureDescriptions, ChainKeepsTheEnclosingClassOfANestedKind) {
    auto outer = std::make_exception_ptr(SandboxStartError("start failed", {.stage = Stage::CREATE}));
    support::attach_cause(outer, std::make_exception_ptr(Provider::InnerError("refused")));
    EXPECT_EQ(format_error_chain(outer), "SandboxStartError: start failed\ncaused by Provider::InnerError: refused");
}

TEST(FailureDescriptions, ChainRendersOutermostFirstTrimmedAndOnce) {
    auto outer = std::make_exception_ptr(SandboxStartError("start failed  \n", {.stage = Stage::CREATE}));
    auto middle = std::make_exception_ptr(support::ConnectionError("line one\nline two"));
    auto inner = std::make_exception_ptr(support::TimeoutError());
    support::attach_cause(outer, middle);
    support::attach_cause(middle, inner);
    EXPECT_EQ(format_error_chain(outer),
              "SandboxStartError: start failed\n"
              "caused by ConnectionError: line one\nline two\n"
              "caused by TimeoutError:");

    // A cycle back to a rendered failure stops; a distinct failure of the same kind and text renders.
    auto twin = std::make_exception_ptr(support::TimeoutError());
    support::attach_cause(inner, twin);
    support::attach_cause(twin, outer);
    EXPECT_EQ(format_error_chain(outer),
              "SandboxStartError: start failed\n"
              "caused by ConnectionError: line one\nline two\n"
              "caused by TimeoutError:\n"
              "caused by TimeoutError:");
    support::attach_cause(twin, nullptr);

    EXPECT_EQ(format_error_chain(std::runtime_error("alone")), "runtime_error: alone");
    EXPECT_EQ(format_error_chain(std::exception_ptr{}), "");
    EXPECT_EQ(format_error_chain(std::make_exception_ptr(42)), "int:");

    // A message that is not UTF-8 is rendered, never a reason to fail.
    auto latin1 = std::make_exception_ptr(std::runtime_error("caf\xe9 \n"));
    auto wrapper = std::make_exception_ptr(SandboxStartError(" start\xff", {.stage = Stage::CREATE}));
    support::attach_cause(wrapper, latin1);
    EXPECT_EQ(format_error_chain(wrapper), "SandboxStartError:  start\xff\ncaused by runtime_error: caf\xe9");
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_sandbox

namespace vemo_tools::code_interpreter::code_sandbox {
namespace {

using namespace std::chrono_literals;
using support::Seconds;

TEST(TimeLimits, ResolveTimeout) {
    EXPECT_EQ(resolve_timeout(std::nullopt), Seconds(30));
    EXPECT_EQ(resolve_timeout(std::nullopt, 5s), Seconds(5));
    EXPECT_EQ(resolve_timeout(std::nullopt, 0s), Seconds(0));  // the default is not the zero rule
    EXPECT_EQ(resolve_timeout(0s), std::nullopt);
    EXPECT_EQ(resolve_timeout(-1s), std::nullopt);
    EXPECT_EQ(resolve_timeout(500ms), Seconds(0.5));
    EXPECT_EQ(resolve_timeout(45s), Seconds(45));
    EXPECT_EQ(resolve_timeout(Seconds(std::numeric_limits<double>::infinity())), std::nullopt);
    EXPECT_THROW((void)resolve_timeout(Seconds(std::nan(""))), std::invalid_argument);
}

TEST(TimeLimits, ResolveSandboxTimeout) {
    using J = nlohmann::ordered_json;
    struct Case {
        std::optional<Seconds> sandbox;
        std::optional<Seconds> legacy;
        std::optional<J> kwarg;  // value under "timeout"
        std::optional<Seconds> def;
        std::int64_t expected;     // 0: rejected
        std::string rejected_as;
    };
    const std::optional<Seconds> dflt = Seconds(600);
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, dflt, 600, ""},
        {120s, std::nullopt, std::nullopt, dflt, 120, ""},
        {0s, std::nullopt, std::nullopt, dflt, 0, "0"},
        {std::nullopt, 300s, std::nullopt, dflt, 300, ""},
        {120s, std::nullopt, J(900), dflt, 120, ""},
        {std::nullopt, std::nullopt, J(600.0), dflt, 600, ""},
        {Seconds(1.5), std::nullopt, std::nullopt, dflt, 1, ""},
        {Seconds(0.5), std::nullopt, std::nullopt, dflt, 0, "0.5"},
        {std::nullopt, -5s, std::nullopt, dflt, 0, "-5"},
        {std::nullopt, std::nullopt, J(true), dflt, 0, "True"},
        {std::nullopt, std::nullopt, J("600"), dflt, 0, "'600'"},
        {std::nullopt, std::nullopt, J(-5), dflt, 0, "-5"},
        {std::nullopt, std::nullopt, J(nullptr), dflt, 600, ""},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, "None"},
    };
    for (const auto& c : cases) {
        J kwargs = J::object();
        kwargs["other"] = 1;
        if (c.kwarg) kwargs["timeout"] = *c.kwarg;
        ResolveSandboxTimeoutOptions options;
        options.legacy_timeout = c.legacy;
        options.kwargs = &kwargs;
        options.default_ = c.def;
        SCOPED_TRACE(c.rejected_as + " expected " + std::to_string(c.expected));
        if (c.expected > 0) {
            EXPECT_EQ(resolve_sandbox_timeout(c.sandbox, options), c.expected);
        } else {
            try {
                (void)resolve_sandbox_timeout(c.sandbox, options);
                ADD_FAILURE() << "no error";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()),
                          "sandbox timeout must be a positive number of seconds, got " + c.rejected_as);
            }
        }
        // The legacy entry is gone, also when another source won or the call failed.
        EXPECT_EQ(kwargs.dump(), R"({"other":1})");
    }
    EXPECT_THROW((void)resolve_sandbox_timeout(Seconds(std::nan(""))), std::invalid_argument);
    EXPECT_THROW((void)resolve_sandbox_timeout(Seconds(INFINITY)), std::overflow_error);
    EXPECT_THROW((void)resolve_sandbox_timeout(Seconds(1e30)), std::overflow_error);
}

TEST(TimeLimits, DurationAndUploadPaths) {
    const double now = wall_clock_seconds();
    const auto ms = calculate_duration_ms(now - 1.2345);
    EXPECT_GE(ms, 1234);
    EXPECT_LT(ms, 1234 + 60'000);  // generous: only the unit and the truncation matter
    EXPECT_LE(calculate_duration_ms(now + 3600), 0);

    struct Case {
        const char* file;
        std::optional<std::string_view> dir;
        std::optional<std::string_view> def;
        const char* expected;
    };
    const Case cases[] = {
        {"a.csv", std::nullopt, "/files", "/files/a.csv"},
        {"a.csv", "/data/", "/files", "/data/a.csv"},
        {"a.csv", "", "/files", "a.csv"},
        {"a.csv", std::nullopt, std::nullopt, "a.csv"},
        {"a.csv", "/", "/files", "/a.csv"},
        {"tools/x.py", std::nullopt, "/tmp/files", "/tmp/files/tools/x.py"},
        {"/abs.txt", std::nullopt, "/files", "/files//abs.txt"},
        {"a.csv", "/data///", std::nullopt, "/data/a.csv"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_upload_path(c.file, c.dir, c.def), c.expected) << c.file;
}

// The notice names the budget that cut the output and counts the bytes it dropped, each line's
// break with it.
TEST(BoundedOutputSink, Boundaries) {
    EXPECT_EQ(output_truncated_notice(7, false), "[... earlier output truncated: 7 bytes dropped, keeping the last 256K characters ...]");
    EXPECT_EQ(output_truncated_notice(9, true), "[... earlier output truncated: 9 bytes dropped, keeping the last 1 MiB ...]");
    static_assert(OUTPUT_TRUNCATED.ends_with(": "), "constant-initialised, readable at start-up");
    const auto notice = [](std::size_t dropped, bool bytes = false) { return output_truncated_notice(dropped, bytes); };

    BoundedOutputSink empty;
    EXPECT_EQ(empty.render(), "");

    BoundedOutputSink two;
    two.append("a");
    two.append("");
    two.append("b");
    EXPECT_EQ(two.render(), "a\n\nb");
    EXPECT_EQ(two.render(), two.render());

    // Exactly at the budget: 4 lines whose sizes (length + 1) add up to 262144, kept whole.
    const std::size_t quarter = MAX_STREAMED_OUTPUT_CHARS / 4;
    BoundedOutputSink full;
    for (char c : {'a', 'b', 'c', 'd'}) full.append(std::string(quarter - 1, c));
    const std::string kept = full.render();
    EXPECT_EQ(kept.size(), MAX_STREAMED_OUTPUT_CHARS - 1);
    EXPECT_EQ(kept.find('['), std::string::npos);
    // One past it: the oldest line goes, the notice comes.
    full.append("");
    EXPECT_EQ(full.render(), notice(quarter) + "\n" + std::string(quarter - 1, 'b') + "\n" + std::string(quarter - 1, 'c') +
                                 "\n" + std::string(quarter - 1, 'd') + "\n");

    // One line over the budget keeps only its last characters, the budget's worth with its line
    // break, after the notice; the lines before it go.
    BoundedOutputSink huge;
    huge.append("older");
    huge.append("head" + std::string(MAX_STREAMED_OUTPUT_CHARS * 2, 'x') + "end");
    EXPECT_TRUE(huge.truncated());
    // "older" and its break, the head of the line.
    const std::size_t head = 6 + (2 * MAX_STREAMED_OUTPUT_CHARS + 7) - (MAX_STREAMED_OUTPUT_CHARS - 1);
    EXPECT_EQ(huge.render(), notice(head) + "\n" + std::string(MAX_STREAMED_OUTPUT_CHARS - 4, 'x') + "end");
    huge.append("tail");
    EXPECT_EQ(huge.render(), notice(head + MAX_STREAMED_OUTPUT_CHARS) + "\ntail");
    huge.append("more");
    EXPECT_EQ(huge.render(), notice(head + MAX_STREAMED_OUTPUT_CHARS) + "\ntail\nmore");  // the notice stays

    // Multi-byte lines count code points: "é" is one character of two bytes.
    BoundedOutputSink wide;
    const std::size_t per_line = MAX_STREAMED_OUTPUT_CHARS / 2;  // two lines of (per_line - 1) chars + 1
    std::string accents;
    for (std::size_t i = 0; i + 1 < per_line; ++i) accents += "\xC3\xA9";
    wide.append(accents);
    wide.append(accents);
    EXPECT_EQ(wide.render(), accents + "\n" + accents);  // 262144 characters, 524286 bytes: kept
    wide.append("\xE2\x82\xAC");
    EXPECT_EQ(wide.render(), notice(accents.size() + 1) + "\n" + accents + "\n\xE2\x82\xAC");
    // A giant line of them keeps the budget's worth of characters, never a character cut in two.
    BoundedOutputSink giant;
    const std::string three = accents + accents + accents;
    giant.append(three);
    EXPECT_EQ(giant.render(), notice(three.size() - 2 * (MAX_STREAMED_OUTPUT_CHARS - 1)) + "\n" +
                                  three.substr(three.size() - 2 * (MAX_STREAMED_OUTPUT_CHARS - 1)));

    // A line whose start the caller already let go of counts as cut, however short it is now.
    BoundedOutputSink told;
    told.append("before");
    EXPECT_FALSE(told.truncated());
    told.append("rest", {.dropped = 4, .byte_budget = false});
    EXPECT_EQ(told.render(), notice(4 + 7) + "\nrest");

    // Bytes that start no character (ill-formed UTF-8) count toward the bytes the budget's
    // characters may take: in one giant line, in many lines, or before a character, which is
    // never cut in two. The notice names the budget of bytes.
    const std::string stray(MAX_STREAMED_OUTPUT_BYTES / 4, '\x80');
    BoundedOutputSink one;
    one.append(stray + stray + stray + stray + stray);
    EXPECT_EQ(one.render(), notice(stray.size() + 4, true) + "\n" + (stray + stray + stray + stray).substr(4));
    BoundedOutputSink many;
    for (int i = 0; i < 5; ++i) many.append(stray);
    EXPECT_EQ(many.render(), notice(2 * (stray.size() + 1), true) + "\n" + stray + "\n" + stray + "\n" + stray);
    BoundedOutputSink mixed;
    mixed.append(stray + stray + stray + stray + "\xC3\xA9");
    EXPECT_EQ(mixed.render(), notice(6, true) + "\n" + (stray + stray + stray + stray).substr(6) + "\xC3\xA9");
    BoundedOutputSink split;  // the byte bound falls inside the first "é": the second one starts the tail
    const std::string rest(MAX_STREAMED_OUTPUT_BYTES - 7, '\x80');
    split.append("\xC3\xA9\xC3\xA9" + rest);
    EXPECT_EQ(split.render(), notice(2, true) + "\n\xC3\xA9" + rest);
    // Characters cut the output again: the notice names their budget once more.
    split.append(std::string(MAX_STREAMED_OUTPUT_CHARS, 'c'));
    EXPECT_EQ(split.render(), notice(MAX_STREAMED_OUTPUT_BYTES - 3 + 1 + 1, false) + "\n" +
                                  std::string(MAX_STREAMED_OUTPUT_CHARS - 1, 'c'));
}

// A stream of bytes that start no character and never break a line is cut like any other text:
// the record keeps the budget's bytes, not the stream.
TEST(StreamedLines, IllFormedOutputWithoutALineBreakStaysWithinTheBudget) {
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{64 * 1024}, std::size_t{3 << 20}}) {
        SCOPED_TRACE(piece);
        std::size_t forwarded = 0;
        StreamedLines lines([&forwarded](std::string_view text) { forwarded += text.size(); });
        const std::string chunk(piece, '\x80');
        const std::size_t total = 16u << 20;
        for (std::size_t sent = 0; sent < total; sent += piece) lines.feed(chunk);
        lines.finish();
        EXPECT_EQ(forwarded, (total + piece - 1) / piece * piece);
        EXPECT_TRUE(lines.sink().truncated());
        EXPECT_EQ(lines.render(), output_truncated_notice(forwarded - (MAX_STREAMED_OUTPUT_BYTES - 4), true) + "\n" +
                                      std::string(MAX_STREAMED_OUTPUT_BYTES - 4, '\x80'));
    }
}

TEST(PackageInstall, LanguageTests) {
    EXPECT_EQ(_normalize_language("PYTHON"), "python");
    EXPECT_EQ(_normalize_language("Python3"), "python");
    EXPECT_EQ(_normalize_language("python3.9"), "python");
    EXPECT_EQ(_normalize_language("pythonic"), "python");
    EXPECT_EQ(_normalize_language("PY"), "py");
    EXPECT_EQ(_normalize_language(" python"), " python");
    EXPECT_EQ(_normalize_language("JavaScript"), "javascript");
    for (const char* yes : {"python", "Python3.11", "py", "PY"}) EXPECT_TRUE(supports_automatic_install(yes)) << yes;
    for (const char* no : {"py3", "", "javascript", " python"}) EXPECT_FALSE(supports_automatic_install(no)) << no;

    EXPECT_EQ(get_install_code("python", {"a"}), get_install_code("py", {"a"}));
    try {
        (void)get_install_code("JavaScript", {"a"});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "`additional_packages` cannot install packages for language 'JavaScript': automatic installs "
                  "cover Python (pip) only. The sandbox still executes 'JavaScript' normally \u2014 install "
                  "packages yourself via `execute_command(...)`.");
    }
    // The list is a Python literal: no specifier can leave it.
    const std::string code = get_install_code("python", {"a'b", "c\\\"d", "x\n]; import os"});
    EXPECT_NE(code.find(R"(packages = ["a'b", 'c\\"d', 'x\n]; import os'])"), std::string::npos) << code;
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_sandbox
