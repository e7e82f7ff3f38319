/*
 * Starts GoogleTest and supplies the peers directory from a build-time define.
 */
#include <gtest/gtest.h>

#include "tests/vemo_test_peers.hpp"
#include "vemo_test_paths.hpp"

std::string vemo_test::peers_dir() { return VEMO_TEST_PEERS_DIR; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
