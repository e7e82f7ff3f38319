/*
 * Tests BaseTemplateBuilder::ensure through a scripted subclass, along with the Bedrock builder
 * that never builds. ensure asks _resolve_ref whether the template is already usable, builds when
 * it is not or when force_rebuild is set, and after a failed build asks once more in case another
 * builder produced it in the meantime. Any error from a check or a build becomes a FAILED result
 * with a stage and a single warning log, while cancellation passes through untouched.
 * ScriptedBuilder queues one answer per check and counts both checks and builds, so each case pins
 * down every call ensure makes.
 */
#include "vemo_tools/code_interpreter/code_template/bedrock_template_builder.hpp"
#include "vemo_tools/code_interpreter/code_template/code_template.hpp"

#include "vemo_core/logging.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <type_traits>

namespace vemo_tools::code_interpreter::code_template {
namespace {

using vemo_core::LogLevel;
using vemo_core::ScopedLogCapture;

// A builder whose answers are scripted per call: each usability check takes the next answer (a
// value, or an exception to throw), and `build` runs `on_build`.
class ScriptedBuilder final : public BaseTemplateBuilder {
public:
    using Answer = std::function<std::optional<std::string>()>;

    // OPENSANDBOX is the provider the expected TemplateRef values carry in the ensure tables.
    SandboxProvider provider() const override { return SandboxProvider::OPENSANDBOX; }
    bool supports_build() const override { return true; }
    // Always false, yet the "usable" cases end with no build. That shows ensure decides through
    // _resolve_ref, which the resolves counter tracks, and not through is_usable.
    bool is_usable(const std::string&) const override { return false; }
    // Counts the call before running on_build, so a build that throws still counts.
    TemplateBuildResult build(const TemplateSpec&, const sdk::otel::TraceContext&) const override {
        ++builds;
        return on_build();
    }

