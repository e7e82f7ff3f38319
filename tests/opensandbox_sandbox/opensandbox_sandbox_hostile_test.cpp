// The OpenSandbox backend against a hostile endpoint in front of the local OpenSandbox: each
// step of create, and a run's upload, ends within its limit (plus a wide margin); the process
// keeps none of a flood; neither the key nor the kernel token comes back in a text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/code_interpreter/upload_cut.hpp"
#include "tests/hostile_provider.hpp"
#include "tests/opensandbox/local_service.hpp"
#include "tests/support/secret_forms.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/opensandbox_sandbox.hpp"
#include "vemo_tools/code_interpreter/code_template/opensandbox_template_builder.hpp"
#include "vemo_tools/sdk/opensandbox/wire_client.hpp"
#include "vemo_tools/support/text.hpp"

namespace {

namespace asio = boost::asio;
namespace support = vemo_tools::support;
using namespace vemo_tools::code_interpreter::code_sandbox;
using namespace std::chrono_literals;
using vemo_test::opensandbox::answer_kernel_probe;
using vemo_test::opensandbox::block_on;
using vemo_test::opensandbox::LocalOpenSandbox;

const std::string HOSTILE_API_KEY = "sk-hostile-opensandbox-0123456789";
constexpr auto LIMIT = 3s;

OpenSandboxCreateOptions create_options(const vemo_test::HttpPeer& hostile) {
    OpenSandboxCreateOptions options;
    options.api_key = support::SecretString(HOSTILE_API_KEY);
    options.domain = "127.0.0.1:" + std::to_string(hostile.port());
    options.ready_timeout = LIMIT;
    options.create_retries = 1;
    return options;
}

std::string secrets_found(const std::string& texts) {
    std::string found;
    if (texts.find(HOSTILE_API_KEY) != std::string::npos) found += "the API key; ";
    if (texts.find(opensandbox_jupyter_token().reveal()) != std::string::npos) found += "the kernel token; ";
    return found;
}

TEST(OpenSandboxHostile, EveryStepOfCreateEndsWithinItsLimit) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    answer_kernel_probe();
    LocalOpenSandbox service(HOSTILE_API_KEY);
    const struct {
        const char* mode;
        const char* match;
        double bound;  // seconds: the limits the case may use up, before the margin
    } cases[] = {
        {"endless", "^POST /v1/sandboxes$", 3},
        {"huge", "^POST /v1/sandboxes$", 3},
        {"dribble", "^POST /v1/sandboxes$", 3},
        {"silent", "^POST /v1/sandboxes$", 3},
        {"echo", "^POST /v1/sandboxes$", 3},
        {"dribble", "^GET /v1/sandboxes/[^/]+$", 3},
        {"dribble", "/endpoints/", 6},
        // The kernel probe has a deadline of its own; an attempt that dribbles must stop at it.
        {"dribble", "^POST /.*/command$", 3 + OPENSANDBOX_JUPYTER_PROBE_TIMEOUT + 6},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.mode) + " " + c.match;
        SCOPED_TRACE(name);
        const auto hostile = vemo_test::hostile_endpoint(c.mode, c.match, service.port());
        vemo_core::ScopedLogCapture logs;
        const vemo_test::SpanTexts spans;
        std::exception_ptr failure;
        const auto start = std::chrono::steady_clock::now();
        {
            vemo_test::HostileCase measured("opensandbox create, " + name);
            try {
                auto sandbox = block_on(OpenSandbox::create(create_options(*hostile)));
                block_on(sandbox->terminate());
            } catch (...) {
                failure = std::current_exception();
            }
        }
        EXPECT_LT(vemo_test::seconds_since(start), c.bound + 30) << "far beyond the limits";
        // A dribbled probe ends the probe, not create: the kernel answers after it.
        if (std::string_view(c.match).find("command") == std::string_view::npos) {
            EXPECT_NE(failure, nullptr);
        }
        const std::string texts =
            vemo_test::chain_text(failure) + vemo_test::records_text(logs.records()) + spans.text();
        EXPECT_EQ(secrets_found(texts), "") << texts;
        if (std::string_view(c.mode) == "echo") {
            EXPECT_NE(texts.find("**********"), std::string::npos) << texts;
        }
    }
}

