// One line of a stdio MCP server's output, read with each text codec; and the same bytes as a whole
// output cut into lines, in reads of several sizes: the lines it holds, those past the bound left out.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/sdk/mcp/codec.hpp"
#include "vemo_tools/sdk/mcp/errors.hpp"

namespace {

// Works out the expected lines by scanning the output directly, then reads the same output through
// a LineBuffer in reads of 1, 5 and 64 bytes. Every read size must yield exactly those lines.
void lines_as_split(std::string_view output) {
    using vemo_tools::sdk::mcp::detail::LineBuffer;
    constexpr std::size_t bound = 24;
    std::vector<std::string> want;
    // The expected lines are each newline-ended line shorter than the bound, without its newline.
    // A tail with no newline is never expected. For example, "ab\ncd" gives only "ab".
    for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string_view::npos; at = end + 1)
        if (end - at < bound) want.emplace_back(output.substr(at, end - at));
    for (const std::size_t read_size : {1u, 5u, 64u}) {
        LineBuffer lines(bound);
        std::vector<std::string> got;
        std::size_t at = 0;
        // Lines are drained before the end test, so lines completed by the last commit are still
        // collected on the following pass.
        for (;;) {
            while (const auto line = lines.next_line()) got.emplace_back(*line);
            if (at == output.size()) break;
            try {
                const auto [space, size] = lines.prepare(read_size);
                // The last read may be shorter than read_size, since n never exceeds the bytes
                // still unread.
                const std::size_t n = std::min(size, output.size() - at);
                std::copy_n(output.data() + at, n, space);
                lines.commit(n);
                at += n;
            } catch (const vemo_tools::sdk::mcp::ProtocolError&) {
                vemo_fuzz::check(lines.capacity() < 64, "a refused line's memory is given back");
            }
        }
        vemo_fuzz::check(got == want, "the lines of the output, however it is read");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vemo_tools::sdk::mcp::detail::TextCodec;
    // With no bytes there is no selector byte for the codec.
    if (size == 0) return 0;
    static const TextCodec codecs[] = {{"utf-8", "strict"}, {"utf-8", "replace"}, {"utf-8", "ignore"},
                                       {"ascii", "strict"}, {"ascii", "replace"}, {"latin-1", "strict"}};
    // The first byte picks the codec. For example, 7 % 6 = 1 selects utf-8 with "replace".
    const TextCodec& codec = codecs[data[0] % std::size(codecs)];
    const auto line = vemo_fuzz::text(data + 1, size - 1);
    std::string storage;
    vemo_fuzz::reading([&] { (void)vemo_tools::sdk::mcp::detail::stdio_message(line, codec, storage); });
    vemo_fuzz::reading([&] {
        const std::string decoded = codec.decode(line);
        std::string kept;
        // Both decode overloads must give the same text for the same line.
        vemo_fuzz::check(codec.decode(line, kept) == decoded, "the copy-free decoding gives the same text");
        (void)codec.encode(decoded);
    });
    // The bytes after the selector are also split into lines, whatever codec was picked.
    lines_as_split(line);
    return 0;
}
