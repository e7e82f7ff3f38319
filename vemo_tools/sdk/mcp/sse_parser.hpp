#pragma once
// Server-Sent Events framing and endpoint references of the HTTP transports (internal).

#include <deque>
#include <string>
#include <string_view>

namespace vemo_tools::sdk::mcp::detail {

struct SseEvent {
    std::string event = "message";
    std::string data;
    std::string id;
};

class SseParser {
public:
    void feed(std::string_view bytes);
    [[nodiscard]] bool has_event() const noexcept { return !events_.empty(); }
    SseEvent pop();
    // True when the stream so far ends inside an event.
    [[nodiscard]] bool mid_event() const noexcept;

private:
    void line(std::string_view l);
    std::string buf_;
    bool skip_lf_ = false;
    bool have_fields_ = false;
    bool data_seen_ = false;
    SseEvent cur_;
    std::deque<SseEvent> events_;
};

// `ref` read relative to the absolute URL `base`: an absolute URL, a network-path reference, an
// absolute path, a query or a relative path.
[[nodiscard]] std::string resolve_reference(std::string_view base, std::string_view ref);

}  // namespace vemo_tools::sdk::mcp::detail
