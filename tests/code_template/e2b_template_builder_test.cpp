/*
 * Exercises E2BTemplateBuilder against a FakeTemplateClient injected through Options::client. The
 * tests cover the usability checks made through exists and get_tags, and how a TemplateSpec turns
 * into an ordered list of definition steps plus build options. They also cover where connection
 * options and registry credentials travel, and how failures become FAILED results with exactly one
 * warning while cancellation still propagates. The last tests check the spans recorded around a
 * build, including when ensure_default runs on the worker pool. The fixture shares `fake` and
 * `logs`, so each table case replaces `fake` and clears `logs` before it calls builder().
 */
#include "vemo_tools/code_interpreter/code_template/e2b_template_builder.hpp"

#include "fake_e2b_template.hpp"

#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/observability.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/sdk/otel/in_memory_span_recorder.hpp"
#include "vemo_tools/support/deprecation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vemo_tools::code_interpreter::code_template {
namespace {

using nlohmann::ordered_json;
using testing::FakeTemplateClient;
using vemo_core::LogLevel;
using vemo_core::LogRecord;
using vemo_core::ScopedLogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Reduces records to level and message pairs, so that a whole log sequence can be compared with a
// single EXPECT_EQ.
std::vector<std::pair<LogLevel, std::string>> messages(const std::vector<LogRecord>& records) {
    std::vector<std::pair<LogLevel, std::string>> out;
    for (const auto& r : records) out.emplace_back(r.level, r.message);
    return out;
}

// Gives every test a builder wired to the fake and captures the log records the builder emits.
class E2BTemplateBuilderTest : public ::testing::Test {
protected:
    // Reads `fake` at call time, so a test that reassigns `fake` must call builder() again to
    // reach the new fake. Any client already set in `options` is overwritten.
    E2BTemplateBuilder builder(E2BTemplateBuilder::Options options = {}) {
        options.client = fake;
        return E2BTemplateBuilder(std::move(options));
    }

