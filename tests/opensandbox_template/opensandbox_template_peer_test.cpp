// The OpenSandbox template builder end to end: the wire client against the local OpenSandbox, and
// the backend starting a sandbox from the snapshot it built.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "tests/aws/local_aws.hpp"
#include "tests/mcp/peer_support.hpp"
#include "tests/opensandbox/local_service.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/opensandbox_sandbox.hpp"
#include "vemo_tools/code_interpreter/code_template/opensandbox_template_builder.hpp"
#include "vemo_tools/sdk/aws/ecr.hpp"
#include "vemo_tools/sdk/opensandbox/wire_client.hpp"
#include "vemo_tools/support/text.hpp"

namespace vemo_tools::code_interpreter::code_template {
namespace {

namespace asio = boost::asio;
namespace os = sdk::opensandbox;
using vemo_test::opensandbox::LocalOpenSandbox;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string TEMPLATE_SERVICE_KEY = "sk-local-templates-0123456789";
const std::string REGISTRY_PASSWORD = "registry-pull-s3cret";

// Waits until the snapshot leaves "Creating"; answers its state.
std::string settled_state(os::SandboxManagerSync& manager, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        const auto info = manager.get_snapshot(id);
        const std::string state = info.status ? info.status->state : "";
        if (state != "Creating" || std::chrono::steady_clock::now() > deadline) return state;
        std::this_thread::sleep_for(20ms);
    }
}

TEST(OpenSandboxTemplatePeer, EnsureBuildsFromAnImageWithCredentialsThenSkipsAndTheBackendStartsFromIt) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    // A stand-in pip records what it was asked to install (no network) and leaves a mark in the
    // sandbox's home, which a snapshot of it carries.
    const std::string pip_log = ::testing::TempDir() + "stub-pip-" + std::to_string(::getpid()) + ".log";
    std::remove(pip_log.c_str());
    vemo_test::opensandbox::stub_program(
        "pip", "#!/bin/sh\necho \"$@\" >> '" + pip_log + "'\necho \"$@\" > \"$HOME/installed.txt\"\n"
               "echo 'Successfully installed numpy pandas'\n");
    vemo_test::opensandbox::answer_kernel_probe();
    // The build sandbox is used without a health check, and the service answers its creation while
    // it is still starting: commands sent before it runs would be refused.
    LocalOpenSandbox service(TEMPLATE_SERVICE_KEY, 3000, {"OPEN_SANDBOX_START_MS=400"});
    vemo_core::ScopedLogCapture logs(vemo_core::LogLevel::debug);

    os::ConnectionConfig config;
    config.domain = service.domain();
    config.api_key = support::SecretString(TEMPLATE_SERVICE_KEY);
    const auto client = os::make_wire_client_sync();
    const auto manager = client->create_manager(config);

    // Snapshots left by earlier builds: one Ready, one Failed; and one of another name.
    std::vector<std::string> older;
    {
        os::SandboxCreateOptions seed;
        seed.connection_config = config;
        seed.image = os::SandboxImageSpec{"seed:1"};
        seed.skip_health_check = true;
        const auto sandbox = client->create_sandbox(seed);
        older.push_back(sandbox->create_snapshot("py-data").id);
        EXPECT_EQ(settled_state(*manager, older.back()), "Ready");
        service.control("snapshot_fail", nlohmann::json{{"fail", true}});
        older.push_back(sandbox->create_snapshot("py-data").id);
        EXPECT_EQ(settled_state(*manager, older.back()), "Failed");
        service.control("snapshot_fail", nlohmann::json{{"fail", false}});
        const std::string other = sandbox->create_snapshot("other").id;
        EXPECT_EQ(settled_state(*manager, other), "Ready");
        sandbox->kill();
    }

