#include "vemo_tools/sdk/opensandbox/wire_long_line.hpp"

#include <algorithm>

#include "vemo_tools/support/json.hpp"
#include "vemo_tools/support/utf8.hpp"

namespace vemo_tools::sdk::opensandbox::wire {

namespace wire_long_line_detail {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The parser of whole lines refuses ill-formed UTF-8; what is kept here is made well-formed.
void make_valid(std::string& text) {
    if (!support::is_valid_utf8(text)) text = support::to_valid_utf8(text);
}

// A text the bound ended: a character whose bytes were cut is left out.
void drop_cut_character(std::string& text) {
    std::size_t lead = text.size();
    for (std::size_t back = 0; back < 4 && lead > 0; ++back) {
        --lead;
        const auto u = static_cast<unsigned char>(text[lead]);
        if ((u & 0xC0) != 0x80) {
            const std::size_t need = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
            if (text.size() - lead < need) text.resize(lead);
            break;
        }
    }
}

}  // namespace wire_long_line_detail

std::optional<EventLineParser::Salvage::Read> EventLineParser::Salvage::take() {
    if (malformed_ || !root_.is_object()) return std::nullopt;
    if (into_ == Into::TAIL) end_tail();
    // A line that ends inside its event is cut where it ends.
    if (!whole_) cut();
    support::share_bound(texts_, bound_);
    Read read{.event = std::move(root_), .cut = !whole_, .kept = 0, .dropped = dropped_};
    for (std::size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        auto& text = texts_[slot];
        if (!text) continue;
        read.kept += text->kept.size();
        read.dropped += text->seen - text->kept.size();
        read.cut = read.cut || text->seen > text->kept.size();
        nlohmann::json& holder = slot == TEXT ? read.event : read.event[slot < ENAME ? "results" : "error"];
        if (!holder.is_object()) holder = nlohmann::json::object();
        holder[SLOT_KEYS[slot]] = std::move(text->kept);
    }
    return read;
}

void EventLineParser::Salvage::scan(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const bool counted = keeping_ && into_ != Into::TAIL;
        if (counted && left_ == 0) {
            cut();
            continue;
        }
        const std::size_t from = i;
        step(counted ? s.substr(0, std::min(s.size(), i + left_)) : s, i);
        if (state_ == State::DEAD) return;
        if (counted) left_ -= i - from;
    }
}

void EventLineParser::Salvage::step(std::string_view s, std::size_t& i) {
    {
        const char c = s[i];
        switch (state_) {
            case State::START:
                ++i;
                if (wire_long_line_detail::is_blank(c)) break;
                if (c == '{') {
                    open(true);
                } else if (c == 'd' && !data_seen_) {
                    state_ = State::DATA;
                    matched_ = 1;
                } else {
                    state_ = State::DEAD;  // a comment, another SSE field, not an object
                }
                break;
            case State::DATA:
                ++i;
                if (c != "data:"[matched_]) {
                    state_ = State::DEAD;
                } else if (++matched_ == 5) {
                    data_seen_ = true;
                    state_ = State::START;
                }
                break;
            case State::KEY:
                ++i;
                if (wire_long_line_detail::is_blank(c)) break;
                if (c == '"') {
                    begin_string(true);
                } else if (c == '}') {
                    close();
                } else {
                    return malformed();
                }
                break;
            case State::COLON:
                ++i;
                if (wire_long_line_detail::is_blank(c)) break;
                if (c != ':') return malformed();
                state_ = State::VALUE;
                break;
            case State::VALUE:
                if (wire_long_line_detail::is_blank(c)) {
                    ++i;
                } else if (c == '"') {
                    ++i;
                    begin_string(false);
                } else if (c == '{' || c == '[') {
                    ++i;
                    open(c == '{');
                } else if (c == ']' && !frames_[depth_ - 1].object) {
                    ++i;
                    close();
                } else {
                    begin_scalar();
                }
                break;
            case State::AFTER:
                ++i;
                if (wire_long_line_detail::is_blank(c)) break;
                if (c == ',') {
                    state_ = frames_[depth_ - 1].object ? State::KEY : State::VALUE;
                } else if (c == (frames_[depth_ - 1].object ? '}' : ']')) {
                    close();
                } else {
                    return malformed();
                }
                break;
            case State::STRING: {
                std::size_t end = i;
                while (end < s.size() && s[end] != '"' && s[end] != '\\') ++end;
                if (end > i) {
                    end_units();
                    put(s.substr(i, end - i));
                    i = end;
                    break;
                }
                ++i;
                if (c == '"') {
                    end_string();
                } else {
                    state_ = State::ESCAPE;
                }
                break;
            }
            case State::ESCAPE: {
                ++i;
                if (c == 'u') {
                    state_ = State::HEX;
                    hex_count_ = 0;
                    hex_ = 0;
                    break;
                }
                const int escaped = support::escaped_byte(c);
                if (escaped < 0) return malformed();
                end_units();
                const char plain = static_cast<char>(escaped);
                put(std::string_view(&plain, 1));
                state_ = State::STRING;
                break;
            }
            case State::HEX: {
                ++i;
                const int digit = support::hex_digit(c);
                if (digit < 0) return malformed();
                hex_ = (hex_ << 4) | static_cast<std::uint32_t>(digit);
                if (++hex_count_ < 4) break;
                state_ = State::STRING;
                std::string decoded;  // at most 7 bytes: no allocation
                units_.add(hex_, decoded);
                put(decoded);
                break;
            }
            case State::SCALAR:
                if (c == ',' || c == ']' || c == '}' || wire_long_line_detail::is_blank(c)) {
                    end_scalar();  // the character is read again after the value
                    if (state_ == State::DEAD) return;
                    break;
                }
                if (keeping_) token_ += c;
                ++i;
                break;
            case State::NESTED:
                i = nested(s, i);
                if (state_ == State::DEAD) return;
                break;
            case State::DONE:
                ++i;
                if (!wire_long_line_detail::is_blank(c)) return malformed();
                break;
            case State::DEAD:
                return;
        }
    }
}

