// A header for the tests of check_guarded_types.cmake: a guard in a struct nested in a class,
// which the check cannot tell from a namespace-scope one.
#pragma once
#include <string>

#include "vemo_tools/support/options_guard.hpp"

namespace fixture {

struct Options {
    std::string text;
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

class Outer {
public:
    struct Inner {
        std::string text;
        VEMO_TOOLS_NAME_OPTIONS_FIRST;
    };
};

}  // namespace fixture
