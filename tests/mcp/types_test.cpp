// Reading protocol results.

#include <gtest/gtest.h>

#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/sdk/mcp/types.hpp"

namespace {

namespace mcp = vemo_tools::sdk::mcp;
using mcp::Json;

// One content list holds all five block kinds; the block whose type the parser does not know
// ("future") still takes a slot, so the list keeps all five in order.
TEST(McpTypes, CallToolResultContentKinds) {
    auto r = mcp::parse_call_tool_result(Json::parse(R"({
      "content": [
        {"type": "text", "text": "hi", "annotations": {"audience": ["user"], "priority": 0.5}},
        {"type": "image", "data": "AAA=", "mimeType": "image/png"},
        {"type": "resource", "resource": {"uri": "u://1", "blob": "QQ==", "mimeType": "application/x"}},
        {"type": "resource_link", "uri": "u://2", "name": "two"},
        {"type": "future", "x": 1}
      ],
      "isError": true, "structuredContent": {"k": 1}})"));
    // ASSERT, not EXPECT: the std::get calls below index slots 0 to 4 and would read past the end
    // of a shorter list.
    ASSERT_EQ(r.content.size(), 5u);
    EXPECT_EQ(std::get<mcp::TextContent>(r.content[0]).annotations->priority, 0.5);
    EXPECT_EQ(std::get<mcp::ImageContent>(r.content[1]).mime_type, "image/png");
    // A resource carrying "blob" instead of "text" must come out as the blob alternative inside
    // the embedded resource.
    EXPECT_EQ(std::get<mcp::BlobResourceContents>(std::get<mcp::EmbeddedResource>(r.content[2]).resource).blob, "QQ==");
    EXPECT_EQ(std::get<mcp::ResourceLink>(r.content[3]).name, "two");
    // The unknown block keeps its whole JSON in raw, so members the client has no field for, such
    // as "x", can still be read.
    EXPECT_EQ(std::get<mcp::OtherContent>(r.content[4]).raw["x"], 1);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ((*r.structured_content)["k"], 1);
}

// Optional members that are absent come out as empty optionals, never as empty strings.
TEST(McpTypes, ListingsAndCursors) {
    auto t = mcp::parse_list_tools_result(Json::parse(
        R"({"tools":[{"name":"a","inputSchema":{"type":"object","properties":{"z":{},"y":{}}},"annotations":{"title":"A"}}],"nextCursor":"c"})"));
    // The expected dump has "z" before "y", as sent, so the schema must keep its members in the
    // order they arrived rather than sorted by key.
    EXPECT_EQ(t.tools.at(0).input_schema.dump(), R"({"type":"object","properties":{"z":{},"y":{}}})");
    EXPECT_EQ(t.tools[0].annotations->title, "A");
    EXPECT_FALSE(t.tools[0].description.has_value());
    EXPECT_EQ(t.next_cursor, "c");
    auto r = mcp::parse_list_resources_result(Json::parse(R"({"resources":[{"uri":"u","name":"n","size":3}]})"));
    EXPECT_EQ(r.resources.at(0).size, 3);
    EXPECT_FALSE(r.next_cursor.has_value());
}

// The four inputs are a tools member that is not an array, a tool without a name, a top-level
// array, and a hint of the wrong type. Each must raise ProtocolError, not some other exception.
TEST(McpTypes, MalformedResultsAreProtocolErrors) {
    for (const char* text : {R"({"tools":{}})", R"({"tools":[{"inputSchema":{}}]})", R"([])",
                             R"({"tools":[{"name":"a","inputSchema":{},"annotations":{"readOnlyHint":"yes"}}]})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)mcp::parse_list_tools_result(Json::parse(text)), mcp::ProtocolError);
    }
    // The first content item has no uri. The second has a uri that is a number, not a string. Both
    // are rejected.
    EXPECT_THROW((void)mcp::parse_read_resource_result(Json::parse(R"({"contents":[{"text":"t"}]})")), mcp::ProtocolError);
    EXPECT_THROW((void)mcp::parse_read_resource_result(Json::parse(R"({"contents":[{"uri":1,"data":"d"}]})")),
                 mcp::ProtocolError);
    // An initialize result with only a protocolVersion lacks members the parser requires.
    EXPECT_THROW((void)mcp::parse_initialize_result(Json::parse(R"({"protocolVersion":"x"})")), mcp::ProtocolError);
}

// Kinds this client does not model stay whole, for the code that uses them to decide.
TEST(McpTypes, UnknownKindsAreKeptAsSent) {
    // The item has a uri but neither "text" nor a string "blob", so it fits no modelled contents
    // kind.
    const Json item = Json::parse(R"({"uri":"x://a","mimeType":"m","data":{"k":[1,2]}})");
    auto read = mcp::parse_read_resource_result(Json{{"contents", {item}}});
    const auto& other = std::get<mcp::OtherResourceContents>(read.contents.at(0));
    EXPECT_EQ(other.uri, "x://a");
    EXPECT_EQ(other.mime_type, "m");
    // raw must equal the whole item, uri and mimeType included, not just the members left over.
    EXPECT_EQ(other.raw, item);

    const Json block = Json::parse(R"({"type":"hologram","uri":"x://b","frames":[1]})");
    auto call = mcp::parse_call_tool_result(Json{{"content", {block}}});
    const auto& content = std::get<mcp::OtherContent>(call.content.at(0));
    EXPECT_EQ(content.type, "hologram");
    // The type name is kept in its own field and also inside raw.
    EXPECT_EQ(content.raw, block);
}

TEST(McpTypes, McpErrorCarriesCodeMessageData) {
    mcp::McpError e(-32000, "boom", {{"why", "x"}});
    EXPECT_EQ(e.code(), -32000);
    EXPECT_EQ(e.message(), "boom");
    EXPECT_EQ(e.data()["why"], "x");
    // what() is built from both parts as "MCP error <code>: <message>".
    EXPECT_STREQ(e.what(), "MCP error -32000: boom");
}

}  // namespace
