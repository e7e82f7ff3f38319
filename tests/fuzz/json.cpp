// support::parse_json: anything it accepts holds no NUL byte, and dumps and reads back to the same value.
#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vemo_tools::support;
    const auto input = vemo_fuzz::text(data, size);
    vemo_fuzz::reading([&] {
        const auto value = parse_json(input, {.max_depth = 64});
        // JSON has no place for a raw NUL, not even inside a string.
        vemo_fuzz::check(input.find('\0') == std::string_view::npos, "an accepted text holds no NUL byte");
        const auto again = parse_json(value.dump(), {.max_depth = 64});
        vemo_fuzz::check(again == value, "a parsed value reads back the same");
    });
    vemo_fuzz::reading([&] { (void)parse_json<nlohmann::json>(input); });
    return 0;
}
