#include "vemo_tools/support/secret.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

namespace vemo_tools::support {

bool operator==(const SecretString& a, const SecretString& b) noexcept {
    const std::string& x = a.value_;
    const std::string& y = b.value_;
    if (x.size() != y.size()) return false;
    unsigned diff = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        diff |= static_cast<unsigned char>(x[i]) ^ static_cast<unsigned char>(y[i]);
    return diff == 0;
}

std::ostream& operator<<(std::ostream& os, const SecretString& secret) { return os << secret.masked(); }

namespace secret_detail {

bool is_word_byte(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the text before `end` is an ESC: the byte, or its escape as a repr or JSON spells it
// (\x1b, \u001b, \033, \e).
bool ends_esc(std::string_view text, std::size_t end) noexcept {
    const auto spelled = [&](std::string_view form) {
        if (end < form.size()) return false;
        for (std::size_t i = 0; i < form.size(); ++i)
            if (lower(text[end - form.size() + i]) != form[i]) return false;
        return true;
    };
    return (end >= 1 && text[end - 1] == '\x1b') || spelled("\\x1b") || spelled("\\u001b") || spelled("\\033") ||
           spelled("\\e");
}

// The most bytes ends_escape reads back: an ANSI sequence's final byte, 32 parameters, "[" and
// its ESC spelled "\u001b".
constexpr std::size_t LOOKBACK = 40;

// Whether the text before `end` ends with an escape sequence, whose last byte (a letter or digit)
// then ends no word: a JSON or Python escape (\n, \u00e9, \x1b), a percent-escape (%3D, its "%"
// also as \u0025) or an ANSI control sequence (ESC [ 1;31 m, its ESC as a byte or spelled out). A
// backslash counts whatever stands before it, and "*" is no parameter: the mask written over a
// text then never makes an escape, and the masked text is judged again as it was.
bool ends_escape(std::string_view text, std::size_t end) noexcept {
    const auto hex_before = [&](std::size_t count) {
        for (std::size_t i = end - count; i < end; ++i)
            if (!is_hex(text[i])) return false;
        return true;
    };
    if (end >= 2 && text[end - 2] == '\\' && std::string_view("bfnrt").find(text[end - 1]) != std::string_view::npos)
        return true;
    if (end >= 6 && text[end - 6] == '\\' && text[end - 5] == 'u' && hex_before(4)) return true;
    if (end >= 4 && text[end - 4] == '\\' && text[end - 3] == 'x' && hex_before(2)) return true;
    if (end >= 3 && text[end - 3] == '%' && hex_before(2)) return true;
    if (end >= 8 && text[end - 8] == '\\' && text.substr(end - 7, 5) == "u0025" && hex_before(2)) return true;
    // Parameters and intermediates (0x20-0x3F) between "ESC [" and a final letter; a short run.
    if (end == 0 || (text[end - 1] >= '0' && text[end - 1] <= '9')) return false;
    std::size_t i = end - 1;
    for (std::size_t n = 0; i > 0 && n < 32; ++n, --i) {
        const auto u = static_cast<unsigned char>(text[i - 1]);
        if (u == '[') return ends_esc(text, i - 1);
        if (u < 0x20 || u > 0x3F || u == '*') return false;
    }
    return false;
}

// What one escape (or one plain byte) of a text stands for, and where it ends.
struct Token {
    std::array<unsigned char, 4> bytes{};
    std::uint8_t count = 1;
    bool last = false;  // no form reads on past it: the bytes after it belong to other text
    std::size_t end = 0;
};

Token byte_token(unsigned char byte, std::size_t end) noexcept {
    Token t;
    t.bytes[0] = byte;
    t.end = end;
    return t;
}

Token plain_token(std::string_view text, std::size_t at) noexcept {
    return byte_token(static_cast<unsigned char>(text[at]), at + 1);
}

Token utf8_token(unsigned c, std::size_t end) noexcept {
    Token t;
    t.end = end;
    if (c < 0x80) {
        t.bytes = {static_cast<unsigned char>(c)};
        t.count = 1;
    } else if (c < 0x800) {
        t.bytes = {static_cast<unsigned char>(0xC0 | (c >> 6)), static_cast<unsigned char>(0x80 | (c & 0x3F))};
        t.count = 2;
    } else if (c < 0x10000) {
        t.bytes = {static_cast<unsigned char>(0xE0 | (c >> 12)), static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)),
                   static_cast<unsigned char>(0x80 | (c & 0x3F))};
        t.count = 3;
    } else {
        t.bytes = {static_cast<unsigned char>(0xF0 | (c >> 18)), static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)),
                   static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)), static_cast<unsigned char>(0x80 | (c & 0x3F))};
        t.count = 4;
    }
    return t;
}

// JSON quoting is read this many times deep: JSON text in a JSON string, that quoted again, and so
// on. Quoted k times, a backslash of the secret is a run of 2^k backslashes, a quote 2^k - 1 and
// the quote, "/" any shorter run and "/", and another escape (\n, \u00e9) the escape's letter after
// 2^(k-j) backslashes, j the depth that wrote it.
constexpr unsigned JSON_DEPTH = 5;
constexpr std::size_t DEEPEST_RUN = std::size_t{1} << JSON_DEPTH;
// The most text bytes one byte of a secret takes (a backslash or a quote quoted the deepest), and
// one token (a surrogate pair, each half under 16 backslashes).
constexpr std::size_t SPREAD = DEEPEST_RUN;
constexpr std::size_t MAX_TOKEN = 2 * (DEEPEST_RUN / 2 + 5);
// The most bytes from its start one token's reading looks at: where a run ends a text quoted the
// deepest, the escape after it (up to twice the deepest run, then "u" and four hex digits).
constexpr std::size_t MAX_LOOK = 2 * DEEPEST_RUN + 4;
// Backslashes counted from a position: enough to tell every reading of a run apart.
constexpr std::size_t RUN_CAP = 2 * DEEPEST_RUN;

