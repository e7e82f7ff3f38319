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

// Whether the backslash at `at` escapes what follows it (an even run of backslashes before it).
bool escaping_backslash(std::string_view text, std::size_t at) noexcept {
    std::size_t run = 0;
    while (run < at && text[at - 1 - run] == '\\') ++run;
    return text[at] == '\\' && run % 2 == 0;
}

// Whether the text before `end` is an ESC: the byte, or its escape as a repr or JSON spells it
// (\x1b, \u001b, \033, \e).
bool ends_esc(std::string_view text, std::size_t end) noexcept {
    const auto spelled = [&](std::string_view form) {
        if (end < form.size()) return false;
        for (std::size_t i = 0; i < form.size(); ++i)
            if (lower(text[end - form.size() + i]) != form[i]) return false;
        return escaping_backslash(text, end - form.size());
    };
    return (end >= 1 && text[end - 1] == '\x1b') || spelled("\\x1b") || spelled("\\u001b") || spelled("\\033") ||
           spelled("\\e");
}

// Whether the text before `end` ends with an escape sequence, whose last byte (a letter or digit)
// then ends no word: a JSON or Python escape (\n, \u00e9, \x1b), a percent-escape (%3D) or an
// ANSI control sequence (ESC [ 1;31 m, its ESC as a byte or spelled out).
bool ends_escape(std::string_view text, std::size_t end) noexcept {
    const auto hex_before = [&](std::size_t count) {
        for (std::size_t i = end - count; i < end; ++i)
            if (!is_hex(text[i])) return false;
        return true;
    };
    if (end >= 2 && std::string_view("bfnrt").find(text[end - 1]) != std::string_view::npos &&
        escaping_backslash(text, end - 2))
        return true;
    if (end >= 6 && text[end - 5] == 'u' && hex_before(4) && escaping_backslash(text, end - 6)) return true;
    if (end >= 4 && text[end - 3] == 'x' && hex_before(2) && escaping_backslash(text, end - 4)) return true;
    if (end >= 3 && text[end - 3] == '%' && hex_before(2)) return true;
    // Parameters and intermediates (0x20-0x3F) between "ESC [" and a final letter; a short run.
    if (end == 0 || (text[end - 1] >= '0' && text[end - 1] <= '9')) return false;
    std::size_t i = end - 1;
    for (std::size_t n = 0; i > 0 && n < 32; ++n, --i) {
        const auto u = static_cast<unsigned char>(text[i - 1]);
        if (u == '[') return ends_esc(text, i - 1);
        if (u < 0x20 || u > 0x3F) return false;
    }
    return false;
}