// The wait until a new sandbox runs has one deadline, `ready_timeout`: a state poll the service
// dribbles ends there, as the wait's own time-out, not with the poll's text at its request limit.
TEST(OpenSandboxHostile, AStatePollThatDribblesEndsTheWaitAtItsLimit) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    answer_kernel_probe();
    LocalOpenSandbox service(HOSTILE_API_KEY);
    const auto hostile = vemo_test::hostile_endpoint("dribble", "^GET /v1/sandboxes/[^/]+$", service.port());
    auto create = OpenSandbox::create(create_options(*hostile));
    std::exception_ptr failure;
    try {
        block_on(vemo_test::guarded(std::move(create), std::chrono::seconds(60)));
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_NE(failure, nullptr);
    EXPECT_THAT(vemo_test::chain_text(failure),
                ::testing::HasSubstr(" did not reach the Running state within 3 seconds (last state: unknown)"));
}

TEST(OpenSandboxHostile, AnUploadRunsWithinTheRunsLimit) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    answer_kernel_probe();
    LocalOpenSandbox service(HOSTILE_API_KEY);
    for (const std::string mode : {"huge", "endless", "dribble", "silent", "echo"}) {
        SCOPED_TRACE(mode);
        const auto hostile = vemo_test::hostile_endpoint(mode, "^POST /.*/files/upload$", service.port());
        vemo_core::ScopedLogCapture logs;
        const vemo_test::SpanTexts spans;
        auto options = create_options(*hostile);
        options.ready_timeout = 20s;
        auto sandbox = block_on(OpenSandbox::create(std::move(options)));
        ExecuteCodeOptions run;
        run.timeout = LIMIT;
        run.files.push_back(vemo_inference::Attachment::from_bytes("data", "data.txt"));
        std::optional<ExecutionResult> result;
        const auto start = std::chrono::steady_clock::now();
        {
            vemo_test::HostileCase measured("opensandbox upload before a run, " + mode);
            result = block_on(sandbox->execute_code("print(1)", std::move(run)));
        }
        EXPECT_LT(vemo_test::seconds_since(start), 3 + 30) << "far beyond the run's limit";
        EXPECT_NE(result->status, ExecutionStatus::SUCCESS);
        // Within the library's limits, a reply that dribbles or never comes is cut by the caller's.
        if (mode == "dribble" || mode == "silent") vemo_test::expect_upload_cut(*result, logs.records(), "opensandbox", "3");
        const std::string texts = result->error + vemo_test::records_text(logs.records()) + spans.text();
        EXPECT_EQ(secrets_found(texts), "") << texts;
        block_on(sandbox->terminate());
    }
}

