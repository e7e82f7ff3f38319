/*
 * Tests the code-interpreter error types. The fourteen Stage values must round-trip through their
 * text in order. Each error kind keeps its message as what() and a stage that cannot be changed,
 * and is caught as std::runtime_error. transient() by default walks causes linked with
 * support::attach_cause, looking for timeouts and connection failures, unless a given classifier
 * replaces that walk.
 */
#include "vemo_tools/code_interpreter/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace vemo_tools::code_interpreter {
namespace {

using support::ConnectionError;
using support::TimeoutError;

TEST(Stage, FourteenValuesInOrderEqualTheirText) {
    const std::vector<std::string_view> expected = {
        "snapshot_resolve", "create",         "get_info",  "execd_probe", "jupyter_probe",
        "interpreter_init", "session_start",  "process_start", "template_build", "package_install",
        "execution",        "terminate",      "download",  "not_initialized"};
    // ALL_STAGES is compared index by index, so its order is part of what is tested, not only its
    // contents.
    ASSERT_EQ(std::size(ALL_STAGES), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(to_string(ALL_STAGES[i]), expected[i]);
        // A Stage compares equal to its text directly, without converting it first.
        EXPECT_TRUE(ALL_STAGES[i] == expected[i]);
        EXPECT_EQ(stage_from_string(expected[i]), ALL_STAGES[i]);
        EXPECT_EQ(fmt::format("{}", ALL_STAGES[i]), expected[i]);
    }
    std::ostringstream os;
    os << Stage::EXECD_PROBE;
    EXPECT_EQ(os.str(), "execd_probe");
    // stage_from_string matches only the lower-case text. The upper-case enumerator name throws
    // invalid_argument.
    EXPECT_THROW((void)stage_from_string("EXECD_PROBE"), std::invalid_argument);
}

TEST(CodeInterpreterError, TextIsTheMessageAloneAndKindsCatchAsBases) {
    const auto check = [](const auto& error, Stage stage) {
        EXPECT_STREQ(error.what(), "boom");
        EXPECT_EQ(error.stage, stage);
        try {
            // Throwing copies the error as its concrete type. Catching it as std::runtime_error
            // and then casting proves that each kind reaches both bases.
            throw error;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(dynamic_cast<const CodeInterpreterError*>(&e), nullptr);
        }
    };
    check(TemplateBuildError("boom", {.stage = Stage::TEMPLATE_BUILD}), Stage::TEMPLATE_BUILD);
    check(SandboxStartError("boom", {.stage = Stage::CREATE}), Stage::CREATE);
    check(SandboxExecutionError("boom", {.stage = Stage::EXECUTION}), Stage::EXECUTION);
    check(SandboxTerminateError("boom", {.stage = Stage::TERMINATE}), Stage::TERMINATE);
    // This kind takes no stage and always reports NOT_INITIALIZED.
    check(SandboxNotInitializedError("boom"), Stage::NOT_INITIALIZED);

    const SandboxNotInitializedError plain;
    EXPECT_STREQ(plain.what(), "Sandbox is not initialized");
    EXPECT_EQ(plain.stage, Stage::NOT_INITIALIZED);
    // With no classifier and no cause, the default walk finds nothing transient and answers false.
    EXPECT_FALSE(plain.transient());
    // The stage of this kind cannot be chosen: its options have no stage member.
    static_assert(!std::is_constructible_v<SandboxNotInitializedError, std::string, CodeInterpreterError::Options>);
}

// No default stage: options that leave it out do not compile, and a raised error's stage stays put.
template <class Options>
concept OptionsWithoutStage = requires { Options{.classifier = {}}; };
template <class Error>
concept StageWritable = requires(Error& e) { e.stage = Stage::CREATE; };

TEST(CodeInterpreterError, StageMustBeNamedAndCannotBeRewritten) {
    static_assert(!std::is_default_constructible_v<CodeInterpreterError::Options>);
    static_assert(!OptionsWithoutStage<CodeInterpreterError::Options>);
    static_assert(!StageWritable<SandboxStartError>);
    static_assert(!StageWritable<CodeInterpreterError>);
    // Copying a raised error carries its stage over, even though the stage cannot be assigned
    // afterwards.
    const SandboxStartError copy = SandboxStartError("boom", {.stage = Stage::CREATE});
    EXPECT_EQ(SandboxStartError(copy).stage, Stage::CREATE);
}

// Links each exception to the next with attach_cause and returns the head. links must not be
// empty, because front() is read without a check.
std::exception_ptr chain(std::vector<std::exception_ptr> links) {
    for (std::size_t i = 0; i + 1 < links.size(); ++i) support::attach_cause(links[i], links[i + 1]);
    return links.front();
}

// Assumes the head is a CodeInterpreterError. The reference dynamic_cast throws std::bad_cast for
// any other type.
bool transient_of(const std::exception_ptr& p) {
    return dynamic_cast<const CodeInterpreterError&>(*support::exception_object(p)).transient();
}

std::exception_ptr start_error() {
    return std::make_exception_ptr(SandboxStartError("start failed", {.stage = Stage::CREATE}));
}

TEST(CodeInterpreterError, DefaultClassifierWalksExplicitCauses) {
    namespace ae = boost::asio::error;
    struct Case {
        const char* name;
        std::vector<std::exception_ptr> causes;
        bool transient;
    };
    // Each case is appended after a fresh SandboxStartError head, so the verdict comes only from
    // the causes listed.
    const std::vector<Case> cases = {
        {"no cause", {}, false},
        {"timeout", {std::make_exception_ptr(TimeoutError("t"))}, true},
        {"connection", {std::make_exception_ptr(ConnectionError("c"))}, true},
        {"socket timed out", {std::make_exception_ptr(boost::system::system_error(ae::timed_out))}, true},
        {"refused", {std::make_exception_ptr(boost::system::system_error(ae::connection_refused))}, true},
        {"invalid argument", {std::make_exception_ptr(std::invalid_argument("v"))}, false},
        {"runtime from timeout",
         {std::make_exception_ptr(support::Chained<std::runtime_error>("r")),
          std::make_exception_ptr(TimeoutError("t"))},
         true},
        // A plain std::runtime_error has no cause slot: what it was raised "while handling" is not followed.
        {"plain runtime error ends the chain", {std::make_exception_ptr(std::runtime_error("r"))}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::exception_ptr> links{start_error()};
        links.insert(links.end(), c.causes.begin(), c.causes.end());
        EXPECT_EQ(transient_of(chain(links)), c.transient) << c.name;
    }
}

TEST(CodeInterpreterError, GivenClassifierReplacesTheDefaultAndSeesTheErrorFirst) {
    const auto none = [](const std::exception&) { return false; };
    const auto taxonomy = [](const std::exception& e) {
        return dynamic_cast<const CodeInterpreterError*>(&e) != nullptr;
    };
    // The classifier sees the error first, and its false stands despite a timeout cause. It
    // replaces the default walk rather than adding to it.
    auto rejecting = std::make_exception_ptr(SandboxStartError("x", {.stage = Stage::CREATE, .classifier = none}));
    support::attach_cause(rejecting, std::make_exception_ptr(TimeoutError("t")));
    EXPECT_FALSE(transient_of(rejecting));

    // This classifier says yes to the error itself, so the verdict is true with no cause at all.
    EXPECT_TRUE(SandboxStartError("x", {.stage = Stage::CREATE, .classifier = taxonomy}).transient());
    // Although the stage of this kind is fixed, its options still take a classifier.
    EXPECT_TRUE(SandboxNotInitializedError("x", {.classifier = taxonomy}).transient());

    // An exception thrown by the classifier propagates out of transient() unchanged.
    const auto failing = [](const std::exception&) -> bool { throw std::logic_error("classifier broke"); };
    EXPECT_THROW((void)SandboxStartError("x", {.stage = Stage::CREATE, .classifier = failing}).transient(),
                 std::logic_error);
}

TEST(CodeInterpreterError, VerdictFollowsACauseAttachedLaterAndCyclesEnd) {
    auto error = start_error();
    EXPECT_FALSE(transient_of(error));
    // The verdict is worked out on each call, so a cause attached after construction changes it.
    support::attach_cause(error, std::make_exception_ptr(TimeoutError("late")));
    EXPECT_TRUE(transient_of(error));

    auto self = start_error();
    // An error that is its own cause ends the walk with false instead of looping.
    support::attach_cause(self, self);
    EXPECT_FALSE(transient_of(self));
    // Clearing the cause undoes the self-link made above.
    support::attach_cause(self, nullptr);

    auto a = start_error();
    auto b = std::make_exception_ptr(SandboxExecutionError("b", {.stage = Stage::EXECUTION}));
    support::attach_cause(a, b);
    // A two-error cycle also ends with false. The last line breaks the cycle again.
    support::attach_cause(b, a);
    EXPECT_FALSE(transient_of(a));
    support::attach_cause(b, nullptr);
}

}  // namespace
}  // namespace vemo_tools::code_interpreter
