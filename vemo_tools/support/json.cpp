#include "vemo_tools/support/json.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

namespace vemo_tools::support {

namespace support_json_detail {

std::optional<unsigned> hex4(std::string_view s, std::size_t pos) {
    if (pos + 4 > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + 4; ++i) {
        const char c = s[i];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
    }
    return v;
}

bool is_high(unsigned v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low(unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Rewrites lone surrogate escapes to "\\ufffd" (same length, so the positions in later error
// messages still hold), in a copy made only when needed. Only backslashes are visited (memchr), so
// text with few escapes costs next to nothing. Malformed text is left for the parser to report.
std::optional<std::string> fix_lone_surrogates(std::string_view text) {
    std::optional<std::string> fixed;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const void* hit = std::memchr(text.data() + i, '\\', n - i);
        if (!hit) break;
        i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        std::size_t j = i;
        while (j < n && text[j] == '\\') ++j;
        // An odd run ends in a backslash that escapes the next character.
        if ((j - i) % 2 == 0 || j >= n || text[j] != 'u') {
            i = j;
            continue;
        }
        const std::size_t e = j - 1;
        const auto v = hex4(text, e + 2);
        if (!v) {
            i = j;
            continue;
        }
        if (is_high(*v) && text.substr(e + 6, 2) == "\\u") {
            if (const auto w = hex4(text, e + 8); w && is_low(*w)) {
                i = e + 12;
                continue;
            }
        }
        if (is_high(*v) || is_low(*v)) {
            if (!fixed) fixed.emplace(text);
            fixed->replace(e + 2, 4, "fffd");
        }
        i = e + 6;
    }
    return fixed;
}

// nlohmann's message without the input it quotes ("; last read: '...'").
std::string describe(const nlohmann::json::exception& e) {
    std::string_view m = e.what();
    if (auto cut = m.find("; last read"); cut != std::string_view::npos) m = m.substr(0, cut);
    if (!m.empty() && m.front() == '[') {
        if (auto close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
    }
    return fmt::format("invalid JSON: {}", m);
}

std::string too_deep_message(std::size_t max_depth) {
    return fmt::format("JSON nested deeper than {} levels", max_depth);
}

// Up to this many members an ordered object looks for a repeated key among the members it kept
// before it: for a few dozen, fewer steps than ordering their keys and no memory of its own.
constexpr std::size_t kMembersSearchedInPlace = 32;

// The members of an ordered object in the order read, a repeated key keeping its first place and
// its last value. Beyond a few dozen members, a search among those before each would let a peer
// make the build quadratic, and a hash of the keys is open to keys a peer makes collide: repeated
// keys are found in an order over the keys instead, O(n log n) comparisons whatever they are.
template <class Members, class Gathered>
void put_in_order(Members& in_order, Gathered& gathered) {
    const std::size_t n = gathered.size();
    if (n <= kMembersSearchedInPlace) {
        in_order.reserve(n);
        for (auto& [key, value] : gathered) {
            const auto kept = std::find_if(in_order.begin(), in_order.end(),
                                           [&key = key](const auto& member) { return member.first == key; });
            if (kept != in_order.end()) {
                kept->second = std::move(value);
            } else {
                in_order.emplace_back(std::move(key), std::move(value));
            }
        }
        return;
    }
    // Each key's members side by side in the order they came, so that the first of a run holds its
    // place and the last its value. Any order that brings equal keys together will do: one by a
    // key's first eight bytes, then by the whole key, orders keys that differ early without reading
    // them again.
    struct Entry {
        std::uint64_t head;
        std::size_t at;
    };
    std::vector<Entry> by_key(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& key = gathered[i].first;
        std::uint64_t head = 0;
        for (std::size_t byte = 0; byte < 8; ++byte)
            head = head << 8 | (byte < key.size() ? static_cast<unsigned char>(key[byte]) : 0U);
        by_key[i] = {head, i};
    }
    const auto same_key = [&](const Entry& a, const Entry& b) {
        return a.head == b.head && gathered[a.at].first == gathered[b.at].first;
    };
    std::sort(by_key.begin(), by_key.end(), [&](const Entry& a, const Entry& b) {
        if (a.head != b.head) return a.head < b.head;
        const int order = gathered[a.at].first.compare(gathered[b.at].first);
        return order < 0 || (order == 0 && a.at < b.at);
    });
    std::vector<bool> dropped(n, false);
    std::size_t kept = n;
    for (std::size_t run = 0; run < n;) {
        std::size_t end = run + 1;
        while (end < n && same_key(by_key[end], by_key[run])) dropped[by_key[end++].at] = true;
        if (end - run > 1) gathered[by_key[run].at].second = std::move(gathered[by_key[end - 1].at].second);
        kept -= end - run - 1;
        run = end;
    }
    in_order.reserve(kept);
    for (std::size_t i = 0; i < n; ++i) {
        if (!dropped[i]) in_order.emplace_back(std::move(gathered[i].first), std::move(gathered[i].second));
    }
}

// An object from its members in the order read; a repeated key keeps its last value (and, in an
// ordered object, its first place), as nlohmann's parser does. Gathered first and put in place
// once the object ends, so that an ordered_json object (a vector of const-keyed pairs, which
// copies its values when it grows) never copies them.
template <class JsonT>
JsonT make_object(std::vector<std::pair<typename JsonT::string_t, JsonT>>& gathered) {
    JsonT object(JsonT::value_t::object);
    auto& members = object.template get_ref<typename JsonT::object_t&>();
    if constexpr (requires { typename JsonT::object_t::Container; }) {
        put_in_order(static_cast<typename JsonT::object_t::Container&>(members), gathered);
    } else {
        for (auto& [key, value] : gathered) members.insert_or_assign(std::move(key), std::move(value));
    }
    return object;
}

// Builds the value as nlohmann's own DOM parser does, with three differences: nesting past the
// bound is refused as the parse reaches it; strings are moved out of the lexer, not copied; and
// objects are built by make_object. A refusal stops the parse and is kept, never thrown.
template <class JsonT>
class DomBuilder {
public:
    using number_integer_t = typename JsonT::number_integer_t;
    using number_unsigned_t = typename JsonT::number_unsigned_t;
    using number_float_t = typename JsonT::number_float_t;
    using string_t = typename JsonT::string_t;
    using binary_t = typename JsonT::binary_t;

    DomBuilder(JsonT& root, std::size_t max_depth, JsonRefusal& refusal)
        : root_(root), max_depth_(max_depth), refusal_(refusal) {}

    bool null() { return value(JsonT(nullptr)); }
    bool boolean(bool v) { return value(JsonT(v)); }
    bool number_integer(number_integer_t v) { return value(JsonT(v)); }
    bool number_unsigned(number_unsigned_t v) { return value(JsonT(v)); }
    bool number_float(number_float_t v, const string_t& /*text*/) { return value(JsonT(v)); }
    bool string(string_t& v) { return value(JsonT(std::move(v))); }
    bool binary(binary_t& v) { return value(JsonT::binary(std::move(v))); }

    bool start_object(std::size_t /*size*/) {
        if (!open()) return false;
        frames_.back().object = true;
        return true;
    }
    bool key(string_t& k) {
        frames_.back().key = std::move(k);
        return true;
    }
    bool end_object() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        return value(make_object<JsonT>(frame.members));
    }
    bool start_array(std::size_t /*size*/) {
        if (!open()) return false;
        frames_.back().array = JsonT(JsonT::value_t::array);
        return true;
    }
    bool end_array() {
        JsonT array = std::move(frames_.back().array);
        frames_.pop_back();
        return value(std::move(array));
    }

    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& e) {
        refusal_.message = describe(e);
        return false;
    }

private:
    struct Frame {
        bool object = false;
        JsonT array;
        std::vector<std::pair<string_t, JsonT>> members;
        string_t key;
    };

    bool open() {
        if (frames_.size() >= max_depth_) {
            refusal_.too_deep = true;
            refusal_.message = too_deep_message(max_depth_);
            return false;
        }
        frames_.emplace_back();
        return true;
    }

    bool value(JsonT&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
        } else if (Frame& top = frames_.back(); top.object) {
            top.members.emplace_back(std::move(top.key), std::move(v));
        } else {
            top.array.template get_ref<typename JsonT::array_t&>().push_back(std::move(v));
        }
        return true;
    }

    JsonT& root_;
    std::size_t max_depth_;
    JsonRefusal& refusal_;
    std::vector<Frame> frames_;
};

// The vectorised reader. Its nesting bound is at most kFastDepth (deeper texts go to the portable
// reader), which also bounds the recursion of build().
constexpr std::size_t kFastDepth = 1024;
// Texts up to this size are read by one parser per thread, kept for the next: its buffers are
// small. A larger text gets buffers of its own, given back once it is read.
constexpr std::size_t kKeptParserCapacity = 64u << 10;

// Builds the value from the vectorised reader's document, with a stack of its own, not one call
// per level: the depth of a text costs no stack.
template <class JsonT>
class FastBuilder {
public:
    using string_t = typename JsonT::string_t;

