#include "vemo_tools/support/kept_output.hpp"

#include "vemo_tools/support/utf8.hpp"

namespace vemo_tools::support {

CutText cut_text(KeptText text, std::size_t keep, const Scrubber* scrubber) {
    std::string& held = text.kept;
    std::size_t from = held.size() - std::min(keep, held.size());
    // A text that lost its head begins at a character.
    if (text.seen > held.size() - from) from = boundary_after(held, from);
    CutText out{.text = {}, .kept = held.size() - from, .lost = text.seen - (held.size() - from)};
    if (scrubber != nullptr) {
        // The bytes before the cut that the margin kept are read only to mask a secret it splits.
        const std::size_t margin = std::min(from, scrubber->reach());
        out.text = scrubber->scrub_tail(std::string_view(held).substr(from - margin), margin);
        reserve_exactly(out.text, out.text.size() + KeptTail::NOTICE_ROOM);
    } else {
        // Cut where it was read: a giant text costs no second buffer.
        held.erase(0, from);
        reserve_exactly(held, held.size() + KeptTail::NOTICE_ROOM);
        out.text = std::move(held);
    }
    return out;
}

}  // namespace vemo_tools::support
