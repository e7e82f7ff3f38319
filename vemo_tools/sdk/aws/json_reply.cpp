#include "vemo_tools/sdk/aws/json_reply.hpp"

#include "vemo_tools/support/json.hpp"

namespace vemo_tools::sdk::aws::detail {

nlohmann::json parse_json_reply(std::string_view text, bool padded) {
    // The services' replies nest a few levels; anything far deeper is not one of them.
    const support::JsonParseOptions options{.max_depth = 64, .padded = padded};
    try {
        return support::parse_json<nlohmann::json>(text, options);
    } catch (const support::JsonError&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace vemo_tools::sdk::aws::detail
