#include "vemo_tools/support/kept_output.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace vemo_tools::support {
namespace {

// A text as the readers keep it: its newest `room` bytes of `text`, taken from the ring.
KeptText kept_tail(const std::string& text, std::size_t room, std::size_t order = 0) {
    KeptTail tail(room);
    for (std::size_t at = 0; at < text.size(); at += 7) tail.append(std::string_view(text).substr(at, 7));
    const std::size_t seen = tail.seen();
    return KeptText{.kept = tail.take(), .seen = seen, .order = order};
}

// An unmasked text is cut where it was read: the caller gets the buffer the reader filled, the
// notice of the cut fits in it, and a giant print costs no second copy of itself.
TEST(KeptOutput, AnUnmaskedCutStaysInTheBufferItWasReadInto) {
    const std::string e_acute = "\xC3\xA9";
    std::string accents;
    for (int i = 0; i < 100; ++i) accents += e_acute;
    struct Case {
        const char* name;
        std::string text;
        std::size_t room;  // what the reader kept: the bound, or the bound and a margin
        std::size_t keep;
        std::string expected;
    };
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    const Case cases[] = {
        {"all of it fits", letters, 64, 64, letters},
        {"the head lost", letters + letters, 40, 40, (letters + letters).substr(32)},
        {"the margin before the bound dropped", letters + letters, 56, 40, (letters + letters).substr(32)},
        {"a share of the bound", letters + letters, 72, 10, letters.substr(26)},
        // The first kept byte is inside a character: the text begins at the next one.
        {"the head cut inside a character", accents, 61, 61, accents.substr(140)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptText text = kept_tail(c.text, c.room);
        const char* const read_into = text.kept.data();
        CutText cut = cut_text(std::move(text), c.keep);
        EXPECT_EQ(cut.text, c.expected);
        EXPECT_EQ(cut.kept, c.expected.size());
        EXPECT_EQ(cut.lost, c.text.size() - c.expected.size());
        EXPECT_EQ(cut.text.data(), read_into) << "the kept text was copied";
        end_cut_text(cut.text, 1000, cut.lost, c.keep);
        EXPECT_EQ(cut.text.data(), read_into) << "the notice did not fit";
    }
}

// Texts that share the bound keep their own buffers too.
TEST(KeptOutput, SharedTextsStayInTheirBuffers) {
    const std::string a(300, 'a');
    const std::string b(200, 'b');
    std::array<std::optional<KeptText>, 3> texts{kept_tail(a, 110, 1), std::nullopt, kept_tail(b, 110, 0)};
    const std::array<const char*, 3> read_into{texts[0]->kept.data(), nullptr, texts[2]->kept.data()};
    auto shared = share_texts(texts, 100);
    ASSERT_TRUE(shared.texts[0] && shared.texts[2]);
    EXPECT_FALSE(shared.texts[1]);
    EXPECT_EQ(*shared.texts[0], std::string(50, 'a'));
    EXPECT_EQ(*shared.texts[2], std::string(50, 'b'));
    EXPECT_EQ(shared.texts[0]->data(), read_into[0]);
    EXPECT_EQ(shared.texts[2]->data(), read_into[2]);
    EXPECT_EQ(shared.kept, 100u);
    EXPECT_EQ(shared.lost, 400u);
    EXPECT_EQ(shared.last_cut, 0u);  // the text that ended last
}

}  // namespace
}  // namespace vemo_tools::support
