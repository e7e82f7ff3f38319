#pragma once
// Peer tests need node and the npm peers. On a developer machine without them they skip; under CI
// (CI=true) a missing peer means a broken install step, so it fails instead of passing as green.

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vemo_test_paths.hpp"

namespace vemo_test {

// tests/peers of this checkout. Defined out of line: GCC 12 at -O2 gives false array-bounds
// warnings on concatenations with a literal it can see, and their length depends on the checkout.
std::string peers_dir();

inline bool peers_required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace vemo_test

#define VEMO_PEER_UNAVAILABLE(why)                                                   \
    do {                                                                             \
        if (::vemo_test::peers_required()) {                                         \
            GTEST_FAIL() << why << " (CI=true: the peers must be installed)";        \
        } else {                                                                     \
            GTEST_SKIP() << why;                                                     \
        }                                                                            \
    } while (0)