    std::shared_ptr<FakeTemplateClient> fake = std::make_shared<FakeTemplateClient>();
    // Captures records from debug level up for the fixture's lifetime. Calling clear() between
    // cases keeps each case's expected list independent of the cases before it.
    ScopedLogCapture logs{LogLevel::debug};
};

TEST_F(E2BTemplateBuilderTest, ProviderAndSupportsBuild) {
    const auto b = builder({.api_key = "k", .domain = "d"});
    EXPECT_EQ(b.provider(), SandboxProvider::E2B);
    EXPECT_TRUE(b.supports_build());
    EXPECT_TRUE(fake->calls().empty());  // construction contacts nothing
}

TEST_F(E2BTemplateBuilderTest, UsabilityChecks) {
    // `calls` lists the fake's calls in order and `warnings` lists the expected warning messages.
    // An alias that does not exist stops after exists, an alias with no tags counts as unusable,
    // and a throwing call turns into a warning plus false instead of an exception.
    struct Case {
        const char* name;
        std::function<void(FakeTemplateClient&)> script;
        bool usable;
        std::vector<std::string> calls;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"missing alias", [](auto&) {}, false, {"exists"}, {}},
        {"alias without tags", [](auto& f) { f.add_alias("a", {}); }, false, {"exists", "get_tags"}, {}},
        {"alias with a tag", [](auto& f) { f.add_alias("a", {"v1"}); }, true, {"exists", "get_tags"}, {}},
        {"exists raises",
         [](auto& f) { f.fail("exists", std::make_exception_ptr(std::runtime_error("no route"))); },
         false, {"exists"}, {"E2B template exists check failed for 'a': no route"}},
        {"get_tags raises",
         [](auto& f) {
             f.add_alias("a", {"v1"});
             f.fail("get_tags", std::make_exception_ptr(std::runtime_error("503: busy")));
         },
         false, {"exists", "get_tags"}, {"E2B template tag check failed for 'a': 503: busy"}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh fake, so calls, aliases and scripted failures from earlier cases
        // do not carry over.
        fake = std::make_shared<FakeTemplateClient>();
        logs.clear();
        c.script(*fake);
        EXPECT_EQ(builder().is_usable("a"), c.usable) << c.name;
        EXPECT_EQ(fake->call_names(), c.calls) << c.name;
        std::vector<std::pair<LogLevel, std::string>> expected;
        for (const auto& w : c.warnings) expected.emplace_back(LogLevel::warning, w);
        EXPECT_EQ(messages(logs.records()), expected) << c.name;
        // A warning carries only its message, with no structured fields and no attached exception.
        for (const auto& r : logs.records()) EXPECT_TRUE(r.fields.empty() && !r.exception) << c.name;
    }

    // The quoted id: double quotes around a single quote; bytes that are not UTF-8 never break the record.
    fake = std::make_shared<FakeTemplateClient>();
    logs.clear();
    fake->fail("exists", std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_FALSE(builder().is_usable("it's\xff"));
    ASSERT_EQ(logs.records().size(), 1u);
    // The expected text wraps the id in double quotes because the id contains a single quote, and
    // the invalid byte appears replaced, so the message stays valid text.
    EXPECT_EQ(logs.records()[0].message, "E2B template exists check failed for \"it's\xEF\xBF\xBD\": x");
}

// Checks that api_key and domain go to exists, get_tags and build, and never to the definition
// steps.
TEST_F(E2BTemplateBuilderTest, ConnectionOptionsReachOnlyTheServiceCalls) {
    struct Case {
        E2BTemplateBuilder::Options options;
        ordered_json expected;
    };
    // An empty api_key still counts as set and reaches the service as an empty string. That is
    // distinct from the first case, where neither key appears at all.
    const std::vector<Case> cases = {
        {{}, {{"alias", "a"}}},
        {{.domain = "example.dev"}, {{"alias", "a"}, {"domain", "example.dev"}}},
        {{.api_key = ""}, {{"alias", "a"}, {"api_key", ""}}},
        {{.api_key = "key-1", .domain = "d"}, {{"alias", "a"}, {"api_key", "key-1"}, {"domain", "d"}}},
    };
    for (const auto& c : cases) {
        fake = std::make_shared<FakeTemplateClient>();
        fake->add_alias("a", {"v1"});
        const auto b = builder(c.options);
        EXPECT_TRUE(b.is_usable("a"));
        // exists and get_tags must receive identical arguments, namely the alias plus whichever
        // connection options are set.
        EXPECT_EQ(fake->args_of("exists"), c.expected);
        EXPECT_EQ(fake->args_of("get_tags"), c.expected);

        (void)b.build(TemplateSpec("a", {.image = "img"}));
        auto build_args = fake->args_of("build");
        // The alias is skipped because build takes its alias from the spec rather than from the
        // connection options.
        for (const auto& [key, value] : c.expected.items()) {
            if (key != "alias") {
                EXPECT_EQ(build_args[key], value);
            }
        }
        // Unset options must be absent from build's arguments rather than present as null.
        EXPECT_EQ(build_args.contains("api_key"), c.expected.contains("api_key"));
        EXPECT_EQ(build_args.contains("domain"), c.expected.contains("domain"));
        // The fake's steps() returns only from_*, run_cmd and set_start_cmd calls, so this loop
        // covers every definition step.
        for (const auto& step : fake->steps()) {
            EXPECT_FALSE(step.args.contains("api_key") || step.args.contains("domain"));
        }
    }
}

// A spec with only an image gets a ready check on port 49999, the default start command, 1 CPU and
// 1024 MB. The calls must also arrive in the order listed.
TEST_F(E2BTemplateBuilderTest, BuildFromImageWithDefaults) {
    const auto result = builder().build(TemplateSpec("my-alias", {.image = "python:3.12"}));
    EXPECT_EQ(result, (TemplateBuildResult{.status = TemplateBuildStatus::SUCCESS,
                                           .template_ref = TemplateRef{SandboxProvider::E2B, "my-alias"}}));
    EXPECT_THAT(fake->call_names(), ElementsAre("new_template", "from_image", "wait_for_port", "set_start_cmd",
                                                "default_build_logger", "build"));
    EXPECT_EQ(fake->args_of("from_image"), (ordered_json{{"image", "python:3.12"}}));
    // The fake's wait_for_port returns "ready-check:<port>", and the builder passes that text on
    // as ready_cmd, which is why the next expectation reads "ready-check:49999".
    EXPECT_EQ(fake->args_of("wait_for_port"), (ordered_json{{"port", 49999}}));
    EXPECT_EQ(fake->args_of("set_start_cmd"),
              (ordered_json{{"start_cmd", "sudo /root/.jupyter/start-up.sh"}, {"ready_cmd", "ready-check:49999"}}));
    const auto build = fake->args_of("build");
    EXPECT_EQ(build["alias"], "my-alias");
    EXPECT_EQ(build["cpu_count"], 1);
    EXPECT_EQ(build["memory_mb"], 1024);
    // The fake records only whether a callback was set, so true means the builder handed the
    // logger to build.
    EXPECT_EQ(build["on_build_logs"], true);
    EXPECT_EQ(fake->logged().size(), 1u);  // the build's log entries reached the logger callback
    EXPECT_EQ(messages(logs.records()),
              (std::vector<std::pair<LogLevel, std::string>>{
                  {LogLevel::info, "Creating E2B template from image registry: python:3.12"},
                  {LogLevel::info, "Setting E2B start command: sudo /root/.jupyter/start-up.sh"},
                  {LogLevel::info, "E2B template built: my-alias"},
              }));
}

// Table of specs and the exact steps each one must produce. Image takes precedence over
// dockerfile, and an empty image or dockerfile counts as absent. The dockerfile and base_template
// paths add set_start_cmd only when a start_cmd is given, and in that case ready_cmd falls back to
// the default check. Each deprecated field that is set adds a deprecation warning.
TEST_F(E2BTemplateBuilderTest, DefinitionStepsPerSpec) {
    struct Case {
        const char* name;
        TemplateSpec spec;
        ordered_json steps;  // [name, args] pairs
        int cpu_count;
        int memory_mb;
        // In the base_template case this is 2, because both deprecated fields are set even though
        // the dockerfile is empty.
        std::size_t deprecation_warnings;
    };
    // Builds the same [name, args] pair that the loop below makes from each recorded step, so the
    // whole sequence compares in one EXPECT_EQ.
    const auto step = [](const char* name, ordered_json args) { return ordered_json::array({name, args}); };
    const std::string start = "sudo /root/.jupyter/start-up.sh";
    const std::vector<Case> cases = {
        {"image wins over dockerfile", TemplateSpec("a", {.image = "img", .dockerfile = "FROM x"}),
         ordered_json::array({step("from_image", {{"image", "img"}}), step("set_start_cmd", {{"start_cmd", start}, {"ready_cmd", "ready-check:49999"}})}),
         1, 1024, 0},
        {"empty image falls back to dockerfile", TemplateSpec("a", {.image = "", .dockerfile = "FROM x", .force_rebuild = true}),
         ordered_json::array({step("from_dockerfile", {{"dockerfile", "FROM x"}})}), 1, 1024, 1},
        {"base template after an empty dockerfile", TemplateSpec("a", {.base_template = "base", .dockerfile = ""}),
         ordered_json::array({step("from_template", {{"alias", "base"}})}), 1, 1024, 2},
        {"image with ready_cmd only", TemplateSpec("a", {.image = "img", .ready_cmd = "curl -f localhost"}),
         ordered_json::array({step("from_image", {{"image", "img"}}), step("set_start_cmd", {{"start_cmd", start}, {"ready_cmd", "curl -f localhost"}})}),
         1, 1024, 0},
        {"dockerfile with ready_cmd only", TemplateSpec("a", {.ready_cmd = "r", .dockerfile = "FROM x"}),
         ordered_json::array({step("from_dockerfile", {{"dockerfile", "FROM x"}})}), 1, 1024, 1},
        {"dockerfile with start_cmd", TemplateSpec("a", {.start_cmd = "run.sh", .dockerfile = "FROM x"}),
         ordered_json::array({step("from_dockerfile", {{"dockerfile", "FROM x"}}),
          step("set_start_cmd", {{"start_cmd", "run.sh"}, {"ready_cmd", "ready-check:49999"}})}),
         1, 1024, 1},
        {"empty start and ready commands", TemplateSpec("a", {.image = "img", .start_cmd = "", .ready_cmd = ""}),
         ordered_json::array({step("from_image", {{"image", "img"}}), step("set_start_cmd", {{"start_cmd", start}, {"ready_cmd", "ready-check:49999"}})}),
         1, 1024, 0},
        {"packages before the start command, sizes passed on",
         TemplateSpec("a", {.image = "img", .packages = std::vector<std::string>{"numpy", "pandas>=2", ""},
                            .start_cmd = "go", .ready_cmd = "ok", .cpu_count = 2, .memory_mb = 4096}),
         ordered_json::array({step("from_image", {{"image", "img"}}), step("run_cmd", {{"command", "pip install -q numpy 'pandas>=2' ''"}}),
          step("set_start_cmd", {{"start_cmd", "go"}, {"ready_cmd", "ok"}})}),
         2, 4096, 0},
        {"no packages step for an empty list", TemplateSpec("a", {.image = "img", .packages = std::vector<std::string>{}, .start_cmd = "go", .ready_cmd = "ok"}),
         ordered_json::array({step("from_image", {{"image", "img"}}), step("set_start_cmd", {{"start_cmd", "go"}, {"ready_cmd", "ok"}})}),
         1, 1024, 0},
    };
    for (const auto& c : cases) {
        fake = std::make_shared<FakeTemplateClient>();
        // Scoped per iteration, so each case counts only its own deprecation warnings.
        support::ScopedDeprecationCapture deprecations;
        const auto result = builder().build(c.spec);
        // The detail is printed so that an unexpected failure shows its reason next to the case
        // name.
        EXPECT_EQ(result.status, TemplateBuildStatus::SUCCESS) << c.name << ": " << result.detail;
        ordered_json steps = ordered_json::array();
        for (const auto& s : fake->steps()) steps.push_back(ordered_json::array({s.name, s.args}));
        EXPECT_EQ(steps, c.steps) << c.name;
        EXPECT_EQ(fake->args_of("build")["cpu_count"], c.cpu_count) << c.name;
        EXPECT_EQ(fake->args_of("build")["memory_mb"], c.memory_mb) << c.name;
        EXPECT_EQ(deprecations.warnings().size(), c.deprecation_warnings) << c.name;
    }
}

// With successors on, each step leaves its receiver unchanged and returns a new definition. For
// example, from_image yields S1 holding 1 step and run_cmd on S1 yields S2 holding 2 steps. Build
// must therefore receive the object returned by the last step; the object from new_template holds
// no steps at all.
TEST_F(E2BTemplateBuilderTest, BuildsTheDefinitionTheLastStepReturned) {
    fake->steps_return_successors = true;
    const auto result =
        builder().build(TemplateSpec("chained", {.image = "python:3.12", .packages = std::vector<std::string>{"numpy"}}));
    EXPECT_EQ(result.status, TemplateBuildStatus::SUCCESS);
    std::vector<std::string> built;
    const auto steps = fake->args_of("build")["steps"];
    for (const auto& step : steps) built.push_back(step["step"]);
    EXPECT_EQ(built, (std::vector<std::string>{"from_image", "run_cmd", "set_start_cmd"}));
}

// Names made only of letters, digits and _@%+=:,./- pass through bare, and anything else is
// single-quoted. An embedded single quote becomes '"'"', so it's turns into 'it'"'"'s', and an
// empty name becomes ''.
TEST_F(E2BTemplateBuilderTest, PackageNamesAreShellQuoted) {
    struct Case {
        std::vector<std::string> packages;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"numpy", "pandas>=2", ""}, "numpy 'pandas>=2' ''"},
        {{"Django==4.2", "a_b@%+=:,./-"}, "Django==4.2 a_b@%+=:,./-"},
        {{"it's"}, "'it'\"'\"'s'"},
        {{"x; rm -rf /", "$(id)", "`id`", "a b", "tab\there"}, "'x; rm -rf /' '$(id)' '`id`' 'a b' 'tab\there'"},
        {{"numpy[extra]", "pkg<2,>=1", "caf\xC3\xA9"}, "'numpy[extra]' 'pkg<2,>=1' 'caf\xC3\xA9'"},
    };
    for (const auto& c : cases) {
        fake = std::make_shared<FakeTemplateClient>();
        logs.clear();
        (void)builder().build(TemplateSpec("a", {.image = "img", .packages = c.packages}));
        EXPECT_EQ(fake->args_of("run_cmd"), (ordered_json{{"command", "pip install -q " + c.text}}));
        const auto records = logs.records();
        // The package message is expected as the second record, after the message about the image
        // source.
        ASSERT_GE(records.size(), 2u);
        // The log line carries the same quoted text as the command, so what is logged matches what
        // runs.
        EXPECT_EQ(records[1].message, "Baking packages into template: " + c.text);
    }
}

