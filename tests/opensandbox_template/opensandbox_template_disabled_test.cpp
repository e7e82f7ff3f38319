/*
 * Checks that, when OpenSandbox support is not compiled in, constructing the template builder
 * throws an ImportError whose message names the dependency and the build option that enables it.
 */
#include "vemo_tools/code_interpreter/code_template/opensandbox_template_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vemo_tools::code_interpreter::code_template {
namespace {

TEST(OpenSandboxTemplateBuilder, NeedsOpenSandboxSupportCompiledIn) {
    try {
        const OpenSandboxTemplateBuilder builder;
        // Reached only if the constructor returns instead of throwing, which fails the test.
        FAIL() << "made without OpenSandbox support";
    } catch (const support::ImportError& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("opensandbox is required for OpenSandboxTemplateBuilder."));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("VEMO_TOOLS_WITH_OPENSANDBOX=ON"));
    }
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_template
