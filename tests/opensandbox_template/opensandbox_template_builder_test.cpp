// The OpenSandbox template builder on the in-process fake: lookup, image and registry credentials,
// package install, disposal, readiness, replacement and the build outcome table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "tests/opensandbox/fake_opensandbox.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_template/opensandbox_template_builder.hpp"
#include "vemo_tools/sdk/aws/ecr.hpp"
#include "vemo_tools/sdk/aws/errors.hpp"
#include "vemo_tools/sdk/otel/in_memory_span_recorder.hpp"
#include "vemo_tools/support/base64.hpp"
#include "vemo_tools/support/deprecation.hpp"

namespace vemo_tools::code_interpreter::code_template {
namespace {

namespace os = sdk::opensandbox;
namespace aws = sdk::aws;
namespace asio = boost::asio;
using nlohmann::json;
using vemo_core::LogLevel;
using vemo_core::LogRecord;
using vemo_core::ScopedLogCapture;
using vemo_test::opensandbox::event;
using vemo_test::opensandbox::FakeOpenSandbox;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using Messages = std::vector<std::pair<LogLevel, std::string>>;
using Packages = std::vector<std::string>;

// Reduces log records to level and message pairs, so a row can compare what was logged with one
// equality and without the structured fields or any attached exception.
Messages messages(const std::vector<LogRecord>& records) {
    Messages out;
    for (const auto& r : records) out.emplace_back(r.level, r.message);
    return out;
}

// Wraps the text in a std::runtime_error. FakeOpenSandbox::fail throws it at the named call, and
// the builder's warnings and results then quote the text verbatim.
std::exception_ptr error(const std::string& text) { return std::make_exception_ptr(std::runtime_error(text)); }
// The asio operation_aborted error that stands for a cancellation. The builder is expected to let
// this propagate after disposing of its build sandbox, rather than turn it into a warning or a
// failed result.
std::exception_ptr cancellation() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

// created_at is now, floored to microseconds, minus the age. A larger age means an older snapshot:
// age 60 is older than age 10. An empty state leaves status unset, which the readiness rows treat
// as still being made.
os::SnapshotInfo snapshot(std::string id, std::string name, std::string state, int age_seconds) {
    os::SnapshotInfo s;
    s.id = std::move(id);
    s.sandbox_id = "old-sbx";
    s.name = std::move(name);
    if (!state.empty()) s.status = os::Status{std::move(state)};
    s.created_at =
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) - std::chrono::seconds(age_seconds);
    return s;
}

// Encodes the text as the ECR service sends its authorization tokens, so FakeEcr can decode it
// back into a user and a password.
std::string base64(const std::string& text) { return support::base64_encode(text); }

// ECR as the wire client answers: each scripted token is decoded as the service's reply would be.
class FakeEcr final : public aws::EcrClient {
public:
    // The default token decodes to user "AWS" and password "ecr-password", which the "aws through
    // ECR" row expects.
    std::vector<std::string> tokens = {base64("AWS:ecr-password")};
    // When set, the call throws it before any token is decoded, as if the service itself refused.
    std::exception_ptr failure;
    // Each ClientConfig the factory in builder() receives is appended here in call order, so a row
    // can check the region and keys the builder derived from AwsAuth.
    std::vector<aws::ClientConfig> configs;

    // Decodes every scripted token in order through aws::decode_authorization_token. A malformed
    // token therefore fails inside this call, and the builder sees the same decoded records or
    // decoding errors as from a wire reply. An empty tokens vector yields an empty result, the "no
    // authorization data" case.
    asio::awaitable<std::vector<aws::EcrAuthorization>> get_authorization_token(std::vector<std::string>) override {
        if (failure) std::rethrow_exception(failure);
        std::vector<aws::EcrAuthorization> out;
        for (const auto& t : tokens) out.push_back(aws::decode_authorization_token(t));
        co_return out;
    }
};

// The builder with its steps reachable.
class Builder : public OpenSandboxTemplateBuilder {
public:
    using OpenSandboxTemplateBuilder::OpenSandboxTemplateBuilder;
    using OpenSandboxTemplateBuilder::_connection_config;
    using OpenSandboxTemplateBuilder::_dispose_build_sandbox;
    using OpenSandboxTemplateBuilder::_execution_output;
    using OpenSandboxTemplateBuilder::_image_arg;
    using OpenSandboxTemplateBuilder::_install_packages;
    using OpenSandboxTemplateBuilder::_manager;
    using OpenSandboxTemplateBuilder::_replace_older_snapshots;
    using OpenSandboxTemplateBuilder::_resolve_ref;
    using OpenSandboxTemplateBuilder::_snapshots_named;
    using OpenSandboxTemplateBuilder::_wait_until_ready;
};

// Owns one fake service, one fake ECR, a log capture and a deprecation capture. Table rows call
// reset() first, so call counts, seeded snapshots, faults and log records never carry over from
// one row to the next.
class OpenSandboxTemplateBuilderTest : public ::testing::Test {
protected:
    // Caller options are kept except the two client hooks, which are pointed at the current fakes.
    // The returned Builder is built last, so option validation, such as the poll interval check,
    // runs here.
    Builder builder(OpenSandboxTemplateBuilderOptions o = {}) {
        o.client = fake->client_sync();
        // The shared pointer is captured by copy. A builder keeps recording into the FakeEcr that
        // existed when it was made, even after a later reset() replaces the fixture's own.
        o.ecr_client = [ecr = ecr](const aws::ClientConfig& config) {
            ecr->configs.push_back(config);
            return ecr;
        };
        // Readiness in tenths of a second: the fake answers at once.
        if (o.snapshot_poll_interval == support::Seconds(SNAPSHOT_POLL_INTERVAL_SECONDS)) o.snapshot_poll_interval = 10ms;
        return Builder(std::move(o));
    }
    // Replaces both fakes rather than clearing them, so scripted hooks like on_command and
    // on_get_snapshot from an earlier row are gone too.
    void reset() {
        fake = std::make_shared<FakeOpenSandbox>();
        ecr = std::make_shared<FakeEcr>();
        logs.clear();
    }
    // The fake's snapshots turn Ready at their first query.
    void snapshots_get_ready() {
        // The hook edits the record each query returns. Only Creating becomes Ready: a Failed
        // snapshot or one with no status is left as it is.
        fake->on_get_snapshot = [](os::SnapshotInfo& s) {
            if (s.status && s.status->state == "Creating") s.status->state = "Ready";
        };
    }

