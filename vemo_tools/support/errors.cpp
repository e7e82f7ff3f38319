/*
 * Inspects exceptions. It finds the object behind an exception_ptr, follows chains of causes,
 * names exception types readably, and classifies failures as cancellation, timeout or connection
 * errors. Causes come from either CauseHolder or std::nested_exception, and walk_cause_chain
 * resolves each one through exception_object until the chain ends or repeats. Type names are
 * demangled with the C++ ABI demangler and cut at the "::" separators that lie outside template
 * arguments and parameter lists.
 */
#include "vemo_tools/support/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cxxabi.h>

#include <cstdlib>
#include <iterator>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace vemo_tools::support {

const std::exception* exception_object(const std::exception_ptr& p) noexcept {
    if (!p) return nullptr;
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return &e;  // libstdc++ rethrows the very object the pointer holds
    } catch (...) {
        return nullptr;
    }
}

bool attach_cause(const std::exception_ptr& target, std::exception_ptr cause) noexcept {
    if (!target) return false;
    try {
        // Catching by non-const reference lets set_cause modify the stored exception itself,
        // relying on the same rethrow behaviour that exception_object notes.
        std::rethrow_exception(target);
    } catch (CauseHolder& holder) {
        holder.set_cause(std::move(cause));
        return true;
    } catch (...) {
        return false;
    }
}

std::exception_ptr cause_of(const std::exception& e) noexcept {
    // A CauseHolder's cause takes precedence over a nested exception when a type is both.
    if (const auto* holder = dynamic_cast<const CauseHolder*>(&e)) return holder->cause();
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) return nested->nested_ptr();
    return nullptr;
}

bool walk_cause_chain(const std::exception& e,
                      const std::function<bool(const std::exception&)>& visit) {
    // Addresses already visited: a chain that loops back ends with false instead of cycling
    // forever.
    std::vector<const std::exception*> seen;
    const std::exception* current = &e;
    while (current != nullptr) {
        for (const auto* s : seen) {
            if (s == current) return false;
        }
        seen.push_back(current);
        if (visit(*current)) return true;
        // A null cause, or one that is not a std::exception, ends the walk.
        current = exception_object(cause_of(*current));
    }
    return false;
}

std::string demangle(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

std::string type_name(const std::exception& e) { return demangle(typeid(e)); }

std::string short_type_name(const std::exception& e) { return short_type_name(typeid(e)); }

namespace errors_detail {

// Where each "::" outside template arguments and parameter lists begins.
std::vector<std::size_t> scope_separators(std::string_view name) {
    std::vector<std::size_t> at;
    int depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // Depth keeps "::" inside template arguments out: "a::B<c::D>::E" gives separators at 1
        // and 10, but not at 6.
        if (c == '<' || c == '(') {
            ++depth;
        } else if (c == '>' || c == ')') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            at.push_back(i);
            // Skips the second colon of the pair.
            ++i;
        }
    }
    return at;
}

}  // namespace errors_detail

std::string short_type_name(const std::type_info& type) {
    const std::string full = demangle(type);
    const auto separators = errors_detail::scope_separators(full);
    // For "a::B<c::D>::E" this yields "E"; a name with no separator is returned whole.
    return separators.empty() ? full : full.substr(separators.back() + 2);
}

std::string nested_type_name(const std::exception& e) { return nested_type_name(typeid(e)); }

std::string nested_type_name(const std::type_info& type) {
    const std::string full = demangle(type);
    const auto separators = errors_detail::scope_separators(full);
    std::size_t start = separators.empty() ? 0 : separators.back() + 2;
    // Extends the name leftwards while the enclosing segment starts with an uppercase letter: for
    // "a::B<c::D>::E", B is kept and a stops the walk, giving "B<c::D>::E".
    for (auto it = separators.rbegin(); it != separators.rend(); ++it) {
        const std::size_t scope = std::next(it) == separators.rend() ? 0 : *std::next(it) + 2;
        const char first = full[scope];
        if (first < 'A' || first > 'Z') break;
        start = scope;
    }
    return full.substr(start);
}

bool is_cancellation(const std::exception& e) noexcept {
    const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    return se != nullptr && se->code() == boost::asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& p) noexcept {
    const auto* e = exception_object(p);
    return e != nullptr && is_cancellation(*e);
}

const std::exception& ordinary_error(const std::exception_ptr& failure) {
    const std::exception* error = exception_object(failure);
    // Rethrows cancellations and exceptions that are not std::exception, so the caller only
    // handles ordinary failures.
    if (error == nullptr || is_cancellation(*error)) std::rethrow_exception(failure);
    return *error;
}

bool is_timeout_error(const std::exception& e) noexcept {
    if (dynamic_cast<const TimeoutError*>(&e) != nullptr) return true;
    const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    // Accepts the timeout code from both the asio and the generic error categories.
    return se != nullptr && (se->code() == boost::asio::error::timed_out ||
                             se->code() == boost::system::errc::timed_out);
}

bool is_connection_error(const std::exception& e) noexcept {
    if (dynamic_cast<const ConnectionError*>(&e) != nullptr) return true;
    const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    if (se == nullptr) return false;
    const auto code = se->code();
    namespace ae = boost::asio::error;
    namespace errc = boost::system::errc;
    // Matches each connection failure in both the asio and the generic categories, besides the
    // ConnectionError type itself.
    return code == ae::connection_refused || code == ae::connection_reset ||
           code == ae::connection_aborted || code == ae::broken_pipe ||
           code == errc::connection_refused || code == errc::connection_reset ||
           code == errc::connection_aborted || code == errc::broken_pipe;
}

}  // namespace vemo_tools::support
