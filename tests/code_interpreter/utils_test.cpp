#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"

#include <gtest/gtest.h>

#include "vemo_tools/code_interpreter/errors.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {
namespace {

TEST(FailureDescriptions, QualifiedTypeNamesTheDefiningNamespace) {
    const SandboxStartError error("x", {.stage = Stage::CREATE});
    EXPECT_EQ(qualified_type(error), "vemo_tools::code_interpreter::SandboxStartError");
    EXPECT_EQ(qualified_type(std::make_exception_ptr(support::TimeoutError())), "vemo_tools::support::TimeoutError");
    EXPECT_EQ(qualified_type(std::make_exception_ptr(std::runtime_error("r"))), "std::runtime_error");
    EXPECT_EQ(qualified_type(std::make_exception_ptr(42)), "int");
    EXPECT_EQ(qualified_type(std::exception_ptr{}), "");
}

TEST(FailureDescriptions, ChainRendersOutermostFirstTrimmedAndOnce) {
    auto outer = std::make_exception_ptr(SandboxStartError("start failed  \n", {.stage = Stage::CREATE}));
    auto middle = std::make_exception_ptr(support::ConnectionError("line one\nline two"));
    auto inner = std::make_exception_ptr(support::TimeoutError());
    support::attach_cause(outer, middle);
    support::attach_cause(middle, inner);
    EXPECT_EQ(format_error_chain(outer),
              "SandboxStartError: start failed\n"
              "caused by ConnectionError: line one\nline two\n"
              "caused by TimeoutError:");

    // A cycle back to a rendered failure stops; a distinct failure of the same kind and text renders.
    auto twin = std::make_exception_ptr(support::TimeoutError());
    support::attach_cause(inner, twin);
    support::attach_cause(twin, outer);
    EXPECT_EQ(format_error_chain(outer),
              "SandboxStartError: start failed\n"
              "caused by ConnectionError: line one\nline two\n"
              "caused by TimeoutError:\n"
              "caused by TimeoutError:");
    support::attach_cause(twin, nullptr);

    EXPECT_EQ(format_error_chain(std::runtime_error("alone")), "runtime_error: alone");
    EXPECT_EQ(format_error_chain(std::exception_ptr{}), "");
    EXPECT_EQ(format_error_chain(std::make_exception_ptr(42)), "int:");
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_sandbox
