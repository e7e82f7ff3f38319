/*
 * Checks that a build without AWS support refuses to construct a BedrockAgentCoreSandbox: it
 * raises an ImportError whose text names the build option that turns that support on.
 */
#include "vemo_tools/code_interpreter/code_sandbox/bedrock_agentcore_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {
namespace {

TEST(BedrockAgentCoreSandbox, NeedsAwsSupportCompiledIn) {
    try {
        const auto sandbox = std::make_shared<BedrockAgentCoreSandbox>();
        // Reached only if the constructor returns, so a sandbox that gets built at all counts as
        // the failure.
        FAIL() << "made without AWS support";
    } catch (const support::ImportError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("VEMO_TOOLS_WITH_BEDROCK=ON"));
    }
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_sandbox
