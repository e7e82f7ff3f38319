/*
 * Tests the template spec model and its neighbours: building a TemplateSpec from options or JSON,
 * with per-field bounds and one cross-field rule; deprecation warnings on two getters; the
 * provider and build-status enumerations; TemplateBuildResult and TemplateRef JSON round trips;
 * credential masking in every printed form; and how a GCP credential value is resolved from a key
 * file. Building from options stops at the first failing stage and throws a ValidationError
 * listing field names. Parsing JSON collects every failure in one pass. The GcpKeyFile fixture
 * gives each test its own temporary directory for key files, links and a named pipe.
 */
#include "vemo_tools/code_interpreter/code_template/code_template.hpp"

#include "vemo_tools/support/deprecation.hpp"
#include "vemo_tools/support/validation.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vemo_tools::code_interpreter::code_template {
namespace {

using nlohmann::json;
using support::FieldError;
using support::ValidationError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The failures of making a spec, or none when it is made.
template <class F>
std::optional<std::vector<FieldError>> failures(F make) {
    // Only a ValidationError is turned into its field list; any other exception leaves this
    // helper, so gtest reports it as an error instead of it passing as a validation failure.
    try {
        make();
        return std::nullopt;
    } catch (const ValidationError& e) {
        return e.errors();
    }
}

// Keeps the order in which the ValidationError lists its fields, so the table cases check that
// order as well as the set of names.
std::vector<std::string> fields(const std::vector<FieldError>& errors) {
    std::vector<std::string> out;
    for (const auto& e : errors) out.push_back(e.field);
    return out;
}

TEST(TemplateSpec, DefaultsFromTemplateIdAlone) {
    // An empty template id is accepted, and every optional setting stays unset.
    const TemplateSpec spec("");
    EXPECT_EQ(spec.template_id(), "");
    EXPECT_FALSE(spec.image() || spec.registry_auth() || spec.packages() || spec.start_cmd() || spec.ready_cmd() ||
                 spec.cpu_count() || spec.memory_mb());
    // Reading base_template or dockerfile emits a deprecation warning (see
    // DeprecatedFieldsWarnOnEveryReadOnly), so the capture keeps those warnings inside this test.
    support::ScopedDeprecationCapture capture;
    EXPECT_FALSE(spec.base_template() || spec.dockerfile());
    // force_rebuild is a plain bool that defaults to false, not an optional.
    EXPECT_FALSE(spec.force_rebuild());
}

// Bounds are inclusive: cpu_count must be at least 1 and memory_mb at least 128, so 0 and 127 fail
// while 1 and 128 pass. registry_auth needs a non-empty image, even when dockerfile or
// base_template is set.
TEST(TemplateSpec, ValidationTable) {
    const BasicAuth auth("u", "p");
    struct Case {
        const char* name;
        TemplateSpec::Options options;
        std::optional<std::vector<std::string>> failing;  // none: the TemplateSpec is made
    };
    // A failure on the field "" stands for the spec as a whole, which here means the cross-field
    // check on registry_auth and image.
    const std::vector<std::string> whole = {""};
    const std::vector<Case> cases = {
        {"cpu 0", {.cpu_count = 0}, std::vector<std::string>{"cpu_count"}},
        {"cpu 1", {.cpu_count = 1}, std::nullopt},
        {"memory 127", {.memory_mb = 127}, std::vector<std::string>{"memory_mb"}},
        {"memory 128", {.memory_mb = 128}, std::nullopt},
        {"both bounds", {.cpu_count = -3, .memory_mb = 0}, std::vector<std::string>{"cpu_count", "memory_mb"}},
        {"auth without image", {.registry_auth = auth}, whole},
        {"auth with dockerfile only", {.registry_auth = auth, .dockerfile = "FROM x"}, whole},
        {"auth with base_template only", {.registry_auth = auth, .base_template = "base"}, whole},
        // An empty image counts as absent, so credentials never go out without an image to pull.
        {"auth with empty image", {.image = "", .registry_auth = auth}, whole},
        {"auth with image", {.image = "reg/img:1", .registry_auth = auth}, std::nullopt},
        // Field failures stop validation before the cross-field check.
        {"auth without image, memory 127", {.registry_auth = auth, .memory_mb = 127},
         std::vector<std::string>{"memory_mb"}},
    };
    for (const auto& c : cases) {
        // Every case uses template id "t", so only the options decide the outcome.
        const auto got = failures([&] { (void)TemplateSpec("t", c.options); });
        // Presence is asserted first, so a case that was expected to fail but built a spec stops
        // before *c.failing is compared.
        ASSERT_EQ(got.has_value(), c.failing.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(fields(*got), *c.failing) << c.name;
        }
    }

    // Catching std::invalid_argument shows that ValidationError derives from it. The message names
    // both fields of the cross-field rule.
    try {
        (void)TemplateSpec("t", {.registry_auth = auth});
        FAIL();
    } catch (const std::invalid_argument& e) {  // a ValidationError is an invalid-argument error
        EXPECT_THAT(e.what(), HasSubstr("registry_auth requires 'image' (the registry reference it authenticates)"));
    }
    // Both bound failures land in one message: cpu 0 breaks the minimum of 1 and memory 1 breaks
    // the minimum of 128.
    try {
        (void)TemplateSpec("t", {.cpu_count = 0, .memory_mb = 1});
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_THAT(e.what(), HasSubstr("greater than or equal to 1"));
        EXPECT_THAT(e.what(), HasSubstr("greater than or equal to 128"));
    }
}

// Construction and the current getters stay silent. Each read of a deprecated getter warns, every
// time, and the warning points at the caller's own file and line.
TEST(TemplateSpec, DeprecatedFieldsWarnOnEveryReadOnly) {
    support::ScopedDeprecationCapture capture;
    const TemplateSpec spec("t", {.image = "img", .base_template = "base", .dockerfile = "FROM x"});
    EXPECT_TRUE(capture.warnings().empty());  // making it warns about nothing

    (void)spec.image();
    (void)spec.packages();
    (void)spec.force_rebuild();
    EXPECT_TRUE(capture.warnings().empty());

    // The line of the next statement is the one the first warning must report, which shows it is
    // attributed to the caller and not to the library.
    const int line = __LINE__ + 1;
    EXPECT_EQ(spec.base_template(), "base");
    EXPECT_EQ(spec.dockerfile(), "FROM x");
    (void)TemplateSpec("u").dockerfile();  // none warns too

    const auto warnings = capture.warnings();
    // Three warnings: base_template once, then dockerfile twice.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0].message, "base_template is deprecated; use 'image' (an image registry reference) instead.");
    EXPECT_EQ(warnings[1].message, "dockerfile is deprecated; use 'image' (an image registry reference) instead.");
    // Both dockerfile reads give the same text, whether or not a value was set.
    EXPECT_EQ(warnings[2].message, warnings[1].message);
    EXPECT_EQ(warnings[0].line, static_cast<unsigned>(line));
    EXPECT_THAT(warnings[0].file, HasSubstr("models_test.cpp"));
}

TEST(TemplateSpec, ParsesJsonWithTaggedCredentials) {
    // Unknown keys are ignored both at the top level and inside registry_auth. A null memory_mb
    // counts as absent, and the "type" tag picks the credential variant.
    const auto spec = TemplateSpec::from_json(json::parse(R"({
        "template_id": "t", "image": "123.dkr.ecr/x:1", "unknown_key": [1, 2],
        "registry_auth": {"type": "aws", "access_key_id": "AKIA", "secret_access_key": "s3cr3t", "region": "eu-west-1", "extra": 1},
        "packages": ["numpy"], "cpu_count": 2, "memory_mb": null, "force_rebuild": true})"));
    ASSERT_TRUE(spec.registry_auth());
    // get_if checks that the tag "aws" produced an AwsAuth; the secret key is read only through
    // reveal_secret_key.
    const auto* aws = std::get_if<AwsAuth>(&*spec.registry_auth());
    ASSERT_NE(aws, nullptr);
    EXPECT_EQ(aws->access_key_id, "AKIA");
    EXPECT_EQ(aws->reveal_secret_key(), "s3cr3t");
    EXPECT_EQ(aws->region, "eu-west-1");
    EXPECT_EQ(spec.packages(), std::vector<std::string>{"numpy"});
    EXPECT_EQ(spec.cpu_count(), 2);
    EXPECT_FALSE(spec.memory_mb());
    EXPECT_TRUE(spec.force_rebuild());
}

// Parsing JSON lists every failing field at once, unlike building from options. A missing or
// unknown "type" fails registry_auth itself, while a bad member is named as registry_auth.<member>
// and a bad list element as packages.<index>. The cross-field rule, or a document that is not an
// object, gives the field "". The expected lists also pin the reported order, which is not the
// order of keys in the text.
TEST(TemplateSpec, JsonFailuresAreAllListed) {
    struct Case {
        const char* json;
        std::vector<std::string> failing;
    };
    const std::vector<Case> cases = {
        {R"({"image": "i", "registry_auth": {"type": "ftp", "username": "u"}})", {"template_id", "registry_auth"}},
        {R"({"template_id": "t", "image": "i", "registry_auth": {"username": "u", "password": "p"}})",
         {"registry_auth"}},
        {R"({"template_id": "t", "image": "i", "registry_auth": {"type": "aws", "access_key_id": "a", "secret_access_key": "s"}})",
         {"registry_auth.region"}},
        {R"({"template_id": "t", "image": "i", "registry_auth": {"type": "basic", "username": 5}})",
         {"registry_auth.username", "registry_auth.password"}},
        {R"({"template_id": 7, "image": 1, "packages": ["a", 2], "cpu_count": "2", "memory_mb": 64,
             "force_rebuild": "yes", "dockerfile": []})",
         {"template_id", "image", "packages.1", "cpu_count", "dockerfile", "force_rebuild", "memory_mb"}},
        {R"({"template_id": "t", "cpu_count": 1.5, "packages": "numpy"})", {"packages", "cpu_count"}},
        {R"({"template_id": "t", "registry_auth": {"type": "gcp", "service_account_json": "{}"}})", {""}},
        {R"(["t"])", {""}},
    };
    for (const auto& c : cases) {
        // Each text is parsed by nlohmann first, so only TemplateSpec::from_json can raise the
        // ValidationError.
        const auto got = failures([&] { (void)TemplateSpec::from_json(json::parse(c.json)); });
        ASSERT_TRUE(got) << c.json;
        EXPECT_EQ(fields(*got), c.failing) << c.json;
    }
}