    // Mutable because the overridden members are const.
    mutable std::deque<Answer> resolve_answers;
    // By default a build succeeds with no reference.
    std::function<TemplateBuildResult()> on_build = [] { return TemplateBuildResult{.status = TemplateBuildStatus::SUCCESS}; };
    mutable int builds = 0;
    mutable int resolves = 0;

protected:
    // An empty queue answers nullopt, meaning not usable, so a case with no answers sees every
    // check fail. An answer is popped before it runs, so one that throws is still used up.
    std::optional<std::string> _resolve_ref(const std::string&) const override {
        ++resolves;
        if (resolve_answers.empty()) return std::nullopt;
        Answer next = std::move(resolve_answers.front());
        resolve_answers.pop_front();
        return next();
    }
};

// The value is copied into the lambda, so the answer can be returned after the caller's value is
// gone.
ScriptedBuilder::Answer answer(std::optional<std::string> value) {
    return [value] { return value; };
}
template <class E>
ScriptedBuilder::Answer raise(E error) {
    return [error]() -> std::optional<std::string> { throw error; };
}

TEST(BaseTemplateBuilder, CannotBeMadeAndItsAbstractMembersThrow) {
    // BaseTemplateBuilder cannot be made directly, but its pure members have bodies. CallsUp
    // reaches them with qualified calls, and each one throws NotImplementedError.
    static_assert(std::is_abstract_v<BaseTemplateBuilder>);

    struct CallsUp final : BaseTemplateBuilder {
        SandboxProvider provider() const override { return BaseTemplateBuilder::provider(); }
        bool supports_build() const override { return BaseTemplateBuilder::supports_build(); }
        bool is_usable(const std::string& id) const override { return BaseTemplateBuilder::is_usable(id); }
        TemplateBuildResult build(const TemplateSpec& s, const sdk::otel::TraceContext& c) const override {
            return BaseTemplateBuilder::build(s, c);
        }
    } up;
    EXPECT_THROW((void)up.provider(), support::NotImplementedError);
    EXPECT_THROW((void)up.supports_build(), support::NotImplementedError);
    EXPECT_THROW((void)up.is_usable("x"), support::NotImplementedError);
    try {
        (void)up.build(TemplateSpec("x"), {});
        FAIL();
    } catch (const support::NotImplementedError& e) {
        // The build body throws with an empty message.
        EXPECT_STREQ(e.what(), "");
    }
}

// Traces: a usable reference, even "", skips the build with "already usable". A forced build skips
// every check, even after it fails. A failed build is checked once more, and a usable answer then
// turns it into SKIPPED with the concurrent-build note, while a second nullopt keeps FAILED (two
// resolves). UNSUPPORTED is returned after one check, with no re-check.
TEST(BaseTemplateBuilder, EnsureOutcomes) {
    const TemplateBuildResult built{.status = TemplateBuildStatus::SUCCESS,
                                    .template_ref = TemplateRef{SandboxProvider::OPENSANDBOX, "t"}};
    const TemplateBuildResult failed{
        .status = TemplateBuildStatus::FAILED, .detail = "broke", .stage = Stage::CREATE, .logs = "build logs"};
    const TemplateBuildResult unsupported{.status = TemplateBuildStatus::UNSUPPORTED, .detail = "no"};
    const auto skipped = [](std::string value, std::string detail) {
        return TemplateBuildResult{.status = TemplateBuildStatus::SKIPPED,
                                   .template_ref = TemplateRef{SandboxProvider::OPENSANDBOX, std::move(value)},
                                   .detail = std::move(detail)};
    };
    struct Case {
        const char* name;
        bool force;
        std::vector<ScriptedBuilder::Answer> answers;
        TemplateBuildResult build_result;
        TemplateBuildResult expected;
        int builds;
        int resolves;
    };
    const std::vector<Case> cases = {
        {"usable", false, {answer("t")}, built, skipped("t", "already usable"), 0, 1},
        {"empty reference counts", false, {answer("")}, built, skipped("", "already usable"), 0, 1},
        {"built", false, {answer(std::nullopt)}, built, built, 1, 1},
        {"forced while usable", true, {answer("t")}, failed, failed, 1, 0},
        {"concurrent build", false, {answer(std::nullopt), answer("t")}, failed,
         skipped("t", "usable after failed build (concurrent build?)"), 1, 2},
        {"failed and still unusable", false, {}, failed, failed, 1, 2},
        {"unsupported", false, {}, unsupported, unsupported, 1, 1},
    };
    for (const auto& c : cases) {
        // Debug level, so the empty records check shows that none of these outcomes logs anything
        // at all.
        ScopedLogCapture capture(LogLevel::debug);
        ScriptedBuilder builder;
        builder.resolve_answers.assign(c.answers.begin(), c.answers.end());
        // The lambda captures the case by reference; the builder does not outlive this iteration.
        builder.on_build = [&] { return c.build_result; };
        const auto result = builder.ensure(TemplateSpec("t", {.force_rebuild = c.force}));
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(builder.builds, c.builds) << c.name;
        EXPECT_EQ(builder.resolves, c.resolves) << c.name;
        EXPECT_TRUE(capture.records().empty()) << c.name;
    }
}

// Everything except cancellation becomes FAILED, with the exception's message as detail. The stage
// is taken from a SandboxStartError or SandboxExecutionError, and TEMPLATE_BUILD is used
// otherwise. Exactly one warning is logged, with error_code set to the stage and the exception
// attached.
TEST(BaseTemplateBuilder, EnsureTurnsErrorsIntoFailedResults) {
    struct Case {
        const char* name;
        std::string template_id;
        std::vector<ScriptedBuilder::Answer> answers;
        std::function<TemplateBuildResult()> build;
        std::string detail;
        Stage stage;
        int builds;
        std::string message;
    };
    // Wraps an error into a build that throws a copy of it each time.
    const auto throws = [](auto error) { return [error]() -> TemplateBuildResult { throw error; }; };
    const auto fails = [] { return TemplateBuildResult{.status = TemplateBuildStatus::FAILED, .detail = "lost"}; };
    // "second check raises": the first check says not usable, the build fails with "lost", then
    // the re-check throws. The thrown error replaces the build's result, giving detail "late" and
    // stage EXECUTION. An id that holds a single quote is quoted with double quotes in the log.
    const std::vector<Case> cases = {
        {"invalid argument", "t", {}, throws(std::invalid_argument("bad spec")), "bad spec", Stage::TEMPLATE_BUILD, 1,
         "ensure failed for template 't': bad spec"},
        {"stage of the error", "t", {}, throws(SandboxStartError("no start", {.stage = Stage::CREATE})), "no start",
         Stage::CREATE, 1, "ensure failed for template 't': no start"},
        {"first check raises", "t", {raise(std::runtime_error("check broke"))}, fails, "check broke",
         Stage::TEMPLATE_BUILD, 0, "ensure failed for template 't': check broke"},
        {"second check raises", "t", {answer(std::nullopt), raise(SandboxExecutionError("late", {.stage = Stage::EXECUTION}))},
         fails, "late", Stage::EXECUTION, 1, "ensure failed for template 't': late"},
        {"quote in id, empty message", "it's", {}, throws(std::runtime_error("")), "", Stage::TEMPLATE_BUILD, 1,
         "ensure failed for template \"it's\": "},
    };
    for (const auto& c : cases) {
        ScopedLogCapture capture(LogLevel::debug);
        ScriptedBuilder builder;
        builder.resolve_answers.assign(c.answers.begin(), c.answers.end());
        builder.on_build = c.build;
        const auto result = builder.ensure(TemplateSpec(c.template_id));
        // The result carries no template_ref or logs; only status, detail and stage are set.
        EXPECT_EQ(result, (TemplateBuildResult{.status = TemplateBuildStatus::FAILED, .detail = c.detail, .stage = c.stage}))
            << c.name;
        EXPECT_EQ(builder.builds, c.builds) << c.name;
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].level, LogLevel::warning);
        EXPECT_EQ(records[0].logger, "vemo_tools.code_interpreter.code_template.template_builder");
        EXPECT_EQ(records[0].message, c.message) << c.name;
        // error_code is the stage's text, so the log and the result agree.
        EXPECT_EQ(records[0].fields, (nlohmann::ordered_json{{"error_code", to_string(c.stage)}})) << c.name;
        EXPECT_TRUE(records[0].exception) << c.name;
    }
}

