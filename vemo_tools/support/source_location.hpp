#pragma once
// A call site, captured by a defaulted parameter. std::source_location needs
// __builtin_source_location, which clang 14 lacks, so libstdc++ 12 hides it there; the builtins used
// here exist in GCC and clang alike and are evaluated at the caller, as default arguments are.

#include <cstdint>

namespace vemo_tools::support {

class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            std::uint_least32_t line = __builtin_LINE()) noexcept {
        SourceLocation here;
        here.file_ = file;
        here.function_ = function;
        here.line_ = line;
        return here;
    }

    constexpr SourceLocation() noexcept = default;

    [[nodiscard]] constexpr const char* file_name() const noexcept { return file_; }
    // The bare name of the enclosing function, without its signature.
    [[nodiscard]] constexpr const char* function_name() const noexcept { return function_; }
    [[nodiscard]] constexpr std::uint_least32_t line() const noexcept { return line_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    std::uint_least32_t line_ = 0;
};

}  // namespace vemo_tools::support
