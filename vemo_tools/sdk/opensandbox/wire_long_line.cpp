/*
 * Reads one streamed line that is longer than the event bound, chunk by chunk, into the JSON event
 * it begins, with a hand-written state machine in place of a whole-value parser. feed hands each
 * chunk to scan, which counts bytes against the bound and calls step; step moves through `state_`,
 * and strings travel begin_string → put → end_string into the target `into_` names. When the bound
 * or the node limit is struck, cut stops keeping, and from then on only the event's type is read.
 * Once the line has ended, take is called once: it moves `root_` out, and end_texts writes the
 * shared texts back and adds the notice of the cut.
 */
#include "vemo_tools/sdk/opensandbox/wire_long_line.hpp"

#include <algorithm>
#include <initializer_list>

#include "vemo_tools/support/json.hpp"
#include "vemo_tools/support/text.hpp"
#include "vemo_tools/support/utf8.hpp"

namespace vemo_tools::sdk::opensandbox::wire {

namespace wire_long_line_detail {

// The parser of whole lines refuses ill-formed UTF-8; what is kept here is made well-formed.
void make_valid(std::string& text) {
    // Only ill-formed text is rebuilt, so a well-formed one is not copied.
    if (!support::is_valid_utf8(text)) text = support::to_valid_utf8(text);
}

// The text of `holder` (made an object when it is not one) under the first of `keys` that holds a
// string, else an empty string made under the first.
std::string& text_of(nlohmann::json& holder, std::initializer_list<const char*> keys) {
    // Whatever non-object the holder held is lost.
    if (!holder.is_object()) holder = nlohmann::json::object();
    for (const char* key : keys) {
        const auto it = holder.find(key);
        if (it != holder.end() && it->is_string()) return it->get_ref<std::string&>();
    }
    // `keys` must not be empty. A member under the first key that is not a string is overwritten:
    // {"text": 5} becomes {"text": ""}.
    nlohmann::json& made = holder[*keys.begin()];
    made = std::string();
    return made.get_ref<std::string&>();
}

}  // namespace wire_long_line_detail

// Without a scrubber there is no margin. The count of bytes still to keep and the first tail both
// start at the bound.
EventLineParser::Salvage::Salvage(std::size_t bound, const support::Scrubber* scrubber)
    : bound_(bound),
      scrubber_(scrubber),
      margin_(scrubber != nullptr ? scrubber->reach() : 0),
      left_(bound),
      current_(bound) {}

std::optional<EventLineParser::Salvage::Read> EventLineParser::Salvage::take(std::size_t line_bytes) {
    // A line that never opened an object, such as a comment or another SSE field, has a null root
    // and gives no event. A line whose event never closed still gives what was kept of it.
    if (malformed_ || !root_.is_object()) return std::nullopt;
    // A text still being kept by its newest bytes when the line ends goes into `texts_`, so that
    // it takes part in the sharing.
    if (into_ == Into::TAIL) end_tail();
    // A line that ends inside its event is cut where it ends.
    if (!whole_) cut();
    // A traceback line left in lookahead is masked with whatever margin arrived before the line
    // ended.
    if (into_ == Into::LOOKAHEAD) end_lookahead();
    // The root is moved out, so take is meant to run once.
    Read read{.event = std::move(root_), .cut = !whole_};
    end_texts(read, line_bytes);
    return read;
}

void EventLineParser::Salvage::end_texts(Read& read, std::size_t line_bytes) {
    nlohmann::json& event = read.event;
    const auto type_at = event.find("type");
    // A missing or non-string type reads as "", which keeps only the output's text slot.
    const std::string type = type_at != event.end() && type_at->is_string() ? type_at->get<std::string>() : "";
    const bool error = type == "error";
    const bool result = type == "result";
    // Of an error's name and value the caller reads "ename" and "evalue", or where one is missing
    // or empty the other; texts of another kind of event take no share of the bound.
    const auto given = [this](Slot slot) { return texts_[slot] && texts_[slot]->seen > 0; };
    const Slot name = given(ENAME) ? ENAME : NAME;
    const Slot value = given(EVALUE) ? EVALUE : VALUE;
    // A text of a slot this kind of event does not read is dropped. Text slots are never placed in
    // `root_`, so such a member stays absent from the event.
    for (std::size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        const bool read_slot = error    ? slot == name || slot == value
                               : result ? slot == PLAIN || slot == RESULT_TEXT
                                        : slot == TEXT;
        if (!read_slot) texts_[slot].reset();
    }
    const bool value_given = texts_[value].has_value();
    const bool plain_given = texts_[PLAIN].has_value();
    const bool result_text_given = texts_[RESULT_TEXT].has_value();
    // share_texts cuts the slots left to their shares of the bound. Only an error's texts are
    // masked.
    auto shared = support::share_texts(texts_, bound_, error ? scrubber_ : nullptr);
    const Counted lines = error ? counted_[TRACEBACK_LINES] : result ? counted_[MIME] : Counted{};
    // Group bytes are counted in whole. For example, shared.kept 100 and traceback lines seen 500
    // with 200 lost give kept 400 and dropped 200 plus shared.lost.
    read.kept = shared.kept + lines.seen - lines.lost;
    read.dropped = shared.lost + lines.lost;
    // An event that closed within the bound is still cut if sharing lost bytes of its texts.
    read.cut = read.cut || shared.lost > 0;
    for (std::size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        auto& text = shared.texts[slot];
        if (!text) continue;
        wire_long_line_detail::make_valid(*text);
        // TEXT is tested first, because its value 0 is also below ENAME. PLAIN and RESULT_TEXT go
        // under "results", and ENAME through VALUE go under "error".
        nlohmann::json& holder = slot == TEXT ? event : event[slot < ENAME ? "results" : "error"];
        if (!holder.is_object()) holder = nlohmann::json::object();
        holder[SLOT_KEYS[slot]] = std::move(*text);
    }
    if (!read.cut) return;
    // The cut is said in the text the caller reads: output's, a result's (or, where it has none,
    // the member the bound cut), an error's value; an event of another kind has none to say it in.
    std::string* said = nullptr;
    // An output event gets a "text" string made for the notice when it has none.
    if (type == "stdout" || type == "stderr") {
        said = &wire_long_line_detail::text_of(event, {"text"});
    } else if (result && (plain_given || result_text_given)) {
        said = &event["results"][plain_given ? "text/plain" : "text"].get_ref<std::string&>();
    } else if (result && !cut_member_.empty()) {
        const auto results = event.find("results");
        if (results != event.end() && results->is_object()) {
            const auto member = results->find(cut_member_);
            if (member != results->end() && member->is_string()) said = &member->get_ref<std::string&>();
        }
    } else if (error) {
        said = value_given ? &event["error"][SLOT_KEYS[value]].get_ref<std::string&>()
                           : &wire_long_line_detail::text_of(event["error"], {"evalue"});
    }
    if (said != nullptr) support::end_cut_text(*said, line_bytes, read.dropped, bound_);
}

void EventLineParser::Salvage::scan(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Bytes count toward the bound only while keeping and outside a tail text, so a long
        // output text uses none of `left_`.
        const bool counted = keeping_ && into_ != Into::TAIL;
        // The bound is reached here. cut clears `keeping_`, so every later byte is uncounted and
        // the loop moves on.
        if (counted && left_ == 0) {
            cut();
            continue;
        }
        const std::size_t from = i;
        // The view passed to step ends `left_` bytes past `i`, so a run of a string cannot cross
        // the bound. With `left_` 3 and `i` 10, step sees up to byte 13.
        step(counted ? s.substr(0, std::min(s.size(), i + left_)) : s, i);
        // Once dead, this chunk and every later one are skipped, since DEAD reads nothing.
        if (state_ == State::DEAD) return;
        if (counted) left_ -= i - from;
    }
}