    // Every builder from builder() talks to this instance through client_sync(), so calls(),
    // count(), snapshots and created reflect all builder traffic.
    std::shared_ptr<FakeOpenSandbox> fake = std::make_shared<FakeOpenSandbox>();
    std::shared_ptr<FakeEcr> ecr = std::make_shared<FakeEcr>();
    // Captures from debug upward, so the builder's info lines are part of every exact log
    // comparison, not only warnings.
    ScopedLogCapture logs{LogLevel::debug};
    // Deprecated sources warn where they are read: only when a spec sets them.
    support::ScopedDeprecationCapture deprecations;
};

TEST_F(OpenSandboxTemplateBuilderTest, DefaultsAndConnectionSettings) {
    // Built directly, without the fixture's fakes. Only options and the derived connection config
    // are read, so nothing is contacted.
    const Builder plain{};
    const auto& o = plain.options();
    EXPECT_EQ(o.domain, "localhost:8080");
    EXPECT_EQ(o.protocol, "http");
    EXPECT_TRUE(o.use_server_proxy);
    EXPECT_EQ(o.ready_timeout, 60s);
    EXPECT_EQ(o.snapshot_ready_timeout, 180s);
    EXPECT_EQ(o.snapshot_poll_interval, 2s);
    EXPECT_FALSE(o.pool_ref);
    EXPECT_FALSE(o.api_key);
    EXPECT_EQ(plain.provider(), SandboxProvider::OPENSANDBOX);
    EXPECT_TRUE(plain.supports_build());

    // Derived from the options alone. The request timeout comes from ready_timeout, so a default
    // builder gets 60s.
    const auto none = plain._connection_config();
    EXPECT_EQ(none.domain, "localhost:8080");
    EXPECT_EQ(none.protocol, "http");
    EXPECT_FALSE(none.api_key) << "an absent key stays absent, not empty";
    EXPECT_EQ(none.request_timeout, 60s);
    EXPECT_TRUE(none.use_server_proxy);

    // The request limit is the start limit, whatever the snapshot wait.
    const auto b = builder({.api_key = support::SecretString("k"), .domain = "h:1", .protocol = "https",
                            .use_server_proxy = false, .ready_timeout = 60s, .snapshot_ready_timeout = 999s});
    // With snapshot_ready_timeout at 999s and ready_timeout at 60s, the request timeout is still
    // 60s.
    const auto config = b._connection_config();
    EXPECT_EQ(config.request_timeout, 60s);
    EXPECT_EQ(config.api_key->reveal(), "k");
    EXPECT_EQ(config.domain, "h:1");
    EXPECT_EQ(config.protocol, "https");
    EXPECT_FALSE(config.use_server_proxy);
    // Construction alone records no call on the fake. The manager calls below are the first.
    EXPECT_TRUE(fake->calls().empty()) << "construction contacts nothing";
    // Each _manager() call goes through the fake's create_manager, so two calls yield two distinct
    // managers and a count of 2.
    EXPECT_NE(b._manager(), b._manager()) << "a new manager for every call";
    EXPECT_EQ(fake->count("create_manager"), 2);
}

TEST_F(OpenSandboxTemplateBuilderTest, UsabilityLooksForAReadySnapshotOfTheExactName) {
    struct Case {
        const char* name;
        std::vector<os::SnapshotInfo> snapshots;
        std::function<void(FakeOpenSandbox&)> fault;
        bool usable;
        Messages records;
    };
    // Any Ready snapshot with exactly the same name makes the template usable; the name is
    // compared case-sensitively. A failure to make the manager or to list snapshots yields false
    // with one warning, and never an exception.
    const std::vector<Case> cases = {
        {"no snapshot", {}, nullptr, false, {}},
        {"none ready", {snapshot("s1", "a", "Creating", 5), snapshot("s2", "a", "Failed", 9)}, nullptr, false, {}},
        {"several ready", {snapshot("s1", "a", "Ready", 5), snapshot("s2", "a", "Ready", 9)}, nullptr, true, {}},
        {"name differs in case", {snapshot("s1", "A", "Ready", 5)}, nullptr, false, {}},
        {"manager cannot be made", {snapshot("s1", "a", "Ready", 5)},
         [](FakeOpenSandbox& f) { f.fail("create_manager", error("refused")); }, false,
         {{LogLevel::warning, "OpenSandbox snapshot lookup failed for 'a': refused"}}},
        {"listing fails", {snapshot("s1", "a", "Ready", 5)},
         [](FakeOpenSandbox& f) { f.fail("list_snapshots", error("503 busy")); }, false,
         {{LogLevel::warning, "OpenSandbox snapshot lookup failed for 'a': 503 busy"}}},
    };
    for (const auto& c : cases) {
        // Fresh fakes and logs per row, so each row's expected records are the only ones captured.
        reset();
        fake->snapshots = c.snapshots;
        // Faults are armed before the builder is made; the builder only meets them when is_usable
        // runs.
        if (c.fault) c.fault(*fake);
        const auto b = builder();
        EXPECT_EQ(b.is_usable("a"), c.usable) << c.name;
        EXPECT_EQ(messages(logs.records()), c.records) << c.name;
        // The reference is the name, never a snapshot id.
        if (c.usable) {
            // For a usable name, _resolve_ref returns the name itself, with neither s1 nor s2
            // chosen by id.
            EXPECT_EQ(b._resolve_ref("a"), "a") << c.name;
        }
    }

    // Every state, newest first.
    reset();
    // Ages 30, 1 and 10 seconds sort newest first as new, mid, old. "other" has a different name
    // and is not returned.
    fake->snapshots = {snapshot("old", "a", "Ready", 30), snapshot("new", "a", "Creating", 1),
                       snapshot("mid", "a", "Failed", 10), snapshot("other", "b", "Ready", 2)};
    std::vector<std::string> ids;
    // With false as the second argument, snapshots in every state come back, Creating and Failed
    // included.
    for (const auto& s : builder()._snapshots_named("a", false)) ids.push_back(s.id);
    EXPECT_THAT(ids, ElementsAre("new", "mid", "old"));

    // ensure skips a usable template without starting a build sandbox.
    const auto result = builder().ensure(TemplateSpec("a"));
    // "old" from the listing above is still Ready under name "a", so ensure reports SKIPPED with
    // the name as its reference.
    EXPECT_EQ(result.status, TemplateBuildStatus::SKIPPED);
    EXPECT_EQ(result.detail, "already usable");
    EXPECT_EQ(result.template_ref, (TemplateRef{SandboxProvider::OPENSANDBOX, "a"}));
    EXPECT_EQ(fake->count("create_sandbox"), 0);
}

TEST_F(OpenSandboxTemplateBuilderTest, ImageArgumentAndRegistryCredentials) {
    // Process id in the name, so concurrent runs sharing the temp directory do not overwrite each
    // other's key file.
    const std::string key_file = ::testing::TempDir() + "gcp-key-" + std::to_string(::getpid()) + ".json";
    // The GCP row given this path expects the file's content as the password, not the path.
    std::ofstream(key_file) << R"({"type": "service_account", "private_key": "from-file"})";
    struct Case {
        const char* name;
        TemplateSpec::Options options;
        std::string image;
        std::optional<std::pair<std::string, std::string>> login;
    };
    // The builder's fallback when neither image nor base_template gives an image.
    const std::string fallback(code_sandbox::OpenSandboxConfig::DEFAULT_IMAGE);
    // An image wins over base_template, and an empty image counts as none. Credentials map to a
    // username and password: basic as given, GCP as "_json_key" with the key text or the file's
    // content, and AWS as the decoded ECR token, "AWS" and "ecr-password".
    const std::vector<Case> cases = {
        {"image wins over base_template", {.image = "img:1", .base_template = "base:1"}, "img:1", std::nullopt},
        {"empty image falls back to base_template", {.image = "", .base_template = "base:1"}, "base:1", std::nullopt},
        {"neither: the default image", {}, fallback, std::nullopt},
        {"basic", {.image = "reg/img", .registry_auth = BasicAuth("u", support::SecretString("p:w"))}, "reg/img",
         std::pair{"u", "p:w"}},
        {"gcp key as text", {.image = "gcr/img", .registry_auth = GcpAuth(support::SecretString(R"({"k": 1})"))},
         "gcr/img", std::pair{"_json_key", R"({"k": 1})"}},
        {"gcp key as a file", {.image = "gcr/img", .registry_auth = GcpAuth(support::SecretString(key_file))}, "gcr/img",
         std::pair{"_json_key", R"({"type": "service_account", "private_key": "from-file"})"}},
        {"aws through ECR", {.image = "ecr/img", .registry_auth = AwsAuth("AKID", support::SecretString("sk"), "eu-west-1")},
         "ecr/img", std::pair{"AWS", "ecr-password"}},
    };
    for (const auto& c : cases) {
        reset();
        // Each row gets a fresh builder, so each AWS row calls the ECR factory once.
        const auto image = builder()._image_arg(TemplateSpec("t", c.options));
        EXPECT_EQ(image.image, c.image) << c.name;
        // ASSERT stops the row before the absent auth below could be dereferenced.
        ASSERT_EQ(image.auth.has_value(), c.login.has_value()) << c.name;
        if (c.login) {
            EXPECT_EQ(image.auth->username, c.login->first) << c.name;
            EXPECT_EQ(image.auth->password.reveal(), c.login->second) << c.name;
        }
    }
    // Removed after the loop, because the file row reads it during _image_arg.
    std::filesystem::remove(key_file);

    // The ECR client is made from the record's keys and region.
    reset();
    (void)builder()._image_arg(
        TemplateSpec("t", {.image = "ecr/img", .registry_auth = AwsAuth("AKID", support::SecretString("sk"), "eu-west-1")}));
    // One AwsAuth image argument makes exactly one ECR client through the factory.
    ASSERT_EQ(ecr->configs.size(), 1u);
    // The region, key id and secret come straight from the AwsAuth record.
    EXPECT_EQ(ecr->configs[0].region, "eu-west-1");
    EXPECT_EQ(ecr->configs[0].credentials->access_key_id, "AKID");
    EXPECT_EQ(ecr->configs[0].credentials->secret_access_key.reveal(), "sk");
}

TEST_F(OpenSandboxTemplateBuilderTest, EcrLoginsAndTheirFailures) {
    const TemplateSpec spec("t", {.image = "ecr/img", .registry_auth = AwsAuth("AKID", support::SecretString("sk"), "r")});
    struct Case {
        const char* name;
        std::vector<std::string> tokens;
        std::exception_ptr failure;
        std::string password;  // on success
        std::string error;     // else a part of the error's text
    };
    // Only the first colon splits the token: "AWS:pa:ss:" gives user "AWS" and password "pa:ss:".
    // With two authorizations, only the first is used. Each failing row names a fragment of its
    // error text, and the service's own refusal carries its message through.
    const std::vector<Case> cases = {
        {"colons after the first stay in the password", {base64("AWS:pa:ss:")}, nullptr, "pa:ss:", ""},
        {"only the first authorization counts", {base64("AWS:one"), base64("AWS:two")}, nullptr, "one", ""},
        {"no authorization data", {}, nullptr, "", "no authorization data"},
        {"no colon", {base64("AWSsecretpass")}, nullptr, "", "not of the form user:password"},
        {"not base64", {"%%%not-base64%%%"}, nullptr, "", "not base64"},
        {"not UTF-8", {base64("AWS:\xff\xfe")}, nullptr, "", "not UTF-8"},
        {"the service refuses", {}, std::make_exception_ptr(aws::AwsError("AccessDenied: not allowed")), "",
         "AccessDenied"},
    };
    for (const auto& c : cases) {
        reset();
        ecr->tokens = c.tokens;
        ecr->failure = c.failure;
        const auto b = builder();
        // Success rows are checked on the image argument alone; no build is run for them.
        if (c.error.empty()) {
            EXPECT_EQ(b._image_arg(spec).auth->password.reveal(), c.password) << c.name;
            continue;
        }
        // build throws on a bad login rather than returning a failed result. The thrown text must
        // contain the row's fragment and none of the scripted tokens.
        try {
            (void)b.build(spec);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.name;
            for (const auto& t : c.tokens) EXPECT_THAT(e.what(), ::testing::Not(HasSubstr(t))) << c.name;
        }
        // The image argument is resolved before any sandbox is made, so a login failure leaves the
        // fake with no recorded call at all.
        EXPECT_TRUE(fake->calls().empty()) << c.name << ": nothing is created";
        // Through ensure: a failed result of the template-build stage.
        const auto result = b.ensure(spec);
        // ensure catches the same error that build threw and turns it into FAILED at the
        // TEMPLATE_BUILD stage, with the error text as its detail.
        EXPECT_EQ(result.status, TemplateBuildStatus::FAILED) << c.name;
        EXPECT_EQ(result.stage, Stage::TEMPLATE_BUILD) << c.name;
        EXPECT_THAT(result.detail, HasSubstr(c.error)) << c.name;
    }
}

TEST_F(OpenSandboxTemplateBuilderTest, PackageInstallCommandAndOutcome) {
    // Event helpers in the shape the fake streams back from commands.run: stdout and stderr text
    // chunks, the completion marker, and an error carrying ename and evalue.
    const auto out = [](std::string text) { return event("stdout", {{"text", std::move(text)}}); };
    const auto err = [](std::string text) { return event("stderr", {{"text", std::move(text)}}); };
    const auto complete = event("execution_complete");
    const auto exit_error = [](std::string code) {
        return event("error", {{"error", {{"ename", "CommandExecError"}, {"evalue", code}, {"traceback", json::array()}}}});
    };
    struct Case {
        const char* name;
        std::vector<json> events;
        std::string returned;  // on success
        std::string failure;   // else the error's text
    };
    // As the expected values show, each chunk loses its trailing line feeds and the chunks of a
    // stream join with one line feed. So "a\n\n", "\n" and "b\r\n" become "a", "" and "b\r", which
    // gives "a\n\nb\r". On an error the message prefers stderr, and otherwise falls back to
    // "ename: evalue" even when stdout has text.
    const std::vector<Case> cases = {
        {"no output", {complete}, "", ""},
        {"standard output alone", {out("Collecting numpy\n"), out("done\n"), complete}, "Collecting numpy\ndone", ""},
        {"standard error alone", {err("WARNING: old pip\n"), complete}, "WARNING: old pip", ""},
        {"both, joined by one line feed", {out("ok\n"), err("warn\n"), complete}, "ok\nwarn", ""},
        {"trailing line feeds go, carriage returns stay", {out("a\n\n"), out("\n"), out("b\r\n"), complete}, "a\n\nb\r",
         ""},
        {"a failed exit names the error before standard output", {out("no such package\n"), exit_error("1")}, "",
         "pip install failed: CommandExecError: 1"},
        {"an error prefers standard error", {out("o\n"), err("E: resolution\n"), exit_error("1")}, "",
         "pip install failed: E: resolution"},
        {"an error without any output", {exit_error("2")}, "", "pip install failed: CommandExecError: 2"},
    };
    for (const auto& c : cases) {
        reset();
        // Every command run in this row answers with the row's events, whatever the command text.
        fake->on_command = [&c](const std::string&, const os::RunCommandOptions&) { return c.events; };
        const auto b = builder();
        // The sandbox comes straight from the fake's client, so _install_packages is exercised
        // without a build around it.
        auto sandbox = fake->client_sync()->create_sandbox({});
        try {
            // "pandas>=2.0" holds a shell character, so it is single-quoted in the command, while
            // "numpy" stays bare.
            EXPECT_EQ(b._install_packages(*sandbox, {"numpy", "pandas>=2.0"}), c.returned) << c.name;
            // Reached only when no exception was thrown, which a failing row must not allow.
            EXPECT_TRUE(c.failure.empty()) << c.name << ": succeeded";
        } catch (const std::runtime_error& e) {
            // The whole message is compared, so the "pip install failed: " prefix is part of the
            // contract.
            EXPECT_EQ(e.what(), c.failure) << c.name;
        }
        // The command runs whether the install then succeeds or fails. Only the last fake call is
        // checked, since creating the sandbox recorded earlier ones.
        EXPECT_EQ(fake->calls().back(), "commands.run:pip install -q numpy 'pandas>=2.0'") << c.name;
        // A failed install logs nothing beyond the notice; its error leaves only as the thrown
        // exception.
        EXPECT_EQ(messages(logs.records()),
                  (Messages{{LogLevel::info, "Installing packages into OpenSandbox build sandbox: numpy 'pandas>=2.0'"}}))
            << c.name;
    }

    // Quoting of odd words, and the empty list (never passed by a build) still runs pip.
    reset();
    const auto b = builder();
    auto sandbox = fake->client_sync()->create_sandbox({});
    (void)b._install_packages(*sandbox, {"it's", ""});
    (void)b._install_packages(*sandbox, {});
    const auto calls = fake->calls();
    // "it's" is quoted by closing the quote, adding a double-quoted single quote and reopening it.
    // The empty word becomes ''.
    EXPECT_EQ(calls[calls.size() - 2], "commands.run:pip install -q 'it'\"'\"'s' ''");
    // No packages still runs pip, with only the trailing space after -q.
    EXPECT_EQ(calls.back(), "commands.run:pip install -q ");
}

TEST_F(OpenSandboxTemplateBuilderTest, DisposalKillsAndClosesEachBestEffort) {
    struct Case {
        const char* name;
        std::function<void(FakeOpenSandbox&)> fault;
        Messages records;
        bool rethrows_cancellation;
    };
    // Kill and close are each attempted exactly once per row. A failure of either becomes one
    // warning with the plain error text, and disposal carries on. A cancellation during kill still
    // closes the sandbox, logs nothing, and then propagates.
    const std::vector<Case> cases = {
        {"both succeed", nullptr, {}, false},
        {"kill fails, close still runs", [](auto& f) { f.fail("kill", error("gone")); },
         {{LogLevel::warning, "Error killing build sandbox: gone"}}, false},
        {"close fails", [](auto& f) { f.fail("close", error("closed twice")); },
         {{LogLevel::warning, "Error closing build sandbox: closed twice"}}, false},
        {"cancelled while killing: closed, then the cancellation goes on",
         [](auto& f) { f.fail("kill", cancellation()); }, {}, true},
    };
    for (const auto& c : cases) {
        reset();
        if (c.fault) c.fault(*fake);
        auto sandbox = fake->client_sync()->create_sandbox({});
        if (c.rethrows_cancellation) {
            // Static, so disposal needs no builder instance or options.
            EXPECT_THROW(Builder::_dispose_build_sandbox(sandbox), boost::system::system_error) << c.name;
        } else {
            Builder::_dispose_build_sandbox(sandbox);
        }
        EXPECT_EQ(fake->count("kill"), 1) << c.name;
        EXPECT_EQ(fake->count("close"), 1) << c.name;
        EXPECT_EQ(messages(logs.records()), c.records) << c.name;
        // Disposal warnings carry neither structured fields nor the exception object, only the
        // message text.
        for (const auto& r : logs.records()) EXPECT_TRUE(r.fields.empty() && !r.exception) << c.name;
    }
    reset();
    // A null sandbox is a no-op: no call reaches the fake and nothing is logged.
    Builder::_dispose_build_sandbox(nullptr);
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(OpenSandboxTemplateBuilderTest, ReadinessPollingEndsAtReadyFailedAnErrorOrTheDeadline) {
    struct Case {
        const char* name;
        support::Seconds timeout;
        // The counter handed to the script starts at 1 on the first query, so "n >= 3" makes the
        // third query the first Ready one.
        std::function<void(os::SnapshotInfo&, int)> script;  // the record at the n-th query (from 1)
        std::function<void(FakeOpenSandbox&)> fault;
        bool ready;
        int min_queries, max_queries;
        Messages records;
    };
    // Only the exact state "Ready" ends the wait with true, so "ready" times out. A missing status
    // counts as still being made. Failed, or a failed query, stops at the first query with one
    // warning. With 1.5s and a 20ms pause at most about 75 queries fit, so 80 leaves slack. A 0s
    // deadline makes no query at all and still warns.
    const std::vector<Case> cases = {
        {"ready at once", 30s, [](auto& s, int) { s.status = os::Status{"Ready"}; }, nullptr, true, 1, 1, {}},
        {"ready at the third query", 30s,
         [](auto& s, int n) { s.status = os::Status{n >= 3 ? "Ready" : "Creating"}; }, nullptr, true, 3, 3, {}},
        {"no status means still being made", 30s,
         [](auto& s, int n) { s.status = n >= 2 ? std::optional<os::Status>(os::Status{"Ready"}) : std::nullopt; },
         nullptr, true, 2, 2, {}},
        // Long enough for a second query however slow the machine.
        {"state compared exactly", 1.5s, [](auto& s, int) { s.status = os::Status{"ready"}; }, nullptr, false, 2, 80,
         {{LogLevel::warning, "OpenSandbox snapshot snap-1 not Ready within 1.5s"}}},
        {"failed with a message", 30s,
         [](auto& s, int) { s.status = os::Status{"Failed", "snapshot_capture_failed", "disk full"}; }, nullptr, false,
         1, 1, {{LogLevel::warning, "OpenSandbox snapshot snap-1 failed: disk full"}}},
        {"failed without a message", 30s, [](auto& s, int) { s.status = os::Status{"Failed"}; }, nullptr, false, 1, 1,
         {{LogLevel::warning, "OpenSandbox snapshot snap-1 failed: "}}},
        {"the query fails", 30s, nullptr, [](auto& f) { f.fail("get_snapshot", error("503 busy")); }, false, 1, 1,
         {{LogLevel::warning, "OpenSandbox get_snapshot failed for snap-1: 503 busy"}}},
        {"no time at all", 0s, nullptr, nullptr, false, 0, 0,
         {{LogLevel::warning, "OpenSandbox snapshot snap-1 not Ready within 0s"}}},
    };
    for (const auto& c : cases) {
        reset();
        (void)fake->client_sync()->create_sandbox({})->create_snapshot("t");
        int queries = 0;
        // The hook runs on each get_snapshot, so the count and the script's view of the query
        // index agree.
        fake->on_get_snapshot = [&](os::SnapshotInfo& s) {
            ++queries;
            if (c.script) c.script(s, queries);
        };
        if (c.fault) c.fault(*fake);
        // A fixed 20ms pause and the row's deadline; the fixture only rewrites the default
        // interval, so both values reach the builder.
        const auto b = builder({.snapshot_ready_timeout = c.timeout, .snapshot_poll_interval = 20ms});
        EXPECT_EQ(b._wait_until_ready("snap-1"), c.ready) << c.name;
        // Counted by the fake, which records queries even when the fault makes them fail.
        const int made = fake->count("get_snapshot");
        EXPECT_GE(made, c.min_queries) << c.name;
        EXPECT_LE(made, c.max_queries) << c.name;
        EXPECT_EQ(messages(logs.records()), c.records) << c.name;
    }
}

// A negative pause would query the service without one: refused where the options are set. An
// infinite pause still ends at the readiness deadline.
TEST_F(OpenSandboxTemplateBuilderTest, PollIntervalIsCheckedAndNeverOutlastsTheDeadline) {
    const double inf = std::numeric_limits<double>::infinity();
    // NaN is refused with the same message as negative values. Each value is rejected with
    // std::invalid_argument while the builder is constructed.
    for (const double bad : {-0.001, -1.0, -inf, std::nan("")}) {
        SCOPED_TRACE(bad);
        try {
            (void)builder({.snapshot_poll_interval = support::Seconds(bad)});
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith("snapshot_poll_interval must not be negative, got "));
        }
    }
    // The refused constructions reached no part of the service.
    EXPECT_EQ(fake->count("get_snapshot"), 0);
    // Zero is allowed: the wait then queries with no pause.
    EXPECT_NO_THROW((void)builder({.snapshot_poll_interval = 0s}));

    (void)fake->client_sync()->create_sandbox({})->create_snapshot("t");
    // The snapshot never leaves Creating, so only the deadline can end the wait.
    fake->on_get_snapshot = [](os::SnapshotInfo& s) { s.status = os::Status{"Creating"}; };
    // With an infinite pause and a 0.3s deadline, the wait makes its first query, then sleeps no
    // longer than the time left, and returns false.
    const auto b = builder({.snapshot_ready_timeout = 0.3s, .snapshot_poll_interval = support::Seconds(inf)});
    EXPECT_FALSE(b._wait_until_ready("snap-1"));
    EXPECT_EQ(fake->count("get_snapshot"), 1);
}

TEST_F(OpenSandboxTemplateBuilderTest, ReplacementDeletesOnlyOlderFinishedSnapshots) {
    // "keep" was just built; around it, snapshots of the same name in every situation.
    const auto seed = [this] {
        // Ages: keep 10, older-ready 60, older-failed 50, older-creating 40, newer-ready 1,
        // newer-creating 2, and other-name 90 under name "b". Only same-name snapshots older than
        // keep and in a finished state, Ready or Failed, qualify, which leaves older-ready and
        // older-failed.
        fake->snapshots = {snapshot("keep", "a", "Ready", 10),        snapshot("older-ready", "a", "Ready", 60),
                           snapshot("older-failed", "a", "Failed", 50), snapshot("older-creating", "a", "Creating", 40),
                           snapshot("newer-ready", "a", "Ready", 1),    snapshot("newer-creating", "a", "Creating", 2),
                           snapshot("other-name", "b", "Ready", 90)};
    };
    struct Case {
        const char* name;
        std::function<void(FakeOpenSandbox&)> fault;
        std::vector<std::string> deleted;
        Messages records;
    };
    // Deletions go newest first, so older-failed at 50 seconds precedes older-ready at 60. A
    // listing failure logs the lookup warning and deletes nothing. A manager failure ends the
    // whole clean-up with its own warning. Neither throws.
    const std::vector<Case> cases = {
        {"older finished ones go", nullptr, {"older-failed", "older-ready"},
         {{LogLevel::info, "Deleted old OpenSandbox snapshot older-failed (name=a)"},
          {LogLevel::info, "Deleted old OpenSandbox snapshot older-ready (name=a)"}}},
        {"a failed deletion is a warning and the rest go on", [](auto& f) { f.fail("delete_snapshot", error("409 busy")); },
         {"older-failed", "older-ready"},
         {{LogLevel::warning, "Failed to delete old snapshot older-failed: 409 busy"},
          {LogLevel::info, "Deleted old OpenSandbox snapshot older-ready (name=a)"}}},
        {"a failed listing deletes nothing", [](auto& f) { f.fail("list_snapshots", error("503")); }, {},
         {{LogLevel::warning, "OpenSandbox snapshot lookup failed for 'a': 503"}}},
        {"no manager: the clean-up ends with a warning", [](auto& f) { f.fail("create_manager", error("refused")); }, {},
         {{LogLevel::warning, "OpenSandbox snapshot cleanup failed for 'a': refused"}}},
    };
    for (const auto& c : cases) {
        reset();
        seed();
        if (c.fault) c.fault(*fake);
        // The first seeded record, "keep", stands for the snapshot just built; it is the reference
        // for age and is never deleted itself.
        const auto keep = fake->snapshots.front();
        builder()._replace_older_snapshots("a", keep);
        std::vector<std::string> deleted;
        for (const auto& call : fake->calls())
            if (call.rfind("delete_snapshot:", 0) == 0) deleted.push_back(call.substr(16));
        EXPECT_EQ(deleted, c.deleted) << c.name;
        EXPECT_EQ(messages(logs.records()), c.records) << c.name;
    }

    // The new snapshot missing from the listing: its own record's time decides.
    reset();
    seed();
    // The kept record now has an id that is absent from the listing, so every listed snapshot
    // counts as another one.
    auto keep = fake->snapshots.front();
    keep.id = "not-listed";
    // Five seconds old: keep at 10, older-ready at 60 and older-failed at 50 are older and
    // finished. older-creating is unfinished, and newer-ready at 1 is newer.
    keep.created_at = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) - 5s;
    builder()._replace_older_snapshots("a", keep);
    EXPECT_EQ(fake->count("delete_snapshot"), 3) << "keep, older-ready and older-failed are older than it";
}

