// Including the header without using the deprecated class compiles without a warning.
#include "vemo_tools/code_interpreter/code_sandbox/pydantic_executor_sandbox.hpp"

int main() {
    vemo_tools::code_interpreter::code_sandbox::PydanticExecuteCodeOptions options;
    return options.files.empty() ? 0 : 1;
}