// Each auth type selects its own source call: BasicAuth adds a login to from_image, AwsAuth uses
// from_aws_registry and GcpAuth uses from_gcp_registry. The fake reveals secrets in its recorded
// arguments, while log records and span attributes must never contain the marker text that all the
// secrets share.
TEST_F(E2BTemplateBuilderTest, RegistryCredentialsReachTheMatchingSourceAndNoRecord) {
    struct Case {
        RegistryAuth auth;
        const char* call;
        ordered_json args;
    };
    const std::vector<Case> cases = {
        {BasicAuth("bob", "basic-s3cret"), "from_image",
         {{"image", "reg/img"}, {"username", "bob"}, {"password", "basic-s3cret"}}},
        {AwsAuth("AKIA1", "aws-s3cret", "eu-north-1"), "from_aws_registry",
         {{"image", "reg/img"}, {"access_key_id", "AKIA1"}, {"secret_access_key", "aws-s3cret"}, {"region", "eu-north-1"}}},
        {GcpAuth("{\"gcp\": \"gcp-s3cret\"}"), "from_gcp_registry",
         {{"image", "reg/img"}, {"service_account_json", "{\"gcp\": \"gcp-s3cret\"}"}}},
    };
    const auto recorder = std::make_shared<sdk::otel::InMemorySpanRecorder>();
    // The tracer provider is global, so it is reset after the loop to keep later tests from
    // recording into this recorder.
    sdk::otel::set_tracer_provider(recorder);
    for (const auto& c : cases) {
        fake = std::make_shared<FakeTemplateClient>();
        // The api_key carries the same marker, so the checks below also cover the service key, not
        // only the registry credentials.
        const auto result = builder({.api_key = "api-s3cret"}).build(TemplateSpec("a", {.image = "reg/img", .registry_auth = c.auth}));
        EXPECT_EQ(result.status, TemplateBuildStatus::SUCCESS);
        EXPECT_EQ(fake->args_of(c.call), c.args);
    }
    sdk::otel::set_tracer_provider(nullptr);
    for (const auto& r : logs.records()) {
        // Both the message and the dumped structured fields are searched, so a secret placed in a
        // field would also be caught.
        for (const char* secret : {"s3cret"}) EXPECT_THAT(r.message + r.fields.dump(), Not(HasSubstr(secret)));
    }
    for (const auto& span : recorder->spans()) {
        for (const auto& [key, value] : span.attributes) {
            std::ostringstream os;
            os << value;
            // Each attribute value is rendered through its stream output and then searched as
            // text.
            EXPECT_THAT(os.str(), Not(HasSubstr("s3cret")));
        }
    }
}

