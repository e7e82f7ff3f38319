// The text codec of the stdio transport: its one-pass check gives what the full decode gives.

#include "vemo_tools/sdk/mcp/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vemo_tools/sdk/mcp/errors.hpp"

namespace {

using vemo_tools::sdk::mcp::ProtocolError;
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

}  // namespace
