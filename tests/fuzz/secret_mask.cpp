// Masking secrets in a failure text: the first byte is how many bytes the secret takes, the next
// ones the secret, the rest the text. Whatever the text, a long secret (free of the mask's "*")
// never survives as sent; a text cut before it is masked is the start of the whole text masked;
// a secret alone and a Scrubber holding it (and another) mask alike.
#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/support/secret.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vemo_tools::support;
    if (size == 0) return 0;
    const auto input = vemo_fuzz::text(data + 1, size - 1);
    const std::size_t length = std::min<std::size_t>(data[0] % 64, input.size());
    const std::string secret(input.substr(0, length));
    const std::string text(input.substr(length));

    Scrubber scrubber;
    scrubber.add(secret);
    const std::string masked = scrubber.scrub(text);
    std::string alone = text;
    mask_secret(alone, secret);
    vemo_fuzz::check(alone == masked, "mask_secret masks as a Scrubber holding the secret does");
    if (secret.size() >= SHORT_SECRET && secret.find('*') == std::string::npos) {
        vemo_fuzz::check(masked.find(secret) == std::string::npos, "a long secret never survives as sent");
    }
    for (const std::size_t limit : {std::size_t{0}, text.size() / 3, text.size() / 2, text.size()}) {
        const std::string cut = scrubber.scrub_cut(text, limit);
        vemo_fuzz::check(masked.compare(0, cut.size(), cut) == 0, "a cut text masks as the start of the whole");
    }
    // A second secret, the text's first bytes, masked in the same pass.
    Scrubber both = scrubber;
    both.add(text.substr(0, text.size() / 4));
    const std::string twice = both.scrub(text);
    if (secret.size() >= SHORT_SECRET && secret.find('*') == std::string::npos) {
        vemo_fuzz::check(twice.find(secret) == std::string::npos, "a secret never survives next to another");
    }
    return 0;
}
