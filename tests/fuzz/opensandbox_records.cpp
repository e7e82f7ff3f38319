// Replies of the OpenSandbox lifecycle API read into sandbox and snapshot records.
#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/sdk/opensandbox/wire_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace os = vemo_tools::sdk::opensandbox;
    if (size == 0) return 0;
    // The first byte picks the kind of record; the rest is the reply.
    const auto text = vemo_fuzz::text(data + 1, size - 1);
    vemo_fuzz::reading([&] {
        // The reply is parsed inside reading, so a refused text counts as an answer, like the
        // record readers' refusals.
        const nlohmann::json reply = os::wire::parse_json(text, "fuzz");
        // For example, byte 3 reads a snapshot.
        if (data[0] % 2 == 0) {
            (void)os::wire_client_detail::parse_sandbox(reply, "fuzz");
        } else {
            (void)os::wire_client_detail::parse_snapshot(reply, "fuzz");
        }
    });
    return 0;
}
