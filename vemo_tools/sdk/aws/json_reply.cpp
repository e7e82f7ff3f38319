#include "vemo_tools/sdk/aws/json_reply.hpp"

namespace vemo_tools::sdk::aws::detail {

nlohmann::json parse_json_reply(std::string_view text) {
    bool too_deep = false;
    nlohmann::json::parser_callback_t limit = [&](int d, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (d > 64) too_deep = true;
        return !too_deep;
    };
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/false);
    if (too_deep) return nlohmann::json(nlohmann::json::value_t::discarded);
    return j;
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace vemo_tools::sdk::aws::detail
