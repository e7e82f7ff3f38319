#pragma once
// The base sandbox contract.

#include <exception>

namespace vemo_tools::code_interpreter::code_sandbox {

class BaseSandbox {
public:
    // The default transience test of sandbox creation: timeouts and connection errors (more
    // specific kinds of either included). Backends with their own provider kinds override it.
    static bool _is_transient_create_error(const std::exception& exc) noexcept;
};

}  // namespace vemo_tools::code_interpreter::code_sandbox
