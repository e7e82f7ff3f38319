// Base64 and UTF-8 helpers on arbitrary bytes: decodes re-encode, the checks agree with each other,
// repaired text is valid, and a cut at any byte keeps no part of a character.
#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/support/base64.hpp"
#include "vemo_tools/support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vemo_tools::support;
    const auto input = vemo_fuzz::text(data, size);
    vemo_fuzz::reading([&] {
        // Unused bits of the last character may be set ("aa==" reads as "aQ=="), as Python allows.
        const auto bytes = base64_decode(input);
        vemo_fuzz::check(base64_encode(bytes).size() == input.size(), "strict base64 re-encodes to its length");
    });
    vemo_fuzz::reading([&] { (void)base64_decode_lenient(input); });
    vemo_fuzz::check(base64_decode(base64_encode(input)) == input, "base64 round trip");

    const auto invalid = find_invalid_utf8(input);
    vemo_fuzz::check(is_valid_utf8(input) == !invalid, "is_valid_utf8 agrees with find_invalid_utf8");
    const auto repaired = to_valid_utf8(input);
    vemo_fuzz::check(is_valid_utf8(repaired), "to_valid_utf8 gives valid text");
    if (!invalid) vemo_fuzz::check(repaired == input, "valid text is kept as it is");
    vemo_fuzz::reading([&] {
        const std::size_t count = code_point_count(input);
        std::string rebuilt;
        for (std::size_t pos = 0; pos < input.size();) append_utf8(rebuilt, decode_utf8(input, pos));
        vemo_fuzz::check(rebuilt == input, "decoded code points encode back");
        vemo_fuzz::check(first_code_points(input, count / 2).size() + last_code_points(input, count - count / 2).size() ==
                             input.size(),
                         "the first and last code points split the text");
        // In valid text a character starts wherever no continuation byte stands.
        const auto starts = [&](std::size_t at) {
            return at == input.size() || (static_cast<unsigned char>(input[at]) & 0xC0U) != 0x80U;
        };
        for (std::size_t at = 0; at <= input.size(); ++at) {
            const std::size_t after = boundary_after(input, at);
            const std::size_t before = boundary_before(input, at);
            vemo_fuzz::check(before <= at && at <= after && after - before <= 4, "a cut moves within one character");
            vemo_fuzz::check(starts(after) && starts(before), "a cut of valid text falls between characters");
            vemo_fuzz::check(starts(at) == (after == at && before == at), "a cut between characters stays");
        }
    });
    for (std::size_t pos = 0; pos < input.size();) {
        const std::size_t before = pos;
        if (!try_decode_utf8(input, pos)) {
            vemo_fuzz::check(pos == before, "a failed decode leaves the position");
            ++pos;
        }
    }
    return 0;
}
