// The backend is deprecated; this test uses it on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "vemo_tools/code_interpreter/code_sandbox/pydantic_executor_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/code_interpreter/run_coro.hpp"
#include "vemo_tools/support/deprecation.hpp"
#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {
namespace {

// Expects create to fail with an ImportError that names the build option, and expects exactly one
// deprecation warning along the way.
TEST(PydanticExecutorSandbox, NeedsRunPythonSupportCompiledIn) {
    // Collects the deprecation warnings raised in this scope, so the count checked at the end
    // covers only the create call.
    support::ScopedDeprecationCapture warnings;
    try {
        (void)testing::run_coro(PydanticExecutorSandbox::create());
        // Reached only if create produced a sandbox.
        FAIL() << "made without run-python support";
    } catch (const support::ImportError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("VEMO_TOOLS_WITH_RUN_PYTHON=ON"));
    }
    // One warning is still expected although creation threw.
    EXPECT_EQ(warnings.warnings().size(), 1u);
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_sandbox