    explicit FastBuilder(std::size_t max_depth) : max_depth_(max_depth) {}
    bool too_deep = false;

    JsonT build(simdjson::dom::element root) {
        JsonT out;
        if (!open(root, out)) return out;
        while (!frames_.empty()) {
            Frame& top = frames_.back();
            JsonT child;
            simdjson::dom::element next;
            if (top.object) {
                if (top.member == top.members_end) {
                    JsonT object = make_object<JsonT>(top.members);
                    close(std::move(object), out);
                    continue;
                }
                const simdjson::dom::key_value_pair member = *top.member;
                ++top.member;
                top.members.emplace_back(string_t(member.key), JsonT());
                next = member.value;
            } else {
                if (top.item == top.items_end) {
                    JsonT array = std::move(top.array);
                    close(std::move(array), out);
                    continue;
                }
                next = *top.item;
                ++top.item;
            }
            if (!open(next, child)) {
                if (too_deep) return JsonT();
                place(std::move(child), out);
            }
        }
        return out;
    }

private:
    struct Frame {
        bool object = false;
        JsonT array;
        simdjson::dom::array::iterator item, items_end;
        std::vector<std::pair<string_t, JsonT>> members;
        simdjson::dom::object::iterator member, members_end;
    };

    // A scalar is made in `out` (false); an array or object gets a frame of its own (true).
    bool open(simdjson::dom::element e, JsonT& out) {
        using simdjson::dom::element_type;
        switch (e.type()) {
        case element_type::ARRAY: {
            if (frames_.size() >= max_depth_) return refuse();
            const simdjson::dom::array array = e.get_array().value_unsafe();
            Frame& frame = frames_.emplace_back();
            frame.array = JsonT(JsonT::value_t::array);
            frame.array.template get_ref<typename JsonT::array_t&>().reserve(array.size());
            frame.item = array.begin();
            frame.items_end = array.end();
            return true;
        }
        case element_type::OBJECT: {
            if (frames_.size() >= max_depth_) return refuse();
            const simdjson::dom::object object = e.get_object().value_unsafe();
            Frame& frame = frames_.emplace_back();
            frame.object = true;
            frame.members.reserve(object.size());
            frame.member = object.begin();
            frame.members_end = object.end();
            return true;
        }
        case element_type::INT64: {
            // nlohmann reads a number without a sign as unsigned.
            const std::int64_t v = e.get_int64().value_unsafe();
            if (v >= 0) out = JsonT(static_cast<typename JsonT::number_unsigned_t>(v));
            else out = JsonT(static_cast<typename JsonT::number_integer_t>(v));
            return false;
        }
        case element_type::UINT64:
            out = JsonT(static_cast<typename JsonT::number_unsigned_t>(e.get_uint64().value_unsafe()));
            return false;
        case element_type::DOUBLE:
            out = JsonT(static_cast<typename JsonT::number_float_t>(e.get_double().value_unsafe()));
            return false;
        case element_type::STRING:
            out = JsonT(string_t(e.get_string().value_unsafe()));
            return false;
        case element_type::BOOL:
            out = JsonT(e.get_bool().value_unsafe());
            return false;
        case element_type::NULL_VALUE:
            break;
        }
        out = JsonT(nullptr);
        return false;
    }

