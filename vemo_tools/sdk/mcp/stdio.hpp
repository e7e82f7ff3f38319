#pragma once
// The stdio transport: the server is a child process spoken to over its standard input and output,
// one JSON message per line.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vemo_tools/sdk/mcp/session.hpp"
#include "vemo_tools/sdk/mcp/transport.hpp"
#include "vemo_tools/support/options_guard.hpp"

namespace vemo_tools::sdk::mcp {

// Host variables every server receives (unless its environment gives them other values).
inline constexpr std::array<std::string_view, 6> DEFAULT_INHERITED_ENV_VARS = {"HOME", "LOGNAME", "PATH",
                                                                               "SHELL", "TERM", "USER"};

// How long close() waits for the server to exit after its input is closed, and again after SIGTERM,
// before it sends SIGKILL.
inline constexpr Seconds PROCESS_TERMINATION_TIMEOUT{2.0};

struct StdioServerParameters {
    std::string command;
    std::vector<std::string> args;
    // Variables of the server's environment, over DEFAULT_INHERITED_ENV_VARS of the host; no other
    // host variable is passed.
    std::optional<std::vector<std::pair<std::string, std::string>>> env;
    std::optional<std::string> cwd;
    std::string encoding = "utf-8";
    std::string encoding_error_handler = "strict";
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;

    // From a configuration's stdio keys. Keys it does not know are ignored; a value of the wrong
    // kind is a support::TypeError.
    [[nodiscard]] static StdioServerParameters from_json(const Json& config);
};

// Starts the server: argv is executed directly (no shell), found on the PATH of the server's own
// environment; its standard error is the host's. Lines on its standard output that are not JSON
// (log banners) are skipped. Fails with std::system_error when the process
// cannot be started, std::invalid_argument for an unknown encoding or error handler.
boost::asio::awaitable<std::unique_ptr<Transport>> stdio_client(StdioServerParameters params);

}  // namespace vemo_tools::sdk::mcp
