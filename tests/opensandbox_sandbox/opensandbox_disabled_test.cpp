#include "vemo_tools/code_interpreter/code_sandbox/opensandbox_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/code_interpreter/run_coro.hpp"
#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {
namespace {

TEST(OpenSandbox, NeedsOpenSandboxSupportCompiledIn) {
    try {
        vemo_tools::testing::run_coro(OpenSandbox::create());
        FAIL() << "made without OpenSandbox support";
    } catch (const support::ImportError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("'opensandbox' and 'opensandbox-code-interpreter'"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("VEMO_TOOLS_WITH_OPENSANDBOX=ON"));
    }
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_sandbox
