// Built against the core target alone: the umbrella header needs no backend and no provider layer.
#include "vemo_tools/code_interpreter/code_sandbox.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

namespace cs = vemo_tools::code_interpreter::code_sandbox;
namespace ci = vemo_tools::code_interpreter;

TEST(PackageSurface, TwelveNamesAreTheDefiningEntities) {
    static_assert(std::is_abstract_v<cs::BaseSandbox>);
    static_assert(std::is_abstract_v<cs::CodeInterpreterSandbox>);
    static_assert(std::is_base_of_v<cs::BaseSandbox, cs::CodeInterpreterSandbox>);
    static_assert(std::is_class_v<cs::ExecutionResult> && std::is_class_v<cs::FailureDetail>);
    static_assert(std::is_enum_v<cs::ExecutionStatus>);
    static_assert(std::is_same_v<cs::CodeInterpreterError, ci::CodeInterpreterError>);
    static_assert(std::is_same_v<cs::SandboxExecutionError, ci::SandboxExecutionError>);
    static_assert(std::is_same_v<cs::SandboxNotInitializedError, ci::SandboxNotInitializedError>);
    static_assert(std::is_same_v<cs::SandboxStartError, ci::SandboxStartError>);
    static_assert(std::is_same_v<cs::SandboxTerminateError, ci::SandboxTerminateError>);
    static_assert(std::is_same_v<cs::Stage, ci::Stage>);
    static_assert(std::is_same_v<cs::TemplateBuildError, ci::TemplateBuildError>);

    // The kind of an error reached through the sandbox namespace still names its defining one.
    const cs::SandboxStartError error("x", {.stage = cs::Stage::CREATE});
    EXPECT_EQ(vemo_tools::support::type_name(error), "vemo_tools::code_interpreter::SandboxStartError");
    EXPECT_TRUE(error.stage == "create");
}

}  // namespace
