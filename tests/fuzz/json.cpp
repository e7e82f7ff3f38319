// support::parse_json: anything it accepts holds no NUL byte and dumps and reads back to the same
// value; the vectorised reader and the portable one give every text the same value or the same
// refusal; a text nlohmann's own ordered reader reads too has the same members in the same order.
#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/support/json.hpp"

namespace {

template <class JsonT>
void same_as_portable(std::string_view input, const vemo_tools::support::JsonParseOptions& options) {
    using namespace vemo_tools::support;
    JsonRefusal fast_refusal;
    JsonRefusal portable_refusal;
    const auto fast = try_parse_json<JsonT>(input, &fast_refusal, options);
    const auto portable = detail::try_parse_json_portable<JsonT>(input, &portable_refusal, options);
    vemo_fuzz::check(fast.has_value() == portable.has_value(), "both readers accept or both refuse");
    if (fast) {
        vemo_fuzz::check(*fast == *portable, "both readers give the same value");
        vemo_fuzz::check(fast->dump() == portable->dump(), "both readers' values dump alike");
    } else {
        vemo_fuzz::check(fast_refusal.too_deep == portable_refusal.too_deep, "both readers refuse for one reason");
        vemo_fuzz::check(fast_refusal.message == portable_refusal.message, "both readers' refusals say the same");
    }
}

// nlohmann's ordered reader looks for each key among the members before it, a way of its own of
// keeping a repeated key's first place and last value.
void same_as_nlohmann(std::string_view input) {
    nlohmann::ordered_json reference;
    try {
        reference = nlohmann::ordered_json::parse(input);
    } catch (const nlohmann::json::exception&) {
        return;
    }
    if (const auto ours = vemo_tools::support::try_parse_json<nlohmann::ordered_json>(input))
        vemo_fuzz::check(ours->dump() == reference.dump(), "objects read as nlohmann's ordered reader reads them");
}

}  // namespace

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
    same_as_portable<nlohmann::ordered_json>(input, {.max_depth = 8});
    same_as_portable<nlohmann::json>(input, {});
    same_as_nlohmann(input);
    return 0;
}