// The build flow, one row per outcome: what comes back, what was logged, what happened to the
// build sandbox and to the snapshots.
TEST_F(OpenSandboxTemplateBuilderTest, BuildOutcomeTable) {
    // pip succeeds and prints one line, which the build should return as its logs.
    const auto pip_prints = [](FakeOpenSandbox& f) {
        f.on_command = [](const std::string&, const os::RunCommandOptions&) {
            return std::vector<json>{event("stdout", {{"text", "installed numpy\n"}}), event("execution_complete")};
        };
    };
    const std::string install_notice = "Installing packages into OpenSandbox build sandbox: numpy";
    const std::string built = "OpenSandbox snapshot built: name=tpl id=snap-1";
    struct Case {
        const char* name;
        TemplateSpec::Options spec;
        std::function<void(FakeOpenSandbox&)> script;
        TemplateBuildStatus status;
        std::string detail;
        std::string logs;
        int disposals;  // kill and close, each
        std::vector<std::string> remaining;  // snapshot ids left on the service
        Messages records;
    };
    // Failures before the sandbox exists, at creation or in start-command parsing, dispose of
    // nothing. Later failures dispose exactly once. A failed wait or a Failed snapshot leaves
    // snap-1 on the service and deletes nothing. Success removes "older" unless its deletion
    // fails, which is only a warning. A Dockerfile is noted at info level and otherwise ignored.
    const std::vector<Case> cases = {
        {"creation fails", {.image = "img", .packages = Packages{"numpy"}},
         [](auto& f) { f.fail("create_sandbox", error("quota exceeded")); }, TemplateBuildStatus::FAILED,
         "snapshot build failed: quota exceeded", "", 0, {"older"},
         {{LogLevel::warning, "OpenSandbox snapshot build failed for 'tpl': quota exceeded"}}},
        {"start command with an open quote", {.image = "img", .start_cmd = "python -c 'x"}, nullptr,
         TemplateBuildStatus::FAILED, "snapshot build failed: No closing quotation", "", 0, {"older"},
         {{LogLevel::warning, "OpenSandbox snapshot build failed for 'tpl': No closing quotation"}}},
        {"install fails", {.image = "img", .packages = Packages{"numpy"}},
         [](auto& f) {
             f.on_command = [](const std::string&, const os::RunCommandOptions&) {
                 return std::vector<json>{event("stderr", {{"text", "No matching distribution\n"}}),
                                          event("error", {{"error", {{"ename", "CommandExecError"}, {"evalue", "1"}}}})};
             };
             // Kill fails during disposal, yet close still counts once, and the kill warning
             // follows the build-failure warning.
             f.fail("kill", error("already gone"));
         },
         TemplateBuildStatus::FAILED, "snapshot build failed: pip install failed: No matching distribution", "", 1,
         {"older"},
         {{LogLevel::info, install_notice},
          {LogLevel::warning, "OpenSandbox snapshot build failed for 'tpl': pip install failed: No matching distribution"},
          {LogLevel::warning, "Error killing build sandbox: already gone"}}},
        {"snapshot request fails", {.image = "img", .packages = Packages{"numpy"}},
         [&](auto& f) {
             pip_prints(f);
             // Packages installed first, so the pip output is still returned as logs on this
             // failure.
             f.fail("create_snapshot", error("409 sandbox not running"));
         },
         TemplateBuildStatus::FAILED, "snapshot build failed: 409 sandbox not running", "installed numpy", 1, {"older"},
         {{LogLevel::info, install_notice},
          {LogLevel::warning, "OpenSandbox snapshot build failed for 'tpl': 409 sandbox not running"}}},
        {"the wait raises", {.image = "img"},
         [](auto& f) {
             // The first manager is the wait's own.
             f.fail("create_manager", error("no route to host"));
         },
         TemplateBuildStatus::FAILED, "snapshot build failed: no route to host", "", 1, {"older", "snap-1"},
         {{LogLevel::warning, "OpenSandbox snapshot build failed for 'tpl': no route to host"}}},
        {"the snapshot fails", {.image = "img", .packages = Packages{"numpy"}},
         [&](auto& f) {
             pip_prints(f);
             // Failed with a message and no code: the result's detail names the state, and the
             // message reaches only the log.
             f.on_get_snapshot = [](os::SnapshotInfo& s) { s.status = os::Status{"Failed", std::nullopt, "no space"}; };
         },
         TemplateBuildStatus::FAILED, "snapshot snap-1 did not reach 'Ready' state", "installed numpy", 1,
         {"older", "snap-1"},
         {{LogLevel::info, install_notice}, {LogLevel::warning, "OpenSandbox snapshot snap-1 failed: no space"}}},
        {"success", {.image = "img", .packages = Packages{"numpy"}},
         [&](auto& f) {
             pip_prints(f);
             f.on_get_snapshot = [](os::SnapshotInfo& s) { s.status = os::Status{"Ready"}; };
         },
         TemplateBuildStatus::SUCCESS, "", "installed numpy", 1, {"snap-1"},
         {{LogLevel::info, install_notice},
          {LogLevel::info, "Deleted old OpenSandbox snapshot older (name=tpl)"},
          {LogLevel::info, built}}},
        {"success although an old snapshot cannot be deleted", {.image = "img"},
         [](auto& f) {
             f.on_get_snapshot = [](os::SnapshotInfo& s) { s.status = os::Status{"Ready"}; };
             // The old snapshot's deletion fails, so "older" stays beside snap-1 while the build
             // still succeeds.
             f.fail("delete_snapshot", error("409 in use"));
         },
         TemplateBuildStatus::SUCCESS, "", "", 1, {"older", "snap-1"},
         {{LogLevel::warning, "Failed to delete old snapshot older: 409 in use"}, {LogLevel::info, built}}},
        {"success without packages, with a Dockerfile", {.image = "img", .dockerfile = "FROM x"},
         [](auto& f) { f.on_get_snapshot = [](os::SnapshotInfo& s) { s.status = os::Status{"Ready"}; }; },
         TemplateBuildStatus::SUCCESS, "", "", 1, {"snap-1"},
         {{LogLevel::info, "OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages"},
          {LogLevel::info, "Deleted old OpenSandbox snapshot older (name=tpl)"},
          {LogLevel::info, built}}},
    };
    // Counted per row, so only the Dockerfile row may add exactly one deprecation warning.
    std::size_t deprecations_before = deprecations.warnings().size();
    for (const auto& c : cases) {
        reset();
        // One Ready snapshot, 60 seconds old, under the template's name, for each row's
        // replacement step to find.
        fake->snapshots = {snapshot("older", "tpl", "Ready", 60)};
        if (c.script) c.script(*fake);
        const auto result = builder().build(TemplateSpec("tpl", c.spec));
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.detail, c.detail) << c.name;
        EXPECT_EQ(result.logs, c.logs) << c.name;
        // build leaves the stage unset, unlike ensure, which marks TEMPLATE_BUILD on its failures.
        EXPECT_EQ(result.stage, std::nullopt) << c.name;
        if (c.status == TemplateBuildStatus::SUCCESS) {
            EXPECT_EQ(result.template_ref, (TemplateRef{SandboxProvider::OPENSANDBOX, "tpl"})) << c.name;
        } else {
            // A failed build carries no template reference.
            EXPECT_FALSE(result.template_ref) << c.name;
        }
        EXPECT_EQ(fake->count("kill"), c.disposals) << c.name;
        EXPECT_EQ(fake->count("close"), c.disposals) << c.name;
        std::vector<std::string> remaining;
        for (const auto& s : fake->snapshots) remaining.push_back(s.id);
        // Snapshot ids are read off the fake after the row, so both deletions and a left-over
        // snap-1 show up here.
        EXPECT_EQ(remaining, c.remaining) << c.name;
        EXPECT_EQ(messages(logs.records()), c.records) << c.name;
        // Build warnings, like disposal ones, carry no fields and no exception object.
        for (const auto& r : logs.records()) EXPECT_TRUE(r.fields.empty() && !r.exception) << c.name;
        EXPECT_EQ(deprecations.warnings().size() - deprecations_before, c.spec.dockerfile ? 1u : 0u) << c.name;
        deprecations_before = deprecations.warnings().size();
        // The build sandbox is gone before any old snapshot is.
        const auto calls = fake->calls();
        // The fake names its first sandbox fake-sbx-1. Its close must come before any snapshot
        // deletion in the call order.
        const auto close = std::find(calls.begin(), calls.end(), "close:fake-sbx-1");
        const auto deletion = std::find_if(calls.begin(), calls.end(),
                                           [](const std::string& s) { return s.rfind("delete_snapshot", 0) == 0; });
        if (deletion != calls.end()) {
            EXPECT_LT(close, deletion) << c.name;
        }
    }
}

