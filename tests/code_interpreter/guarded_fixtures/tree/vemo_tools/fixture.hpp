// A header for the tests of check_guarded_types.cmake: two guarded types and a plain one.
#pragma once
#include <string>

#include "vemo_tools/support/options_guard.hpp"

namespace fixture {

struct Options {
    std::string text;
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

struct Args {
    std::string text;
    // Not the last line of the struct: the guard need not be.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;

    [[nodiscard]] bool empty() const { return text.empty(); }
};

struct Plain {
    std::string text;
};

}  // namespace fixture
