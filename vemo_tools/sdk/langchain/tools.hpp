#pragma once
// The LangChain pieces the library hands to its callers: structured tools, the tool exception and
// the tool factory.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::sdk::langchain {

using Json = nlohmann::ordered_json;

// What a tool's call gives back: "content" hands the model the content alone;
// "content_and_artifact" also keeps an artifact for the program, which the model never sees.
enum class ResponseFormat { content, content_and_artifact };

[[nodiscard]] std::string_view to_string(ResponseFormat format) noexcept;
// "content" or "content_and_artifact"; anything else throws std::invalid_argument.
[[nodiscard]] ResponseFormat response_format_from_string(std::string_view text);

struct ToolOutput {
    Json content = "";  // a text, a list of texts, or any JSON value the tool answers with
    std::any artifact;  // empty means none
};

// The tool's asynchronous call, given the call's arguments as a JSON object.
using ToolCoroutine = std::function<boost::asio::awaitable<ToolOutput>(Json arguments)>;

// Raised by a tool to report a failure of the tool's work (as opposed to a fault of the program).
// what() is the text form of the content: a text as it is, any other value as Python shows it
// ("['a', 'b']").
class ToolException : public support::Chained<std::runtime_error> {
public:
    explicit ToolException(Json content);
    [[nodiscard]] const Json& content() const noexcept { return *content_; }

private:
    std::shared_ptr<const Json> content_;  // shared: copying an exception must not throw
};

struct StructuredToolArgs {
    std::string name{};
    std::string description{};
    Json args_schema = Json::object();  // JSON schema of the arguments, kept as given
    ToolCoroutine coroutine{};
    ResponseFormat response_format = ResponseFormat::content;
    std::optional<Json> metadata{};
};

// A named tool with a JSON-schema argument description and an asynchronous call. Copies share
// nothing but the coroutine's captures.
class StructuredTool {
public:
    // An empty name or a missing coroutine throws std::invalid_argument.
    explicit StructuredTool(StructuredToolArgs args);

    [[nodiscard]] const std::string& name() const noexcept { return args_.name; }
    [[nodiscard]] const std::string& description() const noexcept { return args_.description; }
    [[nodiscard]] const Json& args_schema() const noexcept { return args_.args_schema; }
    [[nodiscard]] ResponseFormat response_format() const noexcept { return args_.response_format; }
    [[nodiscard]] const std::optional<Json>& metadata() const noexcept { return args_.metadata; }

    // Awaits the coroutine with `input`, which must be a JSON object (else support::TypeError).
    // With the "content" format the artifact is always empty.
    boost::asio::awaitable<ToolOutput> arun(Json input) const;
    // The content of arun.
    boost::asio::awaitable<Json> ainvoke(Json input) const;

private:
    StructuredToolArgs args_;
};

// The answer of a tool made by `tool`.
using ToolFunction = std::function<boost::asio::awaitable<Json>(Json arguments)>;

// The tool factory: a "content" tool named `name` whose call awaits `fn` and answers with its
// result.
[[nodiscard]] StructuredTool tool(std::string name, std::string description, Json args_schema, ToolFunction fn);

}  // namespace vemo_tools::sdk::langchain
