#pragma once
// The last member of the options aggregates that coroutines take and that own resources.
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
