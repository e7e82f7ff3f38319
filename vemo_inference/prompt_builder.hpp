#pragma once
// Builds the opening messages of a conversation from a system and a user template.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vemo_inference/schema.hpp"

namespace vemo_inference {

struct PromptBuilderOptions {
    std::string system_template = {};
    std::string user_template = {};
};

class PromptBuilder {
public:
    explicit PromptBuilder(PromptBuilderOptions options);

    // A system message (when the system template is not empty), then a user message (when the
    // user template is not empty). Each "{key}" whose key is in `values` (a JSON object) is
    // replaced by the value's text; any other brace is kept as it stands, so code and JSON in a
    // template pass through. std::invalid_argument when `values` is neither an object nor null.
    [[nodiscard]] std::vector<Message> format(const nlohmann::ordered_json& values = nlohmann::ordered_json::object()) const;

    [[nodiscard]] const std::string& system_template() const noexcept { return system_template_; }
    [[nodiscard]] const std::string& user_template() const noexcept { return user_template_; }

private:
    std::string system_template_;
    std::string user_template_;
};

}  // namespace vemo_inference