void EventLineParser::Salvage::step(std::string_view s, std::size_t& i) {
    {
        // Most states take one byte. STRING and NESTED consume runs from `i` themselves.
        const char c = s[i];
        switch (state_) {
            case State::START:
                ++i;
                if (support::is_ascii_space(c)) break;  // as the line is trimmed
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
                // The prefix is matched a byte at a time, with `matched_` as the index. After 5
                // bytes, START goes back to skipping spaces before '{'.
                if (c != "data:"[matched_]) {
                    state_ = State::DEAD;
                } else if (++matched_ == 5) {
                    data_seen_ = true;
                    state_ = State::START;
                }
                break;
            case State::KEY:
                ++i;
                if (support::is_blank(c)) break;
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
                if (support::is_blank(c)) break;
                if (c != ':') return malformed();
                state_ = State::VALUE;
                break;
            case State::VALUE:
                if (support::is_blank(c)) {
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
                    // Any other byte starts a number or literal. It is not consumed, so SCALAR
                    // reads it as its first byte.
                    begin_scalar();
                }
                break;
            case State::AFTER:
                ++i;
                if (support::is_blank(c)) break;
                if (c == ',') {
                    // After a comma, an object expects a key and an array a value.
                    state_ = frames_[depth_ - 1].object ? State::KEY : State::VALUE;
                } else if (c == (frames_[depth_ - 1].object ? '}' : ']')) {
                    close();
                } else {
                    return malformed();
                }
                break;
            case State::STRING: {
                // Plain bytes up to a quote or backslash go to put as one run. A high surrogate
                // still waiting is ended first.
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
                // A simple escape such as \n decodes to one byte. Any other escape letter is not
                // JSON.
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
                // Four hex digits build the code unit: "00e9" gives 0xE9.
                hex_ = (hex_ << 4) | static_cast<std::uint32_t>(digit);
                if (++hex_count_ < 4) break;
                state_ = State::STRING;
                std::string decoded;  // at most 7 bytes: no allocation
                // `units_` joins a surrogate pair across two escapes. A lone high one waits until
                // end_units.
                units_.add(hex_, decoded);
                put(decoded);
                break;
            }
            case State::SCALAR:
                if (c == ',' || c == ']' || c == '}' || support::is_blank(c)) {
                    // End_scalar can call malformed, which stops the line.
                    end_scalar();  // the character is read again after the value
                    if (state_ == State::DEAD) return;
                    break;
                }
                // Past the bound the token is scanned but not kept.
                if (keeping_) token_ += c;
                ++i;
                break;
            case State::NESTED:
                i = nested(s, i);
                if (state_ == State::DEAD) return;
                break;
            case State::DONE:
                ++i;
                // Only whitespace may follow the closed event.
                if (!support::is_ascii_space(c)) return malformed();
                break;
            case State::DEAD:
                return;
        }
    }
}

