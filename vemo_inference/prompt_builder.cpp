/*
 * Renders the system and user templates into messages, replacing each {key} found in a JSON object
 * of values with that value's text. render makes one left-to-right pass. format checks the type of
 * the values and emits one message per non-empty template.
 */
#include "vemo_inference/prompt_builder.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace vemo_inference {

namespace {

// A string goes in without quotes; any other value goes in as compact JSON, e.g. 3 as 3 and [1,2]
// as [1,2].
std::string value_text(const nlohmann::ordered_json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// One left-to-right pass; substituted text is never scanned again.
std::string render(std::string_view tmpl, const nlohmann::ordered_json& values) {
    // Null and an empty object both count as empty, so the template comes back unchanged.
    if (values.empty()) return std::string(tmpl);
    std::string out;
    out.reserve(tmpl.size());
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        const auto open = tmpl.find('{', pos);
        if (open == std::string_view::npos) break;
        const auto close = tmpl.find_first_of("{}", open + 1);
        if (close == std::string_view::npos) break;
        if (tmpl[close] == '{') {  // "{{..." : the inner brace may open a placeholder
            // For example, "{{x}}" with x=1: the first brace is copied and scanning resumes at the
            // second, so {x} becomes 1, the final } is copied, and the result is {1}.
            out.append(tmpl.substr(pos, close - pos));
            pos = close;
            continue;
        }
        const auto key = tmpl.substr(open + 1, close - open - 1);
        out.append(tmpl.substr(pos, open - pos));
        if (const auto it = values.find(key); it != values.end()) {
            out.append(value_text(*it));
        } else {
            // An unknown key keeps its braces and text, e.g. {y} stays {y}.
            out.append(tmpl.substr(open, close - open + 1));
        }
        pos = close + 1;
    }
    // Text after the last placeholder, or an unmatched '{' and everything after it, is copied as
    // it stands.
    out.append(tmpl.substr(pos));
    return out;
}

}  // namespace

PromptBuilder::PromptBuilder(PromptBuilderOptions options)
    : system_template_(std::move(options.system_template)), user_template_(std::move(options.user_template)) {}

std::vector<Message> PromptBuilder::format(const nlohmann::ordered_json& values) const {
    if (!values.is_object() && !values.is_null()) {
        throw std::invalid_argument("prompt values must be a JSON object");
    }
    std::vector<Message> messages;
    if (!system_template_.empty()) messages.push_back(Message::system(render(system_template_, values)));
    if (!user_template_.empty()) messages.push_back(Message::user(render(user_template_, values)));
    return messages;
}

}  // namespace vemo_inference
