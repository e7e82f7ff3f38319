// The SSE framing of the MCP HTTP transports: the events do not depend on how the stream is cut,
// and endpoint references resolve without fault.
#include <optional>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/sdk/mcp/sse_parser.hpp"

namespace {

using vemo_tools::sdk::mcp::detail::SseEvent;
using vemo_tools::sdk::mcp::detail::SseParser;

// Holds the events popped in order, plus whether the parser was left partway through an event once
// the last piece was fed.
struct Outcome {
    std::vector<SseEvent> events;
    bool mid_event = false;
};

// Feeds the pieces in order and, after each feed, pops every complete event, as a transport
// reading the stream would. The result is optional, and the comparison below runs only when both
// reads give one.
std::optional<Outcome> read_events(const std::vector<std::string_view>& pieces) {
    return vemo_fuzz::outcome([&] {
        SseParser parser;
        Outcome o;
        for (const auto piece : pieces) {
            parser.feed(piece);
            while (parser.has_event()) o.events.push_back(parser.pop());
        }
        o.mid_event = parser.mid_event();
        return o;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vemo_fuzz::Pieces input(data, size);
    // The same bytes are read twice: cut into the pieces from split(), then as one piece.
    const auto cut = read_events(input.split());
    const auto whole = read_events({input.data});
    if (cut && whole) {
        vemo_fuzz::check(cut->events.size() == whole->events.size(), "as many events however the stream is cut");
        for (std::size_t i = 0; i < cut->events.size(); ++i) {
            const auto& a = cut->events[i];
            const auto& b = whole->events[i];
            // Events must match field by field (event, data, id) at each position, not just in
            // count.
            vemo_fuzz::check(a.event == b.event && a.data == b.data && a.id == b.id, "the same events");
        }
        // A trailing unfinished event must be seen the same way, whatever the cut.
        vemo_fuzz::check(cut->mid_event == whole->mid_event, "the same state at the end");
    }
    // The first newline divides the input into two texts for resolve_reference. For example,
    // "a\nb" gives "a" and "b". The result is discarded, so only the call's behaviour under
    // reading() is exercised.
    const auto split = input.data.find('\n');
    if (split != std::string_view::npos) {
        vemo_fuzz::reading([&] {
            (void)vemo_tools::sdk::mcp::detail::resolve_reference(input.data.substr(0, split),
                                                                   input.data.substr(split + 1));
        });
    }
    return 0;
}
