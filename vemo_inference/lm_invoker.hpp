#pragma once
// The interface through which a caller reaches a language model.

#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vemo_inference/schema.hpp"
#include "vemo_tools/sdk/langchain/tools.hpp"
#include "vemo_tools/support/options_guard.hpp"

namespace vemo_inference {

struct InvokeOptions {
    // Options for the model call, handed on as given.
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

// What a model returns: as a rule an LMOutput; an invoker may also answer with plain text.
using LMResponse = std::variant<LMOutput, std::string>;

class BaseLMInvoker {
public:
    virtual ~BaseLMInvoker() = default;
    BaseLMInvoker(const BaseLMInvoker&) = delete;
    BaseLMInvoker& operator=(const BaseLMInvoker&) = delete;

    // Replaces every tool the invoker offers to the model.
    virtual void set_tools(std::vector<vemo_tools::sdk::langchain::StructuredTool> tools) = 0;

    // Sends the conversation to the model and returns its response.
    virtual boost::asio::awaitable<LMResponse> invoke(std::vector<Message> prompt,
                                                      InvokeOptions options = InvokeOptions()) = 0;

protected:
    BaseLMInvoker() = default;
};

}  // namespace vemo_inference
