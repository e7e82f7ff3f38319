// The Connect stream of an E2B process start (envelopes of JSON messages), cut into pieces.
#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/sdk/e2b/wire_detail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vemo_fuzz::Pieces input(data, size);
    vemo_fuzz::reading([&] { vemo_tools::sdk::e2b::wire_detail::read_process_stream(input.data, input.size); });
    return 0;
}