void EventLineParser::Salvage::cut() {
    // Cut runs once: from the bound, from the node limit, or from take.
    if (!keeping_) return;
    keeping_ = false;
    // A type string cut mid-way keeps up to SMALL_TEXT + 1 bytes and reads on as TYPE. A 40-byte
    // type ends as null.
    if (into_ == Into::VALUE && depth_ == 1 && key_ == "type") {
        // The type is read on past the bound, never taken in part: none until it ends.
        type_.assign(*target_, 0, std::min(target_->size(), SMALL_TEXT + 1));
        root_["type"] = nullptr;
        into_ = Into::TYPE;
    } else if (into_ == Into::VALUE) {
        // The MIME member the bound cut is recorded, so that a result without text carries the
        // notice there.
        if (group_ == MIME) cut_member_ = key_;
        // With a scrubber, a traceback line reads `margin_` bytes past the cut. scrub_cut can then
        // mask a secret that spans it.
        if (group_ == TRACEBACK_LINES && margin_ > 0) {
            // A secret the cut splits is masked once the line is read as far as it may reach.
            cut_at_ = target_->size();
            lookahead_ = margin_;
            into_ = Into::LOOKAHEAD;
        } else {
            // The kept string is cut back to the boundary support::boundary_before gives. The
            // bytes removed count as lost to its group.
            const std::size_t end = support::boundary_before(*target_, target_->size());
            if (group_) counted_[*group_].lost += target_->size() - end;
            target_->resize(end);
            wire_long_line_detail::make_valid(*target_);
            into_ = Into::NOTHING;
        }
    }
    // Pending escapes and the token, raw and nested buffers are freed; nothing past the bound
    // fills them again.
    units_ = {};
    std::string().swap(token_);
    std::string().swap(raw_);
    nested_keep_ = false;
    // Past the bound only a short key can matter.
    if (key_.size() > SMALL_TEXT) std::string(SMALL_TEXT + 1, ' ').swap(key_);
}