// What one escape (or one plain byte) of a text stands for, and where it ends.
struct Token {
    std::array<unsigned char, 4> bytes{};
    std::size_t count = 1;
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

// The single byte a token of `read` stands for, or none.
template <class Read>
std::optional<unsigned char> read_byte(std::string_view text, std::size_t at, Read read, std::size_t& end) noexcept {
    if (at >= text.size()) return std::nullopt;
    const Token t = read(text, at);
    if (t.count != 1) return std::nullopt;
    end = t.end;
    return t.bytes[0];
}

// "\uXXXX" in either case, its characters read through `read`, from `at`.
template <class Read>
std::optional<unsigned> read_u_escape(std::string_view text, std::size_t at, Read read, std::size_t& end) noexcept {
    std::size_t next = at;
    if (read_byte(text, next, read, next) != '\\' || read_byte(text, next, read, next) != 'u') return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto digit = read_byte(text, next, read, next);
        if (!digit || !is_hex(static_cast<char>(*digit))) return std::nullopt;
        value = value * 16 + hex_value(static_cast<char>(*digit));
    }
    end = next;
    return value;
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

// A JSON escape (\" \\ \/ \b \f \n \r \t, \uXXXX in either case, a surrogate pair) as the UTF-8
// it stands for, its characters read through `read` (a plain byte, or a JSON escape: JSON text
// inside a JSON string); anything else stands for itself.
template <class Read>
Token json_token(std::string_view text, std::size_t at, Read read) noexcept {
    const Token first = read(text, at);
    if (first.count != 1 || first.bytes[0] != '\\') return first;
    std::size_t end = first.end;
    const auto second = read_byte(text, end, read, end);
    if (!second) return first;
    switch (*second) {
        case '"':
        case '\\':
        case '/': return byte_token(*second, end);
        case 'b': return byte_token('\b', end);
        case 'f': return byte_token('\f', end);
        case 'n': return byte_token('\n', end);
        case 'r': return byte_token('\r', end);
        case 't': return byte_token('\t', end);
        case 'u': break;
        default: return first;
    }
    auto code = read_u_escape(text, at, read, end);
    if (!code) return first;
    if (*code >= 0xD800 && *code < 0xDC00) {
        std::size_t low_end = end;
        if (const auto low = read_u_escape(text, end, read, low_end); low && *low >= 0xDC00 && *low < 0xE000) {
            code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
            end = low_end;
        }
    }
    return utf8_token(*code, end);
}

// A percent-escape (either case) as its byte and "+" as a space, each of their bytes read through
// `read` (a plain byte, or a JSON escape: a URL inside a JSON string).
template <class Read>
Token percent_token(std::string_view text, std::size_t at, Read read) noexcept {
    const Token first = read(text, at);
    if (first.count != 1) return first;
    if (first.bytes[0] == '+') return byte_token(' ', first.end);
    if (first.bytes[0] != '%') return first;
    std::size_t end = first.end;
    const auto high = read_byte(text, end, read, end);
    if (!high || !is_hex(static_cast<char>(*high))) return first;
    const auto low = read_byte(text, end, read, end);
    if (!low || !is_hex(static_cast<char>(*low))) return first;
    return byte_token(
        static_cast<unsigned char>(hex_value(static_cast<char>(*high)) * 16 + hex_value(static_cast<char>(*low))), end);
}

// The longest run of backslashes read as one: the escapes of JSON quoted in JSON, four deep.
constexpr std::size_t MAX_RUN = 16;

// A JSON escape at any depth of quoting (JSON text in a JSON string, and so on): a run of
// backslashes before an escape's letter stands for the one backslash of the innermost escape.
// A secret that holds a backslash is read at the first two depths only (json_token).
Token nested_json_token(std::string_view text, std::size_t at) noexcept {
    const auto plain = plain_token(text, at);
    const auto escape = [&](std::size_t from, std::size_t& end) -> std::optional<unsigned> {
        std::size_t next = from;
        while (next < text.size() && text[next] == '\\' && next - from < MAX_RUN) ++next;
        if (next == from || next >= text.size()) return std::nullopt;
        switch (text[next]) {
            case '"':
            case '/': end = next + 1; return static_cast<unsigned char>(text[next]);
            case 'b': end = next + 1; return '\b';
            case 'f': end = next + 1; return '\f';
            case 'n': end = next + 1; return '\n';
            case 'r': end = next + 1; return '\r';
            case 't': end = next + 1; return '\t';
            case 'u': break;
            default: return std::nullopt;
        }
        if (text.size() < next + 5) return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = next + 1; i < next + 5; ++i) {
            if (!is_hex(text[i])) return std::nullopt;
            value = value * 16 + hex_value(text[i]);
        }
        end = next + 5;
        return value;
    };
    if (text[at] != '\\') return plain;
    std::size_t end = at;
    auto code = escape(at, end);
    if (!code) return plain;
    if (*code >= 0xD800 && *code < 0xDC00) {
        std::size_t low_end = end;
        if (const auto low = escape(end, low_end); low && *low >= 0xDC00 && *low < 0xE000) {
            code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
            end = low_end;
        }
    }
    return utf8_token(*code, end);
}

// The readers as objects, so that the readings built from them are inlined.
constexpr auto PLAIN = [](std::string_view text, std::size_t at) noexcept { return plain_token(text, at); };
constexpr auto NESTED_JSON = [](std::string_view text, std::size_t at) noexcept { return nested_json_token(text, at); };

constexpr auto JSON = [](std::string_view text, std::size_t at) noexcept { return json_token(text, at, PLAIN); };

// The readings of a text a secret is looked for in: as it stands, with JSON escapes read (at the
// first depth, at the second, and at any for a secret without a backslash), with
// percent-escapes read, and with both (a URL in a JSON string).
enum class Reading { plain, json, json_twice, nested_json, percent, percent_json };
constexpr std::array<Reading, 6> READINGS{Reading::plain,       Reading::json,    Reading::json_twice,
                                          Reading::nested_json, Reading::percent, Reading::percent_json};
// The most bytes of text one byte of a secret takes ("%" and two hex digits, each a \u escape
// under the longest run of backslashes), and the most one token takes (a surrogate pair escaped
// twice, 72 bytes, or under that run, 42).
constexpr std::size_t MAX_SPREAD = 3 * (MAX_RUN + 5);
constexpr std::size_t MAX_TOKEN = 72;

bool percent_reading(Reading reading) noexcept {
    return reading == Reading::percent || reading == Reading::percent_json;
}

