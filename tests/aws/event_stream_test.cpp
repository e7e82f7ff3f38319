/*
 * Tests the event-stream codec: the crc32 function, one-shot encode and decode against fixed
 * frames, and the incremental Decoder, which takes bytes through feed(), yields whole messages
 * from next() and, in finish(), throws when bytes of an unfinished message remain. Helpers build
 * frames from hex text, a message using every header type, and frames whose checksums are
 * recomputed after an edit, so a test can reach the checks that sit behind the checksums. The
 * remaining tests chunk, truncate, corrupt and randomly edit streams, and measure the memory taken
 * by large messages.
 */
#include "vemo_tools/sdk/aws/event_stream.hpp"

#include "vemo_tools/sdk/aws/errors.hpp"

#include "tests/hostile_measure.hpp"
#include "tests/memory_child.hpp"

#include <gtest/gtest.h>

#include <new>
#include <random>
#include <string>
#include <vector>

namespace es = vemo_tools::sdk::aws::event_stream;
using vemo_tools::sdk::aws::EventStreamError;

namespace {

// Accepts only digits and lowercase a-f; any other character, such as a space or an uppercase
// letter, is skipped, so "ab cd" gives the two bytes 0xab 0xcd, and a trailing odd digit is
// dropped.
std::string unhex(std::string_view hex) {
    std::string out;
    int hi = -1;
    for (char c : hex) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// The worked examples, bytes as the official encoder wrote them.
const std::string& result_frame_bytes() {
    static const std::string bytes = unhex(
    "00000085 0000004c 634eed30"
    "0b 3a6576656e742d74797065 07 0006 726573756c74"
    "0d 3a636f6e74656e742d74797065 07 0010 6170706c69636174696f6e2f6a736f6e"
    "0d 3a6d6573736167652d74797065 07 0005 6576656e74"
    "7b22636f6e74656e74223a5b7b2274797065223a2274657874222c2274657874223a226869227d5d7d"
    "b7cc7ebc");
    return bytes;
}
const std::string& throttling_frame_bytes() {
    static const std::string bytes = unhex(
    "0000008c 00000061 2b81d334"
    "0f 3a657863657074696f6e2d74797065 07 0013 7468726f74746c696e67457863657074696f6e"
    "0d 3a636f6e74656e742d74797065 07 0010 6170706c69636174696f6e2f6a736f6e"
    "0d 3a6d6573736167652d74797065 07 0009 657863657074696f6e"
    "7b226d657373616765223a2252617465206578636565646564227d"
    "b95ad7de");
    return bytes;
}

es::Message result_message() {
    return {{{":event-type", std::string("result")},
             {":content-type", std::string("application/json")},
             {":message-type", std::string("event")}},
            R"({"content":[{"type":"text","text":"hi"}]})"};
}

es::Message every_header_type() {
    es::Uuid u;
    // i * 17 gives 0, 17, ..., 255 for i = 0..15, so all sixteen bytes differ and the largest
    // still fits in an unsigned char.
    for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<unsigned char>(i * 17);
    // Each value type appears once, with bytes that break text handling: a NUL and 0xff in the
    // byte array and payload, and a multi-byte UTF-8 string.
    return {{{"t", true},
             {"f", false},
             {"b", std::int8_t{-5}},
             {"s", std::int16_t{-300}},
             {"i", std::int32_t{-70000}},
             {"l", std::int64_t{-5000000000}},
             {"ba", es::ByteArray{std::string("\x00\xff\x01", 3)}},
             {"str", std::string("é")},
             {"ts", es::Timestamp{1752669296789}},
             {"u", u}},
            std::string("\x00payload\xff", 9)};
}

// Re-computes both checksums after a frame was altered on purpose.
std::string fix_crcs(std::string f) {
    auto put = [&](std::size_t at, std::uint32_t v) {
        // Writes v big-endian: i = 0 takes bits 24..31 into f[at].
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    };
    // The prelude checksum must be written first, because the message checksum covers bytes 8..11
    // where it sits.
    put(8, es::crc32(std::string_view(f).substr(0, 8)));
    put(f.size() - 4, es::crc32(std::string_view(f).substr(0, f.size() - 4)));
    return f;
}

// Every message of `stream`, fed to a decoder `piece` bytes at a time.
std::vector<es::Message> decode_in_pieces(std::string_view stream, std::size_t piece) {
    es::Decoder d;
    std::vector<es::Message> got;
    // substr clamps the last piece, so a stream of 20 bytes in pieces of 7 is fed as 7, 7 and 6.
    for (std::size_t i = 0; i < stream.size(); i += piece) {
        d.feed(stream.substr(i, piece));
        while (auto m = d.next()) got.push_back(std::move(*m));
    }
    // Throws if the stream ends partway through a message, so a truncated stream fails the caller.
    d.finish();
    return got;
}

}  // namespace

TEST(EventStream, Crc32IsTheZlibOne) {
    // The standard CRC-32 check value for "123456789".
    EXPECT_EQ(es::crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(es::crc32(""), 0u);
    // The second argument carries a running checksum, so checksumming "1234" and then "56789"
    // equals checksumming the whole string.
    EXPECT_EQ(es::crc32("56789", es::crc32("1234")), 0xCBF43926u);
}

TEST(EventStream, WorkedExamplesDecodeAndEncodeByteForByte) {
    const es::Message r = es::decode(result_frame_bytes());
    EXPECT_EQ(r, result_message());
    EXPECT_EQ(es::encode(result_message()), result_frame_bytes());

    const es::Message t = es::decode(throttling_frame_bytes());
    EXPECT_EQ(t.string_header(":message-type"), "exception");
    EXPECT_EQ(t.string_header(":exception-type"), "throttlingException");
    EXPECT_EQ(t.payload, R"({"message":"Rate exceeded"})");
    EXPECT_EQ(es::encode(t), throttling_frame_bytes());
}

TEST(EventStream, EveryHeaderTypeRoundTrips) {
    const es::Message m = every_header_type();
    EXPECT_EQ(es::decode(es::encode(m)), m);
    const es::Message empty;
    // No headers and no payload leave only the 12-byte prelude and the 4-byte message checksum.
    EXPECT_EQ(es::encode(empty).size(), 16u);
    EXPECT_EQ(es::decode(es::encode(empty)), empty);
}

TEST(EventStream, DecoderReassemblesMessagesAcrossAnyChunking) {
    const std::string stream = result_frame_bytes() + es::encode(every_header_type()) + throttling_frame_bytes();
    // A piece of 1 splits every prelude byte apart; 7 and 13 let pieces straddle the 12-byte
    // prelude and message boundaries; the full size feeds everything at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{13}, stream.size()}) {
        SCOPED_TRACE(piece);
        const std::vector<es::Message> got = decode_in_pieces(stream, piece);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], result_message());
        EXPECT_EQ(got[1], every_header_type());
        EXPECT_EQ(got[2].string_header(":exception-type"), "throttlingException");
    }
}

