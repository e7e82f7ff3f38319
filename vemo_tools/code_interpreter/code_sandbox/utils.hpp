#pragma once
// Utilities the backends share.

#include <exception>
#include <string>

namespace vemo_tools::code_interpreter::code_sandbox {

// The kind of a failure as one text in every backend: the demangled C++ type, namespaces included
// (e.g. "vemo_tools::code_interpreter::SandboxStartError"). "" for an empty pointer.
[[nodiscard]] std::string qualified_type(const std::exception& error);
[[nodiscard]] std::string qualified_type(const std::exception_ptr& error);

// The failure and its explicit causes, outermost first: "<Kind>: <message>" parts, each trimmed,
// joined by "\ncaused by ". Each failure is rendered once; "" for an empty pointer.
[[nodiscard]] std::string format_error_chain(const std::exception& error);
[[nodiscard]] std::string format_error_chain(const std::exception_ptr& error);

}  // namespace vemo_tools::code_interpreter::code_sandbox
