#include "vemo_tools/code_interpreter/code_sandbox/constants.hpp"

#include <cmath>
#include <ostream>

namespace vemo_tools::code_interpreter::code_sandbox {

namespace detail {
nlohmann::ordered_json resource_requests(double cpu_cores, int memory_mb) {
    // nearbyint rounds half to even in the default rounding mode.
    const auto millicores = static_cast<long long>(std::nearbyint(cpu_cores * 1000.0));
    return nlohmann::ordered_json{{"cpu", std::to_string(millicores) + "m"},
                                  {"memory", std::to_string(memory_mb) + "Mi"}};
}
}  // namespace detail

std::ostream& operator<<(std::ostream& os, Language language) { return os << to_string(language); }

}  // namespace vemo_tools::code_interpreter::code_sandbox
