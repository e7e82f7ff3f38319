#pragma once
// The record every code or command run returns.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace vemo_tools::code_interpreter::code_sandbox {

// A plain enumeration: a member never equals its text; `value()` gives the text.
enum class ExecutionStatus {
    SUCCESS,  // the run completed and the backend found no failure in it
    ERROR,    // known outcome: the code ran and failed, or provably never ran
    TIMEOUT,  // the code may have run; never retried automatically
    UNKNOWN,  // the transport broke after delivery; never retried automatically
};

[[nodiscard]] std::string_view value(ExecutionStatus status) noexcept;
std::ostream& operator<<(std::ostream& os, ExecutionStatus status);

// Structured facts about a caught failure, so callers branch on values, not on error text.
struct FailureDetail {
    FailureDetail(std::string exception_type, bool retry_safe)
        : exception_type(std::move(exception_type)), retry_safe(retry_safe) {}

    std::string exception_type;  // as `qualified_type` renders it
    bool retry_safe;

    friend bool operator==(const FailureDetail&, const FailureDetail&) = default;
};

struct ExecutionResultCreateArgs {
    std::string stdout = {};
    std::string stderr = {};
    std::string error = {};
    std::optional<std::int64_t> duration_ms = std::nullopt;
    std::optional<FailureDetail> failure = std::nullopt;
};

struct ExecutionResult {
    using CreateArgs = ExecutionResultCreateArgs;

    ExecutionStatus status;
    std::string code = {};
    std::string stdout = {};  // glibc defines stdout/stderr as macros naming themselves, so these names are safe here
    std::string stderr = {};
    std::string text = {};
    std::string error = {};
    int exit_code = 0;
    std::optional<std::int64_t> duration_ms = std::nullopt;
    std::optional<FailureDetail> failure = std::nullopt;

    // Derives `text` (the error when there is one, else stdout) and `exit_code` (0 on success, else
    // 1, whatever the run itself reported).
    [[nodiscard]] static ExecutionResult create(ExecutionStatus status, std::string code, CreateArgs args);
    [[nodiscard]] static ExecutionResult create(ExecutionStatus status, std::string code) {
        return create(status, std::move(code), CreateArgs{});
    }

    // The one test that allows an automatic replay; a missing detail makes no claim and fails closed.
    [[nodiscard]] bool retry_safe() const noexcept { return failure && failure->retry_safe; }

    friend bool operator==(const ExecutionResult&, const ExecutionResult&) = default;
};

}  // namespace vemo_tools::code_interpreter::code_sandbox
