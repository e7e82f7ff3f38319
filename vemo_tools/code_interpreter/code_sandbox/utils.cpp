#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"

#include <typeinfo>

#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/text.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

namespace {

std::string chain_part(const std::exception& e) {
    return std::string(support::strip(support::short_type_name(e) + ": " + e.what()));
}

}  // namespace

std::string qualified_type(const std::exception& error) { return support::type_name(error); }

std::string qualified_type(const std::exception_ptr& error) {
    if (!error) return {};
    if (const auto* e = support::exception_object(error)) return qualified_type(*e);
    // Not a std::exception: libstdc++ still knows the thrown type.
    const std::type_info* type = error.__cxa_exception_type();
    return type != nullptr ? support::demangle(*type) : std::string("unknown");
}

std::string format_error_chain(const std::exception& error) {
    std::string out;
    support::walk_cause_chain(error, [&](const std::exception& e) {
        if (!out.empty()) out += "\ncaused by ";
        out += chain_part(e);
        return false;
    });
    return out;
}

std::string format_error_chain(const std::exception_ptr& error) {
    if (!error) return {};
    if (const auto* e = support::exception_object(error)) return format_error_chain(*e);
    return qualified_type(error) + ":";
}

}  // namespace vemo_tools::code_interpreter::code_sandbox
