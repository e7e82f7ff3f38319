#include "vemo_tools/sdk/mcp/sse_parser.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/support/json.hpp"

namespace vemo_tools::sdk::mcp::detail {

namespace {

// Position of the first CR or LF, or npos: two vectorised scans, not one per byte
// (string_view::find_first_of searches its set once for every byte).
std::size_t line_end(std::string_view bytes) {
    const char* begin = bytes.data();
    const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', bytes.size()));
    const std::size_t limit = lf ? static_cast<std::size_t>(lf - begin) : bytes.size();
    if (const auto* cr = static_cast<const char*>(std::memchr(begin, '\r', limit)))
        return static_cast<std::size_t>(cr - begin);
    return lf ? limit : std::string_view::npos;
}

}  // namespace

void EventData::append(std::string_view more, std::size_t limit) {
    if (more.empty()) return;
    const std::size_t need = size_ + more.size();
    // Room past the end, so that the JSON reader reads the data where it is.
    constexpr std::size_t pad = support::JSON_PADDING;
    if (need + pad > capacity_) {
        std::size_t grown = std::max(need + pad, std::min(capacity_ * 2, limit + pad));
        grown = std::max(grown, std::size_t{256});
        void* moved = std::realloc(bytes_, grown);
        if (!moved) throw std::bad_alloc();
        bytes_ = static_cast<char*>(moved);
        capacity_ = grown;
    }
    std::memcpy(bytes_ + size_, more.data(), more.size());
    size_ = need;
}

void SseParser::feed(std::string_view bytes) {
    if (failed_) throw ProtocolError("an event of the MCP server exceeds the size limit");
    while (!bytes.empty()) {
        if (skip_lf_) {
            skip_lf_ = false;
            if (bytes.front() == '\n') {
                bytes.remove_prefix(1);
                continue;
            }
        }
        const std::size_t end = line_end(bytes);
        const std::string_view piece = bytes.substr(0, end);
        if (in_data_) {
            append_data(piece);
        } else if (end != std::string_view::npos && buf_.empty()) {
            line(piece);  // a whole line within this read: no copy of it
        } else {
            // A line this long is past the bound even once a "data: " prefix is taken off: refused
            // before it is kept.
            if (buf_.size() + piece.size() > max_event_size_ + 6) refuse();
            buf_.append(piece, max_event_size_ + 6);
        }
        if (end == std::string_view::npos) {
            // A data line's value goes straight to the event once its prefix is known.
            if (!in_data_ && buf_.size() > 5 && buf_.view().substr(0, 5) == "data:") {
                EventData head;
                head.swap(buf_);  // not counted twice by the bound
                std::string_view value = head.view().substr(head.view()[5] == ' ' ? 6 : 5);
                if (data_seen_) append_data("\n");
                append_data(value);
                data_seen_ = true;
                have_fields_ = true;
                head.clear();
                buf_.swap(head);
                in_data_ = true;
            }
            check_size();
            return;
        }
        skip_lf_ = bytes[end] == '\r';
        bytes.remove_prefix(end + 1);
        if (in_data_) {
            in_data_ = false;
        } else if (!buf_.empty()) {
            line(buf_.view());
            buf_.clear();
        }
        check_size();
    }
}

void SseParser::check_size() {
    const std::size_t fields = cur_.id.size() + (cur_.event == "message" ? 0 : cur_.event.size());
    if (cur_.data.size() + fields + buf_.size() > max_event_size_) refuse();
}

void SseParser::refuse() {
    failed_ = true;
    // The spent event's memory is given back now, not when the parser goes.
    cur_ = SseEvent{};
    buf_ = EventData();
    spare_ = EventData();
    throw ProtocolError("an event of the MCP server exceeds the size limit");
}

void SseParser::append_data(std::string_view bytes) {
    // Data past the bound stays past it: refused before it is kept.
    if (bytes.size() > max_event_size_ - cur_.data.size()) refuse();
    // The first bytes of an event go into the buffer the last event gave back.
    if (cur_.data.capacity() == 0 && spare_.capacity() > 0) {
        cur_.data.swap(spare_);
        cur_.data.clear();
    }
    cur_.data.append(bytes, max_event_size_);
}

void SseParser::recycle(EventData&& data) noexcept {
    if (data.capacity() <= kKeptEventBuffer && data.capacity() > spare_.capacity()) spare_.swap(data);
}

std::size_t SseParser::capacity() const noexcept {
    std::size_t held = cur_.data.capacity() + cur_.event.capacity() + cur_.id.capacity() + buf_.capacity() +
                       spare_.capacity();
    for (const SseEvent& e : events_) held += e.data.capacity() + e.event.capacity() + e.id.capacity();
    return held;
}

void SseParser::line(std::string_view l) {
    if (l.empty()) {
        // An event whose data is empty (a priming event with only an id and a retry) is no event.
        if (data_seen_ && !cur_.data.empty()) events_.push_back(std::move(cur_));
        cur_ = SseEvent{};
        data_seen_ = false;
        have_fields_ = false;
        return;
    }
    if (l.front() == ':') return;
    auto colon = l.find(':');
    std::string_view field = l.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    have_fields_ = true;
    if (field == "data") {
        if (data_seen_) append_data("\n");
        append_data(value);
        data_seen_ = true;
    } else if (field == "event") {
        cur_.event = value.empty() ? "message" : std::string(value);
    } else if (field == "id") {
        cur_.id = std::string(value);
    }
}

SseEvent SseParser::pop() {
    SseEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
}

bool SseParser::mid_event() const noexcept { return !buf_.empty() || in_data_ || have_fields_; }

std::string resolve_reference(std::string_view base, std::string_view ref) {
    auto scheme_end = ref.find("://");
    if (scheme_end != std::string_view::npos &&
        std::all_of(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(scheme_end), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }))
        return std::string(ref);
    const std::size_t base_scheme_end = base.find("://");
    if (ref.substr(0, 2) == "//") return std::string(base.substr(0, base_scheme_end + 1)) + std::string(ref);
    const std::size_t path_start = base.find('/', base_scheme_end + 3);
    const std::string_view origin = base.substr(0, path_start);
    std::string_view target = path_start == std::string_view::npos ? std::string_view("/") : base.substr(path_start);
    target = target.substr(0, target.find_first_of("?#"));
    if (!ref.empty() && ref.front() == '/') return std::string(origin) + std::string(ref);
    if (!ref.empty() && ref.front() == '?') return std::string(origin) + std::string(target) + std::string(ref);
    return std::string(origin) + std::string(target.substr(0, target.rfind('/') + 1)) + std::string(ref);
}

}  // namespace vemo_tools::sdk::mcp::detail