bool EventLineParser::Salvage::charge_node() {
    // Reaching MAX_NODES ends keeping, as the bound does.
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
    // For an object, operator[] on the current key replaces an earlier value.
    if (frame.object) return &(*frame.node)[key_];  // a key given again: the last value counts
    // An array gets a null placeholder that the caller then fills.
    frame.node->push_back(nullptr);
    return &frame.node->back();
}

void EventLineParser::Salvage::not_a_type() {
    // Past the bound, a non-string value under the top-level "type" nulls the type, so an earlier
    // one does not stand.
    if (!keeping_ && depth_ == 1 && key_ == "type") root_["type"] = nullptr;
}

void EventLineParser::Salvage::open(bool object) {
    // Value_begins runs for containers inside the event, not for the root.
    if (depth_ > 0) value_begins();
    // A container deeper than MAX_FRAMES is read as raw text and parsed whole when it ends.
    if (depth_ == MAX_FRAMES) return begin_nested(object ? '{' : '[');
    nlohmann::json* node = nullptr;
    if (depth_ == 0) {
        // At depth 0, only START calls open, and it does so on '{'.
        root_ = nlohmann::json::object();  // only '{' opens the event
        node = &root_;
    } else if ((node = place()) != nullptr) {
        *node = object ? nlohmann::json::object() : nlohmann::json::array();
    } else {
        not_a_type();
    }
    Scope scope = Scope::OTHER;
    // Scopes mark "results" and "error" objects at the first level, and an error's "traceback"
    // array within the error.
    if (depth_ == 1 && object) scope = key_ == "results" ? Scope::RESULTS : key_ == "error" ? Scope::ERROR : Scope::OTHER;
    if (depth_ == 2 && !object && frames_[1].scope == Scope::ERROR && key_ == "traceback") scope = Scope::TRACEBACK;
    // Past the bound the frame is still pushed with a null node, so nesting and closing stay in
    // step.
    frames_[depth_++] = Frame{node, object, scope};
    state_ = object ? State::KEY : State::VALUE;
}

