#include "vemo_tools/support/growing_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tests/memory_child.hpp"

namespace vemo_tools::support {
namespace {

constexpr std::size_t KiB = std::size_t{1} << 10;
constexpr std::size_t MiB = std::size_t{1} << 20;
// Pages, block headers and the list of pieces.
constexpr std::size_t allowance = 256 * KiB;

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
    return bytes;
}

struct FillCase {
    const char* name;
    std::size_t size;
    std::optional<std::uint64_t> stated;
    std::vector<std::size_t> pieces;  // repeated until the bytes run out; the last lands on the end
    std::size_t slack = 0;
};

bool arrives_as_stated(const FillCase& c) { return c.stated && c.size == *c.stated; }

// What a case may take at its peak: a quarter of the stated length besides the whole, or else (no
// length stated, or another length arrived) the bytes twice and a piece.
std::size_t peak_bound(const FillCase& c) {
    if (arrives_as_stated(c)) return c.size + c.size / 4 + c.slack;
    return 2 * c.size + GrowingBuffer::largest_piece + c.slack;
}

int fill_under_a_cap(const FillCase& c) {
    vemo_test::map_each_large_block();
    const std::string source = pattern(c.size);
    std::string taken;
    std::size_t grew = 0;
    {
        const vemo_test::PeakGrowth growth;
        const vemo_test::AddressCap cap(peak_bound(c) + allowance);
        CHILD_CHECK(cap.held(), "%s: setrlimit failed", c.name);
        try {
            GrowingBuffer buffer(c.stated, c.slack);
            for (std::size_t at = 0, k = 0; at < source.size(); ++k) {
                const std::size_t n = std::min(c.pieces[k % c.pieces.size()], source.size() - at);
                buffer.append(std::string_view(source).substr(at, n));
                at += n;
            }
            CHILD_CHECK(buffer.size() == source.size(), "%s: %zu bytes held", c.name, buffer.size());
            taken = buffer.take();
        } catch (const std::bad_alloc&) {
            CHILD_CHECK(false, "%s: more than %zu bytes of address space were taken", c.name, peak_bound(c) + allowance);
        }
        grew = static_cast<std::size_t>(growth.kib()) * KiB;
    }
    std::fprintf(stderr, "[memory] %s: %zu bytes, peak grew by %.2fx\n", c.name, c.size,
                 static_cast<double>(grew) / static_cast<double>(c.size));
    CHILD_CHECK(taken == source, "%s: the bytes came back changed", c.name);
    const std::size_t room = c.size + c.slack;
    CHILD_CHECK(taken.capacity() == room, "%s: %zu bytes of capacity, %zu wanted", c.name, taken.capacity(), room);
    CHILD_CHECK(grew <= peak_bound(c) + allowance, "%s: the peak grew by %zu bytes", c.name, grew);
    return 0;
}

// Whatever the pieces, the bytes come back whole in a string of exactly their length (a stated one
// and the slack asked for), and the peak holds its figure under a cap on the address space.
TEST(GrowingBuffer, KeepsItsPeakAndEndsAtItsLengthWhateverThePieces) {
    const std::vector<FillCase> cases = {
        // The last piece lands on the stated length (4 x 64 KiB, then 58,368 bytes).
        {"stated 320,512 in 64 KiB pieces", 320'512, 320'512, {64 * KiB}},
        {"stated 320,512 in 16 KiB pieces", 320'512, 320'512, {16 * KiB}},
        {"stated 320,512 in one piece", 320'512, 320'512, {320'512}},
        {"stated 5 MiB in 64 KiB pieces", 5 * MiB, 5 * MiB, {64 * KiB}},
        {"stated 5 MiB with slack", 5 * MiB, 5 * MiB, {4093, 70'001}, 64},
        {"stated 40 MiB in uneven pieces", 40 * MiB + 17, 40 * MiB + 17, {4093, 1 * MiB, 65'537}},
        {"stated 40 MiB, a quarter at once", 40 * MiB, 40 * MiB, {10 * MiB + 1, 1 * MiB}},
        {"stated small", 1000, 1000, {7}},
        {"stated gigabytes, 3 MiB sent", 3 * MiB, std::uint64_t{6} << 30, {64 * KiB}},
        {"more than stated", 3 * MiB, 2 * MiB, {100 * KiB}},
        {"unstated 40 MiB in 64 KiB pieces", 40 * MiB, std::nullopt, {64 * KiB}},
        {"unstated 40 MiB in uneven pieces", 40 * MiB + 3, std::nullopt, {4093, 3 * MiB, 65'537}},
        {"unstated small", 100, std::nullopt, {100}},
        {"unstated with slack", 3 * MiB, std::nullopt, {16 * KiB}, 64},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (vemo_test::address_sanitizer) {
            GrowingBuffer buffer(c.stated, c.slack);
            const std::string source = pattern(c.size);
            for (std::size_t at = 0; at < source.size(); at += c.pieces.front()) {
                buffer.append(std::string_view(source).substr(at, c.pieces.front()));
            }
            EXPECT_EQ(buffer.take(), source);
            continue;  // its allocator maps memory of its own
        }
        vemo_test::expect_in_child([&c] { return fill_under_a_cap(c); });
    }
}

// Memory comes as bytes arrive: an announced length takes nothing ahead of them but a small piece
// and at most four times what arrived.
TEST(GrowingBuffer, AnAnnouncedLengthTakesRoomOnlyAsBytesArrive) {
    if (vemo_test::address_sanitizer) GTEST_SKIP() << "AddressSanitizer maps its own memory";
    vemo_test::expect_in_child([] {
        vemo_test::map_each_large_block();
        const std::string piece(4 * KiB, 'x');
        const std::size_t before = vemo_test::address_space_bytes();
        GrowingBuffer buffer(std::uint64_t{6} << 30);
        std::size_t arrived = 0;
        while (arrived < 8 * MiB) {
            buffer.append(piece);
            arrived += piece.size();
            // A count below the start (memory given back) holds nothing.
            const std::size_t now = vemo_test::address_space_bytes();
            const std::size_t held = now > before ? now - before : 0;
            CHILD_CHECK(held <= std::max(4 * arrived, GrowingBuffer::least_piece) + allowance,
                        "%zu bytes arrived, %zu held", arrived, held);
        }
        return 0;
    });
}

}  // namespace
}  // namespace vemo_tools::support