// Every failure comes back as a FAILED result with no template_ref, no stage and empty logs, and
// it logs exactly one warning. Errors while defining the template are reported as "template
// creation failed", and errors from the logger or from build are reported as "build failed".
TEST_F(E2BTemplateBuilderTest, FailuresComeBackAsFailedResults) {
    const auto boom = [](std::string text) { return std::make_exception_ptr(std::runtime_error(std::move(text))); };
    // The process id in the name keeps concurrent test runs from sharing the same key file.
    const std::string bad_key = ::testing::TempDir() + "e2b_bad_key_" + std::to_string(::getpid()) + ".json";
    // Writes JSON whose string value contains a byte that is not valid UTF-8, so reading the key
    // fails.
    std::ofstream(bad_key, std::ios::binary) << "{\"k\": \"\xff\"}";
    struct Case {
        const char* name;
        TemplateSpec spec;
        std::function<void(FakeTemplateClient&)> script;
        std::string detail;
        std::string warning;
        bool build_called;
    };
    // The warning repeats the detail's reason, prefixed with the stage and the quoted alias.
    const std::vector<Case> cases = {
        {"no source", TemplateSpec("my-alias"), [](auto&) {},
         "template creation failed: E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')",
         "E2B template creation failed for 'my-alias': E2B build requires 'image' (or deprecated "
         "'dockerfile'/'base_template')",
         false},
        {"build raises", TemplateSpec("my-alias", {.image = "i"}), [&](auto& f) { f.fail("build", boom("boom")); },
         "build failed: boom", "E2B template build failed for 'my-alias': boom", true},
        {"build raises without a message", TemplateSpec("my-alias", {.image = "i"}),
         [&](auto& f) { f.fail("build", boom("")); }, "build failed: ", "E2B template build failed for 'my-alias': ",
         true},
        {"a step raises", TemplateSpec("my-alias", {.image = "i", .packages = std::vector<std::string>{"x"}}),
         [&](auto& f) { f.fail("run_cmd", boom("bad step")); }, "template creation failed: bad step",
         "E2B template creation failed for 'my-alias': bad step", false},
        {"ready check raises", TemplateSpec("my-alias", {.image = "i"}),
         [&](auto& f) { f.fail("wait_for_port", boom("no port")); }, "template creation failed: no port",
         "E2B template creation failed for 'my-alias': no port", false},
        {"build logger raises", TemplateSpec("my-alias", {.image = "i"}),
         [&](auto& f) { f.fail("default_build_logger", boom("no logger")); }, "build failed: no logger",
         "E2B template build failed for 'my-alias': no logger", false},
        {"key file is not UTF-8", TemplateSpec("my-alias", {.image = "i", .registry_auth = GcpAuth(bad_key)}),
         [](auto&) {}, "", "E2B template creation failed for 'my-alias': ", false},
    };
    for (const auto& c : cases) {
        fake = std::make_shared<FakeTemplateClient>();
        logs.clear();
        c.script(*fake);
        support::ScopedDeprecationCapture deprecations;
        const auto result = builder().build(c.spec);
        EXPECT_EQ(result.status, TemplateBuildStatus::FAILED) << c.name;
        EXPECT_FALSE(result.template_ref || result.stage) << c.name;
        EXPECT_EQ(result.logs, "") << c.name;
        if (!c.detail.empty()) {
            EXPECT_EQ(result.detail, c.detail) << c.name;
        }
        // Build's arguments are null exactly when build was never reached, since the fake's
        // args_of returns null for a call that never happened.
        EXPECT_EQ(fake->args_of("build").is_null(), !c.build_called) << c.name;
        std::vector<std::string> warnings;
        for (const auto& r : logs.records()) {
            if (r.level == LogLevel::warning) {
                warnings.push_back(r.message);
                EXPECT_TRUE(r.fields.empty() && !r.exception) << c.name;
            }
        }
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        if (c.detail.empty()) {
            // An empty expected detail marks the case whose reason text is not fixed, so only the
            // prefix is compared.
            EXPECT_THAT(warnings[0], ::testing::StartsWith(c.warning)) << c.name;
        } else {
            EXPECT_EQ(warnings[0], c.warning) << c.name;
        }
    }
    // Deletes the temporary key file written at the start of the test.
    std::remove(bad_key.c_str());
}