// The readings of a text a secret is looked for in: as it stands; with JSON escapes read, quoted
// once to JSON_DEPTH times (a reading each, so that a run of backslashes means one thing); with
// percent-escapes read; and with both (a URL in a JSON string, quoted to any of those depths).
constexpr unsigned PLAIN = 0;
constexpr unsigned PERCENT = JSON_DEPTH + 1;
constexpr unsigned PERCENT_JSON = JSON_DEPTH + 2;
constexpr unsigned READINGS = JSON_DEPTH + 3;

bool percent_reading(unsigned reading) noexcept { return reading >= PERCENT; }

std::size_t backslashes(std::string_view text, std::size_t at) noexcept {
    std::size_t run = 0;
    while (at + run < text.size() && text[at + run] == '\\' && run < RUN_CAP) ++run;
    return run;
}

std::optional<unsigned> hex4(std::string_view text, std::size_t at) noexcept {
    if (text.size() < at + 4) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        if (!is_hex(text[i])) return std::nullopt;
        value = value * 16 + hex_value(text[i]);
    }
    return value;
}

// The escape whose letter stands at `letter` after a run that reads as one backslash: \b \f \n
// \r \t, or \uXXXX in either case (a surrogate pair's second half under a run of up to `half`).
Token letter_escape(std::string_view text, std::size_t at, std::size_t letter, std::size_t half) noexcept {
    switch (text[letter]) {
        case 'b': return byte_token('\b', letter + 1);
        case 'f': return byte_token('\f', letter + 1);
        case 'n': return byte_token('\n', letter + 1);
        case 'r': return byte_token('\r', letter + 1);
        case 't': return byte_token('\t', letter + 1);
        case 'u': break;
        default: return plain_token(text, at);
    }
    auto code = hex4(text, letter + 1);
    if (!code) return plain_token(text, at);
    std::size_t end = letter + 5;
    if (*code >= 0xD800 && *code < 0xDC00) {
        const std::size_t run = backslashes(text, end);
        if (run != 0 && run <= half && std::has_single_bit(run) && end + run < text.size() && text[end + run] == 'u') {
            if (const auto low = hex4(text, end + run + 1); low && *low >= 0xDC00 && *low < 0xE000) {
                code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                end += run + 5;
            }
        }
    }
    return utf8_token(*code, end);
}

// A JSON escape quoted `depth` times, from `at` where a run of `run` backslashes starts.
Token json_token(std::string_view text, std::size_t at, std::size_t run, unsigned depth) noexcept {
    if (run == 0) return plain_token(text, at);
    const std::size_t full = std::size_t{1} << depth;
    if (run >= full) {
        // A run whose last backslashes make no escape at this depth ends the text quoted so: they
        // begin the text after it (the "\x1b" after a secret that ends in a backslash), and no form
        // reads on into them.
        Token t = byte_token('\\', at + full);
        t.last = run > full && run < 2 * full && json_token(text, at + full, run - full, depth).end == at + full + 1;
        return t;
    }
    const std::size_t letter = at + run;
    if (letter >= text.size()) return plain_token(text, at);
    if (text[letter] == '"') return run == full - 1 ? byte_token('"', letter + 1) : plain_token(text, at);
    if (text[letter] == '/') return byte_token('/', letter + 1);
    if (!std::has_single_bit(run)) return plain_token(text, at);
    return letter_escape(text, at, letter, full / 2);
}

// A JSON escape quoted to any depth up to JSON_DEPTH, for a text a backslash never stands in as
// itself (a URL): the runs of every depth read at once.
Token any_depth_json_token(std::string_view text, std::size_t at, std::size_t run) noexcept {
    if (run == 0 || run >= DEEPEST_RUN) return plain_token(text, at);
    const std::size_t letter = at + run;
    if (letter >= text.size()) return plain_token(text, at);
    if (text[letter] == '"') return std::has_single_bit(run + 1) ? byte_token('"', letter + 1) : plain_token(text, at);
    if (text[letter] == '/') return byte_token('/', letter + 1);
    if (!std::has_single_bit(run)) return plain_token(text, at);
    return letter_escape(text, at, letter, DEEPEST_RUN / 2);
}

// A percent-escape (either case of hex) as its byte, "+" as a space, where the token `first`
// reads as a "%" or a "+": in a URL in a JSON string these may be escapes themselves (\u0025,
// \u002B, as writers that escape bytes for HTML write them); hex digits never are.
Token percent_token(std::string_view text, const Token& first) noexcept {
    if (first.count != 1) return first;
    if (first.bytes[0] == '+') return byte_token(' ', first.end);
    const std::size_t hex = first.end;
    if (first.bytes[0] == '%' && hex + 1 < text.size() && is_hex(text[hex]) && is_hex(text[hex + 1]))
        return byte_token(static_cast<unsigned char>(hex_value(text[hex]) * 16 + hex_value(text[hex + 1])), hex + 2);
    return first;
}

// The token of `reading` at `at`, where a run of `run` backslashes (counted up to RUN_CAP) starts.
Token read_token(unsigned reading, std::string_view text, std::size_t at, std::size_t run) noexcept {
    if (reading == PLAIN) return plain_token(text, at);
    if (reading == PERCENT) return percent_token(text, plain_token(text, at));
    if (reading == PERCENT_JSON) return percent_token(text, any_depth_json_token(text, at, run));
    return json_token(text, at, run, reading);
}