TEST_F(OpenSandboxTemplateBuilderTest, BuildSandboxCreationArguments) {
    struct Case {
        const char* name;
        TemplateSpec::Options spec;
        std::optional<std::string> pool_ref;
        std::vector<std::string> entrypoint;
        json extensions;
    };
    const std::vector<std::string> fallback = {"bash", "/opt/opensandbox/code-interpreter.sh"};
    // No start command, or an empty one, gives the fallback entrypoint. Blanks alone split into no
    // words and give an empty entrypoint. Quotes are parsed shell-style while "#" stays a plain
    // word. Only a non-empty pool_ref appears as the poolRef extension, so the empty string gives
    // an empty object.
    const std::vector<Case> cases = {
        {"no start command", {.image = "img"}, std::nullopt, fallback, json::object()},
        {"empty start command", {.image = "img", .start_cmd = ""}, std::string(), fallback, json::object()},
        {"quoted argument", {.image = "img", .start_cmd = R"x(python -c "print('a b')" # x)x"}, std::nullopt,
         {"python", "-c", "print('a b')", "#", "x"}, json::object()},
        {"blanks only", {.image = "img", .start_cmd = "   "}, std::nullopt, {}, json::object()},
        {"on a pool", {.image = "img"}, std::string("pool-a"), fallback, json{{"poolRef", "pool-a"}}},
    };
    for (const auto& c : cases) {
        reset();
        // Without this, the fresh fake's snapshot would stay Creating and the build would not
        // succeed.
        snapshots_get_ready();
        const auto b = builder({.api_key = support::SecretString("key"), .domain = "svc:9", .ready_timeout = 42s,
                                .pool_ref = c.pool_ref});
        // ASSERT stops the row before created[0] could be read on a failed build.
        ASSERT_EQ(b.build(TemplateSpec("tpl", c.spec)).status, TemplateBuildStatus::SUCCESS) << c.name;
        ASSERT_EQ(fake->created.size(), 1u) << c.name;
        const auto& o = fake->created[0];
        EXPECT_EQ(o.entrypoint, c.entrypoint) << c.name;
        EXPECT_EQ(json(o.extensions), c.extensions) << c.name;
        // The build sandbox skips the health check and is never started from a snapshot.
        // ready_timeout, 42s here, is both its ready timeout and its connection's request timeout.
        EXPECT_TRUE(o.skip_health_check) << c.name;
        EXPECT_EQ(o.ready_timeout, 42s) << c.name;
        EXPECT_EQ(o.image->image, "img") << c.name;
        EXPECT_FALSE(o.snapshot_id) << c.name;
        EXPECT_EQ(o.connection_config.domain, "svc:9") << c.name;
        EXPECT_EQ(o.connection_config.request_timeout, 42s) << c.name;
        EXPECT_EQ(o.connection_config.api_key->reveal(), "key") << c.name;
    }
}

