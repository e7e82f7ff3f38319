// A tour of the error model and the execution-result record.
#include <iostream>

#include "vemo_tools/code_interpreter/code_sandbox/models.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"

namespace ci = vemo_tools::code_interpreter;
namespace cs = vemo_tools::code_interpreter::code_sandbox;
namespace support = vemo_tools::support;

int main() {
    // A provider time-out, re-raised as a stage-attributed start failure: `raise ... from ...`.
    std::exception_ptr failure;
    try {
        try {
            throw support::TimeoutError("provider did not answer within 30 seconds");
        } catch (...) {
            support::raise_from(ci::SandboxStartError("Failed to create sandbox", {.stage = ci::Stage::CREATE}),
                                std::current_exception());
        }
    } catch (const ci::CodeInterpreterError& e) {
        std::cout << "stage:     " << e.stage << "\n"
                  << "transient: " << std::boolalpha << e.transient() << "\n";
        failure = std::current_exception();
    }
    std::cout << "chain:\n" << cs::format_error_chain(failure) << "\n\n";

    // What a backend returns when the transport broke after the request may have been delivered.
    const auto result = cs::ExecutionResult::create(
        cs::ExecutionStatus::UNKNOWN, "print('hello')",
        {.stdout = "hello\n",
         .error = cs::format_error_chain(failure),
         .duration_ms = 1234,
         .failure = cs::FailureDetail(cs::qualified_type(failure), /*retry_safe=*/false)});
    std::cout << "status:     " << cs::value(result.status) << "\n"
              << "exit_code:  " << result.exit_code << "\n"
              << "text:       " << result.text << "\n"
              << "failure:    " << result.failure->exception_type << "\n"
              << "retry safe: " << result.retry_safe() << "\n";
}
