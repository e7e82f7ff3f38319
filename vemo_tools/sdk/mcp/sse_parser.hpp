#pragma once
// Server-Sent Events framing and endpoint references of the HTTP transports (internal).

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace vemo_tools::sdk::mcp::detail {

// Bound on one event as it is read (its lines, fields and data together).
inline constexpr std::size_t MAX_SSE_EVENT_SIZE = std::size_t{128} << 20;

struct SseEvent {
    std::string event = "message";
    std::string data;
    std::string id;
};

class SseParser {
public:
    SseParser() = default;
    explicit SseParser(std::size_t max_event_size) : max_event_size_(max_event_size) {}

    // Throws ProtocolError once the event being read grows past the bound; the parser is then
    // spent (every later feed throws again).
    void feed(std::string_view bytes);
    [[nodiscard]] bool has_event() const noexcept { return !events_.empty(); }
    SseEvent pop();
    // True when the stream so far ends inside an event.
    [[nodiscard]] bool mid_event() const noexcept;

private:
    void line(std::string_view l);
    void check_size();
    std::size_t max_event_size_ = MAX_SSE_EVENT_SIZE;
    std::string buf_;        // the unfinished line, unless it is a data line (see in_data_)
    bool in_data_ = false;   // the unfinished line is a data line whose value goes to cur_.data as it arrives
    bool skip_lf_ = false;
    bool have_fields_ = false;
    bool data_seen_ = false;
    bool failed_ = false;
    SseEvent cur_;
    std::deque<SseEvent> events_;
};

// `ref` read relative to the absolute URL `base`: an absolute URL, a network-path reference, an
// absolute path, a query or a relative path.
[[nodiscard]] std::string resolve_reference(std::string_view base, std::string_view ref);

}  // namespace vemo_tools::sdk::mcp::detail