TEST_F(OpenSandboxTemplateBuilderTest, EmptyTemplateIdIsRefusedBeforeAnythingIsCreated) {
    // The empty id is rejected with std::invalid_argument before any sandbox or snapshot is
    // created.
    EXPECT_THROW((void)builder().build(TemplateSpec("", {.image = "img", .packages = Packages{"numpy"}})),
                 std::invalid_argument);
    EXPECT_EQ(fake->count("create_sandbox"), 0);
    EXPECT_EQ(fake->count("create_snapshot"), 0);
    // ensure turns the same refusal into FAILED at the TEMPLATE_BUILD stage, with the check's
    // message as its detail.
    const auto result = builder().ensure(TemplateSpec("", {.image = "img"}));
    EXPECT_EQ(result.status, TemplateBuildStatus::FAILED);
    EXPECT_EQ(result.stage, Stage::TEMPLATE_BUILD);
    EXPECT_EQ(result.detail, "template_id must not be empty");
    EXPECT_EQ(fake->count("create_sandbox"), 0);
}

// A cancellation at any step leaves with the build sandbox disposed of exactly once, through
// build and through ensure alike.
TEST_F(OpenSandboxTemplateBuilderTest, CancellationDisposesOfTheBuildSandboxOnceAndGoesOn) {
    // The cancellation is injected at each remote step in turn, including kill itself during
    // disposal.
    for (const std::string step : {"commands.run", "create_snapshot", "get_snapshot", "kill"}) {
        for (const bool through_ensure : {false, true}) {
            reset();
            snapshots_get_ready();
            // The fault is armed after snapshots_get_ready, so a cancelled get_snapshot is thrown
            // instead of answering Ready.
            fake->fail(step, cancellation());
            const auto b = builder();
            const TemplateSpec spec("tpl", {.image = "img", .packages = Packages{"numpy"}, .force_rebuild = true});
            try {
                if (through_ensure) {
                    (void)b.ensure(spec);
                } else {
                    (void)b.build(spec);
                }
                // Reached only when neither path rethrew, which would mean the cancellation became
                // a result or a warning.
                ADD_FAILURE() << step << ": the cancellation was swallowed";
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), asio::error::operation_aborted) << step;
            }
            // Whatever step was cancelled, kill and close each run once. Even a cancelled kill is
            // neither retried nor skipped before close.
            EXPECT_EQ(fake->count("kill"), 1) << step;
            EXPECT_EQ(fake->count("close"), 1) << step;
            // A cancelled build never reaches the replacement of old snapshots.
            EXPECT_EQ(fake->count("delete_snapshot"), 0) << step;
        }
    }
}