// Aho-Corasick over the secrets reversed, as a table of transitions. Each reading of a text is a
// token chain from every byte on, and a chain ahead of a byte is one: read from the text's end
// back, every byte has one state per reading, which tells which secrets begin there, wherever
// escapes before it end. Time is linear in the text for a fixed set of secrets, whatever their
// shapes and the text's.
class Matcher {
public:
    explicit Matcher(const std::vector<std::string>& secrets);

    [[nodiscard]] std::size_t reach() const noexcept { return reach_; }
    // The bytes [from, limit) of `text` masked: see Masking.
    [[nodiscard]] std::string mask(std::string_view text, std::size_t from, std::size_t limit) const;

private:
    friend class Masking;

    struct Pattern {
        std::uint32_t length;
        bool whole_word;  // masked only where it stands as a whole word
        bool starts_word;
        bool ends_word;
        bool percent_only;  // the secret with a "+" kept as it is, seen only by a percent reading
    };
    // What the secrets beginning where a state is reached (the state's own and its fallbacks') ask.
    struct Found {
        std::uint32_t longest = 0;          // the longest of those masked anywhere, 0 for none
        std::uint32_t longest_percent = 0;  // the same, percent-only ones included
        std::uint32_t output = 0;           // the nearest state on the fallback chain that is a secret's
        bool short_ones = false;            // whether whole-word ones are among them
        bool short_percent = false;
    };

    [[nodiscard]] std::uint32_t step(std::uint32_t state, unsigned char byte) const noexcept {
        return next_[state * classes_ + class_[byte]];
    }

    std::vector<std::uint32_t> next_;
    std::array<std::uint16_t, 256> class_{};  // bytes no secret holds share class 0
    std::size_t classes_ = 1;
    std::vector<std::uint32_t> fail_;
    std::vector<std::int32_t> pattern_;  // by state: the secret that ends there, or -1
    std::vector<Found> found_;
    std::vector<std::uint8_t> hit_;  // by state: whether any secret begins where it is reached
    std::vector<Pattern> patterns_;
    std::size_t span_ = 0;        // the most text one form spans
    std::size_t short_span_ = 0;  // the most text one form of a whole-word secret spans
    std::size_t reach_ = 0;
};

Matcher::Matcher(const std::vector<std::string>& secrets) {
    std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> children(1);
    pattern_.push_back(-1);
    std::size_t longest = 0;
    const auto insert = [&](std::string_view secret, std::string_view form, bool percent_only) {
        std::uint32_t at = 0;
        for (auto c = form.rbegin(); c != form.rend(); ++c) {
            const auto byte = static_cast<unsigned char>(*c);
            auto& list = children[at];
            const auto found = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == byte; });
            if (found != list.end()) {
                at = found->second;
                continue;
            }
            const auto next = static_cast<std::uint32_t>(children.size());
            list.emplace_back(byte, next);
            children.emplace_back();
            pattern_.push_back(-1);
            at = next;
        }
        const auto held = pattern_[at];
        if (held >= 0 && !patterns_[static_cast<std::size_t>(held)].percent_only) return;
        pattern_[at] = static_cast<std::int32_t>(patterns_.size());
        patterns_.push_back({static_cast<std::uint32_t>(secret.size()), secret.size() < SHORT_SECRET,
                             is_word_byte(secret.front()), is_word_byte(secret.back()), percent_only});
        longest = std::max(longest, secret.size());
    };
    for (const auto& secret : secrets) {
        insert(secret, secret, false);
        // encodeURI and its kin keep a "+" as it is, which a percent reading takes for a space.
        if (secret.find('+') != std::string::npos) {
            std::string spaced = secret;
            std::replace(spaced.begin(), spaced.end(), '+', ' ');
            insert(secret, spaced, true);
        }
    }
    for (const auto& list : children)
        for (const auto& [byte, to] : list)
            if (class_[byte] == 0) class_[byte] = static_cast<std::uint16_t>(classes_++);

    const std::size_t states = children.size();
    next_.assign(states * classes_, 0);
    fail_.assign(states, 0);
    found_.assign(states, {});
    hit_.assign(states, 0);
    // Breadth first, so that a state's fallback is complete before the state.
    std::vector<std::uint32_t> order{0};
    order.reserve(states);
    for (std::size_t q = 0; q < order.size(); ++q) {
        const std::uint32_t s = order[q];
        std::uint32_t* row = next_.data() + s * classes_;
        if (s != 0) std::copy_n(next_.data() + fail_[s] * classes_, classes_, row);
        for (const auto& [byte, to] : children[s]) {
            fail_[to] = s == 0 ? 0 : next_[fail_[s] * classes_ + class_[byte]];
            order.push_back(to);
        }
        for (const auto& [byte, to] : children[s]) row[class_[byte]] = to;
        Found found = s == 0 ? Found{} : found_[fail_[s]];
        if (const auto held = pattern_[s]; held >= 0) {
            const Pattern& p = patterns_[static_cast<std::size_t>(held)];
            found.output = s;
            if (p.whole_word) {
                found.short_percent = true;
                found.short_ones = found.short_ones || !p.percent_only;
            } else {
                found.longest_percent = std::max(found.longest_percent, p.length);
                if (!p.percent_only) found.longest = std::max(found.longest, p.length);
            }
        }
        found_[s] = found;
        hit_[s] = found.output != 0 ? 1 : 0;
    }
    if (longest != 0) {
        // A secret may begin inside a token (a byte of a character's UTF-8): up to 3 bytes more.
        span_ = SPREAD * (longest + 3) + MAX_TOKEN;
        short_span_ = SPREAD * (SHORT_SECRET + 2) + MAX_TOKEN;
        reach_ = span_ + short_span_ + LOOKBACK + 1;
    }
}

