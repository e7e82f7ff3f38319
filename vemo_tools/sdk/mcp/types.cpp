/*
 * Turns the result objects of MCP requests into the typed structs of types.hpp, checking field by
 * field. It throws a ProtocolError that names the first field found missing or mistyped. Small
 * helpers do the lookups: required fields reject absence, while optional ones treat a missing key
 * and null alike. Public readers take their Json by value and move strings and sub-objects out of
 * it. Content blocks of an unknown type, and resource contents with neither text nor blob, are
 * kept whole as raw JSON rather than rejected.
 */
#include "vemo_tools/sdk/mcp/types.hpp"

#include <fmt/format.h>

#include "vemo_tools/sdk/mcp/errors.hpp"

namespace vemo_tools::sdk::mcp {
namespace {

// Gives, for example, "invalid tools/call result from the MCP server: field 'content' is missing
// or of the wrong type". Being noreturn, it ends the failing branch of each check.
[[noreturn]] void bad(std::string_view what, std::string_view field) {
    throw ProtocolError(fmt::format("invalid {} from the MCP server: field '{}' is missing or of the wrong type",
                                    what, field));
}

// Returns its argument so a reader can check and bind in one step; array elements call it for the
// check alone.
Json& object_of(Json& j, std::string_view what) {
    if (!j.is_object()) throw ProtocolError(fmt::format("invalid {} from the MCP server: not an object", what));
    return j;
}

// Strings are moved out of the parsed message, which is not used afterwards.
std::string req_string(Json& j, const char* key, std::string_view what) {
    auto it = j.find(key);
    // A missing key and a non-string value fail alike; an empty string passes.
    if (it == j.end() || !it->is_string()) bad(what, key);
    return std::move(it->get_ref<std::string&>());
}

std::optional<std::string> opt_string(Json& j, const char* key, std::string_view what) {
    auto it = j.find(key);
    // Null counts as absent, so "title": null reads as no title.
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) bad(what, key);
    return std::move(it->get_ref<std::string&>());
}

std::optional<bool> opt_bool(const Json& j, const char* key, std::string_view what) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    // Only a JSON boolean passes: 0, 1 and "true" fail.
    if (!it->is_boolean()) bad(what, key);
    return it->get<bool>();
}

Json& req_array(Json& j, const char* key, std::string_view what) {
    auto it = j.find(key);
    // Returned by reference so callers can move elements out; an empty array passes.
    if (it == j.end() || !it->is_array()) bad(what, key);
    return *it;
}

std::optional<Annotations> opt_annotations(Json& j, std::string_view what) {
    auto it = j.find("annotations");
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_object()) bad(what, "annotations");
    Annotations a;
    // A missing or null audience stays unset, but an empty array gives a set, empty list.
    if (auto au = it->find("audience"); au != it->end() && !au->is_null()) {
        if (!au->is_array()) bad(what, "annotations.audience");
        a.audience.emplace();
        for (const auto& r : *au) {
            if (!r.is_string()) bad(what, "annotations.audience");
            a.audience->push_back(r.get<std::string>());
        }
    }
    if (auto p = it->find("priority"); p != it->end() && !p->is_null()) {
        // Integers and floats alike are read as a double.
        if (!p->is_number()) bad(what, "annotations.priority");
        a.priority = p->get<double>();
    }
    a.last_modified = opt_string(*it, "lastModified", what);
    return a;
}

std::optional<std::string> next_cursor(Json& j, std::string_view what) {
    return opt_string(j, "nextCursor", what);
}

}  // namespace

InitializeResult parse_initialize_result(Json result) {
    constexpr std::string_view what = "initialize result";
    Json& j = object_of(result, what);
    InitializeResult r;
    r.protocol_version = req_string(j, "protocolVersion", what);
    // capabilities may be missing, keeping the empty default object, but any other type fails,
    // null included.
    if (auto c = j.find("capabilities"); c != j.end()) {
        if (!c->is_object()) bad(what, "capabilities");
        r.capabilities = std::move(*c);
    }
    auto si = j.find("serverInfo");
    // serverInfo is required and must be an object with string name and version.
    if (si == j.end() || !si->is_object()) bad(what, "serverInfo");
    r.server_info.name = req_string(*si, "name", what);
    r.server_info.version = req_string(*si, "version", what);
    r.server_info.title = opt_string(*si, "title", what);
    r.instructions = opt_string(j, "instructions", what);
    return r;
}

ListToolsResult parse_list_tools_result(Json result) {
    constexpr std::string_view what = "tools/list result";
    Json& j = object_of(result, what);
    ListToolsResult r;
    Json& tools = req_array(j, "tools", what);
    r.tools.reserve(tools.size());
    for (Json& t : tools) {
        // Each tool must itself be an object; only name and inputSchema are required.
        object_of(t, what);
        Tool tool;
        tool.name = req_string(t, "name", what);
        tool.title = opt_string(t, "title", what);
        tool.description = opt_string(t, "description", what);
        auto schema = t.find("inputSchema");
        if (schema == t.end() || !schema->is_object()) bad(what, "inputSchema");
        tool.input_schema = std::move(*schema);
        // outputSchema is taken as sent with no type check; only null is dropped.
        if (auto os = t.find("outputSchema"); os != t.end() && !os->is_null()) tool.output_schema = std::move(*os);
        if (auto a = t.find("annotations"); a != t.end() && !a->is_null()) {
            if (!a->is_object()) bad(what, "annotations");
            ToolAnnotations ta;
            ta.title = opt_string(*a, "title", what);
            ta.read_only_hint = opt_bool(*a, "readOnlyHint", what);
            ta.destructive_hint = opt_bool(*a, "destructiveHint", what);
            ta.idempotent_hint = opt_bool(*a, "idempotentHint", what);
            ta.open_world_hint = opt_bool(*a, "openWorldHint", what);
            tool.annotations = std::move(ta);
        }
        r.tools.push_back(std::move(tool));
    }
    r.next_cursor = next_cursor(j, what);
    return r;
}