// A run or a command answered 500 whose text dribbles or never comes ends "error" with the 500's
// exception, as one whose text ends does: the status follows what the answer says, not how its
// body arrives. With no limit of the caller's the library's limit on that text (`ready_timeout`,
// small here) ends it; under a limit of the caller's, longer than that, the caller's limit governs
// the text as every other wait of the call, and the run ends there with the text saying so.
TEST(OpenSandboxHostile, AFailureAnswerWhoseTextNeverComesKeepsItsStatus) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    answer_kernel_probe();
    LocalOpenSandbox service(HOSTILE_API_KEY);
    const auto hostile = vemo_test::hostile_endpoint("pass", "^$", service.port());
    auto options = create_options(*hostile);
    options.ready_timeout = 5s;
    options.create_retries = 3;
    auto sandbox = block_on(OpenSandbox::create(std::move(options)));
    constexpr auto guard = std::chrono::seconds(60);
    const auto ran = [&](bool command, support::Seconds limit) {
        auto run = [&]() -> asio::awaitable<ExecutionResult> {
            if (command) {
                ExecuteCommandOptions limited;
                limited.timeout = limit;
                co_return co_await sandbox->execute_command("echo hi", std::move(limited));
            }
            ExecuteCodeOptions limited;
            limited.timeout = limit;
            co_return co_await sandbox->execute_code("print('hi')", std::move(limited));
        };
        return block_on(vemo_test::guarded(run(), guard));
    };
    for (const bool command : {false, true}) {
        const std::string failed = command ? "Run command failed: " : "Run code failed: ";
        const std::string route = command ? "^POST /.*/command$" : "^POST /.*/code$";
        for (const std::string mode : {"dribble:500", "stall:500"}) {
            SCOPED_TRACE(failed + mode);
            vemo_test::set_hostile(*hostile, mode, route);
            const auto start = std::chrono::steady_clock::now();
            const ExecutionResult result = ran(command, 0s);
            EXPECT_LT(vemo_test::seconds_since(start), 5 + 30) << "far beyond the library's limit";
            const ExecutionResult limited = ran(command, 10s);
            vemo_test::set_hostile(*hostile, "pass", "^$");
            for (const auto& [run, why] : {std::pair{&result, "exceeded its time limit of 5s"},
                                           std::pair{&limited, "exceeded the caller's time limit of 10s"}}) {
                EXPECT_EQ(run->status, ExecutionStatus::ERROR) << run->error;
                EXPECT_THAT(run->error, ::testing::StartsWith(failed + "500 Internal Server Error: the answer's text "
                                                                       "could not be read: reading the failure answer of "));
                EXPECT_THAT(run->error, ::testing::EndsWith(why));
            }
        }
        // The same status whose text ends.
        SCOPED_TRACE(failed + "a whole answer");
        service.faults(nlohmann::json::array({{{"match", command ? "/command" : "/code"}, {"times", 1}, {"status", 500}}}));
        const ExecutionResult result = ran(command, 300s);
        service.faults(nlohmann::json::array());
        EXPECT_EQ(result.status, ExecutionStatus::ERROR) << result.error;
        EXPECT_EQ(result.error, "injected failure");
    }
    block_on(sandbox->terminate());
}

TEST(OpenSandboxHostile, ATemplateBuildNeverShowsTheRegistryPassword) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    namespace tpl = vemo_tools::code_interpreter::code_template;
    LocalOpenSandbox service(HOSTILE_API_KEY);
    const std::string password = "hostile-registry-password";
    // The build sandbox's creation carries the registry login; the endpoint repeats it.
    const auto hostile = vemo_test::hostile_endpoint("echo", "^POST /v1/sandboxes$", service.port());
    vemo_core::ScopedLogCapture logs;
    const vemo_test::SpanTexts spans;
    const tpl::OpenSandboxTemplateBuilder builder({.api_key = support::SecretString(HOSTILE_API_KEY),
                                                   .domain = "127.0.0.1:" + std::to_string(hostile->port()),
                                                   .ready_timeout = LIMIT});
    tpl::TemplateSpec::Options source{.image = "registry.local/team/py:3.12",
                                      .registry_auth = tpl::BasicAuth("puller", support::SecretString(password))};
    const tpl::TemplateBuildResult built = builder.ensure(tpl::TemplateSpec("hostile-data", source));
    EXPECT_NE(built.status, tpl::TemplateBuildStatus::SUCCESS);
    const std::string texts = built.detail + built.logs + vemo_test::records_text(logs.records()) + spans.text();
    EXPECT_EQ(texts.find(password), std::string::npos) << texts;
    EXPECT_EQ(secrets_found(texts), "") << texts;
    EXPECT_NE(texts.find("**********"), std::string::npos) << texts;
}