TEST_F(OpenSandboxTemplateBuilderTest, SecretsReachNoLogRecordErrorOrResult) {
    const std::string password = "registry-pass-5ecret";
    const std::string api_key = "sk-api-key-5ecret";
    const std::string gcp_key = R"({"private_key": "gcp-key-5ecret"})";
    const std::string ecr_password = "ecr-token-5ecret";
    // Every value the credentials, the API key or the ECR token could leak. The GCP secret is
    // checked as the inner key text, not as the JSON around it.
    const std::vector<std::string> secrets = {password, api_key, "gcp-key-5ecret", ecr_password, "aws-secret-5ecret"};
    const std::vector<RegistryAuth> auths = {BasicAuth("user", support::SecretString(password)),
                                             GcpAuth(support::SecretString(gcp_key)),
                                             AwsAuth("AKID", support::SecretString("aws-secret-5ecret"), "r")};
    // Faults cover creation, the install, the snapshot request, a Failed snapshot, and a success
    // whose deletion and kill both fail, so every warning path runs for each credential kind.
    const std::vector<std::function<void(FakeOpenSandbox&)>> faults = {
        [](auto& f) { f.fail("create_sandbox", error("400 bad image")); },
        [](auto& f) { f.fail("commands.run", error("stream cut")); },
        [](auto& f) { f.fail("create_snapshot", error("409")); },
        [](auto& f) { f.on_get_snapshot = [](os::SnapshotInfo& s) { s.status = os::Status{"Failed"}; }; },
        [](auto& f) {
            f.on_get_snapshot = [](os::SnapshotInfo& s) { s.status = os::Status{"Ready"}; };
            f.fail("delete_snapshot", error("409"));
            f.fail("kill", error("gone"));
        },
    };
    const auto check = [&](const std::string& text, const std::string& where) {
        for (const auto& s : secrets) EXPECT_THAT(text, ::testing::Not(HasSubstr(s))) << where;
    };
    for (const auto& auth : auths) {
        for (std::size_t i = 0; i < faults.size(); ++i) {
            reset();
            // Each row gets the same ECR password, so the AWS rows' decoded secret is known to the
            // check.
            ecr->tokens = {base64("AWS:" + ecr_password)};
            fake->snapshots = {snapshot("older", "tpl", "Ready", 60)};
            faults[i](*fake);
            const auto b = builder({.api_key = support::SecretString(api_key)});
            const TemplateSpec spec(
                "tpl", {.image = "reg/img", .registry_auth = auth, .packages = Packages{"numpy"}, .force_rebuild = true});
            // Through ensure, so failures come back as results whose detail and logs can be
            // inspected.
            const auto result = b.ensure(spec);
            const std::string where = std::string(registry_auth_type(auth)) + " #" + std::to_string(i);
            check(result.detail + result.logs, where);
            std::ostringstream shown;
            // The streamed result and spec must not reveal a secret, even though the spec holds
            // one.
            shown << result << spec;
            // Streaming the SecretString itself must not reveal its value.
            if (!fake->created.empty()) shown << fake->created[0].image->auth->password;
            check(shown.str(), where);
            // Messages, structured fields and the text of any attached exception are all scanned.
            for (const auto& r : logs.records()) {
                check(r.message + r.fields.dump(), where);
                if (r.exception) {
                    try {
                        std::rethrow_exception(r.exception);
                    } catch (const std::exception& e) {
                        check(e.what(), where);
                    }
                }
            }
            // The credentials did reach the service.
            if (i > 0) {
                EXPECT_FALSE(fake->created.at(0).image->auth->password.reveal().empty()) << where;
            }
        }
    }
}

