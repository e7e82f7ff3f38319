/*
 * Tests the langchain SDK pieces without a server: the text form of ToolException, how
 * StructuredTool is built and called in both response formats, the tool factory, the string round
 * trip of ResponseFormat, and Blob::from_data. Each coroutine under test is driven to its end by
 * run, which spawns it on a fresh io_context and returns or rethrows its result. echo_tool is the
 * shared fixture tool. Its coroutine always offers an artifact, so the tests can see whether a
 * response format keeps that artifact or drops it.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "vemo_tools/sdk/langchain/blob.hpp"
#include "vemo_tools/sdk/langchain/tools.hpp"

namespace lc = vemo_tools::sdk::langchain;
using lc::Json;

namespace {

// Runs one awaitable to completion on its own io_context. Because of use_future, get() rethrows
// any exception the coroutine ended with, so EXPECT_THROW around run sees tool errors directly.
template <class Awaitable>
auto run(Awaitable a) {
    boost::asio::io_context ctx;
    auto fut = boost::asio::co_spawn(ctx, std::move(a), boost::asio::use_future);
    // ctx.run returns only once the spawned coroutine has finished, so fut.get below never blocks.
    ctx.run();
    return fut.get();
}

// The content is the "text" argument, or an empty string when that key is absent. The artifact is
// always the string "artifact", so only the response format decides whether it survives.
lc::StructuredTool echo_tool(lc::ResponseFormat format) {
    lc::ToolCoroutine call = [](Json args) -> boost::asio::awaitable<lc::ToolOutput> {
        co_return lc::ToolOutput{args.value("text", ""), std::any(std::string("artifact"))};
    };
    return lc::StructuredTool({.name = "echo",
                               .description = "Echoes.",
                               .args_schema = Json::object(),
                               .coroutine = std::move(call),
                               .response_format = format,
                               .metadata = std::nullopt});
}

}  // namespace

TEST(ToolException, WhatIsTheTextFormOfItsContent) {
    EXPECT_STREQ(lc::ToolException("boom").what(), "boom");
    // A JSON array renders in single-quoted list form, for example ['a', 'b'], not as JSON text.
    EXPECT_STREQ(lc::ToolException(Json::array({"a", "b"})).what(), "['a', 'b']");
    EXPECT_STREQ(lc::ToolException("").what(), "");
    // content() keeps the original JSON value, not its text form.
    EXPECT_EQ(lc::ToolException(Json::array({"a"})).content(), Json::array({"a"}));
}

TEST(StructuredTool, ArtifactKeptOnlyForContentAndArtifact) {
    auto with = echo_tool(lc::ResponseFormat::content_and_artifact);
    lc::ToolOutput out = run(with.arun(Json{{"text", "hi"}}));
    EXPECT_EQ(out.content, "hi");
    EXPECT_EQ(std::any_cast<std::string>(out.artifact), "artifact");

    auto without = echo_tool(lc::ResponseFormat::content);
    out = run(without.arun(Json{{"text", "hi"}}));
    // With the plain content format, the artifact the coroutine returned is dropped.
    EXPECT_FALSE(out.artifact.has_value());
    // ainvoke yields only the content: here "x", taken from the text argument.
    EXPECT_EQ(run(without.ainvoke(Json{{"text", "x"}})), "x");
}

TEST(StructuredTool, RejectsBadConstructionAndNonObjectInput) {
    // An empty name is refused, and so is an empty coroutine even when a name is given.
    EXPECT_THROW(lc::StructuredTool({.name = "", .coroutine = {}}), std::invalid_argument);
    EXPECT_THROW(lc::StructuredTool({.name = "t", .coroutine = {}}), std::invalid_argument);
    auto t = echo_tool(lc::ResponseFormat::content);
    // arun requires a JSON object. An array raises TypeError inside the coroutine, and run
    // rethrows it.
    EXPECT_THROW(run(t.arun(Json::array())), vemo_tools::support::TypeError);
}

TEST(ToolFactory, MakesAContentToolFromAFunction) {
    lc::ToolFunction fn = [](Json args) -> boost::asio::awaitable<Json> {
        co_return "ran " + args.at("code").get<std::string>();
    };
    Json schema = {{"type", "object"}, {"properties", {{"code", {{"type", "string"}}}}}};
    auto t = lc::tool("execute_code_tool", "Runs code.", schema, fn);
    EXPECT_EQ(t.name(), "execute_code_tool");
    EXPECT_EQ(t.description(), "Runs code.");
    EXPECT_EQ(t.args_schema(), schema);
    // tool() always builds a content-only tool.
    EXPECT_EQ(t.response_format(), lc::ResponseFormat::content);
    EXPECT_EQ(run(t.ainvoke(Json{{"code", "x"}})), "ran x");
    // An empty ToolFunction is refused when the tool is made, not when it is called.
    EXPECT_THROW((void)lc::tool("t", "d", Json::object(), lc::ToolFunction{}), std::invalid_argument);
}

TEST(ResponseFormat, RoundTripsItsText) {
    for (auto f : {lc::ResponseFormat::content, lc::ResponseFormat::content_and_artifact})
        EXPECT_EQ(lc::response_format_from_string(lc::to_string(f)), f);
    // Only the texts that to_string produces parse back. "artifact" alone is refused.
    EXPECT_THROW((void)lc::response_format_from_string("artifact"), std::invalid_argument);
}

TEST(Blob, FromDataKeepsWhatItIsGiven) {
    auto b = lc::Blob::from_data("hello", lc::BlobKind::text,
                                 {.mime_type = "text/plain", .path = "test://a", .metadata = {{"uri", "test://a"}}});
    EXPECT_EQ(b.data, "hello");
    EXPECT_EQ(b.kind, lc::BlobKind::text);
    EXPECT_EQ(b.mimetype, "text/plain");
    EXPECT_EQ(b.path, "test://a");
    EXPECT_EQ(b.metadata, (Json{{"uri", "test://a"}}));
    // encoding defaults to utf-8 when the options do not give one.
    EXPECT_EQ(b.encoding, "utf-8");
    auto raw = lc::Blob::from_data(std::string("\0\1", 2), lc::BlobKind::bytes);
    // The size of 2 shows that the data is kept whole past its zero byte.
    EXPECT_EQ(raw.data.size(), 2u);
    // Without options, mimetype stays unset and metadata stays empty.
    EXPECT_FALSE(raw.mimetype);
    EXPECT_TRUE(raw.metadata.empty());
}
