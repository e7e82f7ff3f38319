/*
 * Checks the Base64 encoder and its two decoders. It tests them against the standard vectors, then
 * round-trips every byte value and random data of each length from 0 to 64. The strict decoder
 * must refuse anything but canonical text and must report where the first bad character sits. The
 * lenient decoder skips foreign characters but must still refuse text that ends mid-group.
 */
#include "vemo_tools/support/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vemo_tools::support {
namespace {

TEST(Base64, MatchesTheStandardVectors) {
    // The last pair covers the two characters of the alphabet beyond letters and digits, '+' and
    // '/'.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(text), bytes) << text;
        EXPECT_EQ(base64_decode_lenient(text), bytes) << text;
    }
}

TEST(Base64, BinaryBytesRoundTrip) {
    Bytes every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    EXPECT_EQ(base64_decode(base64_encode(every_byte)), every_byte);

    // A fixed seed makes the random bytes the same on every run, so a failure repeats.
    std::mt19937 rng(7);
    for (std::size_t length = 0; length <= 64; ++length) {
        Bytes bytes;
        for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>(rng() & 0xFF);
        const std::string text = base64_encode(bytes);
        // Every started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4
        // = 8 characters, and 0 bytes give none.
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(base64_decode(text), bytes);
        EXPECT_EQ(base64_decode_lenient(text), bytes);
    }
}

TEST(Base64, StrictDecodingRejectsAnythingButCanonicalText) {
    const std::vector<std::string> rejected = {
        "Zm9v\n",     // line break
        " Zm9v",      // blank
        "Zm9v YmFy",  // blank inside
        "Zm9",        // length not a multiple of 4
        "Zm9vY",      //
        "Zg=",        // short padding
        "Z===",       // too much padding
        "====",       //
        "Zm=v",       // padding inside
        "Zg==Zg==",   // data after padding
        "Zm9-",       // URL-safe alphabet
        "Zm9_",       //
        "Zm9\x80",    // non-ASCII byte
        std::string("Zm9\0", 4),
    };
    for (const auto& text : rejected) {
        EXPECT_THROW((void)base64_decode(text), std::invalid_argument) << text;
    }
    // In "Zm9v Ymx" the blank is the fifth character, at zero-based offset 4, so the message must
    // name where the first offending character sits.
    try {
        (void)base64_decode("Zm9v Ymx");
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("offset 4"), std::string::npos) << e.what();
    }
}

TEST(Base64, LenientDecodingDropsForeignCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Zm9v\nYmFy\n", "foobar"},
        {" Zm 9v!", "foo"},
        {"Zm9v\r\nYg==\r\n", "foob"},
        {"Zg==ignored", "f"},  // completed padding ends the data
        {"=Zg==", "f"},        // padding before any data is ignored
        {"", ""},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(base64_decode_lenient(text), bytes) << text;

    // Even when lenient, a last group that is short and unpadded, or padded too little, cannot be
    // decoded, so it throws.
    for (const std::string text : {"Zm9vY", "Zg", "Zg=", "Zm9vYmF"}) {
        EXPECT_THROW((void)base64_decode_lenient(text), std::invalid_argument) << text;
    }
}

}  // namespace
}  // namespace vemo_tools::support