Token read_token(Reading reading, std::string_view text, std::size_t at) noexcept {
    switch (reading) {
        case Reading::plain: return plain_token(text, at);
        case Reading::json: return JSON(text, at);
        case Reading::json_twice: return json_token(text, at, JSON);
        case Reading::nested_json: return nested_json_token(text, at);
        case Reading::percent: return percent_token(text, at, PLAIN);
        case Reading::percent_json: return percent_token(text, at, NESTED_JSON);
    }
    return plain_token(text, at);
}

// Aho-Corasick over the secrets as sent, run over every reading of the text at once: time linear
// in the text for a fixed set of secrets, whatever their shared prefixes.
class Matcher {
public:
    explicit Matcher(const std::vector<std::string>& secrets) {
        nodes_.emplace_back();
        std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> children(1);
        const auto insert = [&](std::string_view pattern, std::string_view secret, bool percent_only) {
            std::uint32_t at = 0;
            for (const char c : pattern) {
                const auto byte = static_cast<unsigned char>(c);
                auto& list = children[at];
                const auto found = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == byte; });
                if (found != list.end()) {
                    at = found->second;
                    continue;
                }
                const auto next = static_cast<std::uint32_t>(nodes_.size());
                list.emplace_back(byte, next);
                nodes_.emplace_back();
                children.emplace_back();
                at = next;
            }
            if (nodes_[at].secret >= 0 && !secrets_[static_cast<std::size_t>(nodes_[at].secret)].percent_only) return;
            nodes_[at].secret = static_cast<std::int32_t>(secrets_.size());
            secrets_.push_back({secret.size(), secret.size() < SHORT_SECRET, is_word_byte(secret.front()),
                                is_word_byte(secret.back()), percent_only});
            longest_ = std::max(longest_, secret.size());
        };
        for (const auto& secret : secrets) {
            insert(secret, secret, false);
            // encodeURI and its kin keep a "+" as it is, which a percent reading takes for a space.
            if (secret.find('+') != std::string::npos) {
                std::string spaced = secret;
                std::replace(spaced.begin(), spaced.end(), '+', ' ');
                insert(spaced, secret, true);
            }
        }
        for (std::uint32_t n = 0; n < nodes_.size(); ++n) {
            nodes_[n].first_edge = static_cast<std::uint32_t>(edge_bytes_.size());
            nodes_[n].edge_count = static_cast<std::uint32_t>(children[n].size());
            for (const auto& [byte, to] : children[n]) {
                edge_bytes_.push_back(byte);
                edge_to_.push_back(to);
            }
        }
        for (const auto& [byte, to] : children[0]) root_[byte] = to;
        // Breadth first, so that a node's fallback is settled before its children's.
        std::vector<std::uint32_t> queue;
        for (const auto& [byte, to] : children[0]) queue.push_back(to);
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const std::uint32_t parent = queue[q];
            Node& p = nodes_[parent];
            p.output = p.secret >= 0 ? parent : nodes_[p.fail].output;
            for (const auto& [byte, to] : children[parent]) {
                nodes_[to].fail = step(nodes_[parent].fail, byte);
                queue.push_back(to);
            }
        }
    }

    // The first `limit` bytes of `text` with every secret masked; one that starts before the
    // limit is masked whole, and the text is read only as far past it as a secret can reach.
    [[nodiscard]] std::string mask(std::string_view text, std::size_t limit) const {
        const std::size_t shown = std::min(text.size(), limit);
        const std::size_t reach = MAX_SPREAD * longest_ + MAX_TOKEN;
        const std::size_t scanned = std::min(text.size(), shown + reach);
        // Where the masked run from each start still pending ends; pending starts span under `reach` bytes.
        const std::size_t window = std::bit_ceil(std::min(reach, text.size()) + 1);
        std::vector<std::size_t> ends(window, 0);
        struct Scan {
            Reading reading;
            std::size_t next = 0;  // where its next token starts
            std::uint32_t state = 0;
            std::size_t fed = 0;
            std::vector<std::size_t> starts;  // of the last bytes fed, by their count
        };
        const std::size_t ring = std::bit_ceil(longest_);
        std::array<Scan, READINGS.size()> scans;
        for (std::size_t r = 0; r < READINGS.size(); ++r) {
            scans[r].reading = READINGS[r];
            scans[r].starts.assign(ring, 0);
        }

        std::string out;
        out.reserve(shown);
        std::size_t done = 0;     // bytes settled into `out`
        std::size_t covered = 0;  // end of the masked run being written
        const auto settle = [&](std::size_t upto) {
            for (; done < upto; ++done) {
                std::size_t& slot = ends[done & (window - 1)];
                const std::size_t end = std::exchange(slot, 0);
                if (done < covered) {
                    covered = std::max(covered, end);
                } else if (end != 0) {
                    out += SecretString::MASK;
                    covered = end;
                } else {
                    out += text[done];
                }
            }
        };
        // Readings mostly agree: the last step taken, reused by the next reading in the same state.
        std::uint32_t from = 0;
        std::uint32_t to = root_[0];
        unsigned char by = 0;
        const auto feed = [&](Scan& scan, unsigned char byte, std::size_t at, std::size_t end) {
            scan.starts[scan.fed++ & (ring - 1)] = at;
            if (scan.state != from || byte != by) {
                from = scan.state;
                by = byte;
                to = step(from, byte);
            }
            scan.state = to;
            for (std::uint32_t o = nodes_[scan.state].output; o != 0; o = nodes_[nodes_[o].fail].output) {
                const Secret& secret = secrets_[static_cast<std::size_t>(nodes_[o].secret)];
                const std::size_t start = scan.starts[(scan.fed - secret.length) & (ring - 1)];
                if (start >= shown || (secret.percent_only && !percent_reading(scan.reading)) ||
                    (secret.whole_word && joined(text, start, end, secret)))
                    continue;
                std::size_t& slot = ends[start & (window - 1)];
                slot = std::max(slot, end);
            }
        };
        for (std::size_t at = 0; at < scanned; ++at) {
            const char c = text[at];
            // Only these begin an escape: any other byte stands for itself in every reading.
            const bool plain = c != '\\' && c != '%' && c != '+';
            for (Scan& scan : scans) {
                if (scan.next != at) continue;
                if (plain) {
                    scan.next = at + 1;
                    // A byte that leaves the root where it is starts no secret and is inside none.
                    if (scan.state != 0 || root_[static_cast<unsigned char>(c)] != 0)
                        feed(scan, static_cast<unsigned char>(c), at, at + 1);
                    continue;
                }
                const Token token = read_token(scan.reading, text, at);
                scan.next = token.end;
                for (std::size_t b = 0; b < token.count; ++b) feed(scan, token.bytes[b], at, token.end);
            }
            // Every match that starts `reach` bytes back has been seen.
            if (at + 1 >= reach) settle(std::min(shown, at + 2 - reach));
        }
        settle(shown);
        return out;
    }

