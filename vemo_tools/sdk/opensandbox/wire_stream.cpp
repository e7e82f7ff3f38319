#include "vemo_tools/sdk/opensandbox/wire_stream.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "vemo_core/logging.hpp"
#include "vemo_tools/sdk/opensandbox/errors.hpp"
#include "vemo_tools/support/json.hpp"
#include "vemo_tools/support/json_string.hpp"
#include "vemo_tools/support/utf8.hpp"

namespace vemo_tools::sdk::opensandbox::wire {

namespace wire_stream_detail {

std::string_view trim(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t timestamp_of(const nlohmann::json& e) {
    const auto it = e.find("timestamp");
    if (it != e.end() && it->is_number_integer()) return it->get<std::int64_t>();
    return now_ms();
}

std::string string_field(const nlohmann::json& e, const char* key) {
    const auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_small_integer(std::string_view s) {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A line of the stream that carries no event we can read: skipped, as the reference SDK does.
void skipped(const std::string& what) {
    static const vemo_core::Logger logger = vemo_core::LoggerManager().get_logger("vemo_tools.sdk.opensandbox");
    logger.debug("Skipped " + what + " in the execution stream");
}

// Milliseconds as the service reported them, saturated to the integer's range.
std::int64_t milliseconds_of(const nlohmann::json& value) {
    if (value.is_number_unsigned())
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(value.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    if (value.is_number_integer()) return value.get<std::int64_t>();
    const double ms = value.get<double>();
    if (std::isnan(ms)) return 0;
    constexpr double top = 9223372036854775808.0;  // 2^63, exact
    if (ms >= top) return std::numeric_limits<std::int64_t>::max();
    if (ms < -top) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

const vemo_core::Logger& stream_logger() {
    static const vemo_core::Logger logger = vemo_core::LoggerManager().get_logger("vemo_tools.sdk.opensandbox");
    return logger;
}

// ---- What an over-long line still tells ---------------------------------------------------------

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

// The text of `holder` (made an object when it is not one) that the caller reads: the first of
// `keys` that holds a string, else an empty string made under the first.
std::string& text_of(nlohmann::json& holder, std::initializer_list<const char*> keys) {
    if (!holder.is_object()) holder = nlohmann::json::object();
    for (const char* key : keys) {
        const auto it = holder.find(key);
        if (it != holder.end() && it->is_string()) return it->get_ref<std::string&>();
    }
    nlohmann::json& made = holder[*keys.begin()];
    made = std::string();
    return made.get_ref<std::string&>();
}

// Says the cut of an event over the bound in the text the caller reads of it, whichever member
// the bound cut; an event of another kind carries no text to say it in.
void say_cut(nlohmann::json& event, std::string_view type, std::size_t line_size, std::size_t dropped,
             std::size_t bound) {
    std::string* text = nullptr;
    if (type == "stdout" || type == "stderr") {
        text = &text_of(event, {"text"});
    } else if (type == "result") {
        text = &text_of(event["results"], {"text/plain", "text"});
    } else if (type == "error") {
        // The record reads `value` only where `evalue` is missing or empty.
        nlohmann::json& error = event["error"];
        std::string& evalue = text_of(error, {"evalue"});
        const auto value = error.find("value");
        text = evalue.empty() && value != error.end() && value->is_string() ? &value->get_ref<std::string&>() : &evalue;
    }
    if (text != nullptr) support::end_cut_text(*text, line_size, dropped, bound);
}

}  // namespace wire_stream_detail

// Reads a line longer than the bound as its pieces arrive, each byte once. The texts a caller
// reads of an event (output's text, a result's "text/plain" or "text", an error's name and value)
// keep their newest bytes, wherever they stand and however long, sharing the bound as the line
// goes. Of the rest of the line's first `bound` bytes it keeps the event they begin: the members
// of the event and of the objects and arrays within it (down to an error's traceback), strings
// decoded as they come, a value nested deeper read whole when it ends within them, else left out.
// Past them it keeps nothing more but the event's type, wherever it stands, so the rest of the
// line takes constant memory. Of a key given twice the last value counts, as in a whole line.
class EventLineParser::Salvage {
public:
    explicit Salvage(std::size_t bound) : bound_(bound), left_(bound), current_(bound) {}

    void feed(std::string_view bytes) { scan(bytes); }

    // What was read of the line.
    struct Read {
        nlohmann::json event;
        bool cut = false;          // something of the line is not in the event
        std::size_t kept = 0;      // the bytes of the texts kept
        std::size_t dropped = 0;   // the bytes of text dropped
    };

    // The event read, none when the line is not a JSON object (as far as it was read).
    [[nodiscard]] std::optional<Read> take() {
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

private:
    // The event, the objects and arrays in it, and theirs: an error's traceback is the deepest
    // part of an event the record reads.
    static constexpr std::size_t MAX_FRAMES = 3;
    // Nodes kept in all (about 80 bytes each at most): a line of tiny values cannot make what is
    // kept many times larger than the bytes it came in.
    static constexpr std::size_t MAX_NODES = std::size_t{1} << 18;
    // Longer than any key or type looked for past the bound.
    static constexpr std::size_t SMALL_TEXT = 32;

    // The texts a caller reads, kept by their newest bytes: output's, a result's, an error's.
    enum Slot : std::uint8_t { TEXT, PLAIN, RESULT_TEXT, ENAME, NAME, EVALUE, VALUE, SLOT_COUNT };
    static constexpr std::array<const char*, SLOT_COUNT> SLOT_KEYS = {"text",  "text/plain", "text",  "ename",
                                                                      "name",  "evalue",     "value"};
    // The member of the event an object at the second level is.
    enum class Scope : std::uint8_t { OTHER, RESULTS, ERROR };

    // Where the reading stands: before the event (START, DATA: in "data:"), in the event, after it
    // (DONE), or nowhere any more (DEAD: no event, or not JSON).
    enum class State : std::uint8_t {
        START, DATA, KEY, COLON, VALUE, AFTER, STRING, ESCAPE, HEX, SCALAR, NESTED, DONE, DEAD
    };
    // Where the characters of the string being read go.
    enum class Into : std::uint8_t { NOTHING, VALUE, KEY, TYPE, TAIL };

    struct Frame {
        nlohmann::json* node = nullptr;  // none past the bound
        bool object = false;
        Scope scope = Scope::OTHER;
    };

    // The bytes of the line count toward the bound, but those of a text kept by its newest bytes.
    void scan(std::string_view s) {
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

    // Reads on from `i` in `s`, a step of one byte or of a run of them.
    void step(std::string_view s, std::size_t& i) {
        {
            const char c = s[i];
            switch (state_) {
                case State::START:
                    ++i;
                    if (wire_stream_detail::is_blank(c)) break;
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
                    if (wire_stream_detail::is_blank(c)) break;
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
                    if (wire_stream_detail::is_blank(c)) break;
                    if (c != ':') return malformed();
                    state_ = State::VALUE;
                    break;
                case State::VALUE:
                    if (wire_stream_detail::is_blank(c)) {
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
                    if (wire_stream_detail::is_blank(c)) break;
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
                    if (c == ',' || c == ']' || c == '}' || wire_stream_detail::is_blank(c)) {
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
                    if (!wire_stream_detail::is_blank(c)) return malformed();
                    break;
                case State::DEAD:
                    return;
            }
        }
    }

    // Ends what is kept: what the bound cut in the middle is left out, but for the text of a
    // string, kept as far as it went.
    void cut() {
        if (!keeping_) return;
        keeping_ = false;
        if (into_ == Into::VALUE && depth_ == 1 && key_ == "type") {
            // The type is read on past the bound, never taken in part: none until it ends.
            type_.assign(*target_, 0, std::min(target_->size(), SMALL_TEXT + 1));
            root_["type"] = nullptr;
            into_ = Into::TYPE;
        } else if (into_ == Into::VALUE) {
            wire_stream_detail::drop_cut_character(*target_);
            wire_stream_detail::make_valid(*target_);
            into_ = Into::NOTHING;
        }
        units_ = {};
        std::string().swap(token_);
        std::string().swap(raw_);
        nested_keep_ = false;
        // Past the bound only a short key can matter.
        if (key_.size() > SMALL_TEXT) std::string(SMALL_TEXT + 1, ' ').swap(key_);
    }

    bool charge_node() {
        if (nodes_ < MAX_NODES) {
            ++nodes_;
            return true;
        }
        cut();
        return false;
    }

    // The place of the value that begins, in the object or array being read; none past the bound.
    nlohmann::json* place() {
        if (!keeping_ || !charge_node()) return nullptr;
        const Frame& frame = frames_[depth_ - 1];
        if (frame.object) return &(*frame.node)[key_];  // a key given again: the last value counts
        frame.node->push_back(nullptr);
        return &frame.node->back();
    }

    // Past the bound, a type that is not a string ends the event's type read so far.
    void not_a_type() {
        if (!keeping_ && depth_ == 1 && key_ == "type") root_["type"] = nullptr;
    }

    void open(bool object) {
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

    void close() {
        if (--depth_ == 0) {
            whole_ = keeping_;
            state_ = State::DONE;
            return;
        }
        state_ = State::AFTER;
    }

    void begin_string(bool key) {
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

    void put(std::string_view text) {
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

    // Anything but a \u escape follows: a high surrogate waiting reads as U+FFFD.
    void end_units() {
        if (!units_.waiting()) return;
        std::string decoded;
        units_.end(decoded);
        put(decoded);
    }

    void end_string() {
        end_units();
        if (key_string_) {
            if (keeping_) wire_stream_detail::make_valid(key_);
            state_ = State::COLON;
            return;
        }
        if (into_ == Into::VALUE) {
            wire_stream_detail::make_valid(*target_);
        } else if (into_ == Into::TAIL) {
            end_tail();
        } else if (into_ == Into::TYPE) {
            wire_stream_detail::make_valid(type_);
            root_["type"] = type_.size() <= SMALL_TEXT ? nlohmann::json(type_) : nlohmann::json(nullptr);
        }
        into_ = Into::NOTHING;
        state_ = State::AFTER;
    }

    // The slot of the text a string that begins here is, if it is one.
    [[nodiscard]] int text_slot() const {
        if (depth_ == 1) return key_ == "text" ? TEXT : -1;
        if (depth_ != 2 || !frames_[1].object) return -1;
        const std::size_t first = frames_[1].scope == Scope::RESULTS ? PLAIN : frames_[1].scope == Scope::ERROR ? ENAME : SLOT_COUNT;
        const std::size_t last = frames_[1].scope == Scope::RESULTS ? RESULT_TEXT : VALUE;
        for (std::size_t slot = first; slot <= last && slot < SLOT_COUNT; ++slot) {
            if (key_ == SLOT_KEYS[slot]) return static_cast<int>(slot);
        }
        return -1;
    }

    // A value begins in the object or array being read: of a key given again, the last value
    // counts, so a text it held before goes, and so do those of the object it held.
    void value_begins() {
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

    // A text kept by its newest bytes has ended: the texts share the bound (twice it until the end).
    void end_tail() {
        const std::size_t seen = current_.seen();
        support::KeptText text{.kept = current_.take(), .seen = seen, .order = 0};
        if (text.kept.size() < text.seen) support::drop_partial_head(text.kept);
        wire_stream_detail::make_valid(text.kept);
        texts_[slot_] = std::move(text);
        support::share_bound_past_twice(texts_, bound_);
        into_ = Into::NOTHING;
    }

    void begin_scalar() {
        value_begins();
        state_ = State::SCALAR;
        token_.clear();
        not_a_type();
    }

    void end_scalar() {
        state_ = State::AFTER;
        if (!keeping_) return;
        auto value = support::try_parse_json<nlohmann::json>(token_);
        token_.clear();
        if (!value || value->is_structured()) return malformed();
        if (nlohmann::json* slot = place()) *slot = std::move(*value);
    }

    void begin_nested(char open) {
        state_ = State::NESTED;
        nested_depth_ = 1;
        nested_in_string_ = false;
        nested_escape_ = false;
        nested_keep_ = keeping_ && charge_node();
        raw_.clear();
        if (nested_keep_) raw_ += open;
    }

    // Reads on through a value nested past the frames, held as its text while it is kept; returns
    // where it stopped in `s`.
    std::size_t nested(std::string_view s, std::size_t i) {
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

    void end_nested() {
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

    // Not JSON: no event, as for a whole line that is not JSON.
    void malformed() {
        malformed_ = true;
        keeping_ = false;
        state_ = State::DEAD;
        into_ = Into::NOTHING;
        root_ = nullptr;
        std::string().swap(token_);
        std::string().swap(raw_);
        std::string().swap(key_);
    }

    std::size_t bound_;
    std::size_t left_;  // bytes still to keep, but those of the texts kept by their newest bytes
    bool keeping_ = true;
    bool whole_ = false;      // the event ended within the bound
    bool malformed_ = false;
    bool data_seen_ = false;  // the SSE "data:" before the event
    std::size_t matched_ = 0;
    State state_ = State::START;
    nlohmann::json root_;
    std::array<Frame, MAX_FRAMES> frames_{};
    std::size_t depth_ = 0;
    std::size_t nodes_ = 0;
    // The string being read.
    bool key_string_ = false;
    Into into_ = Into::NOTHING;
    std::string* target_ = nullptr;
    support::Utf16Units units_;  // the \u escapes of the string
    std::uint32_t hex_ = 0;
    int hex_count_ = 0;
    std::string key_;    // the key of the member being read
    std::string type_;   // a type past the bound
    std::string token_;  // a number or literal
    // The texts kept by their newest bytes: the one being read, and those ended.
    support::KeptTail current_;
    Slot slot_ = TEXT;
    std::array<std::optional<support::KeptText>, SLOT_COUNT> texts_;
    std::size_t dropped_ = 0;  // the bytes of other strings read but not kept
    // A value nested past the frames.
    std::uint64_t nested_depth_ = 0;
    bool nested_in_string_ = false;
    bool nested_escape_ = false;
    bool nested_keep_ = false;
    std::string raw_;
};

namespace wire_stream_detail {

[[noreturn]] void malformed(const std::string& what) {
    throw SandboxException(fmt::format("Malformed event in the execution stream: {}", what), "UNEXPECTED_RESPONSE");
}

}  // namespace wire_stream_detail

nlohmann::json parse_json(std::string_view text, std::string_view what) {
    try {
        return support::parse_json<nlohmann::json>(text);
    } catch (const support::JsonError&) {
        support::raise_from(
            SandboxException(fmt::format("{}: malformed JSON ({} bytes)", what, text.size()), "UNEXPECTED_RESPONSE"),
            std::current_exception());
    }
}

EventLineParser::EventLineParser(std::size_t max_line) : max_line_(max_line) {}

EventLineParser::~EventLineParser() = default;

void EventLineParser::feed(std::string_view chunk, const Sink& on_event) {
    while (!chunk.empty() && !stopped_) {
        const auto nl = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, nl);
        if (salvage_) {
            line_size_ += piece.size();
            salvage_->feed(piece);
        } else if (pending_.size() + piece.size() > max_line_) {
            // From here on the line is read as it arrives, never held whole.
            line_size_ = pending_.size() + piece.size();
            salvage_ = std::make_unique<Salvage>(max_line_);
            salvage_->feed(pending_);
            std::string().swap(pending_);
            salvage_->feed(piece);
        } else if (nl == std::string_view::npos) {
            pending_.append(piece);
        }
        if (nl == std::string_view::npos) return;
        chunk.remove_prefix(nl + 1);
        if (salvage_) {
            over_bound(on_event);
        } else if (pending_.empty()) {
            line(piece, on_event);
        } else {
            pending_.append(piece);
            std::string whole = std::move(pending_);
            pending_.clear();
            line(whole, on_event);
        }
    }
}

void EventLineParser::finish(const Sink& on_event) {
    if (stopped_) return;
    if (salvage_) {
        over_bound(on_event);
        return;
    }
    if (pending_.empty()) return;
    std::string whole = std::move(pending_);
    pending_.clear();
    line(whole, on_event);
}

void EventLineParser::over_bound(const Sink& on_event) {
    const std::unique_ptr<Salvage> salvage = std::move(salvage_);
    std::optional<Salvage::Read> read = salvage->take();
    nlohmann::json* event = read ? &read->event : nullptr;
    const auto type = event ? event->find("type") : nlohmann::json::iterator();
    if (!event || type == event->end() || !type->is_string()) {
        wire_stream_detail::stream_logger().warning(fmt::format(
            "Skipped a line of {} bytes, over the bound of {} bytes of one event in the execution stream", line_size_,
            max_line_));
        return;
    }
    if (read->cut) {
        const std::string kind = type->get<std::string>();
        wire_stream_detail::say_cut(*event, kind, line_size_, read->dropped, max_line_);
        wire_stream_detail::stream_logger().warning(support::event_cut_message(kind, read->kept, line_size_, max_line_));
    }
    if (!on_event(std::move(*event))) stopped_ = true;
}

void EventLineParser::line(std::string_view text, const Sink& on_event) {
    using wire_stream_detail::starts_with;
    text = wire_stream_detail::trim(text);
    if (text.empty() || text.front() == ':' || starts_with(text, "event:") || starts_with(text, "id:") ||
        starts_with(text, "retry:"))
        return;
    if (starts_with(text, "data:")) text = wire_stream_detail::trim(text.substr(5));
    if (text.empty()) return;
    nlohmann::json event;
    try {
        event = parse_json(text, "event");
    } catch (const SandboxException&) {
        wire_stream_detail::skipped(fmt::format("a line of {} bytes that is not JSON", text.size()));
        return;
    }
    const auto type = event.is_object() ? event.find("type") : event.end();
    if (!event.is_object() || type == event.end() || !type->is_string()) {
        wire_stream_detail::skipped("an event without a type");
        return;
    }
    if (!on_event(std::move(event))) stopped_ = true;
}

void ExecutionBuilder::apply(const nlohmann::json& e) {
    using wire_stream_detail::string_field;
    using wire_stream_detail::timestamp_of;
    const auto type_it = e.find("type");
    if (!e.is_object() || type_it == e.end() || !type_it->is_string())
        wire_stream_detail::malformed("an event has no type");
    if (done_) return;  // nothing after the terminal event counts
    const auto& type = type_it->get_ref<const std::string&>();
    if (type == "init") {
        ExecutionInit init;
        if (auto it = e.find("text"); it != e.end() && it->is_string()) init.id = it->get<std::string>();
        init.timestamp = timestamp_of(e);
        execution_.id = init.id;
        if (handlers_.on_init) handlers_.on_init(init);
    } else if (type == "stdout" || type == "stderr") {
        const bool err = type == "stderr";
        auto& list = err ? execution_.logs.stderr : execution_.logs.stdout;
        auto& over = err ? execution_.logs.stderr_over_bound : execution_.logs.stdout_over_bound;
        auto& kept = err ? kept_stderr_ : kept_stdout_;
        OutputMessage message{string_field(e, "text"), timestamp_of(e), err};
        const auto& handler = err ? handlers_.on_stderr : handlers_.on_stdout;
        const std::size_t cost = message.text.size() + sizeof(OutputMessage);
        if (!support::keep_within(kept, over, cost, max_kept_)) {
            std::vector<OutputMessage>().swap(list);
            if (handler) handler(message);
            return;
        }
        list.push_back(std::move(message));
        if (handler) handler(list.back());
    } else if (type == "result") {
        Result r;
        r.timestamp = timestamp_of(e);
        if (auto it = e.find("results"); it != e.end() && it->is_object()) {
            r.raw = nlohmann::ordered_json(*it);
            for (const char* key : {"text/plain", "text"}) {
                if (auto t = it->find(key); t != it->end() && t->is_string()) {
                    r.text = t->get<std::string>();
                    break;
                }
            }
        }
        execution_.result.push_back(std::move(r));
        if (handlers_.on_result) handlers_.on_result(execution_.result.back());
    } else if (type == "execution_count") {
        if (auto it = e.find("execution_count"); it != e.end() && it->is_number_integer())
            execution_.execution_count = it->get<int>();
    } else if (type == "execution_complete") {
        ExecutionComplete c;
        c.timestamp = timestamp_of(e);
        if (auto it = e.find("execution_time"); it != e.end() && it->is_number()) c.execution_time_ms = wire_stream_detail::milliseconds_of(*it);
        execution_.complete = c;
        done_ = true;
        if (command_ && !background_ && !execution_.error) execution_.exit_code = 0;
        if (handlers_.on_execution_complete) handlers_.on_execution_complete(c);
    } else if (type == "error") {
        ExecutionError err;
        err.timestamp = timestamp_of(e);
        if (auto it = e.find("error"); it != e.end() && it->is_object()) {
            err.name = string_field(*it, "ename");
            if (err.name.empty()) err.name = string_field(*it, "name");
            err.value = string_field(*it, "evalue");
            if (err.value.empty()) err.value = string_field(*it, "value");
            if (auto tb = it->find("traceback"); tb != it->end() && tb->is_array()) {
                for (const auto& line : *tb)
                    if (line.is_string()) err.traceback.push_back(line.get<std::string>());
            }
        }
        if (command_ && !background_) {
            if (wire_stream_detail::is_small_integer(err.value)) execution_.exit_code = std::stoi(err.value);
        }
        if (mask_) {
            err.name = mask_(std::move(err.name));
            err.value = mask_(std::move(err.value));
            for (auto& line : err.traceback) line = mask_(std::move(line));
        }
        execution_.error = std::move(err);
        done_ = true;
        if (handlers_.on_error) handlers_.on_error(*execution_.error);
    }
    // "status", "ping" and unknown types carry nothing for the record.
}

Execution ExecutionBuilder::take() { return std::move(execution_); }

}  // namespace vemo_tools::sdk::opensandbox::wire
