/*
 * Provides the JSON conversion of ResourceRequests for both nlohmann json flavours through one
 * template, and writes a Language to a stream as its text.
 */
#include "vemo_tools/code_interpreter/code_sandbox/constants.hpp"

#include <ostream>

namespace vemo_tools::code_interpreter::code_sandbox {

namespace {

// 200 millicores and 1024 MiB become {"cpu": "200m", "memory": "1024Mi"}; with ordered_json the
// keys keep this order.
template <class Json>
void requests_to_json(Json& json, const ResourceRequests& requests) {
    // Replaces any earlier contents of json with an empty object first.
    json = Json::object();
    json["cpu"] = std::to_string(requests.cpu_millicores) + "m";
    json["memory"] = std::to_string(requests.memory_mib) + "Mi";
}

}  // namespace

void to_json(nlohmann::json& json, const ResourceRequests& requests) { requests_to_json(json, requests); }
void to_json(nlohmann::ordered_json& json, const ResourceRequests& requests) { requests_to_json(json, requests); }

std::ostream& operator<<(std::ostream& os, Language language) { return os << to_string(language); }

}  // namespace vemo_tools::code_interpreter::code_sandbox