private:
    struct Node {
        std::uint32_t fail = 0;
        std::uint32_t output = 0;  // the nearest node on the fallback chain where a secret ends
        std::int32_t secret = -1;
        std::uint32_t first_edge = 0;
        std::uint32_t edge_count = 0;
    };
    struct Secret {
        std::size_t length;
        bool whole_word;  // masked only where it stands as a whole word
        bool starts_word;
        bool ends_word;
        bool percent_only;  // the secret with a "+" kept as it is, seen only by a percent reading
    };

    [[nodiscard]] std::uint32_t step(std::uint32_t state, unsigned char byte) const noexcept {
        for (;;) {
            if (state == 0) return root_[byte];
            const Node& n = nodes_[state];
            for (std::uint32_t e = n.first_edge; e < n.first_edge + n.edge_count; ++e)
                if (edge_bytes_[e] == byte) return edge_to_[e];
            state = n.fail;
        }
    }

    // Whether letters or digits around the text [start, end) glue the secret it holds into a
    // longer word; judged on the secret's own first and last byte, as if it stood as sent.
    static bool joined(std::string_view text, std::size_t start, std::size_t end, const Secret& secret) noexcept {
        return (secret.starts_word && start > 0 && is_word_byte(text[start - 1]) && !ends_escape(text, start)) ||
               (secret.ends_word && end < text.size() && is_word_byte(text[end]));
    }

    std::vector<Node> nodes_;
    std::vector<unsigned char> edge_bytes_;
    std::vector<std::uint32_t> edge_to_;
    std::array<std::uint32_t, 256> root_{};
    std::vector<Secret> secrets_;
    std::size_t longest_ = 0;
};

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

std::string Scrubber::scrub(std::string text) const {
    std::shared_ptr<const secret_detail::Matcher> matcher;
    {
        std::lock_guard lock(state_->mutex);
        matcher = state_->matcher;
    }
    if (!matcher) return text;
    return matcher->mask(text, text.size());
}

std::string Scrubber::scrub_cut(std::string_view text, std::size_t limit) const {
    std::shared_ptr<const secret_detail::Matcher> matcher;
    {
        std::lock_guard lock(state_->mutex);
        matcher = state_->matcher;
    }
    if (!matcher) return std::string(text.substr(0, limit));
    return matcher->mask(text, limit);
}

void mask_secret(std::string& text, std::string_view secret) {
    if (secret.size() < MIN_SECRET) return;
    text = secret_detail::Matcher({std::string(secret)}).mask(text, text.size());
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