// A system_error carrying operation_aborted leaves ensure as it came, with no FAILED result and no
// log.
TEST(BaseTemplateBuilder, CancellationPassesThroughEnsure) {
    ScopedLogCapture capture(LogLevel::debug);
    ScriptedBuilder builder;
    builder.on_build = []() -> TemplateBuildResult {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    };
    EXPECT_THROW((void)builder.ensure(TemplateSpec("t")), boost::system::system_error);
    EXPECT_TRUE(capture.records().empty());
}

// The Bedrock builder never builds: supports_build and is_usable are false for any id. build and
// ensure return the same UNSUPPORTED result whatever the spec, including one with force_rebuild,
// and nothing is logged.
TEST(BedrockTemplateBuilder, AnswersEverythingInTheNegative) {
    ScopedLogCapture capture(LogLevel::debug);
    const BedrockTemplateBuilder builder;
    EXPECT_EQ(builder.provider(), SandboxProvider::BEDROCK);
    EXPECT_TRUE(builder.provider() == "bedrock");
    EXPECT_FALSE(builder.supports_build());
    EXPECT_FALSE(builder.is_usable(""));
    EXPECT_FALSE(builder.is_usable("anything"));

    const TemplateBuildResult unsupported{
        .status = TemplateBuildStatus::UNSUPPORTED,
        .detail = "Bedrock AgentCore has no template mechanism; install packages per session via "
                  "BedrockAgentCoreSandbox.execute_command('pip install ...')."};
    const std::vector<TemplateSpec> specs = {
        TemplateSpec("t"),
        TemplateSpec("t", {.image = "i", .registry_auth = BasicAuth("u", "p"), .packages = std::vector<std::string>{"x"},
                           .start_cmd = "s", .force_rebuild = true}),
    };
    for (const auto& spec : specs) {
        EXPECT_EQ(builder.build(spec), unsupported);
        EXPECT_EQ(builder.ensure(spec), unsupported);
    }
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_template