TEST_F(E2BTemplateBuilderTest, CancellationPassesThroughBuild) {
    // operation_aborted is the error that marks cancellation.
    fake->fail("build", std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
    // The cancellation must be rethrown as it is, rather than turned into a FAILED result.
    EXPECT_THROW((void)builder().build(TemplateSpec("a", {.image = "i"})), boost::system::system_error);
    // A cancelled build logs no warning.
    for (const auto& r : logs.records()) EXPECT_NE(r.level, LogLevel::warning);
}

// The build span is finished and carries the backend and template_id attributes even when build
// fails and returns a FAILED result.
TEST_F(E2BTemplateBuilderTest, BuildRunsInsideItsSpan) {
    const auto recorder = std::make_shared<sdk::otel::InMemorySpanRecorder>();
    sdk::otel::set_tracer_provider(recorder);
    fake->fail("build", std::make_exception_ptr(std::runtime_error("boom")));
    (void)builder().build(TemplateSpec("my-alias", {.image = "i"}));
    sdk::otel::set_tracer_provider(nullptr);

    const auto spans = recorder->finished_spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, "qz_sandbox.template.build");
    EXPECT_EQ(spans[0].tracer_name, "vemo_tools.code_interpreter");
    ASSERT_NE(spans[0].attribute("qz_sandbox.backend"), nullptr);
    EXPECT_EQ(*spans[0].attribute("qz_sandbox.backend"), sdk::otel::AttributeValue("e2b"));
    ASSERT_NE(spans[0].attribute("qz_sandbox.template_id"), nullptr);
    EXPECT_EQ(*spans[0].attribute("qz_sandbox.template_id"), sdk::otel::AttributeValue("my-alias"));
}