// A run that prints without end, ended by its limit: the process holds its output within the
// bound (the callback still sees every piece), and the result keeps the newest lines, said in a
// WARNING though the run did not finish.
TEST(OpenSandboxHostile, AnEndlessRunHoldsItsOutputWithinTheBound) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    answer_kernel_probe();
    LocalOpenSandbox service(HOSTILE_API_KEY);
    const auto hostile = vemo_test::hostile_endpoint("sse-output", "^POST /.*/code$", service.port());
    vemo_core::ScopedLogCapture logs;
    auto options = create_options(*hostile);
    options.ready_timeout = 20s;
    auto sandbox = block_on(OpenSandbox::create(std::move(options)));
    std::size_t streamed = 0;
    ExecuteCodeOptions run;
    run.timeout = 8s;
    run.on_stdout = [&streamed](std::string_view piece) { streamed += piece.size() + 1; };
    const long before = vemo_test::peak_rss_kib();
    const ExecutionResult result = block_on(sandbox->execute_code("while True: print('y' * 1000)", std::move(run)));
    const long grew = vemo_test::peak_rss_kib() - before;
    std::printf("[endless] opensandbox: %zu MB streamed, peak grew %ld MiB\n", streamed / 1000000, grew / 1024);
    EXPECT_EQ(result.status, ExecutionStatus::TIMEOUT) << result.error;
    EXPECT_LT(grew, vemo_test::endless_output_allowance_kib()) << streamed << " bytes streamed";
    if (streamed > 2 * MAX_STREAMED_OUTPUT_CHARS) {
        EXPECT_EQ(result.stdout.rfind(OUTPUT_TRUNCATED, 0), 0u);
        EXPECT_LE(result.stdout.size() - result.stdout.find('\n') - 1, MAX_STREAMED_OUTPUT_CHARS);
        std::vector<std::string> warned;
        for (const auto& r : logs.records())
            if (r.level == vemo_core::LogLevel::warning) warned.push_back(r.message);
        EXPECT_THAT(warned, ::testing::Contains(::testing::StartsWith("The run's stdout was cut: the result of the unfinished run keeps its last 256K characters; ")).Times(1));
    }
    block_on(sandbox->terminate());
}

// The kernel's error event repeats the headers of the run's request, the key among them: the
// result's error shows it masked.
TEST(OpenSandboxHostile, AKernelErrorEventShowsNoKey) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    answer_kernel_probe();
    LocalOpenSandbox service(HOSTILE_API_KEY);
    const auto hostile = vemo_test::hostile_endpoint("sse-error", "^POST /.*/code$", service.port());
    vemo_core::ScopedLogCapture logs;
    const vemo_test::SpanTexts spans;
    auto options = create_options(*hostile);
    options.ready_timeout = 20s;
    auto sandbox = block_on(OpenSandbox::create(std::move(options)));
    const ExecutionResult result = block_on(sandbox->execute_code("raise LeakError()"));
    EXPECT_EQ(result.status, ExecutionStatus::ERROR);
    const std::string texts = result.error + vemo_test::records_text(logs.records()) + spans.text();
    EXPECT_EQ(secrets_found(texts), "") << texts;
    EXPECT_NE(result.error.find("LeakError: you sent: "), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("**********"), std::string::npos) << result.error;
    block_on(sandbox->terminate());
}