// Messages large enough to hand the decoder's buffer over as their payload, next to small ones,
// in chunkings that leave a large message alone in the buffer, followed by a small one, or
// followed by another large one.
TEST(EventStream, DecoderKeepsLargeMessagesByteExactUnderAnyChunking) {
    // A fixed seed keeps the random payloads, and so any failure, reproducible.
    std::mt19937 rng(7);
    auto random_bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(rng());
        return s;
    };
    const es::Message big{{{":message-type", std::string("event")}}, random_bytes(300 * 1024)};
    // An odd size, 3 bytes past a round figure, so the length falls on no power-of-two boundary.
    const es::Message bigger{{{":event-type", std::string("result")}}, random_bytes(500 * 1024 + 3)};
    const std::vector<es::Message> sent{big, result_message(), bigger, big, every_header_type()};
    std::string stream;
    for (const auto& m : sent) stream += es::encode(m);
    // 65537 is one past a power of two, and encode(big).size() makes the first piece end exactly
    // where the first message ends.
    for (std::size_t piece : {std::size_t{4096}, std::size_t{65537}, es::encode(big).size(), stream.size()}) {
        SCOPED_TRACE(piece);
        const std::vector<es::Message> got = decode_in_pieces(stream, piece);
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t k = 0; k < sent.size(); ++k) EXPECT_TRUE(got[k] == sent[k]) << "message " << k;
    }
    std::string corrupt = es::encode(bigger);
    // A single flipped bit in the payload of a fully fed frame must make next() throw; it must not
    // be left for finish().
    corrupt[corrupt.size() / 2] ^= 0x01;
    es::Decoder d;
    d.feed(corrupt);
    EXPECT_THROW((void)d.next(), EventStreamError);
}