// SandboxProvider compares with its lowercase text and parses from it. TemplateBuildStatus only
// converts, through to_string, fmt or from_string, and from_string throws invalid_argument on text
// it does not know.
TEST(Enumerations, TextsAndComparisons) {
    EXPECT_TRUE(SandboxProvider::E2B == "e2b");
    EXPECT_FALSE(SandboxProvider::E2B == "opensandbox");
    EXPECT_EQ(sandbox_provider_from_string("bedrock"), SandboxProvider::BEDROCK);
    // A build status is a plain enumeration: it does not compare with its text.
    static_assert(!std::equality_comparable_with<TemplateBuildStatus, std::string_view>);
    EXPECT_EQ(to_string(TemplateBuildStatus::UNSUPPORTED), "unsupported");
    EXPECT_EQ(fmt::format("{}", TemplateBuildStatus::SKIPPED), "skipped");
    EXPECT_THROW((void)template_build_status_from_string("done"), std::invalid_argument);
}

TEST(TemplateBuildResult, DefaultsAndJsonRoundTrip) {
    // Only status is set; the absent reference and stage serialize as null, and detail and logs as
    // empty strings.
    const TemplateBuildResult failed{.status = TemplateBuildStatus::FAILED};
    EXPECT_FALSE(failed.template_ref);
    EXPECT_EQ(failed.detail, "");
    EXPECT_FALSE(failed.stage);
    EXPECT_EQ(failed.logs, "");
    // With ordered_json the keys come out in this fixed order, status first.
    EXPECT_EQ(nlohmann::ordered_json(failed).dump(),
              R"({"status":"failed","template_ref":null,"detail":"","stage":null,"logs":""})");

    const TemplateRef ref{.provider = SandboxProvider::OPENSANDBOX, .value = "snap"};
    EXPECT_EQ(nlohmann::ordered_json(ref).dump(), R"({"provider":"opensandbox","value":"snap"})");
    // json(ref).get<TemplateRef>() must give back an equal value, which checks that to_json and
    // from_json agree.
    EXPECT_EQ(json(ref).get<TemplateRef>(), ref);

    const TemplateBuildResult full{.status = TemplateBuildStatus::FAILED,
                                   .template_ref = ref,
                                   .detail = "boom",
                                   .stage = Stage::CREATE,
                                   .logs = "l"};
    EXPECT_EQ(json(full).get<TemplateBuildResult>(), full);

    // Extra keys such as "x" are ignored when parsing a result, and the provider text maps back to
    // the enumeration.
    const auto parsed = json::parse(R"({"status": "success", "template_ref": {"provider": "e2b", "value": "a"}, "x": 1})")
                            .get<TemplateBuildResult>();
    EXPECT_EQ(parsed.status, TemplateBuildStatus::SUCCESS);
    EXPECT_EQ(parsed.template_ref, (TemplateRef{SandboxProvider::E2B, "a"}));
}