void EventLineParser::Salvage::cut() {
    if (!keeping_) return;
    keeping_ = false;
    if (into_ == Into::VALUE && depth_ == 1 && key_ == "type") {
        // The type is read on past the bound, never taken in part: none until it ends.
        type_.assign(*target_, 0, std::min(target_->size(), SMALL_TEXT + 1));
        root_["type"] = nullptr;
        into_ = Into::TYPE;
    } else if (into_ == Into::VALUE) {
        wire_long_line_detail::drop_cut_character(*target_);
        wire_long_line_detail::make_valid(*target_);
        into_ = Into::NOTHING;
    }
    units_ = {};
    std::string().swap(token_);
    std::string().swap(raw_);
    nested_keep_ = false;
    // Past the bound only a short key can matter.
    if (key_.size() > SMALL_TEXT) std::string(SMALL_TEXT + 1, ' ').swap(key_);
}

bool EventLineParser::Salvage::charge_node() {
    if (nodes_ < MAX_NODES) {
        ++nodes_;
        return true;
    }
    cut();
    return false;
}

nlohmann::json* EventLineParser::Salvage::place() {
    if (!keeping_ || !charge_node()) return nullptr;
    const Frame& frame = frames_[depth_ - 1];
    if (frame.object) return &(*frame.node)[key_];  // a key given again: the last value counts
    frame.node->push_back(nullptr);
    return &frame.node->back();
}

void EventLineParser::Salvage::not_a_type() {
    if (!keeping_ && depth_ == 1 && key_ == "type") root_["type"] = nullptr;
}

void EventLineParser::Salvage::open(bool object) {
    if (depth_ > 0) value_begins();
    if (depth_ == MAX_FRAMES) return begin_nested(object ? '{' : '[');
    nlohmann::json* node = nullptr;
    if (depth_ == 0) {
        root_ = nlohmann::json::object();  // only '{' opens the event
        node = &root_;
    } else if ((node = place()) != nullptr) {
        *node = object ? nlohmann::json::object() : nlohmann::json::array();
    } else {
        not_a_type();
    }
    Scope scope = Scope::OTHER;
    if (depth_ == 1 && object) scope = key_ == "results" ? Scope::RESULTS : key_ == "error" ? Scope::ERROR : Scope::OTHER;
    frames_[depth_++] = Frame{node, object, scope};
    state_ = object ? State::KEY : State::VALUE;
}

void EventLineParser::Salvage::close() {
    if (--depth_ == 0) {
        whole_ = keeping_;
        state_ = State::DONE;
        return;
    }
    state_ = State::AFTER;
}

void EventLineParser::Salvage::begin_string(bool key) {
    state_ = State::STRING;
    key_string_ = key;
    units_ = {};
    if (!key) value_begins();
    if (key) {
        key_.clear();
        into_ = Into::KEY;
    } else if (const int text = text_slot(); text >= 0) {
        slot_ = static_cast<Slot>(text);
        into_ = Into::TAIL;
    } else if (nlohmann::json* slot = place()) {
        *slot = std::string();
        target_ = &slot->get_ref<std::string&>();
        into_ = Into::VALUE;
    } else if (depth_ == 1 && key_ == "type") {
        type_.clear();
        into_ = Into::TYPE;
    } else {
        into_ = Into::NOTHING;
    }
}

void EventLineParser::Salvage::put(std::string_view text) {
    switch (into_) {
        case Into::VALUE: target_->append(text); break;
        case Into::KEY:
            if (keeping_) {
                key_.append(text);
            } else if (key_.size() <= SMALL_TEXT) {
                key_.append(text.substr(0, SMALL_TEXT + 1 - key_.size()));
            }
            break;
        case Into::TYPE:
            if (type_.size() <= SMALL_TEXT) type_.append(text.substr(0, SMALL_TEXT + 1 - type_.size()));
            break;
        case Into::TAIL: current_.append(text); break;
        case Into::NOTHING: dropped_ += text.size(); break;
    }
}

void EventLineParser::Salvage::end_units() {
    if (!units_.waiting()) return;
    std::string decoded;
    units_.end(decoded);
    put(decoded);
}