// A prelude that states the largest message takes no room for it: memory comes as bytes arrive.
TEST(EventStream, AStatedLengthTakesNoRoomBeforeItsBytesArrive) {
    if (vemo_test::address_sanitizer) GTEST_SKIP() << "AddressSanitizer maps its own memory";
    // The payload stays 64 bytes under MAX_PAYLOAD_BYTES, so the prelude states a length the
    // decoder accepts but that is far larger than the 4096 bytes fed first.
    const es::Message largest{{{":event-type", std::string("result")}}, std::string(es::MAX_PAYLOAD_BYTES - 64, 'p')};
    const std::string frame = es::encode(largest);
    es::Decoder d;
    const long before = vemo_test::status_kib("VmSize");
    d.feed(std::string_view(frame).substr(0, 4096));
    EXPECT_FALSE(d.next().has_value());
    // status_kib reports KiB, so the bound is 4 MiB of growth in virtual size after only the first
    // 4096 bytes.
    EXPECT_LT(vemo_test::status_kib("VmSize") - before, 4 * 1024) << "room was made for the stated length";
    d.feed(std::string_view(frame).substr(4096));
    const auto whole = d.next();
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(*whole == largest);
}

// A large message arriving in pieces ends in a payload with room for the stated length and the
// slack alone, and the decoder's peak stays within 1.5 times the message, whatever the pieces: the
// last landing on the message's end or running into the next one, under a cap on the address space.
TEST(EventStream, ALargeMessagePeaksWithinItsFigureAndEndsAtItsLength) {
    constexpr std::size_t payload_bytes = std::size_t{5} << 20;
    const es::Message large{{{":event-type", std::string("result")}}, std::string(payload_bytes, 'r')};
    const std::string frame = es::encode(large);
    const std::string stream = frame + result_frame_bytes();
    // For a frame of about 5 MiB this allows about 7.5 MiB plus 256 KiB.
    const std::size_t figure = frame.size() + frame.size() / 2 + 256 * 1024;  // and what a piece holds
    // 4093 aligns with nothing; frame.size() / 3 + 1 makes three pieces overrun the frame, so the
    // third runs into the next message; frame.size() - 5 leaves the last 5 bytes of the frame
    // sharing a piece with the next one.
    for (const std::size_t piece : {std::size_t{64} << 10, std::size_t{4093}, frame.size() / 3 + 1, frame.size() - 5}) {
        SCOPED_TRACE(piece);
        const auto decode = [&] {
            es::Decoder d;
            std::vector<es::Message> got;
            for (std::size_t at = 0; at < stream.size(); at += piece) {
                d.feed(std::string_view(stream).substr(at, piece));
                while (auto m = d.next()) got.push_back(std::move(*m));
            }
            d.finish();
            return got;
        };
        // Under AddressSanitizer only the contents and the payload's capacity are checked; its
        // mappings would spoil a peak measurement.
        if (vemo_test::address_sanitizer) {
            const auto got = decode();
            ASSERT_EQ(got.size(), 2u);
            EXPECT_TRUE(got[0] == large);
            // A capacity of exactly the frame size plus PAYLOAD_SLACK shows the payload kept no
            // further room than that.
            EXPECT_EQ(got[0].payload.capacity(), frame.size() + es::PAYLOAD_SLACK);
            continue;  // its allocator maps memory of its own
        }
        vemo_test::expect_in_child([&] {
            vemo_test::map_each_large_block();
            std::vector<es::Message> got;
            std::size_t grew = 0;
            {
                // Both objects live only inside this block, so the cap and the measurement end
                // before the allocations made by the checks and the printout below.
                const vemo_test::PeakGrowth growth;
                const vemo_test::AddressCap cap(figure);
                CHILD_CHECK(cap.held(), "setrlimit failed");
                try {
                    got = decode();
                } catch (const std::bad_alloc&) {
                    CHILD_CHECK(false, "more than %zu bytes of address space were taken", figure);
                }
                // Read before the block closes, while the measurement is still alive; kib() is
                // scaled to bytes to compare with the figure.
                grew = static_cast<std::size_t>(growth.kib()) * 1024;
            }
            std::fprintf(stderr, "[memory] %zu-byte message in %zu-byte pieces: peak grew by %.2fx\n", frame.size(),
                         piece, static_cast<double>(grew) / static_cast<double>(frame.size()));
            CHILD_CHECK(got.size() == 2 && got[0] == large && got[1] == result_message(), "the messages came back changed");
            CHILD_CHECK(got[0].payload.capacity() == frame.size() + es::PAYLOAD_SLACK,
                        "a %zu-byte message kept %zu bytes of room", frame.size(), got[0].payload.capacity());
            CHILD_CHECK(grew <= figure, "the peak grew by %zu bytes", grew);
            return 0;
        });
    }
}

