#pragma once
// Error kinds of this library and explicit cause chains (the C++ form of `raise X from e`).

#include <exception>
#include <functional>
#include <typeinfo>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vemo_tools::support {

// Holds the explicit cause of an exception. Every error kind of the library derives from it, so
// that a cause can be attached when the error is raised, also after the error object was built.
class CauseHolder {
public:
    [[nodiscard]] const std::exception_ptr& cause() const noexcept { return cause_; }
    void set_cause(std::exception_ptr cause) noexcept { cause_ = std::move(cause); }

protected:
    CauseHolder() = default;
    ~CauseHolder() = default;
    CauseHolder(const CauseHolder&) = default;
    CauseHolder& operator=(const CauseHolder&) = default;

private:
    std::exception_ptr cause_;
};

// A standard exception kind that can carry an explicit cause.
template <class Base>
class Chained : public Base, public CauseHolder {
public:
    using Base::Base;
};

// An exception with a message that is not a std::runtime_error or std::logic_error.
class Exception : public std::exception, public CauseHolder {
public:
    explicit Exception(std::string message = {})
        : message_(std::make_shared<const std::string>(std::move(message))) {}
    [[nodiscard]] const char* what() const noexcept override { return message_->c_str(); }

private:
    std::shared_ptr<const std::string> message_;  // shared: copying an exception must not throw
};

class TimeoutError : public Chained<std::runtime_error> {
public:
    explicit TimeoutError(const std::string& message = {}) : Chained(message) {}
};

// Refused, reset, aborted, broken pipe.
class ConnectionError : public Chained<std::runtime_error> {
public:
    explicit ConnectionError(const std::string& message = {}) : Chained(message) {}
};

// Distinct from std::invalid_argument: a value of the wrong kind rather than a wrong value.
class TypeError : public Chained<std::logic_error> {
public:
    explicit TypeError(const std::string& message = {}) : Chained(message) {}
};

class NotImplementedError : public Chained<std::runtime_error> {
public:
    explicit NotImplementedError(const std::string& message = {}) : Chained(message) {}
};

class ImportError : public Exception {
public:
    using Exception::Exception;
};

// Attaches `cause` to `error` and returns it, ready to throw: `throw with_cause(E{...}, cause)`.
template <class E>
[[nodiscard]] E with_cause(E error, std::exception_ptr cause) {
    static_assert(std::is_base_of_v<CauseHolder, E>, "only library errors carry a cause");
    error.set_cause(std::move(cause));
    return error;
}

// `raise error from cause`.
template <class E>
[[noreturn]] void raise_from(E error, std::exception_ptr cause) {
    throw with_cause(std::move(error), std::move(cause));
}

// Attaches a cause to the exception object that `target` holds (identity kept). Returns false when
// that object cannot carry a cause.
bool attach_cause(const std::exception_ptr& target, std::exception_ptr cause) noexcept;

// The exception object held by `p`, or null for an empty pointer or a non-std exception. The
// object lives as long as any exception_ptr to it.
[[nodiscard]] const std::exception* exception_object(const std::exception_ptr& p) noexcept;

// The explicit cause of `e`: the library's own cause, else a std::nested_exception's nested one.
[[nodiscard]] std::exception_ptr cause_of(const std::exception& e) noexcept;

// Visits `e`, then its explicit causes outermost first, each object at most once (by identity).
// The visitor returns true to stop; the result tells whether it stopped. Exceptions that are not
// std::exception end the walk.
bool walk_cause_chain(const std::exception& e,
                      const std::function<bool(const std::exception&)>& visit);

// The demangled name of a C++ type.
[[nodiscard]] std::string demangle(const std::type_info& type);
// The demangled C++ type of the exception's dynamic type, e.g. "vemo_tools::support::TimeoutError".
[[nodiscard]] std::string type_name(const std::exception& e);
// The same without namespaces or enclosing classes, e.g. "TimeoutError".
[[nodiscard]] std::string short_type_name(const std::exception& e);
// The demangled name of a C++ type without namespaces or enclosing classes.
[[nodiscard]] std::string short_type_name(const std::type_info& type);
// The name within its namespace: enclosing classes kept, e.g. "Outer::InnerError". A name says
// nothing of what encloses it, so this follows the naming rule of this code base: namespaces
// (and functions) are lower-case, classes begin with a capital. A lower-case enclosing class (as
// std's) is dropped like a namespace.
[[nodiscard]] std::string nested_type_name(const std::exception& e);
[[nodiscard]] std::string nested_type_name(const std::type_info& type);

// Cancellation of the awaiting operation (Asio's operation_aborted), as opposed to an ordinary error.
[[nodiscard]] bool is_cancellation(const std::exception_ptr& p) noexcept;
[[nodiscard]] bool is_cancellation(const std::exception& e) noexcept;

// The ordinary error `failure` holds, for a handler that deals with ordinary errors only. What is
// not one passes on: a cancellation, or an exception that is not a std::exception, is rethrown.
// `failure` must not be empty. Usable inside a catch block and after one:
//   catch (...) { const std::exception& e = ordinary_error(std::current_exception()); ... }
[[nodiscard]] const std::exception& ordinary_error(const std::exception_ptr& failure);

// The platform's timeout kind: TimeoutError, or a system_error whose code means "timed out".
[[nodiscard]] bool is_timeout_error(const std::exception& e) noexcept;
// The platform's connection kind: ConnectionError, or a system_error for refused, reset, aborted
// or broken pipe.
[[nodiscard]] bool is_connection_error(const std::exception& e) noexcept;

}  // namespace vemo_tools::support
