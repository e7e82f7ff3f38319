// MCP results as a server sends them, read into the protocol records and handed to the LangChain
// adapter.
#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/mcp/client/langchain/client.hpp"
#include "vemo_tools/sdk/mcp/types.hpp"
#include "vemo_tools/support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace mcp = vemo_tools::sdk::mcp;
    using vemo_tools::mcp::client::langchain::LangchainMCPClient;
    // The adapter is built once for the whole run, with a single server configuration, and shared
    // by every input; only its conversion of a tool call's result is used here.
    static const auto adapter = [] {
        namespace client = vemo_tools::mcp::client;
        auto servers = std::make_shared<client::MCPServers>();
        (*servers)["unused"] = std::make_shared<client::MCPConfiguration>(client::MCPConfiguration{{"command", "true"}});
        return LangchainMCPClient::create(std::move(servers));
    }();
    if (size == 0) return 0;
    // The first byte only picks the reader, and the rest is the JSON text; an empty input has no
    // byte to pick with, so it is skipped.
    const auto text = vemo_fuzz::text(data + 1, size - 1);
    nlohmann::ordered_json value;
    try {
        // Text the JSON reader refuses ends the input here, so only parsed values reach the
        // protocol readers.
        value = vemo_tools::support::parse_json(text);
    } catch (const vemo_tools::support::JsonError&) {
        return 0;
    }
    vemo_fuzz::reading([&] {
        // For example, byte 11 gives 5 and goes to parse_content, and byte 6 gives 0: a call-tool
        // result that is parsed and then converted by the adapter.
        switch (data[0] % 6) {
            case 0: (void)adapter->_convert_call_tool_result(mcp::parse_call_tool_result(std::move(value))); break;
            case 1: (void)mcp::parse_list_tools_result(std::move(value)); break;
            case 2: (void)mcp::parse_read_resource_result(std::move(value)); break;
            case 3: (void)mcp::parse_list_resources_result(std::move(value)); break;
            case 4: (void)mcp::parse_initialize_result(std::move(value)); break;
            default: (void)mcp::parse_content(std::move(value)); break;
        }
    });
    return 0;
}
