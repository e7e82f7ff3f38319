#pragma once
// The sandbox core's single entry point: the sandbox contracts, the execution-result records and
// the error taxonomy. It pulls in no backend; each backend has a header of its own in code_sandbox/.
// Constants, utilities and TransientClassifier are taken from their own headers.

#include "vemo_tools/code_interpreter/code_sandbox/base_sandbox.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/code_interpreter_sandbox.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/models.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

// BaseSandbox, CodeInterpreterSandbox, ExecutionResult, ExecutionStatus and FailureDetail are
// defined in this namespace; the errors are the very types of vemo_tools::code_interpreter.
using ::vemo_tools::code_interpreter::CodeInterpreterError;
using ::vemo_tools::code_interpreter::SandboxExecutionError;
using ::vemo_tools::code_interpreter::SandboxNotInitializedError;
using ::vemo_tools::code_interpreter::SandboxStartError;
using ::vemo_tools::code_interpreter::SandboxTerminateError;
using ::vemo_tools::code_interpreter::Stage;
using ::vemo_tools::code_interpreter::TemplateBuildError;

}  // namespace vemo_tools::code_interpreter::code_sandbox
