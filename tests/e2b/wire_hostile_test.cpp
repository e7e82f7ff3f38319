// The E2B backend against a hostile endpoint in front of the local E2B service: every case ends
// in a clear failure within its limit (plus a wide margin), the process keeps none of what the
// endpoint floods it with, and no secret the client sent comes back in a text.

#include "tests/e2b/wire_peer.hpp"
#include "tests/hostile_provider.hpp"
#include "tests/support/secret_forms.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/e2b_sandbox.hpp"
#include "vemo_tools/code_interpreter/code_template/e2b_template_builder.hpp"
#include "vemo_tools/sdk/e2b/sandbox.hpp"
#include "vemo_tools/sdk/e2b/template.hpp"
#include "vemo_tools/support/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace wire_hostile_test {

namespace sandbox_ns = vemo_tools::code_interpreter::code_sandbox;
namespace template_ns = vemo_tools::code_interpreter::code_template;
using vemo_test::e2b::LocalE2B;
using vemo_test::e2b::PointedAt;
using vemo_test::e2b::run;
using namespace std::chrono_literals;

constexpr const char* api_key = "hostile-e2b-api-key";
constexpr double limit_seconds = 3;


// `request_limit`: the short one of the tests of a silent service, or the default where a loaded
// machine must not turn a slow answer into a failure.
sandbox_ns::E2BCreateOptions create_options(std::optional<double> request_limit = limit_seconds) {
    sandbox_ns::E2BCreateOptions options;
    options.create_retries = 1;
    if (request_limit) options.extra["request_timeout"] = *request_limit;
    return options;
}

std::exception_ptr failure_of(boost::asio::awaitable<std::shared_ptr<sandbox_ns::E2BSandbox>> create) {
    try {
        run(std::move(create));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(E2BHostile, CreateFailsClearlyWithinItsLimit) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B service;
    for (const std::string mode : {"endless", "huge", "dribble", "silent", "echo"}) {
        SCOPED_TRACE(mode);
        const auto hostile = vemo_test::hostile_endpoint(mode, "^POST /v2/sandboxes", service.port());
        const PointedAt at(hostile->url(""));
        vemo_core::ScopedLogCapture logs;
        const vemo_test::SpanTexts spans;
        std::exception_ptr failure;
        const auto start = std::chrono::steady_clock::now();
        {
            vemo_test::HostileCase measured("e2b create, " + mode);
            failure = failure_of(sandbox_ns::E2BSandbox::create(api_key, create_options()));
        }
        ASSERT_NE(failure, nullptr);
        EXPECT_LT(vemo_test::seconds_since(start), limit_seconds + 30) << "far beyond the request limit";
        const std::string texts =
            vemo_test::chain_text(failure) + vemo_test::records_text(logs.records()) + spans.text();
        EXPECT_EQ(texts.find(api_key), std::string::npos) << texts;
        if (mode == "echo") {
            EXPECT_NE(texts.find("**********"), std::string::npos) << texts;
        }
    }
}

TEST(E2BHostile, RunsEndWithinTheirLimitAndHideTheSandboxTokens) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B service;
    // An endless reply without line breaks is stopped by the reader's line bound, the others by the deadline.
    for (const std::string mode : {"first", "dribble", "echo", "endless"}) {
        SCOPED_TRACE(mode);
        const auto hostile = vemo_test::hostile_endpoint(mode, "^POST /execute", service.port());
        const PointedAt at(hostile->url(""));
        vemo_core::ScopedLogCapture logs;
        const vemo_test::SpanTexts spans;
        auto sandbox = run(sandbox_ns::E2BSandbox::create(api_key, create_options()));
        std::optional<sandbox_ns::ExecutionResult> result;
        const auto start = std::chrono::steady_clock::now();
        {
            vemo_test::HostileCase measured("e2b execute_code, " + mode);
            sandbox_ns::ExecuteCodeOptions options;
            options.timeout = vemo_tools::support::Seconds(limit_seconds);
            result = run(sandbox->execute_code("print('hello')", std::move(options)));
        }
        EXPECT_LT(vemo_test::seconds_since(start), limit_seconds + 30) << "far beyond the run's limit";
        EXPECT_NE(result->status, sandbox_ns::ExecutionStatus::SUCCESS) << result->stdout;
        const std::string texts =
            result->error + result->stdout + result->stderr + vemo_test::records_text(logs.records()) + spans.text();
        EXPECT_EQ(texts.find(api_key), std::string::npos) << texts;
        // The access token is random hex: no such run may come back.
        EXPECT_FALSE(vemo_test::has_hex_run(texts, 32)) << texts;
        if (mode == "echo") {
            EXPECT_NE(result->error.find("**********"), std::string::npos) << result->error;
        }
        run(sandbox->terminate());
    }
}

