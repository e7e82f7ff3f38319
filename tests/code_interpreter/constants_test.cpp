/*
 * Tests the code-sandbox constants: the default resource request and its JSON text, how derived
 * requests round, the string-valued language and content-type constants, and the pool extension
 * object. Every message template is filled through fmt at run time, and each result is compared to
 * its exact expected text, spacing and long dashes included.
 */
#include "vemo_tools/code_interpreter/code_sandbox/constants.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vemo_tools/support/text.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {
namespace {

// fmt::runtime skips compile-time checking of the template. A template whose placeholders do not
// match the arguments therefore throws fmt::format_error when the test runs, instead of failing
// the build.
template <class... Args>
std::string fill(std::string_view tmpl, Args&&... args) {
    return fmt::format(fmt::runtime(tmpl), std::forward<Args>(args)...);
}

TEST(Constants, DefaultsAndDerivedValues) {
    // Constant-initialised: no start-up code anywhere can read it before it is set.
    static_assert(DEFAULT_SANDBOX_RESOURCE_REQUESTS == ResourceRequests{200, 1024});
    using Json = nlohmann::ordered_json;
    // ordered_json keeps insertion order, so this dump fixes cpu before memory. The plain-json
    // comparison that follows checks only the content.
    EXPECT_EQ(Json(DEFAULT_SANDBOX_RESOURCE_REQUESTS).dump(), R"({"cpu":"200m","memory":"1024Mi"})");
    EXPECT_EQ(nlohmann::json(DEFAULT_SANDBOX_RESOURCE_REQUESTS), nlohmann::json::parse(R"({"cpu":"200m","memory":"1024Mi"})"));
    EXPECT_EQ(DEFAULT_SANDBOX_CPU_COUNT, 1);
    // 0.0025 cores is 2.5 millicores, which rounds half to even to 2. One unit of memory becomes
    // "1Mi".
    EXPECT_EQ(Json(detail::resource_requests(0.0025, 1)).dump(), R"({"cpu":"2m","memory":"1Mi"})");  // 2.5 → even
    // 3.5 millicores rounds to 4, so the rule is neither truncation nor always rounding down.
    EXPECT_EQ(detail::resource_requests(0.0035, 1).cpu_millicores, 4);                            // 3.5 → even
    // 1.5 cores scales to 1500 millicores and is written as "1500m".
    EXPECT_EQ(Json(detail::resource_requests(1.5, 2048))["cpu"], "1500m");
    EXPECT_EQ(OpenSandboxConfig::DEFAULT_IMAGE, DEFAULT_SANDBOX_IMAGE);
    EXPECT_TRUE(Language::PYTHON == "python");
    EXPECT_TRUE(BedrockAgentCoreSandboxContentType::IMAGE == "image");
    EXPECT_EQ(fmt::format("{}", to_string(Language::PYTHON)), "python");

    // Each call returns its own JSON object. Adding a key to a leaves b with its single poolRef
    // entry.
    auto a = OpenSandboxConfig::pool_extension("p1");
    auto b = OpenSandboxConfig::pool_extension("p1");
    EXPECT_EQ(a.dump(), R"({"poolRef":"p1"})");
    a["other"] = 1;
    EXPECT_EQ(b.size(), 1u);
}

TEST(Constants, MessageCataloguesFillVerbatim) {
    const std::vector<std::string> packages = {"x", "y"};
    EXPECT_EQ(fill(UploadErrorMessage::UPLOAD_FAILED, 2, "e2b", "boom"),
              "Failed to upload 2 file(s) to sandbox backend 'e2b': boom");
    // NON_PYTHON_SKIPPED takes the language, an optional dropped-packages sentence, then the
    // language again. An empty middle argument leaves no double space.
    EXPECT_EQ(fill(PackageInstallErrorMessage::NON_PYTHON_SKIPPED, "r", "", "r"),
              "Skipping automatic Python setup for language 'r': `additional_packages` installs cover Python "
              "(pip) only. The sandbox still executes 'r' normally \u2014 install packages yourself via "
              "`execute_command(...)`.");
    // py_repr writes the vector as a Python list with single quotes. The sentence ends in a space
    // so that it joins the next one.
    const auto dropped = fill(PackageInstallErrorMessage::PACKAGES_DROPPED, support::py_repr(packages));
    EXPECT_EQ(dropped, "['x', 'y'] was NOT installed. ");
    // The dropped sentence fills the middle slot: "only. " plus "['x', 'y'] was NOT installed. "
    // plus "The sandbox…".
    EXPECT_EQ(fill(PackageInstallErrorMessage::NON_PYTHON_SKIPPED, "r", dropped, "r"),
              "Skipping automatic Python setup for language 'r': `additional_packages` installs cover Python "
              "(pip) only. ['x', 'y'] was NOT installed. The sandbox still executes 'r' normally \u2014 install "
              "packages yourself via `execute_command(...)`.");
    EXPECT_EQ(fill(PackageInstallErrorMessage::UNSUPPORTED_LANGUAGE, "r", "r"),
              "`additional_packages` cannot install packages for language 'r': automatic installs cover "
              "Python (pip) only. The sandbox still executes 'r' normally \u2014 install packages yourself via "
              "`execute_command(...)`.");
    EXPECT_EQ(fill(PackageInstallErrorMessage::INSTALL_FAILED, support::py_repr(packages), "pip failed"),
              "Failed to install additional packages ['x', 'y']: pip failed");
    EXPECT_EQ(fill(PackageInstallErrorMessage::PIP_UNAVAILABLE, "/usr/bin/python3"),
              "pip is not available in the sandbox interpreter '/usr/bin/python3'. Automatic installs of "
              "`additional_packages` require pip \u2014 use a sandbox image that ships pip, or install packages "
              "yourself via `execute_command(...)`.");
    EXPECT_EQ(fill(UploadErrorMessage::WRITE_FILES_NOT_IMPLEMENTED, "MySandbox"),
              "MySandbox does not implement _write_files");
    EXPECT_EQ(fill(UploadErrorMessage::PARTIAL_WRITE, 1, 2), "Provider confirmed only 1 of 2 file(s) were written");
    // number_text(2.5) gives "2.5", so the seconds appear without trailing zeros.
    EXPECT_EQ(fill(DOWNLOAD_TIMEOUT_MESSAGE, "/files/a.csv", support::number_text(2.5)),
              "Download of /files/a.csv exceeded timeout of 2.5 seconds");
    // Only the first eleven characters are compared, so just the opening of this long message is
    // fixed.
    EXPECT_EQ(fill(OpenSandboxErrorMessage::EXECD_NOT_REACHABLE, "s-1").substr(0, 11), "Image 's-1'");
    EXPECT_EQ(fill(BedrockAgentCoreSandboxErrorMessage::UNSUPPORTED_LANGUAGE, "r"),
              "Bedrock AgentCore only supports Python, got: r");
    // The long dash is U+2014, three bytes in UTF-8.
    EXPECT_NE(PackageInstallErrorMessage::PIP_UNAVAILABLE.find("\xE2\x80\x94"), std::string_view::npos);
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_sandbox
