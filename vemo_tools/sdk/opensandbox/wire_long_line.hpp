#pragma once
// The reader of a line of a streamed run longer than the event bound. Internal to the wire client.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vemo_tools/sdk/opensandbox/wire_stream.hpp"
#include "vemo_tools/support/json_string.hpp"
#include "vemo_tools/support/kept_output.hpp"

namespace vemo_tools::sdk::opensandbox::wire {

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
    [[nodiscard]] std::optional<Read> take();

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
    void scan(std::string_view s);

    // Reads on from `i` in `s`, a step of one byte or of a run of them.
    void step(std::string_view s, std::size_t& i);

    // Ends what is kept: what the bound cut in the middle is left out, but for the text of a
    // string, kept as far as it went.
    void cut();
    bool charge_node();

    // The place of the value that begins, in the object or array being read; none past the bound.
    nlohmann::json* place();

    // Past the bound, a type that is not a string ends the event's type read so far.
    void not_a_type();
    void open(bool object);
    void close();
    void begin_string(bool key);
    void put(std::string_view text);

    // Anything but a \u escape follows: a high surrogate waiting reads as U+FFFD.
    void end_units();
    void end_string();

    // The slot of the text a string that begins here is, if it is one.
    [[nodiscard]] int text_slot() const;

    // A value begins in the object or array being read: of a key given again, the last value
    // counts, so a text it held before goes, and so do those of the object it held.
    void value_begins();

    // A text kept by its newest bytes has ended: the texts share the bound (twice it until the end).
    void end_tail();
    void begin_scalar();
    void end_scalar();
    void begin_nested(char open);

    // Reads on through a value nested past the frames, held as its text while it is kept; returns
    // where it stopped in `s`.
    std::size_t nested(std::string_view s, std::size_t i);
    void end_nested();

    // Not JSON: no event, as for a whole line that is not JSON.
    void malformed();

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

}  // namespace vemo_tools::sdk::opensandbox::wire