// A failure answer to a run (502, 404) whose text dribbles or never comes. Under a limit of the
// caller's shorter than the request limit (300 s), that limit ends the text; with none, the request
// limit (the case's small library limit) ends it. Either way the status the answer gave stands
// (502 a time-out of the sandbox, 404 an "error"), its text saying which limit ended the body.
TEST(E2BHostile, AFailureAnswerWhoseTextNeverComesEndsWithinTheRunsLimit) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B service;
    constexpr auto guard = std::chrono::seconds(60);
    for (const std::string mode : {"dribble:502", "stall:502", "dribble:404", "stall:404"}) {
        SCOPED_TRACE(mode);
        const bool gone = mode.find("502") != std::string::npos;
        const auto hostile = vemo_test::hostile_endpoint(mode, "^POST /execute", service.port());
        const PointedAt at(hostile->url(""));
        for (const bool caller_limited : {true, false}) {
            SCOPED_TRACE(caller_limited ? "the caller's limit" : "no limit of the caller's");
            auto sandbox = run(sandbox_ns::E2BSandbox::create(api_key, create_options(caller_limited ? 300 : limit_seconds)));
            sandbox_ns::ExecuteCodeOptions options;
            options.timeout = vemo_tools::support::Seconds(caller_limited ? limit_seconds : 0);
            const auto start = std::chrono::steady_clock::now();
            auto execute = sandbox->execute_code("print('hello')", std::move(options));
            const auto result = run(vemo_test::guarded(std::move(execute), guard));
            EXPECT_LT(vemo_test::seconds_since(start), limit_seconds + 30) << "far beyond the limit";
            EXPECT_EQ(result.status, gone ? sandbox_ns::ExecutionStatus::TIMEOUT : sandbox_ns::ExecutionStatus::ERROR)
                << result.error;
            EXPECT_THAT(result.error, ::testing::StartsWith(gone ? "502 Bad Gateway: the answer's text could not be read: "
                                                                 : "404 Not Found: the answer's text could not be read: "));
            EXPECT_THAT(result.error, ::testing::HasSubstr(caller_limited ? " exceeded the caller's time limit of 3s"
                                                                          : " exceeded its time limit of 3s"));
            if (gone) {
                EXPECT_THAT(result.error, ::testing::HasSubstr("This error is likely due to sandbox timeout"));
            }
            run(sandbox->terminate());
        }
    }
}

// A 502 to a run under a limit of the caller's longer than the request limit, whose head comes
// within the request limit and whose text then never comes: the caller's limit governs the text as
// every other wait of the run, whether what is left of it after the head is longer than the
// request limit (the head came early) or shorter. The run ends at that limit with the 502's own
// outcome, its text saying the caller's limit ended the answer's text.
TEST(E2BHostile, AFailureAnswersTextIsAwaitedWithinTheCallersLimit) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B service;
    const struct {
        const char* mode;      // the head's delay
        double request_limit;  // shorter than what is left after the head, or longer
    } cases[] = {{"stall:502:1000", 4}, {"stall:502:6000", 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto hostile = vemo_test::hostile_endpoint(c.mode, "^POST /execute", service.port());
        const PointedAt at(hostile->url(""));
        auto sandbox = run(sandbox_ns::E2BSandbox::create(api_key, create_options(c.request_limit)));
        sandbox_ns::ExecuteCodeOptions options;
        options.timeout = vemo_tools::support::Seconds(12);
        auto execute = sandbox->execute_code("print('hello')", std::move(options));
        const auto result = run(vemo_test::guarded(std::move(execute), std::chrono::seconds(60)));
        EXPECT_EQ(result.status, sandbox_ns::ExecutionStatus::TIMEOUT) << result.error;
        EXPECT_THAT(result.error, ::testing::MatchesRegex("502 Bad Gateway: the answer's text could not be read: reading "
                                                          "the failure answer of .* exceeded the caller's time limit of "
                                                          "12s: This error is likely due to sandbox timeout\\..*"));
        run(sandbox->terminate());
    }
}