// One masking of the bytes [from, limit) of a text. Every accepted form [start, end) of a secret
// is masked; forms that overlap make one masked run, shown as one mask. A form that starts before
// `from` and ends past it makes the kept text begin with the mask; one that starts before `limit`
// is masked whole. The text is read from `from` back as far as reach() says, and past `limit` as
// far as a form reaches.
//
// Masking a form changes how the bytes before it read (an escape they begin loses its end), so
// forms are also looked for in the text as it will read: cut where the nearest form after them
// starts. Read backwards, every byte has one state per reading in the text and one in the text so
// cut, and each form found moves the cut: masked again, the result stays as it is. Where forms
// begin is found backwards; where they end, forwards: a query per reading walks each chain on (one
// for all readings while they read alike), and two that meet keep the one reaching further. Both
// ways the time is linear in the text.
class Masking {
public:
    Masking(const Matcher& matcher, std::string_view text, std::size_t from, std::size_t limit) : m_(matcher) {
        // Only the bytes that can matter are read: reach() of them on each side of what is shown.
        from = std::min(from, text.size());
        limit = std::max(from, std::min(text.size(), limit));
        const std::size_t first = from - std::min(from, m_.reach_);
        // Past the limit, as far as a form that starts before it can reach, and what its last token
        // looks at.
        const std::size_t ahead = m_.short_span_ + m_.span_ + 2 + (MAX_LOOK - MAX_TOKEN);
        text_ = text.substr(first, std::min(text.size(), limit + ahead) - first);
        n_ = text_.size();
        from_ = from - first;
        shown_ = limit - first;
        marks_end_ = std::min(n_, shown_ + m_.short_span_ + 1);
        hi_ = n_;
        lag_ = std::max(m_.span_, m_.short_span_) + 1;
        ring_ = std::bit_ceil(std::min(lag_, hi_) + m_.short_span_ + 2);
        mask_end_.assign(ring_, 0);
        short_ends_.assign(ring_, 0);
        cuts_.assign((hi_ + 63) / 64, 0);
        block_ = std::max<std::size_t>(std::size_t{4} << 20, 8 * m_.span_);
    }

    std::string run() {
        if (hi_ <= block_) {
            read_back(0, marks_end_, hi_, true);
            if (marks_.empty() && block_shorts_.empty()) return std::string(text_.substr(from_, shown_ - from_));
            take_shorts();
            follow(0, marks_end_);
        } else {
            // The cuts first, the whole way back (a form found can move the cut before the one
            // after it, and so on); then block by block, from the cuts found.
            read_back(0, 0, hi_, true);
            if (!any_cut_) return std::string(text_.substr(from_, shown_ - from_));
            for (std::size_t a = 0; a < marks_end_;) {
                const std::size_t b = std::min(marks_end_, a + block_);
                read_back(a, b, std::min(hi_, b + m_.span_ + 1), false);
                take_shorts();
                follow(a, b);
                a = b;
            }
        }
        // Forms under way end within a span.
        for (std::size_t p = marks_end_; active_ > 0 && p < n_; ++p) {
            advance(p, nullptr);
            after(p + 1);
        }
        settle_to(shown_);
        if (!cut_) {
            cut_ = out_.size();
            inside_ = from_ < covered_;
        }
        if (*cut_ == 0 && !inside_) return std::move(out_);
        std::string kept = inside_ ? std::string(SecretString::MASK) : std::string();
        kept.append(out_, *cut_);
        return kept;
    }

private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    static constexpr unsigned EVERY = READINGS;  // a mark or query of every reading alike

    struct Mark {
        std::size_t at;
        std::uint32_t length;  // decoded bytes from `at` the longest form found covers
        unsigned reading;      // or EVERY
        std::size_t cut;       // NONE for a form in the text, else where the text it was found in is cut
    };
    // A form of a secret masked only where it stands as a whole word.
    struct ShortForm {
        std::size_t start;
        std::size_t end;
        bool starts_word;
        bool ends_word;
        bool operator==(const ShortForm&) const = default;
    };
    struct Query {
        std::uint32_t left = 0;  // decoded bytes still to cover, 0 for none
        std::size_t start = 0;
    };
    // The queries at one byte: one for every reading alike, and one per reading.
    struct Node {
        Query every;
        std::array<Query, READINGS> each{};
        unsigned count = 0;  // of `each` in use
    };
    struct CutQuery {
        std::uint32_t left = 0;
        std::size_t start = 0;
        std::size_t at = 0;  // where its next token starts
        std::size_t cut = 0;
    };
    struct Slot {
        std::array<std::uint32_t, READINGS> state{};
        bool uniform = true;  // every reading in state[0]
        bool same = false;    // (cut slots) every state as in the text
    };
    // The marks at one byte.
    struct Fresh {
        std::uint32_t every = 0;
        std::array<std::uint32_t, READINGS> each{};
        std::array<Mark, READINGS> cut{};
        bool any_each = false;
        bool any_cut = false;
    };
    static constexpr std::size_t SLOTS = 64;  // over MAX_TOKEN: a token's end and its start differ
    static_assert(SLOTS > MAX_TOKEN);

