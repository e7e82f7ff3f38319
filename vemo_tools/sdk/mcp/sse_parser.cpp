#include "vemo_tools/sdk/mcp/sse_parser.hpp"

#include <algorithm>
#include <cctype>

namespace vemo_tools::sdk::mcp::detail {

void SseParser::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (skip_lf_) {
            skip_lf_ = false;
            if (c == '\n') continue;
        }
        if (c == '\r' || c == '\n') {
            skip_lf_ = c == '\r';
            line(buf_);
            buf_.clear();
        } else {
            buf_.push_back(c);
        }
    }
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
        if (data_seen_) cur_.data.push_back('\n');
        cur_.data.append(value);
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

bool SseParser::mid_event() const noexcept { return !buf_.empty() || have_fields_; }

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