// Every bad field is listed here too. A missing status and an unknown status both fail "status",
// and failures inside template_ref carry the template_ref. prefix.
TEST(TemplateBuildResult, JsonFailuresAreAllListed) {
    struct Case {
        const char* json;
        std::vector<std::string> failing;
    };
    const std::vector<Case> cases = {
        {R"({"status": "done"})", {"status"}},
        {R"({})", {"status"}},
        {R"({"status": "failed", "template_ref": {"provider": "aws"}, "stage": "nowhere", "logs": 3})",
         {"template_ref.provider", "template_ref.value", "stage", "logs"}},
    };
    for (const auto& c : cases) {
        const auto got = failures([&] { (void)json::parse(c.json).get<TemplateBuildResult>(); });
        ASSERT_TRUE(got) << c.json;
        EXPECT_EQ(fields(*got), c.failing) << c.json;
    }
    // Parsed on its own, a TemplateRef names its fields without a prefix: provider is missing and
    // value has the wrong type.
    const auto got = failures([] { (void)json::parse(R"({"value": 1})").get<TemplateRef>(); });
    ASSERT_TRUE(got);
    EXPECT_EQ(fields(*got), (std::vector<std::string>{"provider", "value"}));
}

// Every printed form must hide the three secrets behind the asterisk mask: streams, fmt, and both
// JSON flavours of each credential, of the RegistryAuth variant, and of a TemplateSpec that holds
// one. Only the reveal and resolve calls give the secret back.
TEST(RegistryAuth, SecretsAreMaskedInEveryShownForm) {
    const BasicAuth basic("alice", "pa55word");
    const AwsAuth aws("AKIAEXAMPLE", "aws-s3cret", "us-east-2");
    const GcpAuth gcp(R"({"private_key": "gcp-s3cret"})");
    const std::vector<std::string> secrets = {"pa55word", "aws-s3cret", "gcp-s3cret"};

    std::vector<std::string> shown;
    // Each call appends two texts, the stream form and then the fmt form. So shown[0] is basic's
    // stream form and shown[2] is aws's.
    const auto show = [&](const auto& value) {
        std::ostringstream os;
        os << value;
        shown.push_back(os.str());
        shown.push_back(fmt::format("{}", value));
    };
    show(basic);
    show(aws);
    show(gcp);
    show(RegistryAuth(aws));
    show(TemplateSpec("t", {.image = "i", .registry_auth = basic}));
    shown.push_back(json(basic).dump());
    shown.push_back(nlohmann::ordered_json(aws).dump());
    shown.push_back(json(gcp).dump());
    for (const auto& text : shown) {
        for (const auto& secret : secrets) EXPECT_THAT(text, Not(HasSubstr(secret))) << text;
        EXPECT_THAT(text, HasSubstr("**********")) << text;
    }
    EXPECT_EQ(shown[0], "BasicAuth(type='basic', username='alice', password='**********')");
    EXPECT_EQ(shown[2],
              "AwsAuth(type='aws', access_key_id='AKIAEXAMPLE', secret_access_key='**********', region='us-east-2')");
    EXPECT_EQ(nlohmann::ordered_json(basic).dump(), R"({"type":"basic","username":"alice","password":"**********"})");

    EXPECT_EQ(basic.reveal_password(), "pa55word");
    EXPECT_EQ(aws.reveal_secret_key(), "aws-s3cret");
    // The GCP value here is JSON text and not a path, so resolution returns it unchanged.
    EXPECT_EQ(gcp.resolved_service_account_json(), R"({"private_key": "gcp-s3cret"})");
    EXPECT_EQ(registry_auth_type(RegistryAuth(gcp)), "gcp");
}

