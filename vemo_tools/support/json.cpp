#include "vemo_tools/support/json.hpp"

#include <optional>
#include <string>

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

// One pass over the text outside the parser: refuses nesting beyond the bound and, in a copy made
// only when needed, rewrites lone surrogate escapes to "\ufffd" (same length, so the positions in
// later error messages still hold). Malformed text is left for the parser to report.
std::optional<std::string> prescan(std::string_view text, std::size_t max_depth) {
    std::optional<std::string> fixed;
    std::size_t depth = 0;
    bool in_string = false;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (in_string) {
            if (c == '"') {
                in_string = false;
            } else if (c == '\\' && i + 1 < n) {
                if (text[i + 1] != 'u') {
                    i += 2;
                    continue;
                }
                const auto v = hex4(text, i + 2);
                if (!v) {
                    i += 2;
                    continue;
                }
                if (is_high(*v) && text.substr(i + 6, 2) == "\\u") {
                    if (const auto w = hex4(text, i + 8); w && is_low(*w)) {
                        i += 12;
                        continue;
                    }
                }
                if (is_high(*v) || is_low(*v)) {
                    if (!fixed) fixed.emplace(text);
                    fixed->replace(i + 2, 4, "fffd");
                }
                i += 6;
                continue;
            }
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                throw JsonNestingError(fmt::format("JSON nested deeper than {} levels (at byte {})", max_depth, i));
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        ++i;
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

}  // namespace support_json_detail

template <class JsonT>
JsonT parse_json(std::string_view text, const JsonParseOptions& options) {
    const std::optional<std::string> fixed = support_json_detail::prescan(text, options.max_depth);
    const std::string_view input = fixed ? std::string_view(*fixed) : text;
    try {
        return JsonT::parse(input.begin(), input.end());
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(support_json_detail::describe(e));
    }
}

template nlohmann::ordered_json parse_json<nlohmann::ordered_json>(std::string_view, const JsonParseOptions&);
template nlohmann::json parse_json<nlohmann::json>(std::string_view, const JsonParseOptions&);

}  // namespace vemo_tools::support
