/*
 * Adapts MCP to LangChain types. Each listed tool becomes a structured tool whose coroutine opens
 * a new session for every call. Each read resource becomes a blob built from a second, timed read
 * of its URI. Call results are split: text becomes the content and every other item becomes the
 * artifact. The explicit instantiation compiles BasicMCPClient's members for these types once,
 * matching the header's extern declaration.
 */
#include "vemo_tools/mcp/client/langchain/client.hpp"

#include <string>
#include <utility>
#include <variant>

#include "vemo_tools/mcp/client/client_impl.hpp"
#include "vemo_tools/support/base64.hpp"

namespace vemo_tools::mcp::client {
template class BasicMCPClient<sdk::langchain::StructuredTool, sdk::langchain::Blob>;
}

namespace vemo_tools::mcp::client::langchain {

namespace asio = boost::asio;
using lc::Json;

namespace {

// Holds what the second read yields: the raw bytes, and whether they came from text or from
// decoded base64.
struct Content {
    support::Bytes data;
    lc::BlobKind kind;
};

asio::awaitable<Content> read_content(ConfigurationPtr config, std::string uri) {
    // uri is captured by reference; the lambda is awaited before read_content returns, so the
    // string outlives it.
    auto read = [&uri](ClientSession& session) -> asio::awaitable<sdk::mcp::ReadResourceResult> {
        co_await session.initialize();
        co_return co_await session.read_resource(uri);
    };
    sdk::mcp::ReadResourceResult result = co_await with_session(*config, std::move(read));
    if (result.contents.empty()) throw std::out_of_range("list index out of range");
    auto& first = result.contents.front();
    // Text keeps its characters as bytes, a blob's base64 is decoded leniently, and any other
    // alternative of the contents variant is rejected with its URI in the message.
    if (auto* text = std::get_if<sdk::mcp::TextResourceContents>(&first))
        co_return Content{std::move(text->text), lc::BlobKind::text};
    if (auto* blob = std::get_if<sdk::mcp::BlobResourceContents>(&first))
        co_return Content{support::base64_decode_lenient(blob->blob), lc::BlobKind::bytes};
    throw std::invalid_argument("Unsupported content type for URI " + uri);
}

}  // namespace

std::shared_ptr<LangchainMCPClient> LangchainMCPClient::create(std::shared_ptr<MCPServers> servers) {
    return make_mcp_client<LangchainMCPClient>(std::move(servers));
}

lc::ToolOutput LangchainMCPClient::_convert_call_tool_result(sdk::mcp::CallToolResult call_tool_result) {
    std::vector<std::string> texts;
    std::vector<NonTextContent> non_text;
    // The partition keeps each side in the result's order: for example, text a, an image, then
    // text b give the content ["a","b"] and an artifact holding the one image.
    for (auto& item : call_tool_result.content) {
        if (auto* text = std::get_if<sdk::mcp::TextContent>(&item))
            texts.push_back(std::move(text->text));
        else
            non_text.push_back(std::move(item));
    }
    // One text becomes a plain string instead of a one-element list, and no text becomes "".
    Json content = texts.empty() ? Json("") : texts.size() == 1 ? Json(std::move(texts.front())) : Json(texts);
    // The error check comes after the content is built, so the exception carries the same texts;
    // the non-text items are dropped.
    if (call_tool_result.is_error) throw lc::ToolException(std::move(content));
    lc::ToolOutput output{std::move(content), {}};
    // The artifact stays default-constructed when there are no other items.
    if (!non_text.empty()) output.artifact = std::move(non_text);
    return output;
}

lc::StructuredTool LangchainMCPClient::_process_tool(MCPTool tool, const ConfigurationPtr& config) {
    // The downcast holds because this override runs on a LangchainMCPClient; the shared pointer
    // keeps the client alive as long as the tool's coroutine.
    auto self = std::static_pointer_cast<LangchainMCPClient>(shared_from_this());
    // The record is shared, not copied, by every call of the coroutine.
    auto record = std::make_shared<const MCPTool>(std::move(tool));
    // self, record and config are captured by value, so they live as long as the tool and not only
    // as long as the listing.
    lc::ToolCoroutine call = [self, record, config](Json arguments) -> asio::awaitable<lc::ToolOutput> {
        // The references stay valid because the lambda is awaited within the outer coroutine;
        // arguments is moved into call_tool, so each call consumes its own copy.
        auto request = [&record, &arguments](ClientSession& session) -> asio::awaitable<sdk::mcp::CallToolResult> {
            co_await session.initialize();
            co_return co_await session.call_tool(record->name, std::move(arguments));
        };
        sdk::mcp::CallToolResult result = co_await with_session(*config, std::move(request));
        // Conversion runs after with_session has returned, so the session is already closed; the
        // virtual call reaches any derived _convert_call_tool_result.
        co_return self->_convert_call_tool_result(std::move(result));
    };
    std::optional<Json> metadata;
    // Without annotations the metadata stays none; with them, all five keys are present, with null
    // for each unset field.
    if (record->annotations) {
        const auto& a = *record->annotations;
        // The field names and nulls of the protocol record, as its dump gives them.
        metadata = Json{{"title", a.title ? Json(*a.title) : Json()},
                        {"readOnlyHint", a.read_only_hint ? Json(*a.read_only_hint) : Json()},
                        {"destructiveHint", a.destructive_hint ? Json(*a.destructive_hint) : Json()},
                        {"idempotentHint", a.idempotent_hint ? Json(*a.idempotent_hint) : Json()},
                        {"openWorldHint", a.open_world_hint ? Json(*a.open_world_hint) : Json()}};
    }
    // A missing description becomes an empty string, and the tool's parameters serve as its
    // argument schema.
    return lc::StructuredTool({.name = record->name,
                               .description = record->description.value_or(""),
                               .args_schema = record->parameters,
                               .coroutine = std::move(call),
                               .response_format = lc::ResponseFormat::content_and_artifact,
                               .metadata = std::move(metadata)});
}

asio::awaitable<lc::Blob> LangchainMCPClient::_process_resource(sdk::mcp::ResourceContents resource,
                                                                ConfigurationPtr config) {
    // The value is copied once at the start, so a change to RESOURCE_FETCH_TIMEOUT made during
    // this read does not affect it.
    const support::Seconds timeout = RESOURCE_FETCH_TIMEOUT;
    // Both alternatives of ResourceContents carry uri and mime_type, so one generic lambda reads
    // either.
    auto [uri, mime_type] = std::visit(
        [](auto& item) { return std::pair<std::string, std::optional<std::string>>(item.uri, item.mime_type); },
        resource);
    // The given item supplies only the URI and the MIME type; the data comes from a fresh read
    // with the configuration passed in.
    auto read = read_content(std::move(config), uri);
    // The timeout bounds the whole second read, including opening and closing its session.
    Content content = co_await support::with_timeout(std::move(read), timeout);
    lc::BlobOptions options{.mime_type = std::move(mime_type), .path = uri, .metadata = Json{{"uri", uri}}};
    co_return lc::Blob::from_data(std::move(content.data), content.kind, std::move(options));
}

}  // namespace vemo_tools::mcp::client::langchain
