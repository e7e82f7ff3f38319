// The text codec of the stdio transport: its one-pass check gives what the full decode gives.

#include "vemo_tools/sdk/mcp/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vemo_tools/sdk/mcp/errors.hpp"

namespace {

using vemo_tools::sdk::mcp::ProtocolError;
using vemo_tools::sdk::mcp::detail::LineBuffer;
using vemo_tools::sdk::mcp::detail::TextCodec;

// Invalid bytes before, inside and after runs of ASCII longer than the eight-byte steps.
TEST(TextCodec, DecodesWhereverTheInvalidBytesAre) {
    const std::string ascii(20, 'a');
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string replaced;  // with "replace"; "strict" refuses unless it equals the input
    };
    const std::vector<Case> cases = {
        {ascii, ascii},
        {ascii + "\xC3\xA9" + ascii + "\xE2\x82\xAC", ascii + "\xC3\xA9" + ascii + "\xE2\x82\xAC"},
        {"\xFF" + ascii, fffd + ascii},
        {ascii + "\xFF" + ascii, ascii + fffd + ascii},
        {ascii + "\xE2\x82", ascii + fffd},            // cut at the end
        {ascii + "\xED\xA0\x80" + "x", ascii + fffd + fffd + fffd + "x"},  // a surrogate
    };
    const TextCodec strict("utf-8", "strict"), replace("utf-8", "replace");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        std::string storage;
        EXPECT_EQ(replace.decode(c.bytes, storage), c.replaced);
        EXPECT_EQ(replace.decode(c.bytes), c.replaced);
        if (c.replaced == c.bytes) {
            EXPECT_EQ(strict.decode(c.bytes, storage).data(), c.bytes.data());  // no copy
        } else {
            EXPECT_THROW((void)strict.decode(c.bytes), ProtocolError);
        }
    }
    std::string storage;
    EXPECT_EQ(TextCodec("ascii", "ignore").decode(ascii + "\xC3\xA9" + ascii, storage), ascii + ascii);
    EXPECT_EQ(TextCodec("latin-1", "strict").decode("caf\xE9", storage), "caf\xC3\xA9");
}

// Reads of a stdio server's output cut into lines: every line whole however the reads fall, a line
// past the bound refused with its memory given back, the rest of it skipped, later lines read.
std::vector<std::string> lines_of(LineBuffer& lines, const std::string& output, std::size_t read_size,
                                  std::size_t& refusals) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        while (auto line = lines.next_line()) out.emplace_back(*line);
        if (at == output.size()) return out;
        try {
            auto [space, size] = lines.prepare(read_size);
            const std::size_t n = std::min(size, output.size() - at);
            std::copy_n(output.data() + at, n, space);
            lines.commit(n);
            at += n;
        } catch (const ProtocolError& e) {
            EXPECT_STREQ(e.what(), "a message of the MCP server exceeds the size limit");
            EXPECT_LT(lines.capacity(), 64u);
            ++refusals;
        }
    }
}

TEST(LineBuffer, LinesWholeAndALineOverTheBoundSkipped) {
    const std::string too_long(100, 'x');
    const std::string output = "one\n\n{\"a\":1}\r\n" + too_long + "\n" + std::string(32, 'y') + "\ntwo\n" +
                               too_long + too_long + "\nlast\n";
    const std::vector<std::string> want = {"one", "", "{\"a\":1}\r", std::string(32, 'y'), "two", "last"};
    for (const std::size_t read_size : {1u, 3u, 7u, 40u, 1000u}) {
        SCOPED_TRACE(read_size);
        LineBuffer lines(48);
        std::size_t refusals = 0;
        EXPECT_EQ(lines_of(lines, output, read_size, refusals), want);
        EXPECT_EQ(refusals, 2u);
    }
}

// A large line's buffer is given back once the line is read.
TEST(LineBuffer, ALargeLineIsGivenBackOnceRead) {
    LineBuffer lines(std::size_t{8} << 20);
    std::size_t refusals = 0;
    const std::string big(std::size_t{3} << 20, 'z');
    EXPECT_EQ(lines_of(lines, big + "\nsmall\n", 1u << 16, refusals).size(), 2u);
    EXPECT_EQ(refusals, 0u);
    EXPECT_FALSE(lines.next_line());
    EXPECT_LE(lines.capacity(), std::size_t{1} << 20);
}

}  // namespace
