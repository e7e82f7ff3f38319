/*
 * Wraps asynchronous tool calls in StructuredTool. arun checks that the input is a JSON object,
 * awaits a copy of the coroutine and, under the "content" format, drops the artifact; ainvoke
 * keeps only the content. tool() adapts a plain JSON-returning function into a coroutine with no
 * artifact, and ToolException derives its message from its content.
 */
#include "vemo_tools/sdk/langchain/tools.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "vemo_tools/support/text.hpp"

namespace vemo_tools::sdk::langchain {

namespace {

// A string is shown as its bare text; any other JSON value is shown in Python's repr form.
std::string content_text(const Json& content) {
    return content.is_string() ? content.get<std::string>() : support::py_repr(content);
}

}  // namespace

std::string_view to_string(ResponseFormat format) noexcept {
    return format == ResponseFormat::content ? "content" : "content_and_artifact";
}

ResponseFormat response_format_from_string(std::string_view text) {
    if (text == "content") return ResponseFormat::content;
    if (text == "content_and_artifact") return ResponseFormat::content_and_artifact;
    // The rejected text appears in Python repr form, quotes included.
    throw std::invalid_argument(fmt::format("Unknown response format: {}", support::py_repr(text)));
}

ToolException::ToolException(Json content)
    : Chained(content_text(content)), content_(std::make_shared<const Json>(std::move(content))) {}

StructuredTool::StructuredTool(StructuredToolArgs args) : args_(std::move(args)) {
    if (args_.name.empty()) throw std::invalid_argument("A tool needs a name.");
    if (!args_.coroutine) throw std::invalid_argument(fmt::format("Tool {} has no coroutine.", args_.name));
}

boost::asio::awaitable<ToolOutput> StructuredTool::arun(Json input) const {
    if (!input.is_object())
        throw support::TypeError(
            fmt::format("Tool {} takes a JSON object of arguments, not {}", args_.name, input.type_name()));
    // Copied: the tool may be destroyed while the call runs.
    ToolCoroutine coroutine = args_.coroutine;
    // The format is read before the await for the same reason as the copy above: args_ may no
    // longer exist once the call resumes.
    const ResponseFormat format = args_.response_format;
    ToolOutput output = co_await coroutine(std::move(input));
    if (format == ResponseFormat::content) output.artifact.reset();
    co_return output;
}

boost::asio::awaitable<Json> StructuredTool::ainvoke(Json input) const {
    ToolOutput output = co_await arun(std::move(input));
    co_return std::move(output.content);
}

StructuredTool tool(std::string name, std::string description, Json args_schema, ToolFunction fn) {
    // The check comes before wrapping, because the wrapping lambda is never empty and would pass
    // StructuredTool's own check even when `fn` is empty.
    if (!fn) throw std::invalid_argument(fmt::format("Tool {} has no function.", name));
    ToolCoroutine coroutine = [fn = std::move(fn)](Json arguments) -> boost::asio::awaitable<ToolOutput> {
        // arun keeps this coroutine object, and so `fn`, alive for the whole call.
        Json content = co_await fn(std::move(arguments));
        co_return ToolOutput{std::move(content), {}};
    };
    StructuredToolArgs args{.name = std::move(name),
                            .description = std::move(description),
                            .args_schema = std::move(args_schema),
                            .coroutine = std::move(coroutine),
                            .response_format = ResponseFormat::content,
                            .metadata = std::nullopt};
    return StructuredTool(std::move(args));
}

}  // namespace vemo_tools::sdk::langchain