    static std::uint32_t state_of(const Slot& slot, unsigned reading) noexcept {
        return slot.uniform ? slot.state[0] : slot.state[reading];
    }
    static bool all_alike(const Slot& slot) noexcept {
        for (unsigned r = 1; r < READINGS; ++r)
            if (slot.state[r] != slot.state[0]) return false;
        return true;
    }
    static bool plain_byte(char c) noexcept { return c != '\\' && c != '%' && c != '+'; }
    // Whether `reading` may read more than the byte itself from `c`.
    static bool special(unsigned reading, char c) noexcept {
        if (reading == PLAIN) return false;
        if (c == '\\') return reading != PERCENT;
        return (c == '%' || c == '+') && percent_reading(reading);
    }

    [[nodiscard]] bool is_cut(std::size_t at) const noexcept {
        return at < hi_ && ((cuts_[at / 64] >> (at % 64)) & 1U) != 0;
    }
    void set_cut(std::size_t at) noexcept {
        cuts_[at / 64] |= std::uint64_t{1} << (at % 64);
        any_cut_ = true;
    }
    [[nodiscard]] bool valid(unsigned reading, std::uint32_t state) const noexcept {
        const Matcher::Found& f = m_.found_[state];
        return percent_reading(reading) ? f.longest_percent != 0 || f.short_percent : f.longest != 0 || f.short_ones;
    }

    // Reads [a, c) backwards, marking forms that begin in [a, b). With `moving`, every form found
    // cuts the text before it; else the cuts are those found by a reading with `moving` before.
    void read_back(std::size_t a, std::size_t b, std::size_t c, bool moving) {
        marks_.clear();
        block_shorts_.clear();
        std::size_t run = c < n_ ? backslashes(text_, c) : 0;
        cut_at_ = NONE;
        if (!moving)
            for (std::size_t x = c; x < std::min(hi_, c + m_.span_ + MAX_LOOK); ++x)
                if (is_cut(x)) {
                    start_cut(x);
                    break;
                }
        std::array<std::size_t, READINGS> ends{};
        std::array<bool, READINGS> lasts{};
        std::array<Token, READINGS> tokens{};
        for (std::size_t p = c; p-- > a;) {
            if (!moving && p + 1 < c && is_cut(p + 1)) start_cut(p + 1);
            const char ch = text_[p];
            run = ch == '\\' ? std::min(run + 1, RUN_CAP) : 0;
            const bool marking = p < b;
            bool found_here = false;
            const auto hit = [&](unsigned r, std::size_t skip, std::uint32_t s, std::size_t cut) {
                if (!valid(r, s)) return;
                found_here = true;
                if (marking) found(p, r, skip, s, cut);
            };
            Slot& slot = slots_[p & (SLOTS - 1)];
            // Where every reading takes the byte as itself, one step serves them all.
            bool as_itself = plain_byte(ch);
            if (!as_itself) {
                as_itself = true;
                for (unsigned r = 0; r < READINGS; ++r) {
                    tokens[r] = special(r, ch) ? read_token(r, text_, p, run) : plain_token(text_, p);
                    as_itself = as_itself && tokens[r].end == p + 1 && tokens[r].count == 1 &&
                                tokens[r].bytes[0] == static_cast<unsigned char>(ch);
                }
            }
            if (as_itself) {
                const auto byte = static_cast<unsigned char>(ch);
                ends.fill(p + 1);
                const Slot* next = p + 1 < c ? &slots_[(p + 1) & (SLOTS - 1)] : nullptr;
                if (next == nullptr || next->uniform) {
                    const std::uint32_t s = m_.step(next != nullptr ? next->state[0] : 0, byte);
                    slot.uniform = true;
                    slot.state[0] = s;
                    if (m_.hit_[s] != 0)
                        for (unsigned r = 0; r < READINGS; ++r) hit(r, 0, s, NONE);
                } else {
                    for (unsigned r = 0; r < READINGS; ++r) {
                        const std::uint32_t s = m_.step(next->state[r], byte);
                        slot.state[r] = s;
                        if (m_.hit_[s] != 0) hit(r, 0, s, NONE);
                    }
                    slot.uniform = all_alike(slot);
                }
            } else {
                for (unsigned r = 0; r < READINGS; ++r) {
                    const Token& t = tokens[r];
                    ends[r] = t.end;
                    lasts[r] = t.last;
                    std::uint32_t s = t.end < c && !t.last ? state_of(slots_[t.end & (SLOTS - 1)], r) : 0;
                    for (std::size_t j = t.count; j-- > 0;) {
                        s = m_.step(s, t.bytes[j]);
                        if (m_.hit_[s] != 0) hit(r, j, s, NONE);
                    }
                    slot.state[r] = s;
                }
                slot.uniform = all_alike(slot);
            }
            if (cut_at_ != NONE) read_cut_back(p, c, run, as_itself, slot, ends, lasts, hit);
            if (pending_) commit_marks(p);
            if (moving && found_here) {
                set_cut(p);
                start_cut(p);
            }
        }
    }

    void start_cut(std::size_t at) noexcept {
        cut_at_ = at;
        alike_ = 0;
    }

