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

// Gives back every buffer of the event: assigning a fresh one would keep its strings' buffers.
void reset(SseEvent& e) noexcept {
    SseEvent fresh;
    e.event.swap(fresh.event);
    e.id.swap(fresh.id);
    e.data.swap(fresh.data);
}

// The field a line's head names, once its value has begun (so that a leading space is known),
// and the length of the name and its colon.
std::pair<int, std::size_t> streamed_field(std::string_view head) {
    constexpr std::string_view names[] = {"data:", "event:", "id:"};
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (head.size() > names[i].size() && head.substr(0, names[i].size()) == names[i])
            return {static_cast<int>(i) + 1, names[i].size()};
    return {0, 0};
}

}  // namespace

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
        if (streaming_ != Field::none) {
            append_field(piece);
        } else if (end != std::string_view::npos && buf_.empty()) {
            line(piece);  // a whole line within this read: no copy of it
        } else {
            // A line this long is past the bound even once a "data: " prefix is taken off: refused
            // before it is kept.
            if (buf_.size() + piece.size() > max_event_size_ + 6) refuse();
            buf_.append(piece, max_event_size_ + 6);
        }
        if (end == std::string_view::npos) {
            // A data, event or id line's value goes straight to the event once its field is known.
            if (const auto [field, name] = streamed_field(buf_.view()); streaming_ == Field::none && field != 0) {
                EventData head;
                head.swap(buf_);  // not counted twice by the bound
                begin_field(static_cast<Field>(field));
                append_field(head.view().substr(head.view()[name] == ' ' ? name + 1 : name));
                head.clear();
                buf_.swap(head);
            }
            check_size();
            return;
        }
        skip_lf_ = bytes[end] == '\r';
        bytes.remove_prefix(end + 1);
        if (streaming_ != Field::none) {
            end_field();
        } else if (!buf_.empty()) {
            line(buf_.view());
            end_line();
        }
        check_size();
    }
}

void SseParser::end_line() { buf_.clear_keeping(kKeptLineBuffer); }

void SseParser::check_size() {
    const std::size_t fields = cur_.id.size() + (cur_.event == "message" ? 0 : cur_.event.size());
    if (cur_.data.size() + fields + buf_.size() > max_event_size_) refuse();
}

void SseParser::refuse() {
    failed_ = true;
    // The spent event's memory is given back now, not when the parser goes.
    reset(cur_);
    buf_ = EventData();
    spare_ = EventData();
    streaming_ = Field::none;
    throw ProtocolError("an event of the MCP server exceeds the size limit");
}

void SseParser::begin_field(Field field) {
    have_fields_ = true;
    streaming_ = field;
    if (field == Field::data) {
        if (data_seen_) append_data("\n");
        data_seen_ = true;
    } else {
        std::string().swap(field == Field::event ? cur_.event : cur_.id);
    }
}

void SseParser::append_field(std::string_view bytes) {
    switch (streaming_) {
    case Field::data:
        append_data(bytes);
        break;
    case Field::event:
        append_text(cur_.event, bytes);
        break;
    case Field::id:
        append_text(cur_.id, bytes);
        break;
    case Field::none:
        break;
    }
}

void SseParser::end_field() {
    if (streaming_ == Field::event && cur_.event.empty()) cur_.event = "message";
    streaming_ = Field::none;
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

void SseParser::append_text(std::string& to, std::string_view bytes) {
    // Refused before it is kept; grown at most to the bound.
    if (bytes.size() > max_event_size_ - to.size()) refuse();
    if (to.size() + bytes.size() > to.capacity()) {
        // A fresh string gets what it reserves; reserve() on a grown one may take twice that.
        std::string grown;
        grown.reserve(std::min(std::max(to.capacity() * 2, to.size() + bytes.size()), max_event_size_));
        grown.append(to);
        to.swap(grown);
    }
    to.append(bytes);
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
        reset(cur_);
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
        // A fresh string, not an assignment, which would keep a longer value's buffer.
        std::string(value.empty() ? std::string_view("message") : value).swap(cur_.event);
    } else if (field == "id") {
        std::string(value).swap(cur_.id);
    }
}

SseEvent SseParser::pop() {
    SseEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
}

bool SseParser::mid_event() const noexcept { return !buf_.empty() || streaming_ != Field::none || have_fields_; }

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
