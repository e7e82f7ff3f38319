// The Connect stream of an E2B process start (envelopes of JSON messages), cut into pieces.
#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/sdk/e2b/wire_detail.hpp"

// Reads the input's data as an E2B process-start Connect stream, keeping at most 4096 bytes of
// stdout while counting every byte handed to the stdout callback. The kept output must stay within
// that bound and within the bytes handed out. A stream marked past its bound must keep nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vemo_fuzz::Pieces input(data, size);
    vemo_fuzz::reading([&] {
        vemo_tools::sdk::e2b::CommandRunOptions options;
        options.max_kept_output = 4096;
        std::size_t handed = 0;
        options.on_stdout = [&](std::string_view piece) { handed += piece.size(); };
        const auto done = vemo_tools::sdk::e2b::wire_detail::read_process_stream(input.data, input.size, std::move(options));
        const std::size_t kept = done.stdout.value_or("").size();
        vemo_fuzz::check(kept <= 4096 && kept <= handed, "the kept output stays within its bound");
        vemo_fuzz::check(!done.stdout_over_bound || kept == 0, "a stream past its bound keeps nothing");
    });
    return 0;
}
