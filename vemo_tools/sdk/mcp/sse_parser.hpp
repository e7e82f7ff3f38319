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

namespace vemo_tools::sdk::mcp::detail {

// Bound on one event as it is read (its lines, fields and data together).
inline constexpr std::size_t MAX_SSE_EVENT_SIZE = MAX_MESSAGE_SIZE;
// A given-back event buffer up to this size is kept for the next event.
inline constexpr std::size_t kKeptEventBuffer = std::size_t{1} << 20;

// The data of an event. Grown with realloc: a large buffer is moved by remapping its pages, so that
// growing it copies nothing and touches each page once, and it never grows past its bound.
class EventData {
public:
    EventData() = default;
    EventData(const EventData& other) { append(other.view(), other.size()); }
    EventData(EventData&& other) noexcept { swap(other); }
    EventData& operator=(EventData other) noexcept {
        swap(other);
        return *this;
    }
    ~EventData() { std::free(bytes_); }

    // Appends `more`; the capacity stays within `limit`, which the size must not pass.
    void append(std::string_view more, std::size_t limit);
    void clear() noexcept { size_ = 0; }
    void swap(EventData& other) noexcept {
        std::swap(bytes_, other.bytes_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::string_view view() const noexcept { return {bytes_, size_}; }
    // The buffer goes on for support::JSON_PADDING bytes past the data.
    [[nodiscard]] bool padded() const noexcept { return capacity_ >= size_ + support::JSON_PADDING; }
    operator std::string_view() const noexcept { return view(); }  // NOLINT: read as text wherever text is

    friend bool operator==(const EventData& a, const EventData& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const EventData& a, std::string_view b) noexcept { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, const EventData& d) { return out << d.view(); }

private:
    char* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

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
    void line(std::string_view l);
    void check_size();
    [[noreturn]] void refuse();
    void append_data(std::string_view bytes);
    std::size_t max_event_size_ = MAX_SSE_EVENT_SIZE;
    EventData buf_;          // the unfinished line, unless it is a data line (see in_data_)
    bool in_data_ = false;   // the unfinished line is a data line whose value goes to cur_.data as it arrives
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