TEST(E2BHostile, ATemplateBuildNeverShowsTheRegistryPassword) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B service;
    const std::string password = "hostile-registry-password";
    // The build trigger carries the registry login; the endpoint repeats it in its error.
    const auto hostile = vemo_test::hostile_endpoint("echo", "^POST /v2/templates/", service.port());
    const PointedAt at(hostile->url(""));
    vemo_core::ScopedLogCapture logs;
    const vemo_test::SpanTexts spans;
    template_ns::E2BTemplateBuilder::Options options;
    options.api_key = vemo_tools::support::SecretString(api_key);
    const template_ns::E2BTemplateBuilder builder(std::move(options));
    template_ns::TemplateSpec::Options spec_options;
    spec_options.image = "registry.example/team/python:3.12";
    spec_options.registry_auth = template_ns::BasicAuth("robot", vemo_tools::support::SecretString(password));
    const auto built = builder.ensure(template_ns::TemplateSpec("hostile-template", spec_options));
    EXPECT_NE(built.status, template_ns::TemplateBuildStatus::SUCCESS);
    const std::string texts = built.detail + built.logs + vemo_test::records_text(logs.records()) + spans.text();
    EXPECT_EQ(texts.find(password), std::string::npos) << texts;
    EXPECT_EQ(texts.find(api_key), std::string::npos) << texts;
    EXPECT_NE(texts.find("**********"), std::string::npos) << texts;
}

// A run that prints without end, ended by its limit: the process holds its output within the
// bound (the callback still sees every line), and the result keeps the newest lines, said in a
// WARNING though the run did not finish.
TEST(E2BHostile, AnEndlessRunHoldsItsOutputWithinTheBound) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B service;
    const auto hostile = vemo_test::hostile_endpoint("ndjson-output", "^POST /execute", service.port());
    const PointedAt at(hostile->url(""));
    vemo_core::ScopedLogCapture logs;
    auto sandbox = run(sandbox_ns::E2BSandbox::create(api_key, create_options()));
    std::size_t streamed = 0;
    sandbox_ns::ExecuteCodeOptions options;
    options.timeout = vemo_tools::support::Seconds(8);
    options.on_stdout = [&streamed](std::string_view line) { streamed += line.size() + 1; };
    const long before = vemo_test::peak_rss_kib();
    const auto result = run(sandbox->execute_code("while True: print('y' * 1000)", std::move(options)));
    const long grew = vemo_test::peak_rss_kib() - before;
    std::printf("[endless] e2b: %zu MB streamed, peak grew %ld MiB\n", streamed / 1000000, grew / 1024);
    EXPECT_EQ(result.status, sandbox_ns::ExecutionStatus::TIMEOUT) << result.error;
    EXPECT_LT(grew, vemo_test::endless_output_allowance_kib()) << streamed << " bytes streamed";
    if (streamed > 2 * sandbox_ns::MAX_STREAMED_OUTPUT_CHARS) {
        EXPECT_EQ(result.stdout.rfind(sandbox_ns::OUTPUT_TRUNCATED, 0), 0u);
        EXPECT_LE(result.stdout.size() - result.stdout.find('\n') - 1, sandbox_ns::MAX_STREAMED_OUTPUT_CHARS);
        std::vector<std::string> warned;
        for (const auto& r : logs.records())
            if (r.level == vemo_core::LogLevel::warning) warned.push_back(r.message);
        EXPECT_THAT(warned, ::testing::Contains(::testing::StartsWith("The run's stdout was cut: the result of the unfinished run keeps its last 256K characters; ")).Times(1));
    }
    run(sandbox->terminate());
}

// The code's error event repeats the sandbox's tokens: the result's error shows them masked, the
// output before it comes back as sent.
TEST(E2BHostile, AnErrorEventShowsNoToken) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B service;
    const auto hostile = vemo_test::hostile_endpoint("ndjson-error", "^POST /execute", service.port());
    const PointedAt at(hostile->url(""));
    vemo_core::ScopedLogCapture logs;
    const vemo_test::SpanTexts spans;
    auto sandbox = run(sandbox_ns::E2BSandbox::create(api_key, create_options()));
    const auto result = run(sandbox->execute_code("raise LeakError()"));
    EXPECT_EQ(result.status, sandbox_ns::ExecutionStatus::ERROR);
    EXPECT_EQ(result.stdout, "before the error\n");
    const std::string texts = result.error + vemo_test::records_text(logs.records()) + spans.text();
    EXPECT_FALSE(vemo_test::has_hex_run(texts, 32)) << texts;
    EXPECT_NE(result.error.find("you sent: "), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("**********"), std::string::npos) << result.error;
    run(sandbox->terminate());
}