    // The states at `p` in the text cut at cut_at_, where they differ from the text's.
    template <class Hit>
    void read_cut_back(std::size_t p, std::size_t c, std::size_t run, bool as_itself, const Slot& slot,
                       const std::array<std::size_t, READINGS>& ends, const std::array<bool, READINGS>& lasts,
                       Hit& hit) {
        const std::size_t limit = std::min(cut_at_, c);
        Slot& mine = cut_slots_[p & (SLOTS - 1)];
        const char ch = text_[p];
        bool same = false;
        if (as_itself) {
            // Read as itself in the text, so also cut: the states differ only where those ahead do.
            const Slot* next = p + 1 < limit ? &cut_slots_[(p + 1) & (SLOTS - 1)] : nullptr;
            same = next != nullptr && next->same;
            if (!same) {
                const auto byte = static_cast<unsigned char>(ch);
                same = true;
                for (unsigned r = 0; r < READINGS; ++r) {
                    const std::uint32_t s = m_.step(next != nullptr ? cut_state(p + 1, r) : 0, byte);
                    if (m_.hit_[s] != 0) hit(r, 0, s, cut_at_);
                    mine.state[r] = s;
                    same = same && s == state_of(slot, r);
                }
                mine.uniform = all_alike(mine);
            }
        } else {
            // No token from here reads as far as the cut: where the states ahead agree, these do.
            same = p + MAX_LOOK <= cut_at_;
            for (unsigned r = 0; r < READINGS && same; ++r)
                same = ends[r] < limit && cut_slots_[ends[r] & (SLOTS - 1)].same;
        }
        if (!same && !as_itself) {
            const std::string_view cut = text_.substr(0, cut_at_);
            same = true;
            for (unsigned r = 0; r < READINGS; ++r) {
                const Token t = special(r, ch) ? read_token(r, cut, p, std::min(run, cut_at_ - p)) : plain_token(cut, p);
                const std::uint32_t base = t.end < limit && !t.last ? cut_state(t.end, r) : 0;
                const std::uint32_t text_base =
                    ends[r] < c && !lasts[r] ? state_of(slots_[ends[r] & (SLOTS - 1)], r) : 0;
                std::uint32_t s = state_of(slot, r);
                if (t.end != ends[r] || base != text_base) {
                    s = base;
                    for (std::size_t j = t.count; j-- > 0;) {
                        s = m_.step(s, t.bytes[j]);
                        if (m_.hit_[s] != 0) hit(r, j, s, cut_at_);
                    }
                }
                mine.state[r] = s;
                same = same && s == state_of(slot, r);
            }
            mine.uniform = all_alike(mine);
        }
        mine.same = same;
        alike_ = same ? alike_ + 1 : 0;
        // Tokens before here end short of the cut, on states that agree: the same from here on.
        if (alike_ > MAX_TOKEN && p + MAX_LOOK < cut_at_) cut_at_ = NONE;
    }

    [[nodiscard]] std::uint32_t cut_state(std::size_t at, unsigned reading) const noexcept {
        const Slot& cut = cut_slots_[at & (SLOTS - 1)];
        return cut.same ? state_of(slots_[at & (SLOTS - 1)], reading) : state_of(cut, reading);
    }

    // Secrets begin `skip` bytes into the token of `reading` at `p`, by the state reached there, in
    // the text or in the text cut at `cut`.
    void found(std::size_t p, unsigned reading, std::size_t skip, std::uint32_t state, std::size_t cut) {
        const Matcher::Found& f = m_.found_[state];
        const bool percent = percent_reading(reading);
        if (const std::uint32_t longest = percent ? f.longest_percent : f.longest; longest != 0) {
            auto& into = cut == NONE ? longest_[reading] : cut_longest_[reading];
            into = std::max(into, static_cast<std::uint32_t>(skip + longest));
            if (cut != NONE) cut_of_ = cut;
            pending_ = true;
        }
        if (!(percent ? f.short_percent : f.short_ones)) return;
        for (std::uint32_t o = f.output; o != 0; o = m_.found_[m_.fail_[o]].output) {
            const Matcher::Pattern& pattern = m_.patterns_[static_cast<std::size_t>(m_.pattern_[o])];
            if (!pattern.whole_word || (pattern.percent_only && !percent)) continue;
            const ShortForm form{p, walk(p, reading, skip + pattern.length, cut == NONE ? n_ : cut),
                                 pattern.starts_word, pattern.ends_word};
            if (block_shorts_.empty() || !(block_shorts_.back() == form)) block_shorts_.push_back(form);
        }
    }

    // The marks of `p`: one for every reading where they all found the same.
    void commit_marks(std::size_t p) {
        if (longest_[0] != 0 && std::all_of(longest_.begin(), longest_.end(), [&](auto l) { return l == longest_[0]; })) {
            marks_.push_back({p, longest_[0], EVERY, NONE});
        } else {
            for (unsigned r = 0; r < READINGS; ++r)
                if (longest_[r] != 0) marks_.push_back({p, longest_[r], r, NONE});
        }
        for (unsigned r = 0; r < READINGS; ++r)
            if (cut_longest_[r] != 0) marks_.push_back({p, cut_longest_[r], r, cut_of_});
        longest_.fill(0);
        cut_longest_.fill(0);
        pending_ = false;
    }

    // Where the token of `reading` holding the `count`th decoded byte from `p` ends, in the text
    // cut at `cut`.
    [[nodiscard]] std::size_t walk(std::size_t p, unsigned reading, std::size_t count, std::size_t cut) const {
        const std::string_view text = text_.substr(0, cut);
        std::size_t got = 0;
        for (std::size_t at = p; at < text.size();) {
            const Token t = read_token(reading, text, at, backslashes(text, at));
            got += t.count;
            if (got >= count) return t.end;
            at = t.end;
        }
        return text.size();
    }

    // Found backwards; kept in order of start.
    void take_shorts() {
        if (short_head_ >= 4096 && short_head_ >= shorts_.size() / 2) {
            shorts_.erase(shorts_.begin(), shorts_.begin() + static_cast<std::ptrdiff_t>(short_head_));
            short_next_ -= short_head_;
            short_head_ = 0;
        }
        shorts_.insert(shorts_.end(), block_shorts_.rbegin(), block_shorts_.rend());
    }

