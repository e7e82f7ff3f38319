#include "vemo_tools/code_interpreter/code_sandbox/base_sandbox.hpp"

#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

bool BaseSandbox::_is_transient_create_error(const std::exception& exc) noexcept {
    return support::is_timeout_error(exc) || support::is_connection_error(exc);
}

}  // namespace vemo_tools::code_interpreter::code_sandbox