TEST_F(E2BTemplateBuilderTest, EnsureDefault) {
    const std::string alias = "zovivudoz-ever";
    const std::string fallback_prefix = "Could not ensure default E2B template 'zovivudoz-ever' (";
    const std::string fallback_suffix = "); falling back to E2B's default template";

    // Already usable: no build, no warning.
    fake->add_alias(alias, {"v1"});
    // An alias that is already usable is returned after only the two checks, with no build and
    // nothing logged.
    EXPECT_EQ(builder().ensure_default(), alias);
    EXPECT_THAT(fake->call_names(), ElementsAre("exists", "get_tags"));
    EXPECT_TRUE(logs.records().empty());

    // An alias without a build is built again, from the default image.
    fake = std::make_shared<FakeTemplateClient>();
    fake->add_alias(alias, {});
    EXPECT_EQ(builder().ensure_default(), alias);
    // An alias with no tags is rebuilt from the builder's default image under the same alias.
    EXPECT_EQ(fake->args_of("from_image"), (ordered_json{{"image", "opensandbox/code-interpreter:v1.0.2"}}));
    EXPECT_EQ(fake->args_of("build")["alias"], alias);

    // A failed build while the alias stays unusable: the fall-back warning, then none.
    fake = std::make_shared<FakeTemplateClient>();
    logs.clear();
    fake->fail("build", std::make_exception_ptr(std::runtime_error("quota")));
    EXPECT_EQ(builder().ensure_default(), std::nullopt);
    const auto records = logs.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, LogLevel::warning);
    // The fallback warning embeds the failed result's detail after "failed: ", between the fixed
    // prefix and suffix.
    EXPECT_EQ(records.back().message, fallback_prefix + "failed: build failed: quota" + fallback_suffix);
    EXPECT_TRUE(records.back().fields.empty() && !records.back().exception);

    // A failed build while another builder completed the alias: skipped, so the alias comes back.
    fake = std::make_shared<FakeTemplateClient>();
    fake->fail("build", std::make_exception_ptr(std::runtime_error("conflict")));
    // The hook runs inside build before the scripted failure, so the alias already has a tag when
    // ensure_default sees that build has failed.
    fake->on_build([f = fake.get(), alias] { f->add_alias(alias, {"v1"}); });
    EXPECT_EQ(builder().ensure_default(), alias);

    // No client at all: every call fails, and the caller still gets its answer.
    sdk::e2b::set_default_template_client(nullptr);
    logs.clear();
    EXPECT_EQ(E2BTemplateBuilder().ensure_default(), std::nullopt);
    EXPECT_THAT(logs.records().back().message, ::testing::StartsWith(fallback_prefix + "failed: "));
}