ResourceContents parse_resource_contents(Json item) {
    constexpr std::string_view what = "resource contents";
    object_of(item, what);
    // The branch is chosen by key presence, not type: an item with "text": null goes down the text
    // path and fails there.
    if (!item.contains("text") && !item.contains("blob")) {
        auto it = item.find("uri");
        if (it == item.end() || !it->is_string()) bad(what, "uri");
        auto mime = item.find("mimeType");
        // A mimeType of another type fails; null gives none.
        if (mime != item.end() && !mime->is_null() && !mime->is_string()) bad(what, "mimeType");
        // uri and mimeType are copied here, not moved, so raw keeps the item intact.
        std::string uri = it->get<std::string>();
        std::optional<std::string> mime_type;
        if (mime != item.end() && mime->is_string()) mime_type = mime->get<std::string>();
        return OtherResourceContents{std::move(uri), std::move(mime_type), std::move(item)};
    }
    std::string uri = req_string(item, "uri", what);
    auto mime = opt_string(item, "mimeType", what);
    if (auto t = item.find("text"); t != item.end()) {
        if (!t->is_string()) bad(what, "text");
        return TextResourceContents{std::move(uri), std::move(mime), std::move(t->get_ref<std::string&>())};
    }
    // Reached only when text is absent, so blob is present and b can be dereferenced.
    auto b = item.find("blob");
    if (!b->is_string()) bad(what, "blob");
    return BlobResourceContents{std::move(uri), std::move(mime), std::move(b->get_ref<std::string&>())};
}

Content parse_content(Json block) {
    constexpr std::string_view what = "content block";
    object_of(block, what);
    auto type_field = block.find("type");
    if (type_field == block.end() || !type_field->is_string()) bad(what, "type");
    std::string type = type_field->get<std::string>();  // a copy: an unknown kind keeps the block whole
    // Types match exactly; a "text" block without a string text fails rather than falling back to
    // OtherContent.
    if (type == "text") return TextContent{req_string(block, "text", what), opt_annotations(block, what)};
    if (type == "image")
        return ImageContent{req_string(block, "data", what), req_string(block, "mimeType", what),
                            opt_annotations(block, what)};
    if (type == "audio")
        return AudioContent{req_string(block, "data", what), req_string(block, "mimeType", what),
                            opt_annotations(block, what)};
    if (type == "resource_link")
        return ResourceLink{req_string(block, "uri", what), req_string(block, "name", what),
                            opt_string(block, "description", what), opt_string(block, "mimeType", what),
                            opt_annotations(block, what)};
    if (type == "resource") {
        auto res = block.find("resource");
        // A resource that is present but not an object is rejected by parse_resource_contents,
        // with a message about resource contents.
        if (res == block.end()) bad(what, "resource");
        auto annotations = opt_annotations(block, what);
        return EmbeddedResource{parse_resource_contents(std::move(*res)), std::move(annotations)};
    }
    // Any other type string is kept with the whole block, for the caller to decide.
    return OtherContent{std::move(type), std::move(block)};
}

CallToolResult parse_call_tool_result(Json result) {
    constexpr std::string_view what = "tools/call result";
    Json& j = object_of(result, what);
    CallToolResult r;
    // A missing content gives an empty list; one bad block fails the whole result.
    if (auto c = j.find("content"); c != j.end()) {
        if (!c->is_array()) bad(what, "content");
        r.content.reserve(c->size());
        for (Json& b : *c) r.content.push_back(parse_content(std::move(b)));
    }
    if (auto s = j.find("structuredContent"); s != j.end() && !s->is_null()) r.structured_content = std::move(*s);
    // A missing or null isError reads as false.
    r.is_error = opt_bool(j, "isError", what).value_or(false);
    return r;
}

ListResourcesResult parse_list_resources_result(Json result) {
    constexpr std::string_view what = "resources/list result";
    Json& j = object_of(result, what);
    ListResourcesResult r;
    Json& list = req_array(j, "resources", what);
    r.resources.reserve(list.size());
    for (Json& x : list) {
        object_of(x, what);
        Resource res;
        res.uri = req_string(x, "uri", what);
        res.name = req_string(x, "name", what);
        res.title = opt_string(x, "title", what);
        res.description = opt_string(x, "description", what);
        res.mime_type = opt_string(x, "mimeType", what);
        if (auto s = x.find("size"); s != x.end() && !s->is_null()) {
            // size must be an integer JSON number: 12.0 fails even though it is whole.
            if (!s->is_number_integer()) bad(what, "size");
            res.size = s->get<std::int64_t>();
        }
        res.annotations = opt_annotations(x, what);
        r.resources.push_back(std::move(res));
    }
    r.next_cursor = next_cursor(j, what);
    return r;
}

ReadResourceResult parse_read_resource_result(Json result) {
    constexpr std::string_view what = "resources/read result";
    Json& j = object_of(result, what);
    ReadResourceResult r;
    Json& list = req_array(j, "contents", what);
    r.contents.reserve(list.size());
    // Each element goes through parse_resource_contents, so contents of an unknown kind are kept
    // as OtherResourceContents.
    for (Json& x : list) r.contents.push_back(parse_resource_contents(std::move(x)));
    return r;
}

}  // namespace vemo_tools::sdk::mcp
