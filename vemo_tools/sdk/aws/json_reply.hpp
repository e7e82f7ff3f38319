#pragma once
// Internal to the AWS layer: the one place that parses JSON replies of services.

#include <nlohmann/json.hpp>

#include <string_view>

namespace vemo_tools::sdk::aws::detail {

// The parsed reply, or a discarded value (is_discarded()) when the text is not JSON. Nesting
// deeper than 64 levels counts as not JSON.
[[nodiscard]] nlohmann::json parse_json_reply(std::string_view text);

// A string member of an object, none when absent or of another type.
[[nodiscard]] std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key);

}  // namespace vemo_tools::sdk::aws::detail
