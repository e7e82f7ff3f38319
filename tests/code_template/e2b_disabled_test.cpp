/*
 * Checks that, in a build without E2B support, constructing an E2BTemplateBuilder throws
 * support::ImportError, and that its message names the missing package and the build switch.
 */
#include "vemo_tools/code_interpreter/code_template/e2b_template_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vemo_tools::code_interpreter::code_template {
namespace {

TEST(E2BTemplateBuilder, NeedsE2BSupportCompiledIn) {
    try {
        const E2BTemplateBuilder builder;
        // Getting here means construction succeeded, which this configuration must not allow.
        FAIL() << "made without E2B support";
    } catch (const support::ImportError& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("The 'e2b' package is required for E2BTemplateBuilder."));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("VEMO_TOOLS_WITH_E2B=ON"));
    }
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_template