    const OpenSandboxTemplateBuilder builder({.api_key = support::SecretString(TEMPLATE_SERVICE_KEY),
                                              .domain = service.domain(),
                                              .ready_timeout = 60s,
                                              .snapshot_ready_timeout = 60s,
                                              .snapshot_poll_interval = 50ms});
    TemplateSpec::Options source{.image = "registry.local/team/py:3.12",
                                 .registry_auth = BasicAuth("puller", support::SecretString(REGISTRY_PASSWORD)),
                                 .packages = std::vector<std::string>{"numpy", "pandas>=2.0"}};
    const TemplateSpec spec("py-data", source);
    // The older Ready snapshot would be reused: the first ensure is told to rebuild.
    source.force_rebuild = true;
    const TemplateBuildResult built = builder.ensure(TemplateSpec("py-data", source));
    ASSERT_EQ(built.status, TemplateBuildStatus::SUCCESS) << built.detail;
    EXPECT_EQ(built.template_ref, (TemplateRef{SandboxProvider::OPENSANDBOX, "py-data"}));
    EXPECT_EQ(built.logs, "Successfully installed numpy pandas");

    // The service pulled the image with the login; pip ran once with both packages; the build
    // sandbox is gone; of the name only the new snapshot is left, Ready, and the other name stays.
    const auto images = service.control("images");
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1]["uri"], "registry.local/team/py:3.12");
    EXPECT_EQ(images[1]["auth"], (nlohmann::json{{"username", "puller"}, {"password", REGISTRY_PASSWORD}}));
    EXPECT_EQ(vemo_test::opensandbox::read_file(pip_log), "install -q numpy pandas>=2.0\n");
    EXPECT_EQ(service.control("state")["sandboxes"], 0);
    std::map<std::string, std::vector<std::string>> by_name;
    std::string new_id;
    for (const auto& s : manager->list_snapshots(os::SnapshotFilter{.page_size = 200}).items) {
        by_name[s.name.value_or("")].push_back(s.id);
        if (s.name == "py-data") {
            new_id = s.id;
            EXPECT_EQ(s.status->state, "Ready");
        }
    }
    EXPECT_EQ(by_name["py-data"].size(), 1u);
    EXPECT_EQ(by_name["other"].size(), 1u);
    for (const auto& id : older) EXPECT_NE(new_id, id);

    // Already usable: nothing is built again.
    const TemplateBuildResult again = builder.ensure(spec);
    EXPECT_EQ(again.status, TemplateBuildStatus::SKIPPED);
    EXPECT_EQ(again.detail, "already usable");
    EXPECT_EQ(again.template_ref, built.template_ref);
    EXPECT_EQ(service.control("images").size(), 2u);

    // The backend starts from the snapshot named by the reference: the packages' mark is there.
    vemo_test::opensandbox::block_on([&]() -> asio::awaitable<void> {
        code_sandbox::OpenSandboxCreateOptions options;
        options.api_key = support::SecretString(TEMPLATE_SERVICE_KEY);
        options.domain = service.domain();
        options.ready_timeout = 60s;
        options.snapshot_name = built.template_ref->value;
        auto sandbox = co_await code_sandbox::OpenSandbox::create(std::move(options));
        const auto mark = co_await sandbox->execute_command("cat installed.txt");
        EXPECT_EQ(mark.status, code_sandbox::ExecutionStatus::SUCCESS) << mark.error;
        EXPECT_EQ(support::strip(mark.stdout), "install -q numpy pandas>=2.0");
        co_await sandbox->terminate();
    }());
    EXPECT_EQ(service.control("state")["sandboxes"], 0);

    for (const auto& r : logs.records()) {
        EXPECT_THAT(r.message, ::testing::Not(HasSubstr(REGISTRY_PASSWORD))) << r.message;
        EXPECT_THAT(r.message, ::testing::Not(HasSubstr(TEMPLATE_SERVICE_KEY))) << r.message;
    }
    std::remove(pip_log.c_str());
}