    // The finished array or object of the top frame goes to the frame below it, or is the result.
    void close(JsonT&& value, JsonT& out) {
        frames_.pop_back();
        place(std::move(value), out);
    }

    void place(JsonT&& value, JsonT& out) {
        if (frames_.empty()) {
            out = std::move(value);
        } else if (Frame& top = frames_.back(); top.object) {
            top.members.back().second = std::move(value);
        } else {
            top.array.template get_ref<typename JsonT::array_t&>().push_back(std::move(value));
        }
    }

    bool refuse() {
        too_deep = true;
        return false;
    }

    std::size_t max_depth_;
    std::vector<Frame> frames_;
};

// Whether the text nests arrays and objects deeper than `max_depth` (strings skipped), stopping
// where it passes the bound: a cheap look that spares indexing a text that will be refused. Wrong
// only for malformed text, which the portable reader then judges.
bool nests_deeper(std::string_view text, std::size_t max_depth) {
    if (text.size() <= max_depth) return false;
    std::size_t depth = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char c = *p++;
        if (c == '[' || c == '{') {
            if (++depth > max_depth) return true;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        } else if (c == '"') {
            // To the closing quote: the escapes before a quote, each a backslash and the byte after
            // it, tell whether it closes the string. Each byte is looked at no more than twice.
            for (;;) {
                const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
                if (!quote) return false;
                const char* q = p;
                while (const void* slash = std::memchr(q, '\\', static_cast<std::size_t>(quote - q))) {
                    q = static_cast<const char*>(slash) + 2;
                    if (q > quote) break;
                }
                p = q > quote ? q : quote + 1;
                if (q <= quote) break;
            }
        }
    }
    return false;
}

enum class FastOutcome { value, too_deep, refused };

static_assert(JSON_PADDING >= simdjson::SIMDJSON_PADDING);

template <class JsonT>
FastOutcome parse_fast(std::string_view input, std::size_t max_depth, bool padded, JsonT& out) {
    // One level more than the bound, so that a text just past it is still read here and reported.
    const std::size_t depth = std::min(max_depth, kFastDepth) + 1;
    thread_local simdjson::dom::parser kept;
    std::optional<simdjson::dom::parser> own;
    simdjson::dom::parser* parser = &kept;
    if (input.size() > kKeptParserCapacity) parser = &own.emplace();
    if (parser->max_depth() != depth &&
        parser->allocate(std::max(parser->capacity(), std::min(input.size(), kKeptParserCapacity)), depth))
        return FastOutcome::refused;
    simdjson::dom::element root;
    if (parser->parse(input.data(), input.size(), !padded).get(root)) return FastOutcome::refused;
    FastBuilder<JsonT> builder(max_depth);
    out = builder.build(root);
    return builder.too_deep ? FastOutcome::too_deep : FastOutcome::value;
}

// The portable parser takes a NUL for the end of the input and would ignore what follows it; no
// JSON text holds one (inside a string it must be escaped). The vectorised one refuses it itself.
bool refuse_nul(std::string_view text, JsonRefusal& refusal) {
    const void* nul = std::memchr(text.data(), '\0', text.size());
    if (!nul) return false;
    refusal.message = fmt::format("invalid JSON: a NUL byte at byte {}", static_cast<const char*>(nul) - text.data());
    return true;
}

template <class JsonT>
std::optional<JsonT> parse_portable(std::string_view input, JsonRefusal& refusal, std::size_t max_depth) {
    JsonT result;
    DomBuilder<JsonT> builder(result, max_depth, refusal);
    if (!JsonT::sax_parse(input.begin(), input.end(), &builder)) return std::nullopt;
    return result;
}

}  // namespace support_json_detail

