// The Server-Sent Events framing of the HTTP transports.

#include "vemo_tools/sdk/mcp/sse_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vemo_tools/sdk/mcp/errors.hpp"

namespace {

using vemo_tools::sdk::mcp::ProtocolError;
using vemo_tools::sdk::mcp::detail::SseEvent;
using vemo_tools::sdk::mcp::detail::SseParser;

std::vector<SseEvent> feed_in_pieces(const std::string& stream, std::size_t piece) {
    SseParser parser;
    std::vector<SseEvent> events;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
        parser.feed(std::string_view(stream).substr(i, piece));
        while (parser.has_event()) events.push_back(parser.pop());
    }
    return events;
}

// Every way of cutting the stream into reads gives the same events.
TEST(SseParser, EventsDoNotDependOnHowTheStreamIsCut) {
    const std::string stream =
        ": comment\r\n"
        "event: endpoint\r\ndata: /messages?x=1\r\n\r\n"
        "data:no space\rdata:  two spaces\r\rid: 7\n"
        "data: {\"a\":\n"
        "data: 1}\n\n"
        "id: only\nretry: 5\n\n"  // no data: no event
        "data\n\n"                // a field without a colon, empty data: no event
        "event:\ndata: " + std::string(300, 'x') + "\n\n";
    const std::vector<std::vector<std::string>> want = {
        {"endpoint", "/messages?x=1", ""},
        {"message", "no space\n two spaces", ""},
        {"message", "{\"a\":\n1}", "7"},
        {"message", std::string(300, 'x'), ""},
    };
    for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        auto events = feed_in_pieces(stream, piece);
        ASSERT_EQ(events.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(events[i].event, want[i][0]);
            EXPECT_EQ(events[i].data, want[i][1]);
            EXPECT_EQ(events[i].id, want[i][2]);
        }
    }
}

TEST(SseParser, MidEventUntilTheBlankLine) {
    SseParser parser;
    EXPECT_FALSE(parser.mid_event());
    parser.feed("dat");
    EXPECT_TRUE(parser.mid_event());
    parser.feed("a: x");
    EXPECT_TRUE(parser.mid_event());
    parser.feed("\n");
    EXPECT_TRUE(parser.mid_event());
    parser.feed("\n");
    EXPECT_FALSE(parser.mid_event());
    EXPECT_EQ(parser.pop().data, "x");
}

// An event that grows past the bound, in one line without an end or in many lines, is refused
// with a clear error, and the parser stays spent; up to the bound all is read.
TEST(SseParser, AnEventPastTheBoundIsRefused) {
    struct Case {
        std::string name;
        std::string stream;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"unfinished data line", "data: " + std::string(65, 'x'), true},
        {"unfinished other line", std::string(65, 'x'), true},
        {"unfinished comment", ":" + std::string(65, 'x'), true},
        {"many data lines", std::string(30, 'd').insert(0, "data:") + "\ndata:" + std::string(30, 'd') + "\ndata:xxxx\n", true},
        {"at the bound", "data:" + std::string(64, 'x') + "\n\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SseParser parser(64);
        bool refused = false;
        try {
            for (std::size_t i = 0; i < c.stream.size(); i += 3) parser.feed(std::string_view(c.stream).substr(i, 3));
        } catch (const ProtocolError& e) {
            refused = true;
            EXPECT_STREQ(e.what(), "an event of the MCP server exceeds the size limit");
            EXPECT_THROW(parser.feed("\n\ndata: more\n\n"), ProtocolError);
        }
        EXPECT_EQ(refused, c.refused);
        if (!c.refused) {
            ASSERT_TRUE(parser.has_event());
            EXPECT_EQ(parser.pop().data, std::string(64, 'x'));
        }
    }
}

// The data of an event never grows past the bound (it is refused before it is kept), and a
// refused event's memory is given back at once, not when the stream goes.
TEST(SseParser, ARefusedEventGivesItsMemoryBack) {
    constexpr std::size_t bound = std::size_t{1} << 20;
    const std::string piece(60'000, 'x');
    for (const std::string head : {"data: ", ": a comment "}) {
        SCOPED_TRACE(head);
        SseParser parser(bound);
        parser.feed(head);
        std::size_t fed = 0;
        std::size_t largest = 0;
        bool refused = false;
        while (!refused && fed < 2 * bound) {
            try {
                parser.feed(piece);
                fed += piece.size();
                largest = std::max(largest, parser.capacity());
            } catch (const ProtocolError&) {
                refused = true;
            }
        }
        ASSERT_TRUE(refused);
        EXPECT_GE(largest, bound - piece.size());
        // The doubled capacity of a buffer grown past the bound would be about twice this.
        EXPECT_LE(largest, bound + bound / 4);
        EXPECT_LT(parser.capacity(), 1024u);
    }
}

// Long lines that are not data (an event name, an id, a comment, an unknown field) leave nothing
// behind once their event is dispatched or refused, and never cost twice the bound.
TEST(SseParser, LongLinesThatAreNotDataLeaveNothingBehind) {
    constexpr std::size_t bound = std::size_t{1} << 20;
    const std::string piece(60'000, 'x');
    const auto feed_long = [&](SseParser& parser, const std::string& head, std::size_t length) {
        std::size_t largest = 0;
        parser.feed(head);
        for (std::size_t fed = 0; fed < length; fed += piece.size()) {
            parser.feed(std::string_view(piece).substr(0, std::min(piece.size(), length - fed)));
            largest = std::max(largest, parser.capacity());
        }
        return largest;
    };
    for (const std::string head : {"event: ", "id: ", ": a comment ", "retry: "}) {
        SCOPED_TRACE(head);
        {
            SseParser parser(bound);
            const std::size_t largest = feed_long(parser, head, bound - 100);
            EXPECT_LE(largest, bound + bound / 4);
            parser.feed("\ndata: d\n\n");
            ASSERT_TRUE(parser.has_event());
            const SseEvent event = parser.pop();
            EXPECT_EQ(event.data, "d");
            EXPECT_LT(parser.capacity(), 8192u) << "after the event was dispatched";
        }
        {
            SseParser parser(bound);
            bool refused = false;
            try {
                feed_long(parser, head, 2 * bound);
            } catch (const ProtocolError&) {
                refused = true;
            }
            EXPECT_TRUE(refused);
            EXPECT_LT(parser.capacity(), 1024u) << "after the event was refused";
        }
    }
    // A long value followed by a short one of the same field, and an event that is no event (no
    // data): nothing of the long value stays.
    SseParser parser(bound);
    parser.feed("event: " + std::string(100'000, 'e') + "\nevent: short\nid: " + std::string(100'000, 'i') + "\n\n");
    EXPECT_LT(parser.capacity(), 1024u);
}

// A read event's data, given back, carries the next event: no new buffer per event.
TEST(SseParser, AGivenBackBufferCarriesTheNextEvent) {
    SseParser parser;
    parser.feed("data: " + std::string(5000, 'a') + "\n\n");
    SseEvent first = parser.pop();
    const char* buffer = first.data.view().data();
    parser.recycle(std::move(first.data));
    parser.feed("data: second\n\n");
    const SseEvent second = parser.pop();
    EXPECT_EQ(second.data, "second");
    EXPECT_EQ(second.data.view().data(), buffer);
}

}  // namespace