// Each test gets a fresh directory named after the process id and the test name, so parallel test
// processes and different tests never share files. TearDown removes it again.
class GcpKeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("gcp_key_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left from an earlier run that had the same process id and test name
        // before the directory is made again.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        // Binary mode writes the CR and CRLF bytes exactly, which the line-ending case depends on.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    // A new GcpAuth is built for each call, so every resolution starts from the raw value.
    static std::string resolve(const std::string& value) { return GcpAuth(value).resolved_service_account_json(); }

    std::filesystem::path dir_;
};

// A value that names a regular file, directly or through a symlink, is replaced by the file's
// content, with CRLF and lone CR turned into LF. Any other value comes back unchanged: JSON text,
// a directory, a missing path, a pipe, an empty string, a tilde path, a string with an embedded
// NUL, or 5000 characters.
TEST_F(GcpKeyFile, ResolvesAFileOrReturnsTheValue) {
    const std::string key = write("key.json", "{\"k\": \"v\"}\n");
    const std::string crlf = write("crlf.json", "a\r\nb\rc\n");
    const std::string link = (dir_ / "link.json").string();
    std::filesystem::create_symlink(key, link);
    const std::string fifo = (dir_ / "fifo").string();
    // Opening a named pipe for reading would block until a writer appears, so getting the path
    // back unchanged shows that the file type is checked before anything is opened.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The file name has bytes that are not valid UTF-8, yet it is still resolved as a path.
    const std::string odd = write("odd\xff\xfe.json", "odd content");

    struct Case {
        std::string value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"{\"type\": \"service_account\"}", "{\"type\": \"service_account\"}"},
        {key, "{\"k\": \"v\"}\n"},
        {link, "{\"k\": \"v\"}\n"},
        {crlf, "a\nb\nc\n"},
        {odd, "odd content"},                           // a path that is not UTF-8 is still a path
        {"", ""},                                       // the working directory is no regular file
        {dir_.string(), dir_.string()},                 // a directory
        {(dir_ / "missing").string(), (dir_ / "missing").string()},
        {fifo, fifo},                                   // never opened, so nothing blocks
        {"~/key.json", "~/key.json"},                   // no tilde expansion
        {key + std::string(1, '\0') + "x", key + std::string(1, '\0') + "x"},  // cannot be a path
        {std::string(5000, 'a'), std::string(5000, 'a')},  // too long for a path
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.value), c.expected) << c.value;

    // Read afresh on every call.
    write("key.json", "changed");
    // The same path now gives the new content, so nothing from the earlier reads is cached.
    EXPECT_EQ(resolve(key), "changed");
}

// A path's bytes may be anything, but the file's content must be UTF-8: a 0xFF byte in the JSON
// makes resolution throw invalid_argument.
TEST_F(GcpKeyFile, ContentThatIsNotUtf8Throws) {
    const std::string bad = write("bad.json", "{\"k\": \"\xff\"}");
    EXPECT_THROW((void)resolve(bad), std::invalid_argument);
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_template
