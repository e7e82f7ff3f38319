#pragma once
// Server-Sent Events framing and endpoint references of the HTTP transports (internal).

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "vemo_tools/sdk/mcp/transport.hpp"
#include "vemo_tools/support/json.hpp"
#include "vemo_tools/support/padded_buffer.hpp"

namespace vemo_tools::sdk::mcp::detail {

// Bound on one event as it is read (its lines, fields and data together).
inline constexpr std::size_t MAX_SSE_EVENT_SIZE = MAX_MESSAGE_SIZE;
// A given-back event buffer up to this size is kept for the next event.
inline constexpr std::size_t kKeptEventBuffer = std::size_t{1} << 20;

// The data of an event, in a buffer that the JSON reader reads in place.
using EventData = support::PaddedBuffer;
// A line buffer up to this size is kept for the next line.
inline constexpr std::size_t kKeptLineBuffer = 4096;

struct SseEvent {
    std::string event = "message";
    EventData data;
    std::string id;
};

class SseParser {
public:
    SseParser() = default;
    explicit SseParser(std::size_t max_event_size) : max_event_size_(max_event_size) {}

    // Throws ProtocolError once the event being read would grow past the bound; the parser is then
    // spent (every later feed throws again) and has given back its memory.
    void feed(std::string_view bytes);
    [[nodiscard]] bool has_event() const noexcept { return !events_.empty(); }
    SseEvent pop();
    // The data of a popped event, once read, to be reused for a later one.
    void recycle(EventData&& data) noexcept;
    // Memory the parser holds, for checking that it is given back.
    [[nodiscard]] std::size_t capacity() const noexcept;
    // True when the stream so far ends inside an event.
    [[nodiscard]] bool mid_event() const noexcept;

private:
    // The field whose value goes to the event as it arrives (a long value is never copied whole).
    enum class Field { none, data, event, id };
    void line(std::string_view l);
    void begin_field(Field field);
    void append_field(std::string_view bytes);
    void end_field();
    void end_line();
    void check_size();
    [[noreturn]] void refuse();
    void append_data(std::string_view bytes);
    void append_text(std::string& to, std::string_view bytes);
    std::size_t max_event_size_ = MAX_SSE_EVENT_SIZE;
    EventData buf_;                   // the unfinished line, unless its value streams (see streaming_)
    Field streaming_ = Field::none;   // the unfinished line's field, whose value goes to cur_ as it arrives
    bool skip_lf_ = false;
    bool have_fields_ = false;
    bool data_seen_ = false;
    bool failed_ = false;
    SseEvent cur_;
    EventData spare_;  // a given-back buffer for the next event's data
    std::deque<SseEvent> events_;
};

// `ref` read relative to the absolute URL `base`: an absolute URL, a network-path reference, an
// absolute path, a query or a relative path.
[[nodiscard]] std::string resolve_reference(std::string_view base, std::string_view ref);

}  // namespace vemo_tools::sdk::mcp::detail