template <class JsonT>
std::optional<JsonT> try_parse_json(std::string_view text, JsonRefusal* refusal, const JsonParseOptions& options) {
    JsonRefusal ignored;
    JsonRefusal& why = refusal ? *refusal : ignored;
    JsonT result;
    // A text nested past the bound goes to the portable reader, which refuses it where the bound is
    // passed (or at an earlier fault), holding little.
    if (support_json_detail::nests_deeper(text, options.max_depth))
        return detail::try_parse_json_portable<JsonT>(text, &why, options);
    // The vectorised reader refuses a lone surrogate: only a text it refuses needs repairing.
    switch (support_json_detail::parse_fast(text, options.max_depth, options.padded, result)) {
    case support_json_detail::FastOutcome::value:
        return result;
    case support_json_detail::FastOutcome::too_deep:
        why.too_deep = true;
        why.message = support_json_detail::too_deep_message(options.max_depth);
        return std::nullopt;
    case support_json_detail::FastOutcome::refused:
        break;
    }
    // What the vectorised reader refuses, the portable one reads or refuses in its own words.
    return detail::try_parse_json_portable<JsonT>(text, &why, options);
}

template <class JsonT>
JsonT parse_json(std::string_view text, const JsonParseOptions& options) {
    JsonRefusal refusal;
    std::optional<JsonT> value = try_parse_json<JsonT>(text, &refusal, options);
    if (value) return std::move(*value);
    if (refusal.too_deep) throw JsonNestingError(std::move(refusal.message));
    throw JsonError(std::move(refusal.message));
}

namespace detail {
template <class JsonT>
std::optional<JsonT> try_parse_json_portable(std::string_view text, JsonRefusal* refusal,
                                             const JsonParseOptions& options) {
    JsonRefusal ignored;
    JsonRefusal& why = refusal ? *refusal : ignored;
    if (support_json_detail::refuse_nul(text, why)) return std::nullopt;
    const std::optional<std::string> fixed = support_json_detail::fix_lone_surrogates(text);
    return support_json_detail::parse_portable<JsonT>(fixed ? std::string_view(*fixed) : text, why,
                                                      options.max_depth);
}
template std::optional<nlohmann::ordered_json> try_parse_json_portable<nlohmann::ordered_json>(
    std::string_view, JsonRefusal*, const JsonParseOptions&);
template std::optional<nlohmann::json> try_parse_json_portable<nlohmann::json>(std::string_view, JsonRefusal*,
                                                                              const JsonParseOptions&);
}  // namespace detail

template nlohmann::ordered_json parse_json<nlohmann::ordered_json>(std::string_view, const JsonParseOptions&);
template nlohmann::json parse_json<nlohmann::json>(std::string_view, const JsonParseOptions&);
template std::optional<nlohmann::ordered_json> try_parse_json<nlohmann::ordered_json>(std::string_view, JsonRefusal*,
                                                                                    const JsonParseOptions&);
template std::optional<nlohmann::json> try_parse_json<nlohmann::json>(std::string_view, JsonRefusal*,
                                                                    const JsonParseOptions&);

}  // namespace vemo_tools::support
