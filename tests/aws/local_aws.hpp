#pragma once
// The local AWS of tests/peers/aws as peer tests use it: where it is, what it needs, and the test
// credentials it accepts (not secrets).

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/mcp/peer_support.hpp"

namespace vemo_test::local_aws {

inline std::string server_js() { return peers_dir() + "/aws/server.mjs"; }

inline constexpr const char* kKeyId = "AKIDLOCALTEST";
inline constexpr const char* kSecret = "LOCAL/TEST+SECRET/KEY";
inline constexpr const char* kToken = "LOCALTESTSESSIONTOKEN";

}  // namespace vemo_test::local_aws

// Skips when node, python3 or the npm peers are missing, except under CI=true where that fails.
#define VEMO_REQUIRE_AWS_PEERS()                                                                       \
    do {                                                                                               \
        if (!::vemo_test::find_node()) VEMO_PEER_UNAVAILABLE("node is not installed");                  \
        if (::access((::vemo_test::peers_dir() + "/node_modules/@aws-sdk/client-bedrock-agentcore/package.json").c_str(), \
                     R_OK) != 0)                                                                       \
            VEMO_PEER_UNAVAILABLE("npm peers are not installed (run scripts/bootstrap)");              \
        if (std::system("python3 -c pass >/dev/null 2>&1") != 0) VEMO_PEER_UNAVAILABLE("python3 is not installed"); \
    } while (0)
