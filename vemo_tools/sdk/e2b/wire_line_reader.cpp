/*
 * Checks that one NDJSON line is a single JSON object while it arrives in pieces of any size, and
 * keeps only what a code run reads: the top-level "type" string and bounded tails of the top-level
 * "text", "name", "value" and "traceback" strings. feed hands each piece to step, a state machine
 * over Mode that sends string bytes to scan_string for UTF-8 checking. The Role set when a key or
 * value begins decides whether put stores decoded bytes in the key word, the type, a kept tail or
 * nowhere. finish ends the line and moves the Event out.
 */
#include "vemo_tools/sdk/e2b/wire_detail.hpp"

#include <algorithm>

#include "vemo_tools/support/json.hpp"
#include "vemo_tools/support/json_string.hpp"
#include "vemo_tools/support/text.hpp"

namespace vemo_tools::sdk::e2b::wire_detail {

namespace {

// Longer keys and types than this name nothing a run reads.
constexpr std::size_t max_word = 16;
// What a reader of whole texts skips where a line begins.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
// Where `key_` names the "type" member rather than a text member.
constexpr int type_key = LineReader::MEMBER_COUNT;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Maps a top-level key to the slot its value fills: type_key for "type", a Member index for the
// four texts, and -1 for any other key, whose value is then only checked.
int member_named(std::string_view key) noexcept {
    if (key == "type") return type_key;
    if (key == "text") return LineReader::TEXT;
    if (key == "name") return LineReader::NAME;
    if (key == "value") return LineReader::VALUE;
    if (key == "traceback") return LineReader::TRACEBACK;
    return -1;
}

// The states of a number; the terminal ones may end it.
enum Number : std::uint8_t { minus, zero, integer, point, fraction, exponent, exponent_sign, exponent_digits };
// A number may stop only after a digit, so "-", "1.", "1e" and "1e+" are refused when they end.
bool number_may_end(std::uint8_t state) noexcept {
    return state == zero || state == integer || state == fraction || state == exponent_digits;
}

}  // namespace

LineReader::LineReader(std::size_t bound, std::size_t margin)
    : bound_(bound), margin_(margin), current_(bound) {}

void LineReader::refuse() {
    throw http::RemoteProtocolError("the code interpreter sent a line that is not a JSON object");
}

// Every byte handed in is counted for Event::line_bytes, blanks and the mark included. Each step
// either consumes bytes or changes mode, so the loop ends.
void LineReader::feed(std::string_view bytes) {
    line_bytes_ += bytes.size();
    while (!bytes.empty()) step(bytes);
}

// An empty line (still in line) or one of blanks only (still in start) is blank. A mark followed
// only by blanks stays in marked and is refused, as is any object left open.
LineReader::Event LineReader::finish() {
    if (mode_ == Mode::line || mode_ == Mode::start) {
        event_.blank = true;
    } else if (mode_ != Mode::end) {
        refuse();
    }
    event_.line_bytes = line_bytes_;
    return std::move(event_);
}

void LineReader::step(std::string_view& bytes) {
    if (mode_ == Mode::string) return scan_string(bytes);
    const char c = bytes.front();
    switch (mode_) {
        case Mode::line:
            if (c != byte_order_mark.front()) {
                mode_ = Mode::start;
                return;  // the byte is read as the start of the line
            }
            // Only the first byte of the mark has matched so far; the literal path checks the
            // other two and refuses a partial mark.
            bytes.remove_prefix(1);
            literal_ = byte_order_mark;
            literal_at_ = 1;
            mode_ = Mode::mark;
            return;
        case Mode::escape: {
            bytes.remove_prefix(1);
            if (c == 'u') {
                mode_ = Mode::unicode;
                hex_ = 0;
                hex_digits_ = 0;
                return;
            }
            const int plain = support::escaped_byte(c);
            if (plain < 0) refuse();
            flush_high();
            const char byte = static_cast<char>(plain);
            put(std::string_view(&byte, 1));
            mode_ = Mode::string;
            return;
        }
        case Mode::unicode: {
            const int digit = support::hex_digit(c);
            if (digit < 0) refuse();
            bytes.remove_prefix(1);
            hex_ = hex_ * 16 + static_cast<std::uint32_t>(digit);
            if (++hex_digits_ < 4) return;
            mode_ = Mode::string;
            // A lone surrogate, which JavaScript writes for a string cut inside a character, reads as
            // U+FFFD, as a whole line's does.
            std::string decoded;  // at most 7 bytes: no allocation
            units_.add(hex_, decoded);
            return put(decoded);
        }
        case Mode::number: {
            // number_ persists between pieces, so "1" in one feed followed by "2.5" in the next
            // continues the same number.
            std::size_t at = 0;
            for (; at < bytes.size(); ++at) {
                const char d = bytes[at];
                const auto next = [&]() -> int {
                    switch (number_) {
                        case minus: return d == '0' ? zero : is_digit(d) ? integer : -1;
                        case zero: return d == '.' ? point : (d == 'e' || d == 'E') ? exponent : -1;
                        case integer:
                            return is_digit(d) ? integer : d == '.' ? point : (d == 'e' || d == 'E') ? exponent : -1;
                        case point: return is_digit(d) ? fraction : -1;
                        case fraction: return is_digit(d) ? fraction : (d == 'e' || d == 'E') ? exponent : -1;
                        case exponent: return (d == '+' || d == '-') ? exponent_sign : is_digit(d) ? exponent_digits : -1;
                        default: return is_digit(d) ? exponent_digits : -1;
                    }
                }();
                if (next < 0) break;
                number_ = static_cast<std::uint8_t>(next);
            }
            bytes.remove_prefix(at);
            // A piece that ends inside a number keeps the mode, because only a following byte can
            // show where the number ends.
            if (bytes.empty()) return;
            if (!number_may_end(number_)) refuse();
            return end_value();  // the byte that ended it is read in the next step
        }
        case Mode::mark:
        case Mode::literal: {
            // begin_value has already matched the first letter of the literal, which is why
            // literal_at_ starts at 1 for both literals and the mark.
            if (c != literal_[literal_at_]) refuse();
            bytes.remove_prefix(1);
            if (++literal_at_ < literal_.size()) return;
            if (mode_ == Mode::mark) {
                mode_ = Mode::marked;
            } else {
                end_value();
            }
            return;
        }
        default: break;
    }
    // The structure between values: blanks are skipped in one go.
    if (support::is_blank(c)) {
        std::size_t at = 1;
        while (at < bytes.size() && support::is_blank(bytes[at])) ++at;
        bytes.remove_prefix(at);
        return;
    }
    bytes.remove_prefix(1);
    switch (mode_) {
        case Mode::start:
        case Mode::marked:
            // The top level must be an object, so a line such as "[]" or "1" is refused here.
            if (c != '{') refuse();
            return begin_value(c);
        case Mode::first_value:
            if (c == ']') {
                containers_.pop_back();
                return end_value();
            }
            return begin_value(c);
        case Mode::value: return begin_value(c);
        case Mode::first_key:
            if (c == '}') {
                containers_.pop_back();
                return end_value();
            }
            [[fallthrough]];
        case Mode::key:
            if (c != '"') refuse();
            // Only keys of the top-level object are read as names; keys of nested objects are
            // scanned but ignored.
            role_ = containers_.size() == 1 ? Role::key : Role::ignored;
            word_.clear();
            word_long_ = false;
            after_string_ = Mode::colon;
            mode_ = Mode::string;
            return;
        case Mode::colon:
            if (c != ':') refuse();
            mode_ = Mode::value;
            return;
        case Mode::after_value:
            if (c == ',') {
                mode_ = containers_.back() == '{' ? Mode::key : Mode::value;
                return;
            }
            // A closer must match the innermost open container, so "[1}" is refused.
            if ((c == '}' && containers_.back() == '{') || (c == ']' && containers_.back() == '[')) {
                containers_.pop_back();
                return end_value();
            }
            refuse();
        default: refuse();  // Mode::end: only blanks may follow the object
    }
}

void LineReader::begin_value(char c) {
    role_ = Role::ignored;
    // A top-level member given again counts as given last, as in a whole line.
    if (containers_ == "{" && key_ >= 0) {
        if (key_ == type_key) {
            event_.type.reset();
        } else {
            event_.members[static_cast<std::size_t>(key_)].reset();
        }
        // Only string values are kept; a number, literal or container under a read key leaves its
        // slot empty.
        if (c == '"') role_ = key_ == type_key ? Role::type : Role::member;
        // Only an error's texts are masked, and need the margin.
        if (role_ == Role::member) current_ = support::KeptTail(key_ == TEXT ? bound_ : bound_ + margin_);
    }
    switch (c) {
        case '"':
            word_.clear();
            word_long_ = false;
            after_string_ = Mode::after_value;
            mode_ = Mode::string;
            return;
        case '{':
        case '[':
            // Depth is checked before the push, so at most MAX_JSON_DEPTH containers are ever
            // open.
            if (containers_.size() >= support::MAX_JSON_DEPTH) refuse();
            containers_.push_back(c);
            mode_ = c == '{' ? Mode::first_key : Mode::first_value;
            return;
        case 't': literal_ = "true"; break;
        case 'f': literal_ = "false"; break;
        case 'n': literal_ = "null"; break;
        case '-': number_ = minus; mode_ = Mode::number; return;
        default:
            if (!is_digit(c)) refuse();
            number_ = c == '0' ? zero : integer;
            mode_ = Mode::number;
            return;
    }
    literal_at_ = 1;
    mode_ = Mode::literal;
}

// Closing the top-level object moves to end, after which step accepts only blanks.
void LineReader::end_value() { mode_ = containers_.empty() ? Mode::end : Mode::after_value; }

void LineReader::scan_string(std::string_view& bytes) {
    if (units_.waiting() && bytes.front() != '\\') flush_high();
    std::size_t at = 0;
    for (; at < bytes.size(); ++at) {
        const auto c = static_cast<unsigned char>(bytes[at]);
        // utf8_need_ and the allowed range survive between pieces, so a character split across
        // feeds is still checked.
        if (utf8_need_ > 0) {
            if (c < utf8_low_ || c > utf8_high_) refuse();
            utf8_low_ = 0x80;
            utf8_high_ = 0xBF;
            --utf8_need_;
            continue;
        }
        if (c < 0x80) {
            // Printable ASCII other than the quote and backslash is skipped in bulk. Control bytes
            // stop the run here and are refused below.
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            break;
        }
        // The first byte of a sequence: how many follow, and the range of the next one (no
        // overlong forms, surrogates or values past U+10FFFF).
        if (c >= 0xC2 && c <= 0xDF) {
            utf8_need_ = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            utf8_need_ = 2;
            if (c == 0xE0) utf8_low_ = 0xA0;
            if (c == 0xED) utf8_high_ = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            utf8_need_ = 3;
            if (c == 0xF0) utf8_low_ = 0x90;
            if (c == 0xF4) utf8_high_ = 0x8F;
        } else {
            refuse();
        }
    }
    // The checked run is passed to put in a single call, as the raw UTF-8 bytes that were written.
    put(bytes.substr(0, at));
    bytes.remove_prefix(at);
    if (bytes.empty()) return;
    const char c = bytes.front();
    bytes.remove_prefix(1);
    if (c == '\\') {
        mode_ = Mode::escape;
        return;
    }
    if (c != '"') refuse();  // a control character
    end_string();
}

void LineReader::end_string() {
    mode_ = after_string_;
    switch (role_) {
        // A key over max_word bytes names nothing, even if its first bytes spell a known name.
        case Role::key: key_ = word_long_ ? -1 : member_named(word_); return;
        // An over-long type is stored as an empty string, so the caller sees that a type was
        // present but matches no known name.
        case Role::type: event_.type = word_long_ ? std::string() : std::move(word_); break;
        case Role::member: {
            const std::size_t seen = current_.seen();
            // order counts the members in the sequence they ended, so the caller can tell which
            // text finished first.
            event_.members[static_cast<std::size_t>(key_)] = Text{.kept = current_.take(), .seen = seen, .order = ended_++};
            break;
        }
        case Role::ignored: break;
    }
    // After a key, mode_ is colon, and end_value must not run.
    if (mode_ == Mode::after_value) end_value();
}

void LineReader::put(std::string_view decoded) {
    if (decoded.empty()) return;
    switch (role_) {
        case Role::member: current_.append(decoded); return;
        case Role::key:
        case Role::type:
            // A word stops growing once it would pass max_word bytes, and word_long_ marks it so
            // that the truncated prefix cannot match a name.
            if (word_.size() + decoded.size() > max_word) {
                word_long_ = true;
            } else {
                word_.append(decoded);
            }
            return;
        case Role::ignored: return;
    }
}

// units_.end writes whatever a waiting high surrogate turns into, or nothing when none is waiting.
void LineReader::flush_high() {
    std::string decoded;
    units_.end(decoded);
    put(decoded);
}

}  // namespace vemo_tools::sdk::e2b::wire_detail