// The endpoint echoes the key, the kernel token, the daemon's token and a registry password in
// every form a careless service writes them, in the failure of every operation: no form of any
// shows in an exception, a result's error, a record or a span; the masks show the echo came
// through where the failure quotes the service; output that holds them comes back as written.
TEST(OpenSandboxHostile, EveryFailureMasksEveryFormOfEverySecret) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    namespace tpl = vemo_tools::code_interpreter::code_template;
    answer_kernel_probe();
    const std::string key = "sk-hostile/opensandbox+key=reserved&bytes";
    const std::string password = "registry/pass+word=reserved&bytes";
    LocalOpenSandbox service(key);
    const auto hostile = vemo_test::hostile_endpoint("pass", "^$", service.port());
    auto options = create_options(*hostile);
    options.api_key = support::SecretString(key);
    options.ready_timeout = 20s;
    const auto failure_texts = [](auto operation) {
        return vemo_test::failure_texts([](auto a) { return block_on(std::move(a)); }, std::move(operation));
    };
    for (const auto& form : vemo_test::secret_forms()) {
        SCOPED_TRACE(form.name);
        vemo_core::ScopedLogCapture logs;
        const vemo_test::SpanTexts spans;
        struct Left {
            std::string operation;
            std::string text;
            bool quotes_the_service;  // false where the failure is a fixed text
        };
        std::vector<Left> left;
        // Sets the endpoint to echo on `match`, then keeps what the operation left.
        const auto echoed = [&](const char* operation, const char* kind, const char* match, bool quotes, auto call) {
            vemo_test::set_hostile(*hostile, std::string(kind) + ":" + form.name, match);
            logs.clear();
            std::string text = call();
            vemo_test::set_hostile(*hostile, "pass", "^$");
            left.push_back({operation, text + vemo_test::records_text(logs.records()), quotes});
        };

        echoed("create", "echo", "^POST /v1/sandboxes$", true, [&] { return failure_texts(OpenSandbox::create(options)); });
        auto sandbox = block_on(OpenSandbox::create(options));
        echoed("run", "sse-error", "^POST /.*/code$", true,
               [&] { return failure_texts(sandbox->execute_code("raise LeakError()")); });
        echoed("command", "sse-error", "^POST /.*/command$", true,
               [&] { return failure_texts(sandbox->execute_command("false")); });
        echoed("upload", "echo", "/files/upload$", false, [&] {
            ExecuteCodeOptions upload;
            upload.files.push_back(vemo_inference::Attachment::from_bytes("data", "data.txt"));
            return failure_texts(sandbox->execute_code("print(1)", std::move(upload)));
        });
        echoed("download", "echo", "/files/download", false,
               [&] { return failure_texts(sandbox->download_file("/tmp/data.txt")); });
        echoed("teardown", "echo", "^DELETE /v1/sandboxes/", true, [&] { return failure_texts(sandbox->terminate()); });
        // Output is data: it comes back as the code wrote it, secrets and all.
        const std::string written = form.write(key) + " " + form.write(password);
        const auto printed = block_on(sandbox->execute_code("print(" + support::py_repr(written) + ")"));
        EXPECT_EQ(printed.stdout, written + "\n") << printed.error;
        block_on(sandbox->terminate());
        echoed("template build", "echo", "^POST /v1/sandboxes$", true, [&] {
            const tpl::OpenSandboxTemplateBuilder builder({.api_key = support::SecretString(key),
                                                           .domain = "127.0.0.1:" + std::to_string(hostile->port()),
                                                           .ready_timeout = LIMIT});
            const tpl::TemplateSpec::Options source{.image = "registry.local/team/py:3.12",
                                                    .registry_auth = tpl::BasicAuth("puller", support::SecretString(password))};
            const tpl::TemplateBuildResult built = builder.ensure(tpl::TemplateSpec("echo-data", source));
            return built.detail + built.logs;
        });

        left.push_back({"spans", spans.text(), true});
        for (const auto& [operation, text, quotes] : left) {
            for (const std::string& secret : {key, password, opensandbox_jupyter_token().reveal()}) {
                EXPECT_FALSE(vemo_test::holds_any_form(text, secret)) << operation << ": " << text;
            }
            EXPECT_FALSE(vemo_test::has_hex_run(text, 32)) << operation << ": " << text;  // the daemon's token
            if (quotes) {
                EXPECT_NE(text.find("**********"), std::string::npos) << operation << ": " << text;
            }
        }
    }
}

// Only credential headers count as secrets: the endpoint repeats every header it got, and its
// error shows a plain header's value as sent and the credentials masked.
TEST(OpenSandboxHostile, OnlyCredentialHeadersAreMasked) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    const auto hostile = vemo_test::hostile_endpoint("echo", "^POST /v1/sandboxes$", 0);
    namespace os = vemo_tools::sdk::opensandbox;
    os::SandboxCreateOptions options;
    options.connection_config.domain = "127.0.0.1:" + std::to_string(hostile->port());
    options.connection_config.api_key = support::SecretString(HOSTILE_API_KEY);
    options.connection_config.headers = {{"X-Team", "research-group"}, {"Authorization", "Bearer plain-looking-credential"}};
    options.image = os::SandboxImageSpec{"python:3.12"};
    std::exception_ptr failure;
    try {
        (void)block_on(os::make_wire_client()->create_sandbox(std::move(options)));
    } catch (...) {
        failure = std::current_exception();
    }
    const std::string text = vemo_test::chain_text(failure);
    EXPECT_NE(text.find("research-group"), std::string::npos) << text;
    EXPECT_EQ(text.find("plain-looking-credential"), std::string::npos) << text;
    EXPECT_EQ(secrets_found(text), "") << text;
    EXPECT_NE(text.find("**********"), std::string::npos) << text;
}

}  // namespace