TEST(EventStream, TruncationAtEveryLengthIsReportedAtTheEnd) {
    const std::string stream = result_frame_bytes() + throttling_frame_bytes();
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        // Cutting exactly after the first frame leaves a complete, shorter stream that must not
        // throw.
        if (cut == result_frame_bytes().size()) continue;  // a whole message: a valid shorter stream
        es::Decoder d;
        d.feed(std::string_view(stream).substr(0, cut));
        // Drains any whole messages; past the first frame the first message is still returned, and
        // only the leftover partial bytes make finish() throw.
        while (d.next()) {
        }
        EXPECT_THROW(d.finish(), EventStreamError) << cut;
        // The one-shot decode must refuse the same cut.
        EXPECT_THROW((void)es::decode(std::string_view(stream).substr(0, cut)), EventStreamError) << cut;
    }
}

TEST(EventStream, EveryCorruptedByteIsCaught) {
    for (std::size_t i = 0; i < result_frame_bytes().size(); ++i) {
        // Flips the low bit, the high bit, and every bit of each byte in turn.
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
            std::string f = result_frame_bytes();
            f[i] = static_cast<char>(static_cast<unsigned char>(f[i]) ^ flip);
            es::Decoder d;
            d.feed(f);
            bool failed = false;
            try {
                // The error may come from next(), as with a checksum mismatch, or only from
                // finish(), as when an altered length leaves the decoder waiting for more bytes;
                // either counts.
                while (d.next()) {
                }
                d.finish();
            } catch (const EventStreamError&) {
                failed = true;
            }
            EXPECT_TRUE(failed) << "byte " << i << " xor " << int(flip);
        }
    }
}

TEST(EventStream, MalformedHeadersWithValidChecksumsAreRefused) {
    // The prelude is 12 bytes, so the header begins at offset 12: its name length at 12, the name
    // at 13, the type tag at 14 and the two-byte value length at 15 and 16.
    const std::string base = es::encode({{{"x", std::string("v")}}, "p"});  // header: 01 'x' 07 0001 'v'
    struct Case {
        const char* name;
        std::size_t at;
        char value;
    };
    for (const auto& c : {Case{"unknown type tag", 14, 10}, Case{"empty name", 12, 0},
                          Case{"name past the section", 12, 50}, Case{"value past the section", 16, 9}}) {
        std::string f = base;
        f[c.at] = c.value;
        // fix_crcs makes both checksums valid again, so only the structural checks on the header
        // can reject these frames.
        EXPECT_THROW((void)es::decode(fix_crcs(f)), EventStreamError) << c.name;
    }
    // Lengths that cannot hold together, with a valid prelude checksum.
    std::string bad = base;
    // Byte 7 lies in the first eight bytes covered by the prelude checksum, which fix_crcs
    // recomputes.
    bad[7] = static_cast<char>(bad.size());  // headers longer than the message allows
    EXPECT_THROW((void)es::decode(fix_crcs(bad)), EventStreamError);
    std::string huge = base;
    huge[0] = 0x7f;  // a two-gigabyte message is refused before it is buffered
    huge = fix_crcs(huge);
    es::Decoder d;
    // Only the 12 prelude bytes are fed, so the refusal has to come from the stated length alone.
    d.feed(std::string_view(huge).substr(0, 12));
    EXPECT_THROW((void)d.next(), EventStreamError);
    EXPECT_THROW((void)d.next(), EventStreamError) << "a failed decoder stays failed";
}

TEST(EventStream, RandomInputNeverCrashes) {
    // A fixed seed makes every round reproducible.
    std::mt19937 rng(20261214);
    const std::string valid = result_frame_bytes() + throttling_frame_bytes();
    for (int round = 0; round < 3000; ++round) {
        std::string input = valid;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Each edit overwrites a byte, truncates to a random length that may be zero, or
            // inserts a byte.
            switch (rng() % 3) {
                case 0: input[rng() % input.size()] = static_cast<char>(rng()); break;
                case 1: input.resize(rng() % (input.size() + 1)); break;
                default: input.insert(rng() % (input.size() + 1), 1, static_cast<char>(rng())); break;
            }
            // Keeps rng() % input.size() in the next overwrite from dividing by zero.
            if (input.empty()) input.push_back('x');
        }
        es::Decoder d;
        // Only EventStreamError is caught, so any other exception, or a crash, fails the test.
        try {
            d.feed(input);
            while (d.next()) {
            }
            d.finish();
        } catch (const EventStreamError&) {
        }
    }
}
