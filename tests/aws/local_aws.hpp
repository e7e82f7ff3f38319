#pragma once
// The local AWS of tests/peers/aws as peer tests use it: where it is, what it needs, and the test
// credentials it accepts (not secrets).

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/mcp/peer_support.hpp"
#include "vemo_tools/sdk/http/client.hpp"

namespace vemo_test::local_aws {

inline std::string server_js() { return peers_dir() + "/aws/server.mjs"; }

inline constexpr const char* kKeyId = "AKIDLOCALTEST";
inline constexpr const char* kSecret = "LOCAL/TEST+SECRET/KEY";
inline constexpr const char* kToken = "LOCALTESTSESSIONTOKEN";

// A call of the service's control routes (its faults, the log of the requests it received, a
// reset): a GET without a body, else a POST of it. Gives the answer's JSON.
inline boost::asio::awaitable<nlohmann::json> control(std::string url, std::optional<nlohmann::json> body = std::nullopt) {
    vemo_tools::sdk::http::Client client;
    vemo_tools::sdk::http::Request request{.method = body ? "POST" : "GET", .url = vemo_tools::sdk::http::Url::parse(url)};
    if (body) request.body = body->dump();
    vemo_tools::sdk::http::Response r = co_await client.request(std::move(request));
    co_return nlohmann::json::parse(r.body);
}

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
