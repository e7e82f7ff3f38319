#pragma once
// Protocol types of the client side: what the session sends and what it reads from results.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vemo_tools/support/options_guard.hpp"

namespace vemo_tools::sdk::mcp {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view LATEST_PROTOCOL_VERSION = "2025-06-18";
// Newest first; the client offers the first and accepts any of them in the server's answer.
inline constexpr std::array<std::string_view, 3> SUPPORTED_PROTOCOL_VERSIONS = {
    "2025-06-18", "2025-03-26", "2024-11-05"};

struct Implementation {
    std::string name;
    std::string version;
    std::optional<std::string> title;
};

struct InitializeResult {
    std::string protocol_version;
    Json capabilities = Json::object();
    Implementation server_info;
    std::optional<std::string> instructions;
};

struct Annotations {
    std::optional<std::vector<std::string>> audience;
    std::optional<double> priority;
    std::optional<std::string> last_modified;
};

struct ToolAnnotations {
    std::optional<std::string> title;
    std::optional<bool> read_only_hint;
    std::optional<bool> destructive_hint;
    std::optional<bool> idempotent_hint;
    std::optional<bool> open_world_hint;
};

struct Tool {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    Json input_schema = Json::object();  // as the server sent it
    std::optional<Json> output_schema;
    std::optional<ToolAnnotations> annotations;
};

struct ListToolsResult {
    std::vector<Tool> tools;
    std::optional<std::string> next_cursor;
};

struct TextResourceContents {
    std::string uri;
    std::optional<std::string> mime_type;
    std::string text;
    // GCC 12 crashes on a braced temporary of these contents in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

struct BlobResourceContents {
    std::string uri;
    std::optional<std::string> mime_type;
    std::string blob;  // base64, as sent
    // GCC 12 crashes on a braced temporary of these contents in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// Contents with neither "text" nor "blob", kept as sent: whoever uses them decides.
struct OtherResourceContents {
    std::string uri;
    std::optional<std::string> mime_type;
    Json raw;
    // GCC 12 crashes on a braced temporary of these contents in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

using ResourceContents = std::variant<TextResourceContents, BlobResourceContents, OtherResourceContents>;

struct TextContent {
    std::string text;
    std::optional<Annotations> annotations;
};

struct ImageContent {
    std::string data;  // base64
    std::string mime_type;
    std::optional<Annotations> annotations;
};

struct AudioContent {
    std::string data;  // base64
    std::string mime_type;
    std::optional<Annotations> annotations;
};

struct ResourceLink {
    std::string uri;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;
    std::optional<Annotations> annotations;
};

struct EmbeddedResource {
    ResourceContents resource;
    std::optional<Annotations> annotations;
};

// A content block of a kind this client does not model, kept as sent.
struct OtherContent {
    std::string type;
    Json raw;
};

using Content =
    std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource, OtherContent>;

struct CallToolResult {
    std::vector<Content> content;
    std::optional<Json> structured_content;
    bool is_error = false;
};

struct Resource {
    std::string uri;
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;
    std::optional<std::int64_t> size;
    std::optional<Annotations> annotations;
};

struct ListResourcesResult {
    std::vector<Resource> resources;
    std::optional<std::string> next_cursor;
};

struct ReadResourceResult {
    std::vector<ResourceContents> contents;
};

// Readers of result objects; they throw ProtocolError naming the missing or mistyped field. Values
// are moved out of the argument, not copied: pass an rvalue where the message is not needed again.
[[nodiscard]] InitializeResult parse_initialize_result(Json result);
[[nodiscard]] ListToolsResult parse_list_tools_result(Json result);
[[nodiscard]] CallToolResult parse_call_tool_result(Json result);
[[nodiscard]] ListResourcesResult parse_list_resources_result(Json result);
[[nodiscard]] ReadResourceResult parse_read_resource_result(Json result);
[[nodiscard]] Content parse_content(Json block);
[[nodiscard]] ResourceContents parse_resource_contents(Json item);

}  // namespace vemo_tools::sdk::mcp