// The service echoes the key and the sandbox's access token, in every form a careless service
// writes them, in the failure of every operation: no form of either shows in an exception, a
// result's error, a record or a span, the masks show the echo came through, and output that
// holds them comes back as the code wrote it.
TEST(E2BHostile, EveryFailureMasksEveryFormOfTheKeyAndTheToken) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B service;
    const PointedAt at(service);
    const std::string key = "e2b_hostile/key+with=reserved&bytes";
    const std::string token = "sandbox/token+with reserved=&bytes";
    for (const auto& form : vemo_test::secret_forms()) {
        SCOPED_TRACE(form.name);
        vemo_core::ScopedLogCapture logs;
        const vemo_test::SpanTexts spans;
        std::vector<std::pair<std::string, std::string>> texts;  // operation, what it left
        const auto failure_texts = [](auto operation) {
            return vemo_test::failure_texts([](auto a) { return run(std::move(a)); }, std::move(operation));
        };
        // Arms the echo, then keeps what the operation left: its failure and its records.
        const auto echoed = [&](const char* operation, nlohmann::json fault, auto call) {
            fault["echo"] = true;
            fault["echo_form"] = form.name;
            service.fault(nullptr);
            service.fault(fault);
            logs.clear();
            std::string text = call();
            texts.emplace_back(operation, text + vemo_test::records_text(logs.records()));
        };

        echoed("create", {{"route", "create"}, {"kind", "status"}, {"status", 500}},
               [&] { return failure_texts(sandbox_ns::E2BSandbox::create(key, create_options(std::nullopt))); });
        service.fault(nullptr);
        service.fault({{"route", "create"}, {"kind", "token"}, {"token", token}});
        auto sandbox = run(sandbox_ns::E2BSandbox::create(key, create_options(std::nullopt)));
        echoed("run", {{"route", "execute"}, {"kind", "status"}, {"status", 502}},
               [&] { return failure_texts(sandbox->execute_code("print(1)")); });
        echoed("command", {{"route", "start"}, {"kind", "end_error"}, {"code", "internal"}},
               [&] { return failure_texts(sandbox->execute_command("true")); });
        echoed("upload", {{"route", "files_write"}, {"kind", "status"}, {"status", 500}}, [&] {
            sandbox_ns::ExecuteCodeOptions upload;
            upload.files.push_back(vemo_inference::Attachment::from_bytes("1", "a.csv"));
            return failure_texts(sandbox->execute_code("print(1)", std::move(upload)));
        });
        echoed("download", {{"route", "files_read"}, {"kind", "status"}, {"status", 500}, {"count", -1}},
               [&] { return failure_texts(sandbox->download_file("/home/user/a.csv")); });
        echoed("teardown", {{"route", "kill"}, {"kind", "status"}, {"status", 500}, {"count", -1}},
               [&] { return failure_texts(sandbox->terminate()); });
        echoed("template build", {{"route", "template_request"}, {"kind", "status"}, {"status", 500}}, [&] {
            template_ns::E2BTemplateBuilder::Options builder_options;
            builder_options.api_key = vemo_tools::support::SecretString(key);
            const template_ns::E2BTemplateBuilder builder(std::move(builder_options));
            template_ns::TemplateSpec::Options spec_options;
            spec_options.image = "python:3.12";
            return builder.ensure(template_ns::TemplateSpec("echo-template", spec_options)).detail;
        });

        // Output is data: it comes back as the code wrote it, secrets and all.
        service.fault(nullptr);
        const std::string written = form.write(key) + " " + form.write(token);
        const auto printed = run(sandbox->execute_code("print(" + vemo_tools::support::py_repr(written) + ")"));
        EXPECT_EQ(printed.stdout, written + "\n") << printed.error;
        run(sandbox->terminate());

        texts.emplace_back("spans", spans.text());
        for (const auto& [operation, text] : texts) {
            EXPECT_FALSE(vemo_test::holds_any_form(text, key)) << operation << ": " << text;
            EXPECT_FALSE(vemo_test::holds_any_form(text, token)) << operation << ": " << text;
            EXPECT_NE(text.find("**********"), std::string::npos) << operation << ": " << text;
        }
    }
}

}  // namespace wire_hostile_test