    void follow(std::size_t a, std::size_t b) {
        std::size_t m = marks_.size();  // backwards: the first mark is the last one
        Fresh fresh;
        for (std::size_t p = a; p < b; ++p) {
            const bool any = m > 0 && marks_[m - 1].at == p;
            if (any) {
                fresh = Fresh{};
                for (; m > 0 && marks_[m - 1].at == p; --m) {
                    const Mark& mark = marks_[m - 1];
                    if (mark.cut != NONE) {
                        fresh.cut[mark.reading] = mark;
                        fresh.any_cut = true;
                    } else if (mark.reading == EVERY) {
                        fresh.every = mark.length;
                    } else {
                        fresh.each[mark.reading] = mark.length;
                        fresh.any_each = true;
                    }
                }
            }
            for (; short_next_ < shorts_.size() && shorts_[short_next_].start == p; ++short_next_)
                short_ends_[shorts_[short_next_].end & (ring_ - 1)] = 1;
            if (any || active_ > 0) advance(p, any ? &fresh : nullptr);
            after(p + 1);
        }
    }

    // Two queries at node `at`: the one reaching further goes on; the other covers up to here at
    // least, where it began before.
    void meet(Query& into, Query q, std::size_t at) {
        if (q.left > into.left) std::swap(q, into);
        if (q.left != 0 && q.start < into.start) emit(q.start, at + 1);
    }

    void put(Query& slot, const Query& q, std::size_t at, unsigned* count) {
        if (slot.left == 0) {
            slot = q;
            ++active_;
            if (count != nullptr) ++*count;
        } else {
            meet(slot, q, at);
        }
    }

    // Moves the queries at `p`, and those that begin there, one token on.
    void advance(std::size_t p, const Fresh* fresh) {
        Node& node = nodes_[p & (SLOTS - 1)];
        Query every = std::exchange(node.every, Query{});
        if (every.left != 0) --active_;
        if (fresh != nullptr && fresh->every != 0) meet(every, {fresh->every, p}, p);
        const bool each_fresh = fresh != nullptr && fresh->any_each;
        if (node.count == 0 && !each_fresh && plain_byte(text_[p])) {
            // Every reading takes the byte as itself: one step for all.
            if (every.left > 1) put(nodes_[(p + 1) & (SLOTS - 1)].every, {every.left - 1, every.start}, p + 1, nullptr);
            else if (every.left == 1) emit(every.start, p + 1);
        } else if (every.left != 0 || node.count != 0 || each_fresh) {
            node.count = 0;
            for (unsigned r = 0; r < READINGS; ++r) {
                if (node.each[r].left == 0 && every.left == 0 && (fresh == nullptr || fresh->each[r] == 0)) continue;
                Query q = std::exchange(node.each[r], Query{});
                if (q.left != 0) --active_;
                if (every.left != 0) meet(q, every, p);
                if (fresh != nullptr && fresh->each[r] != 0) meet(q, {fresh->each[r], p}, p);
                if (q.left == 0) continue;
                const Token t = special(r, text_[p]) ? read_token(r, text_, p, run_at(p)) : plain_token(text_, p);
                if (q.left <= t.count || t.end >= n_) {
                    emit(q.start, t.end);
                    continue;
                }
                q.left -= static_cast<std::uint32_t>(t.count);
                Node& there = nodes_[t.end & (SLOTS - 1)];
                put(there.each[r], q, t.end, &there.count);
            }
        }
        if (cut_active_ != 0 || (fresh != nullptr && fresh->any_cut))
            for (unsigned r = 0; r < READINGS; ++r) advance_cut(p, r, fresh != nullptr ? &fresh->cut[r] : nullptr);
    }

    // A form found in the text cut where the next form starts ends before that cut: one at a time
    // per reading.
    void advance_cut(std::size_t p, unsigned r, const Mark* fresh) {
        CutQuery& q = cut_queries_[r];
        if (fresh != nullptr && fresh->length != 0) {
            if (q.left != 0) {
                emit(q.start, q.cut);
                --active_;
                --cut_active_;
            }
            q = {fresh->length, p, p, fresh->cut};
            ++active_;
            ++cut_active_;
        }
        if (q.left == 0 || q.at != p) return;
        const std::string_view cut = text_.substr(0, q.cut);
        const Token t = read_token(r, cut, p, std::min(run_at(p), q.cut - p));
        if (q.left <= t.count || t.end >= q.cut) {
            emit(q.start, t.end);
            q.left = 0;
            --active_;
            --cut_active_;
            return;
        }
        q.left -= static_cast<std::uint32_t>(t.count);
        q.at = t.end;
    }

    // Backslashes from `p`, for positions met in increasing order.
    std::size_t run_at(std::size_t p) {
        if (text_[p] != '\\') return 0;
        if (p >= run_end_) {
            run_end_ = p;
            while (run_end_ < n_ && text_[run_end_] == '\\') ++run_end_;
        }
        return std::min(run_end_ - p, RUN_CAP);
    }

    void emit(std::size_t start, std::size_t end) {
        std::size_t& slot = mask_end_[start & (ring_ - 1)];
        slot = std::max(slot, end);
    }

    // Every form that starts `lag_` bytes before `f` has been seen, with the short forms that end
    // where it may start.
    void after(std::size_t f) {
        if (f >= lag_ && done_ < shown_) settle_to(std::min(shown_, f - lag_));
    }

    // A letter or digit next to a short secret's form glues it into a longer word, unless an
    // escape ends there, it is masked, or a form of a secret ends or starts right there (both
    // masked, or both judged alike): the masked text, judged again, stays as it is.
    [[nodiscard]] bool stands_alone(const ShortForm& f) const noexcept {
        const std::size_t q = f.start;
        const bool glued_before = f.starts_word && q > 0 && is_word_byte(text_[q - 1]) && !ends_escape(text_, q) &&
                                  covered_ < q && short_ends_[q & (ring_ - 1)] == 0;
        const bool glued_after = f.ends_word && f.end < n_ && is_word_byte(text_[f.end]) && !is_cut(f.end);
        return !glued_before && !glued_after;
    }

