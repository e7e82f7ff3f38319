#pragma once
// The last data member of the aggregates that own resources and that coroutines take by value: the
// options of the operations, and the arguments of the steps a derived class may hide and call.
// tests/code_interpreter/guarded_types.txt lists every type that has it; the README's list and the
// compile tests follow that list, and a test fails when a struct of the headers has the guard but is
// not listed there, or the other way round.
//
// GCC 12 destroys an aggregate temporary made inside a co_await expression twice (its members'
// destructors run on the wrong objects): `co_await sandbox->execute_code(code, {.timeout = 45s})`
// compiles and crashes at run time, as does `ExecuteCodeOptions{...}` written in the call. This
// member's initializer makes GCC 12 refuse every such temporary instead, with the error "array used
// as initializer" at the closing brace of the coroutine. Name the options first:
//
//   ExecuteCodeOptions options{.timeout = 45s};
//   auto result = co_await sandbox->execute_code(code, std::move(options));
//
// Other compilers take both forms; the member takes no room and is never named.

#include <initializer_list>

namespace vemo_tools::support {

struct NameOptionsFirst {
    constexpr NameOptionsFirst() noexcept = default;
    constexpr NameOptionsFirst(std::initializer_list<int>) noexcept {}
    friend constexpr bool operator==(NameOptionsFirst, NameOptionsFirst) noexcept { return true; }
};

}  // namespace vemo_tools::support

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
// The initializer list is what GCC 12 cannot place in a coroutine frame.
#define VEMO_TOOLS_NAME_OPTIONS_FIRST \
    [[no_unique_address]] ::vemo_tools::support::NameOptionsFirst name_options_first_ = {0}
#else
#define VEMO_TOOLS_NAME_OPTIONS_FIRST \
    [[no_unique_address]] ::vemo_tools::support::NameOptionsFirst name_options_first_ = {}
#endif