// A build sandbox that is still not running when the ready time is up is killed, and the build
// fails without trying the install.
TEST(OpenSandboxTemplatePeer, ABuildSandboxThatDoesNotStartIsKilledAndTheBuildFails) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    LocalOpenSandbox service(TEMPLATE_SERVICE_KEY, 3000, {"OPEN_SANDBOX_START_MS=60000"});
    const OpenSandboxTemplateBuilder builder(
        {.api_key = support::SecretString(TEMPLATE_SERVICE_KEY), .domain = service.domain(), .ready_timeout = 300ms});
    const TemplateBuildResult r = builder.ensure(
        TemplateSpec("slow-start", {.image = "py:3", .packages = std::vector<std::string>{"numpy"}}));
    EXPECT_EQ(r.status, TemplateBuildStatus::FAILED);
    EXPECT_THAT(r.detail, HasSubstr("did not reach the Running state within 0.3 seconds (last state: Pending)"));
    EXPECT_EQ(service.control("state")["sandboxes"], 0);
}

// AWS registry keys become an ECR login through the AWS layer (signed, against the local AWS), and
// that login is what the service is given for the pull.
TEST(OpenSandboxTemplatePeer, AwsRegistryKeysBecomeTheEcrLoginTheServicePullsWith) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    const std::string aws_secret = vemo_test::local_aws::kSecret;
    vemo_test::HttpPeer local_aws(vemo_test::local_aws::server_js(), {});
    LocalOpenSandbox service(TEMPLATE_SERVICE_KEY, 3000);
    vemo_core::ScopedLogCapture logs(vemo_core::LogLevel::debug);

    const OpenSandboxTemplateBuilder builder(
        {.api_key = support::SecretString(TEMPLATE_SERVICE_KEY),
         .domain = service.domain(),
         .ready_timeout = 60s,
         .snapshot_ready_timeout = 60s,
         .snapshot_poll_interval = 50ms,
         .ecr_client = [&local_aws](const sdk::aws::ClientConfig& from_keys) {
             sdk::aws::ClientConfig config = from_keys;
             config.endpoint_url = local_aws.url("");
             config.environment = sdk::aws::Environment(std::map<std::string, std::string>{
                 {"AWS_CONFIG_FILE", "/nonexistent"}, {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}});
             return sdk::aws::make_ecr_client(config);
         }});
    const TemplateSpec spec("from-ecr", {.image = "123456789012.dkr.ecr.us-east-1.amazonaws.com/py:3",
                                         .registry_auth = AwsAuth(vemo_test::local_aws::kKeyId, support::SecretString(aws_secret),
                                                                  "us-east-1")});
    const TemplateBuildResult built = builder.ensure(spec);
    ASSERT_EQ(built.status, TemplateBuildStatus::SUCCESS) << built.detail;
    const auto images = service.control("images");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0]["auth"], (nlohmann::json{{"username", "AWS"}, {"password", "local-password-123456789012"}}));

    // Wrong keys: the service's refusal, before any build sandbox exists.
    const TemplateSpec refused("from-ecr", {.image = "123456789012.dkr.ecr.us-east-1.amazonaws.com/py:3",
                                            .registry_auth = AwsAuth(vemo_test::local_aws::kKeyId,
                                                                     support::SecretString("not-the-secret"), "us-east-1"),
                                            .force_rebuild = true});
    const TemplateBuildResult failed = builder.ensure(refused);
    EXPECT_EQ(failed.status, TemplateBuildStatus::FAILED);
    EXPECT_EQ(failed.stage, Stage::TEMPLATE_BUILD);
    EXPECT_THAT(failed.detail, HasSubstr("signature"));
    EXPECT_EQ(service.control("images").size(), 1u);

    for (const auto& r : logs.records()) {
        EXPECT_THAT(r.message, ::testing::Not(HasSubstr("local-password-"))) << r.message;
        EXPECT_THAT(r.message, ::testing::Not(HasSubstr(aws_secret))) << r.message;
        EXPECT_THAT(r.message, ::testing::Not(HasSubstr("not-the-secret"))) << r.message;
    }
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_template
