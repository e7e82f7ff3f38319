#include "vemo_tools/support/json.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// Builds the value as nlohmann's own DOM parser does, with three differences: nesting past the
// bound is refused as the parse reaches it; strings are moved out of the lexer, not copied; and an
// object's members are gathered first and put in place once it ends, so that an ordered_json
// object (a vector of const-keyed pairs, which copies its values when it grows) never copies them.
template <class JsonT>
class DomBuilder {
public:
    using number_integer_t = typename JsonT::number_integer_t;
    using number_unsigned_t = typename JsonT::number_unsigned_t;
    using number_float_t = typename JsonT::number_float_t;
    using string_t = typename JsonT::string_t;
    using binary_t = typename JsonT::binary_t;

    DomBuilder(JsonT& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

    bool null() { return value(JsonT(nullptr)); }
    bool boolean(bool v) { return value(JsonT(v)); }
    bool number_integer(number_integer_t v) { return value(JsonT(v)); }
    bool number_unsigned(number_unsigned_t v) { return value(JsonT(v)); }
    bool number_float(number_float_t v, const string_t& /*text*/) { return value(JsonT(v)); }
    bool string(string_t& v) { return value(JsonT(std::move(v))); }
    bool binary(binary_t& v) { return value(JsonT::binary(std::move(v))); }

    bool start_object(std::size_t /*size*/) {
        open();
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
        JsonT object(JsonT::value_t::object);
        auto& members = object.template get_ref<typename JsonT::object_t&>();
        if constexpr (requires { members.reserve(std::size_t{}); }) members.reserve(frame.members.size());
        // A repeated key keeps its last value, as nlohmann's parser does.
        for (auto& [k, v] : frame.members) members[k] = std::move(v);
        return value(std::move(object));
    }
    bool start_array(std::size_t /*size*/) {
        open();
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
        throw JsonError(describe(e));
    }

private:
    struct Frame {
        bool object = false;
        JsonT array;
        std::vector<std::pair<string_t, JsonT>> members;
        string_t key;
    };

    void open() {
        if (frames_.size() >= max_depth_)
            throw JsonNestingError(fmt::format("JSON nested deeper than {} levels", max_depth_));
        frames_.emplace_back();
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
    std::vector<Frame> frames_;
};

}  // namespace support_json_detail

template <class JsonT>
JsonT parse_json(std::string_view text, const JsonParseOptions& options) {
    // The parser takes a NUL for the end of the input and would ignore what follows it; no JSON
    // text holds one (inside a string it must be escaped).
    if (const void* nul = std::memchr(text.data(), '\0', text.size()))
        throw JsonError(fmt::format("invalid JSON: a NUL byte at byte {}",
                                    static_cast<const char*>(nul) - text.data()));
    const std::optional<std::string> fixed = support_json_detail::fix_lone_surrogates(text);
    const std::string_view input = fixed ? std::string_view(*fixed) : text;
    JsonT result;
    support_json_detail::DomBuilder<JsonT> builder(result, options.max_depth);
    try {
        JsonT::sax_parse(input.begin(), input.end(), &builder);
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(support_json_detail::describe(e));
    }
    return result;
}

template nlohmann::ordered_json parse_json<nlohmann::ordered_json>(std::string_view, const JsonParseOptions&);
template nlohmann::json parse_json<nlohmann::json>(std::string_view, const JsonParseOptions&);

}  // namespace vemo_tools::support
