/*
 * Tests that Attachment::from_bytes keeps arbitrary bytes and the filename, and that equality also
 * compares the filename.
 */
#include "vemo_inference/attachment.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemo_inference {
namespace {

TEST(Attachment, FromBytesKeepsBinaryContentAndName) {
    // The explicit length keeps the embedded NUL; without it the string would end after four
    // bytes.
    const std::string bytes("\x89PNG\0\r\n\xff", 8);
    const auto a = Attachment::from_bytes(bytes, "plot.png");
    EXPECT_EQ(a.filename, "plot.png");
    EXPECT_EQ(a.data.size(), 8u);
    EXPECT_EQ(a.data, bytes);
    EXPECT_EQ(a, (Attachment{.filename = "plot.png", .data = bytes}));
    EXPECT_NE(a, Attachment::from_bytes(bytes, "other.png"));
}

}  // namespace
}  // namespace vemo_inference
