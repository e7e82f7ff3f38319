#pragma once
// The stage-attributed error taxonomy of sandbox and template work.

#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::code_interpreter {

// Whether one exception (not its chain) is a transient failure worth retrying.
using TransientClassifier = std::function<bool(const std::exception&)>;

// Where a failure happened. The value doubles as the `error_code` of log records, so it is stable.
enum class Stage {
    SNAPSHOT_RESOLVE,
    CREATE,
    GET_INFO,
    EXECD_PROBE,
    JUPYTER_PROBE,
    INTERPRETER_INIT,
    SESSION_START,
    PROCESS_START,
    TEMPLATE_BUILD,
    PACKAGE_INSTALL,
    EXECUTION,
    TERMINATE,
    DOWNLOAD,
    NOT_INITIALIZED,
};

inline constexpr Stage ALL_STAGES[] = {
    Stage::SNAPSHOT_RESOLVE, Stage::CREATE,         Stage::GET_INFO,       Stage::EXECD_PROBE,
    Stage::JUPYTER_PROBE,    Stage::INTERPRETER_INIT, Stage::SESSION_START, Stage::PROCESS_START,
    Stage::TEMPLATE_BUILD,   Stage::PACKAGE_INSTALL, Stage::EXECUTION,      Stage::TERMINATE,
    Stage::DOWNLOAD,         Stage::NOT_INITIALIZED,
};

[[nodiscard]] std::string_view to_string(Stage stage) noexcept;
// Throws std::invalid_argument for a text that names no stage.
[[nodiscard]] Stage stage_from_string(std::string_view text);
// A stage equals its value text.
[[nodiscard]] inline bool operator==(Stage stage, std::string_view text) noexcept {
    return to_string(stage) == text;
}
std::ostream& operator<<(std::ostream& os, Stage stage);

// A stage that has to be named: it has no default, so options that leave it out do not compile.
struct RequiredStage {
    constexpr RequiredStage(Stage stage) noexcept : value(stage) {}  // NOLINT: implicit on purpose
    Stage value;
};

// Base of every stage-attributed failure. `what()` is the message alone; the stage stays apart.
class CodeInterpreterError : public support::Chained<std::runtime_error> {
public:
    struct Options {
        RequiredStage stage;
        TransientClassifier classifier = {};
    };

    CodeInterpreterError(const std::string& message, Options options)
        : Chained(message), stage(options.stage.value), classifier_(std::move(options.classifier)) {}

    // Derived on every read: the classifier given at construction (else the default one) applied
    // to this error, then to each explicit cause, each exception at most once.
    [[nodiscard]] bool transient() const;

    // Set where the failure is raised; no handler rewrites it.
    const Stage stage;

private:
    TransientClassifier classifier_;
};

class TemplateBuildError : public CodeInterpreterError {
public:
    using CodeInterpreterError::CodeInterpreterError;
};

class SandboxStartError : public CodeInterpreterError {
public:
    using CodeInterpreterError::CodeInterpreterError;
};

class SandboxExecutionError : public CodeInterpreterError {
public:
    using CodeInterpreterError::CodeInterpreterError;
};

class SandboxTerminateError : public CodeInterpreterError {
public:
    using CodeInterpreterError::CodeInterpreterError;
};

// Always at the stage NOT_INITIALIZED; the stage cannot be chosen.
class SandboxNotInitializedError : public CodeInterpreterError {
public:
    struct Options {
        TransientClassifier classifier = {};
    };

    SandboxNotInitializedError() : SandboxNotInitializedError("Sandbox is not initialized") {}
    explicit SandboxNotInitializedError(const std::string& message) : SandboxNotInitializedError(message, Options{}) {}
    SandboxNotInitializedError(const std::string& message, Options options)
        : CodeInterpreterError(message, {.stage = Stage::NOT_INITIALIZED,
                                         .classifier = std::move(options.classifier)}) {}
};

}  // namespace vemo_tools::code_interpreter

template <>
struct fmt::formatter<vemo_tools::code_interpreter::Stage> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(vemo_tools::code_interpreter::Stage stage, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(to_string(stage), ctx);
    }
};
