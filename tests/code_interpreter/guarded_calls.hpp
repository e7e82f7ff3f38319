#pragma once
// What the calls of guarded_types.txt name besides the headers listed there: the aliases of the
// types, the headers of the calls, and `some<T>()`, any object of type T. The generated source that
// makes the calls is compiled, never linked or run.
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vemo_tools/mcp/client/client.hpp"
#include "vemo_tools/sdk/http/client.hpp"
#include "vemo_tools/sdk/opensandbox/sandbox.hpp"

// The Pydantic sandbox, whose calls are among them, is deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace asio = boost::asio;
namespace cs = vemo_tools::code_interpreter::code_sandbox;
namespace ci = vemo_tools::code_interpreter::code_interpreter;
namespace inference = vemo_inference;
namespace e2b = vemo_tools::sdk::e2b;
namespace os = vemo_tools::sdk::opensandbox;
namespace aws = vemo_tools::sdk::aws;
namespace mcp = vemo_tools::sdk::mcp;
namespace http = vemo_tools::sdk::http;

// Declared only: nothing here is linked.
template <class T>
T& some();

// A client derived from the library's, which calls its resource hook as a derived class may.
struct ResourceHook : vemo_tools::mcp::client::MCPClient {
    using MCPClient::_process_resource;
};