void EventLineParser::Salvage::close() {
    if (--depth_ == 0) {
        // The event counts as whole only if it closed before anything was cut.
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
    // Only values belong to a group; keys never do.
    group_ = key ? std::nullopt : group();
    if (key) {
        key_.clear();
        into_ = Into::KEY;
    } else if (const int text = text_slot(); text >= 0) {
        slot_ = static_cast<Slot>(text);
        // Only an error's texts are masked, and need the margin.
        current_ = support::KeptTail(slot_ >= ENAME ? bound_ + margin_ : bound_);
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
    // Every byte of a grouped string counts as seen, kept or not.
    if (group_) counted_[*group_].seen += text.size();
    switch (into_) {
        case Into::VALUE: target_->append(text); break;
        case Into::LOOKAHEAD: {
            // In lookahead, every byte counts as lost, and only up to `lookahead_` bytes are
            // appended for the scrubber to read.
            const std::size_t ahead = std::min(text.size(), lookahead_);
            target_->append(text.substr(0, ahead));
            lookahead_ -= ahead;
            counted_[TRACEBACK_LINES].lost += text.size();
            break;
        }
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
        case Into::NOTHING:
            if (group_) counted_[*group_].lost += text.size();
            break;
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
    } else if (into_ == Into::LOOKAHEAD) {
        end_lookahead();
    } else if (into_ == Into::TYPE) {
        wire_long_line_detail::make_valid(type_);
        // A type longer than SMALL_TEXT reads as null rather than in part.
        root_["type"] = type_.size() <= SMALL_TEXT ? nlohmann::json(type_) : nlohmann::json(nullptr);
    }
    into_ = Into::NOTHING;
    group_.reset();
    state_ = State::AFTER;
}

std::optional<EventLineParser::Salvage::Group> EventLineParser::Salvage::group() const {
    // A member of a result object that is not a text slot is a MIME string, and a string inside
    // the traceback array is a traceback line.
    if (depth_ == 2 && frames_[1].object && frames_[1].scope == Scope::RESULTS && text_slot() < 0) return MIME;
    if (depth_ == 3 && frames_[2].scope == Scope::TRACEBACK) return TRACEBACK_LINES;
    return std::nullopt;
}

void EventLineParser::Salvage::end_lookahead() {
    const std::size_t end = support::boundary_before(*target_, cut_at_);
    // Bytes between the boundary and the cut count as lost, on top of the lookahead bytes put
    // already counted.
    counted_[TRACEBACK_LINES].lost += cut_at_ - end;
    *target_ = scrubber_->scrub_cut(*target_, end);
    wire_long_line_detail::make_valid(*target_);
    into_ = Into::NOTHING;
}

int EventLineParser::Salvage::text_slot() const {
    // At the top level only "text" is a slot. The root frame is always an object.
    if (depth_ == 1) return key_ == "text" ? TEXT : -1;
    if (depth_ != 2 || !frames_[1].object) return -1;
    // Outside "results" and "error", `first` is SLOT_COUNT, so the loop finds nothing.
    const std::size_t first = frames_[1].scope == Scope::RESULTS ? PLAIN : frames_[1].scope == Scope::ERROR ? ENAME : SLOT_COUNT;
    const std::size_t last = frames_[1].scope == Scope::RESULTS ? RESULT_TEXT : VALUE;
    for (std::size_t slot = first; slot <= last && slot < SLOT_COUNT; ++slot) {
        if (key_ == SLOT_KEYS[slot]) return static_cast<int>(slot);
    }
    return -1;
}

// With {"text":"a","text":5} the second value resets TEXT, so the string "a" is not read for an
// event whose text is 5.
void EventLineParser::Salvage::value_begins() {
    if (depth_ == 1) {
        if (key_ == "text") texts_[TEXT].reset();
        const bool results = key_ == "results";
        if (results || key_ == "error") {
            for (std::size_t slot = results ? PLAIN : ENAME; slot <= (results ? RESULT_TEXT : VALUE); ++slot) {
                texts_[slot].reset();
            }
            // The group counts start again with a new "results" or "error".
            counted_[results ? MIME : TRACEBACK_LINES] = {};
        }
    } else if (const int text = text_slot(); text >= 0) {
        texts_[static_cast<std::size_t>(text)].reset();
    } else if (depth_ == 2 && frames_[1].scope == Scope::ERROR && key_ == "traceback") {
        counted_[TRACEBACK_LINES] = {};
    }
}

void EventLineParser::Salvage::end_tail() {
    const std::size_t seen = current_.seen();
    texts_[slot_] = support::KeptText{.kept = current_.take(), .seen = seen, .order = 0};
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
    // A token that does not parse, such as "tru", makes the line not JSON.
    if (!value || value->is_structured()) return malformed();
    if (nlohmann::json* slot = place()) *slot = std::move(*value);
}

void EventLineParser::Salvage::begin_nested(char open) {
    state_ = State::NESTED;
    nested_depth_ = 1;
    nested_in_string_ = false;
    nested_escape_ = false;
    // The nested value costs a node. The opening byte was consumed by open, so it is put into
    // `raw_` here.
    nested_keep_ = keeping_ && charge_node();
    raw_.clear();
    if (nested_keep_) raw_ += open;
}

std::size_t EventLineParser::Salvage::nested(std::string_view s, std::size_t i) {
    const std::size_t from = i;
    bool ended = false;
    while (i < s.size() && !ended) {
        const char c = s[i++];
        // Brackets inside strings and escapes are skipped, so only real nesting is counted.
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
                // Each container, comma and colon is charged as a node, as an estimate of what
                // parsing `raw_` will make.
                if (nested_keep_ && !charge_node()) nested_keep_ = false;
                break;
            case '}':
            case ']': ended = --nested_depth_ == 0; break;
            default: break;
        }
    }
    // The run read, closing byte included, is added to the held text.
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
    // Held text that does not parse makes the line not JSON.
    if (!value) return malformed();
    const Frame& frame = frames_[depth_ - 1];
    // In an object, a key given again takes the nested value as its last.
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
    group_.reset();
    // With `root_` null and `malformed_` set, take gives no event, and the buffers are freed.
    root_ = nullptr;
    std::string().swap(token_);
    std::string().swap(raw_);
    std::string().swap(key_);
}

}  // namespace vemo_tools::sdk::opensandbox::wire
