#pragma once
// The MCP client for LangChain callers: tools become structured tools, read resources become blobs.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vemo_tools/mcp/client/client.hpp"
#include "vemo_tools/sdk/langchain/blob.hpp"
#include "vemo_tools/sdk/langchain/tools.hpp"
#include "vemo_tools/support/types.hpp"

namespace vemo_tools::mcp::client::langchain {

namespace lc = sdk::langchain;

// The artifact of an adapted tool's call: std::vector<NonTextContent>, every content item that is
// not text (images, embedded resources and any other kind), in the result's order.
using NonTextContent = sdk::mcp::Content;

class LangchainMCPClient : public BasicMCPClient<lc::StructuredTool, lc::Blob> {
public:
    static constexpr support::Seconds DEFAULT_RESOURCE_FETCH_TIMEOUT{10};

    using BasicMCPClient::BasicMCPClient;
    [[nodiscard]] static std::shared_ptr<LangchainMCPClient> create(std::shared_ptr<MCPServers> servers);

    // Bound on the adapter's own read of a resource (session, handshake, read, close and
    // decoding), read at every read; must be positive.
    support::Seconds RESOURCE_FETCH_TIMEOUT = DEFAULT_RESOURCE_FETCH_TIMEOUT;

    // Text items give the content: "" for none, the text for one, the list of texts for more.
    // Other items give the artifact (empty for none). An error result throws lc::ToolException
    // with the content and drops the artifact.
    virtual lc::ToolOutput _convert_call_tool_result(sdk::mcp::CallToolResult call_tool_result);

protected:
    // A "content_and_artifact" tool whose every call opens a new session to the server, calls the
    // tool by name with the call's arguments and converts the result after the session has
    // closed. The tool keeps this client and `config` alive.
    lc::StructuredTool _process_tool(MCPTool tool, const ConfigurationPtr& config) override;
    // Reads the item's URI again in a session of its own, within RESOURCE_FETCH_TIMEOUT, and
    // makes a blob of that content with the item's MIME type, its URI as path and
    // {"uri": uri} as metadata. A blob's base64 is decoded leniently (characters outside the
    // alphabet are dropped); what remains invalid throws std::invalid_argument.
    boost::asio::awaitable<lc::Blob> _process_resource(sdk::mcp::ResourceContents resource,
                                                       ConfigurationPtr config) override;
};

}  // namespace vemo_tools::mcp::client::langchain

namespace vemo_tools::mcp::client {
extern template class BasicMCPClient<sdk::langchain::StructuredTool, sdk::langchain::Blob>;
}
