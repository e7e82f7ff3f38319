/*
 * Gives each ExecutionStatus its lower-case text and its qualified stream form, and builds an
 * ExecutionResult from a status, the run's code and the collected streams.
 */
#include "vemo_tools/code_interpreter/code_sandbox/models.hpp"

#include <ostream>

namespace vemo_tools::code_interpreter::code_sandbox {

// Each of the four members maps to its lower-case text; a value outside them falls past the switch
// and gets an empty view.
std::string_view value(ExecutionStatus status) noexcept {
    switch (status) {
        case ExecutionStatus::SUCCESS: return "success";
        case ExecutionStatus::ERROR: return "error";
        case ExecutionStatus::TIMEOUT: return "timeout";
        case ExecutionStatus::UNKNOWN: return "unknown";
    }
    return "";
}

// Prints the qualified upper-case name, for example ExecutionStatus.TIMEOUT; a value that is none
// of the first three prints as UNKNOWN.
std::ostream& operator<<(std::ostream& os, ExecutionStatus status) {
    return os << "ExecutionStatus." << (status == ExecutionStatus::SUCCESS   ? "SUCCESS"
                                        : status == ExecutionStatus::ERROR   ? "ERROR"
                                        : status == ExecutionStatus::TIMEOUT ? "TIMEOUT"
                                                                             : "UNKNOWN");
}

ExecutionResult ExecutionResult::create(ExecutionStatus status, std::string code, CreateArgs args) {
    ExecutionResult result{.status = status, .code = std::move(code)};
    // `text` must be taken before `stdout` and `error` are moved into the result below. Example:
    // error "" and stdout "4\n" give text "4\n"; error "E: x" gives text "E: x".
    result.text = args.error.empty() ? args.stdout : args.error;
    result.exit_code = status == ExecutionStatus::SUCCESS ? 0 : 1;
    result.stdout = std::move(args.stdout);
    result.stderr = std::move(args.stderr);
    result.error = std::move(args.error);
    result.duration_ms = args.duration_ms;
    result.failure = std::move(args.failure);
    return result;
}

}  // namespace vemo_tools::code_interpreter::code_sandbox
