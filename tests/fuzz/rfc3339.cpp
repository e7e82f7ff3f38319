// The RFC 3339 readers: the layers' readers agree with the shared one, and what is accepted has the
// form's length and characters.
#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/sdk/aws/credentials.hpp"
#include "vemo_tools/support/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = vemo_fuzz::text(data, size);
    const auto t = vemo_tools::support::parse_rfc3339(input);
    vemo_fuzz::check(vemo_tools::sdk::aws::parse_rfc3339(input) == t, "the AWS reader agrees");
    if (t) {
        vemo_fuzz::check(input.size() >= 20, "an accepted time has all its fields");
        for (const char c : input)
            vemo_fuzz::check((c >= '0' && c <= '9') || std::string_view("-:.+ TtZz").find(c) != std::string_view::npos,
                             "an accepted time has only the form's characters");
    }
    return 0;
}