    void settle_to(std::size_t to) {
        for (; done_ < to; ++done_) {
            const std::size_t q = done_;
            if (q == from_) {
                cut_ = out_.size();
                inside_ = q < covered_;
            }
            std::size_t end = std::exchange(mask_end_[q & (ring_ - 1)], 0);
            for (; short_head_ < shorts_.size() && shorts_[short_head_].start == q; ++short_head_)
                if (stands_alone(shorts_[short_head_])) end = std::max(end, shorts_[short_head_].end);
            short_ends_[q & (ring_ - 1)] = 0;
            if (q < covered_) {
                covered_ = std::max(covered_, end);
            } else if (end != 0) {
                out_ += SecretString::MASK;
                covered_ = end;
            } else {
                out_ += text_[q];
            }
        }
    }

    const Matcher& m_;
    std::string_view text_;
    std::size_t n_ = 0;
    std::size_t from_ = 0;
    std::size_t shown_ = 0;
    std::size_t marks_end_ = 0;  // forms are looked for up to here
    std::size_t hi_ = 0;         // and read up to here
    std::size_t lag_ = 0;        // settled this far behind the forward read
    std::size_t ring_ = 0;
    std::size_t block_ = 0;

    std::array<Slot, SLOTS> slots_{};
    std::array<Slot, SLOTS> cut_slots_{};
    std::size_t cut_at_ = NONE;  // where the text read back is cut, or NONE while it reads as the text
    std::size_t alike_ = 0;      // bytes in a row whose states agree with the text's
    std::vector<std::uint64_t> cuts_;  // by byte: whether a form starts there
    bool any_cut_ = false;
    std::array<std::uint32_t, READINGS> longest_{};
    std::array<std::uint32_t, READINGS> cut_longest_{};
    std::size_t cut_of_ = NONE;
    bool pending_ = false;  // marks found at the byte being read
    std::vector<Mark> marks_;
    std::vector<ShortForm> block_shorts_;
    std::vector<ShortForm> shorts_;
    std::size_t short_next_ = 0;  // the next to note
    std::size_t short_head_ = 0;  // the next to judge

    std::array<Node, SLOTS> nodes_{};
    std::array<CutQuery, READINGS> cut_queries_{};
    std::size_t active_ = 0;
    std::size_t cut_active_ = 0;
    std::size_t run_end_ = 0;

    std::vector<std::size_t> mask_end_;    // by start: the end of the masked forms from there
    std::vector<std::uint8_t> short_ends_;  // whether a short secret's form ends there

    std::string out_;
    std::size_t done_ = 0;     // bytes settled into out_
    std::size_t covered_ = 0;  // end of the masked run being written
    std::optional<std::size_t> cut_;
    bool inside_ = false;
};

std::string Matcher::mask(std::string_view text, std::size_t from, std::size_t limit) const {
    return Masking(*this, text, from, limit).run();
}

}  // namespace secret_detail

struct Scrubber::State {
    std::mutex mutex;
    std::vector<std::string> secrets;
    std::shared_ptr<const secret_detail::Matcher> matcher;  // of `secrets`; replaced, never changed
};

Scrubber::Scrubber() : state_(std::make_shared<State>()) {}

void Scrubber::add(std::string_view secret) {
    if (secret.size() < MIN_SECRET) return;
    std::lock_guard lock(state_->mutex);
    auto& secrets = state_->secrets;
    if (std::find(secrets.begin(), secrets.end(), secret) != secrets.end()) return;
    secrets.emplace_back(secret);
    state_->matcher = std::make_shared<const secret_detail::Matcher>(secrets);
}

std::shared_ptr<const secret_detail::Matcher> Scrubber::matcher() const {
    std::lock_guard lock(state_->mutex);
    return state_->matcher;
}

std::string Scrubber::scrub(std::string text) const {
    const auto m = matcher();
    if (!m) return text;
    return m->mask(text, 0, text.size());
}

std::string Scrubber::scrub_cut(std::string_view text, std::size_t limit) const {
    const auto m = matcher();
    if (!m) return std::string(text.substr(0, limit));
    return m->mask(text, 0, limit);
}

std::string Scrubber::scrub_tail(std::string_view text, std::size_t from) const {
    const auto m = matcher();
    if (!m) return std::string(text.substr(std::min(from, text.size())));
    return m->mask(text, from, text.size());
}

std::size_t Scrubber::reach() const {
    const auto m = matcher();
    return m ? m->reach() : 0;
}

void mask_secret(std::string& text, std::string_view secret) {
    if (secret.size() < MIN_SECRET) return;
    text = secret_detail::Matcher({std::string(secret)}).mask(text, 0, text.size());
}

bool is_credential_header(std::string_view name) noexcept {
    const auto equal = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (secret_detail::lower(a[i]) != b[i]) return false;
        return true;
    };
    const auto contains = [&](std::string_view word) {
        for (std::size_t at = 0; at + word.size() <= name.size(); ++at)
            if (equal(name.substr(at, word.size()), word)) return true;
        return false;
    };
    if (equal(name, "authorization") || equal(name, "proxy-authorization") || equal(name, "cookie")) return true;
    for (const std::string_view word : {"key", "token", "secret", "password", "passwd", "credential", "signature",
                                        "auth"}) {
        if (contains(word)) return true;
    }
    return false;
}

}  // namespace vemo_tools::support