void EventLineParser::Salvage::end_string() {
    end_units();
    if (key_string_) {
        if (keeping_) wire_long_line_detail::make_valid(key_);
        state_ = State::COLON;
        return;
    }
    if (into_ == Into::VALUE) {
        wire_long_line_detail::make_valid(*target_);
    } else if (into_ == Into::TAIL) {
        end_tail();
    } else if (into_ == Into::TYPE) {
        wire_long_line_detail::make_valid(type_);
        root_["type"] = type_.size() <= SMALL_TEXT ? nlohmann::json(type_) : nlohmann::json(nullptr);
    }
    into_ = Into::NOTHING;
    state_ = State::AFTER;
}

int EventLineParser::Salvage::text_slot() const {
    if (depth_ == 1) return key_ == "text" ? TEXT : -1;
    if (depth_ != 2 || !frames_[1].object) return -1;
    const std::size_t first = frames_[1].scope == Scope::RESULTS ? PLAIN : frames_[1].scope == Scope::ERROR ? ENAME : SLOT_COUNT;
    const std::size_t last = frames_[1].scope == Scope::RESULTS ? RESULT_TEXT : VALUE;
    for (std::size_t slot = first; slot <= last && slot < SLOT_COUNT; ++slot) {
        if (key_ == SLOT_KEYS[slot]) return static_cast<int>(slot);
    }
    return -1;
}

void EventLineParser::Salvage::value_begins() {
    if (depth_ == 1) {
        if (key_ == "text") texts_[TEXT].reset();
        const bool results = key_ == "results";
        if (results || key_ == "error") {
            for (std::size_t slot = results ? PLAIN : ENAME; slot <= (results ? RESULT_TEXT : VALUE); ++slot) {
                texts_[slot].reset();
            }
        }
    } else if (const int text = text_slot(); text >= 0) {
        texts_[static_cast<std::size_t>(text)].reset();
    }
}

void EventLineParser::Salvage::end_tail() {
    const std::size_t seen = current_.seen();
    support::KeptText text{.kept = current_.take(), .seen = seen, .order = 0};
    if (text.kept.size() < text.seen) support::drop_partial_head(text.kept);
    wire_long_line_detail::make_valid(text.kept);
    texts_[slot_] = std::move(text);
    support::share_bound_past_twice(texts_, bound_);
    into_ = Into::NOTHING;
}

void EventLineParser::Salvage::begin_scalar() {
    value_begins();
    state_ = State::SCALAR;
    token_.clear();
    not_a_type();
}

void EventLineParser::Salvage::end_scalar() {
    state_ = State::AFTER;
    if (!keeping_) return;
    auto value = support::try_parse_json<nlohmann::json>(token_);
    token_.clear();
    if (!value || value->is_structured()) return malformed();
    if (nlohmann::json* slot = place()) *slot = std::move(*value);
}

void EventLineParser::Salvage::begin_nested(char open) {
    state_ = State::NESTED;
    nested_depth_ = 1;
    nested_in_string_ = false;
    nested_escape_ = false;
    nested_keep_ = keeping_ && charge_node();
    raw_.clear();
    if (nested_keep_) raw_ += open;
}

std::size_t EventLineParser::Salvage::nested(std::string_view s, std::size_t i) {
    const std::size_t from = i;
    bool ended = false;
    while (i < s.size() && !ended) {
        const char c = s[i++];
        if (nested_in_string_) {
            if (nested_escape_) {
                nested_escape_ = false;
            } else if (c == '\\') {
                nested_escape_ = true;
            } else if (c == '"') {
                nested_in_string_ = false;
            }
            continue;
        }
        switch (c) {
            case '"': nested_in_string_ = true; break;
            case '{':
            case '[':
                // The parser of whole values refuses it deeper: nothing more to hold.
                if (++nested_depth_ > support::MAX_JSON_DEPTH) nested_keep_ = false;
                [[fallthrough]];
            case ',':
            case ':':
                if (nested_keep_ && !charge_node()) nested_keep_ = false;
                break;
            case '}':
            case ']': ended = --nested_depth_ == 0; break;
            default: break;
        }
    }
    if (nested_keep_) raw_.append(s.substr(from, i - from));
    if (ended) end_nested();
    return i;
}

void EventLineParser::Salvage::end_nested() {
    state_ = State::AFTER;
    if (!nested_keep_) {
        std::string().swap(raw_);
        return;
    }
    auto value = support::try_parse_json<nlohmann::json>(raw_);
    std::string().swap(raw_);
    if (!value) return malformed();
    const Frame& frame = frames_[depth_ - 1];
    if (frame.object) {
        (*frame.node)[key_] = std::move(*value);
    } else {
        frame.node->push_back(std::move(*value));
    }
}

void EventLineParser::Salvage::malformed() {
    malformed_ = true;
    keeping_ = false;
    state_ = State::DEAD;
    into_ = Into::NOTHING;
    root_ = nullptr;
    std::string().swap(token_);
    std::string().swap(raw_);
    std::string().swap(key_);
}

}  // namespace vemo_tools::sdk::opensandbox::wire
