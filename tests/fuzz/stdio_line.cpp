// One line of a stdio MCP server's output, read with each text codec.
#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/sdk/mcp/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vemo_tools::sdk::mcp::detail::TextCodec;
    if (size == 0) return 0;
    static const TextCodec codecs[] = {{"utf-8", "strict"}, {"utf-8", "replace"}, {"utf-8", "ignore"},
                                       {"ascii", "strict"}, {"ascii", "replace"}, {"latin-1", "strict"}};
    const TextCodec& codec = codecs[data[0] % std::size(codecs)];
    const auto line = vemo_fuzz::text(data + 1, size - 1);
    std::string storage;
    vemo_fuzz::reading([&] { (void)vemo_tools::sdk::mcp::detail::stdio_message(line, codec, storage); });
    vemo_fuzz::reading([&] {
        const std::string decoded = codec.decode(line);
        std::string kept;
        vemo_fuzz::check(codec.decode(line, kept) == decoded, "the copy-free decoding gives the same text");
        (void)codec.encode(decoded);
    });
    return 0;
}