TEST_F(OpenSandboxTemplateBuilderTest, BuildRunsInOneSpanNamingBackendAndTemplate) {
    const auto recorder = std::make_shared<sdk::otel::InMemorySpanRecorder>();
    // The recorder becomes the global tracer provider for the build only.
    sdk::otel::set_tracer_provider(recorder);
    snapshots_get_ready();
    const auto result = builder().build(TemplateSpec("tpl", {.image = "img"}));
    // Restored before any assertion, so a failing ASSERT below cannot leave the recorder installed
    // for later tests.
    sdk::otel::set_tracer_provider(nullptr);
    EXPECT_EQ(result.status, TemplateBuildStatus::SUCCESS);
    const auto spans = recorder->finished_spans();
    // Exactly one finished span for a whole build, carrying the backend and the template id as
    // string attributes.
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, "qz_sandbox.template.build");
    ASSERT_TRUE(spans[0].attribute("qz_sandbox.backend"));
    EXPECT_EQ(std::get<std::string>(*spans[0].attribute("qz_sandbox.backend")), "opensandbox");
    ASSERT_TRUE(spans[0].attribute("qz_sandbox.template_id"));
    EXPECT_EQ(std::get<std::string>(*spans[0].attribute("qz_sandbox.template_id")), "tpl");
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_template
