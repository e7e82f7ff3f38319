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
// reads of an event by its newest bytes (output's text, a result's "text/plain" and "text", an
// error's name and value) keep them, wherever they stand and however long: each the newest
// `bound` bytes (an error's, which are masked, and a margin before them: `scrubber`'s reach) while
// the line is read, then those of its kind of event share the bound. Of the rest of the line's
// bytes up to `bound` it keeps the event they begin: the members of the event and of the objects
// and arrays within it (down to an error's traceback), strings decoded as they come, a value
// nested deeper read whole when it ends within them, else left out. Past them it keeps nothing
// more but the event's type, wherever it stands, so the rest of the line takes constant memory. Of
// a key given twice the last value counts, as in a whole line. With `scrubber`, an error's texts
// are masked where the bound cuts them.
class EventLineParser::Salvage {
public:
    Salvage(std::size_t bound, const support::Scrubber* scrubber);

    void feed(std::string_view bytes) { scan(bytes); }

    // What was read of the line: its event, the text the caller reads of it ended by the notice of
    // the cut (support::end_cut_text) when anything was cut.
    struct Read {
        nlohmann::json event;
        bool cut = false;          // something of the line is not in the event
        std::size_t kept = 0;      // the bytes of the texts the caller reads kept
        std::size_t dropped = 0;   // and those lost
    };

    // The event read of a line of `line_bytes`, none when the line is not a JSON object (as far as
    // it was read).
    [[nodiscard]] std::optional<Read> take(std::size_t line_bytes);

private:
    // The event, the objects and arrays in it, and theirs: an error's traceback is the deepest
    // part of an event the record reads.
    static constexpr std::size_t MAX_FRAMES = 3;
    // Nodes kept in all (each with at most 256 bytes of bookkeeping, the text it holds aside): a
    // line of tiny values cannot make what is kept many times larger than the bytes it came in.
    static constexpr std::size_t MAX_NODES = std::size_t{1} << 18;
    // Longer than any key or type looked for past the bound.
    static constexpr std::size_t SMALL_TEXT = 32;

    // The texts a caller reads, kept by their newest bytes: output's, a result's, an error's.
    enum Slot : std::uint8_t { TEXT, PLAIN, RESULT_TEXT, ENAME, NAME, EVALUE, VALUE, SLOT_COUNT };
    static constexpr std::array<const char*, SLOT_COUNT> SLOT_KEYS = {"text",  "text/plain", "text",  "ename",
                                                                      "name",  "evalue",     "value"};
    // The member of the event an object at the second level is, or an error's traceback at the third.
    enum class Scope : std::uint8_t { OTHER, RESULTS, ERROR, TRACEBACK };
    // The strings the caller reads as they came, cut where the bound struck: a result's members
    // (but its texts kept by their newest bytes) and the lines of an error's traceback.
    enum Group : std::uint8_t { MIME, TRACEBACK_LINES, GROUP_COUNT };
    struct Counted {
        std::size_t seen = 0;
        std::size_t lost = 0;
    };

    // Where the reading stands: before the event (START, DATA: in "data:"), in the event, after it
    // (DONE), or nowhere any more (DEAD: no event, or not JSON).
    enum class State : std::uint8_t {
        START, DATA, KEY, COLON, VALUE, AFTER, STRING, ESCAPE, HEX, SCALAR, NESTED, DONE, DEAD
    };
    // Where the characters of the string being read go (LOOKAHEAD: past the cut of a traceback
    // line, as far as a secret may reach).
    enum class Into : std::uint8_t { NOTHING, VALUE, KEY, TYPE, TAIL, LOOKAHEAD };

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

    // A text kept by its newest bytes has ended.
    void end_tail();
    // The group of the string that begins here, if it is in one.
    [[nodiscard]] std::optional<Group> group() const;
    // The traceback line the bound cut has been read as far as a secret may reach: it keeps what
    // came before the cut, masked.
    void end_lookahead();
    // The texts the caller reads of the event cut to their shares, masked for an error, the cut
    // said in the one the caller reads; what they kept and lost.
    void end_texts(Read& read, std::size_t line_bytes);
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
    const support::Scrubber* scrubber_;
    std::size_t margin_;  // the bytes before a cut that masking reads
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
    std::array<Counted, GROUP_COUNT> counted_{};
    std::optional<Group> group_;  // of the string being read
    std::string cut_member_;      // the key of the result's member the bound cut, if it cut one
    std::size_t cut_at_ = 0;      // where the traceback line the bound cut ends
    std::size_t lookahead_ = 0;   // the bytes past it still to read
    // A value nested past the frames.
    std::uint64_t nested_depth_ = 0;
    bool nested_in_string_ = false;
    bool nested_escape_ = false;
    bool nested_keep_ = false;
    std::string raw_;
};

}  // namespace vemo_tools::sdk::opensandbox::wire