// Runs the blocking ensure_default through support::run_blocking and passes the caller's span
// along explicitly. The lambda copies the shared_ptr, so the builder stays alive while the job
// runs.
boost::asio::awaitable<std::optional<std::string>> ensure_on_pool(std::shared_ptr<const E2BTemplateBuilder> builder,
                                                                  sdk::otel::TraceContext span) {
    auto job = [builder, span] { return builder->ensure_default(span); };
    co_return co_await support::run_blocking(std::move(job));
}

// Wraps ensure_on_pool in a CREATE span tagged with the e2b backend. traced() hands that span's
// context to `op`, so the build span can be parented under it.
boost::asio::awaitable<std::optional<std::string>> create_like_the_backend(
    std::shared_ptr<const E2BTemplateBuilder> builder) {
    const SpanAttributes attrs = {{SpanAttr::BACKEND, "e2b"}};
    auto op = [builder](sdk::otel::TraceContext span) { return ensure_on_pool(builder, std::move(span)); };
    auto traced_op = traced(SpanName::CREATE, attrs, {}, std::move(op));
    co_return co_await std::move(traced_op);
}

// The E2B backend's way in: ensure_default on the worker pool, its build span under the caller's.
TEST_F(E2BTemplateBuilderTest, EnsureDefaultOnTheWorkerPoolKeepsTheCallersSpan) {
    const auto recorder = std::make_shared<sdk::otel::InMemorySpanRecorder>();
    sdk::otel::set_tracer_provider(recorder);
    // The builder is constructed directly with the fake client, because the coroutines need shared
    // ownership of a const builder.
    const auto shared = std::make_shared<const E2BTemplateBuilder>(E2BTemplateBuilder::Options{.client = fake});

    boost::asio::io_context io;
    // io.run() returns once the coroutine has finished, and by then the future already holds its
    // result.
    auto future = boost::asio::co_spawn(io, create_like_the_backend(shared), boost::asio::use_future);
    io.run();
    // The fake has no alias yet, so ensure_default builds the default template and returns its
    // alias.
    EXPECT_EQ(future.get(), "zovivudoz-ever");
    sdk::otel::set_tracer_provider(nullptr);

    const auto spans = recorder->finished_spans();
    // The build span finishes before the create span that encloses it, which is why it comes
    // first.
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].name, "qz_sandbox.template.build");
    EXPECT_EQ(spans[1].name, "qz_sandbox.sandbox.create");
    // The build span's parent is the create span, and both spans share one trace.
    EXPECT_EQ(spans[0].parent_span_id, spans[1].context.span_id);
    EXPECT_EQ(spans[0].context.trace_id, spans[1].context.trace_id);
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_template
