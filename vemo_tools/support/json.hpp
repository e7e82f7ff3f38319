#pragma once
// Reading JSON that arrives from outside the process: nesting is bounded, so that neither the
// parse nor a later copy, dump or comparison of the value can exhaust the stack.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::support {

inline constexpr std::size_t MAX_JSON_DEPTH = 1000;

struct JsonParseOptions {
    // Arrays and objects nested deeper than this are refused.
    std::size_t max_depth = MAX_JSON_DEPTH;
};

// Malformed or too deeply nested JSON. The message names the position and the reason, never the
// input itself.
class JsonError : public Chained<std::invalid_argument> {
public:
    using Chained::Chained;
};

// Well-formed so far, but nested deeper than the bound allows.
class JsonNestingError : public JsonError {
public:
    using JsonError::JsonError;
};

// Parses one JSON text (surrounding whitespace allowed). A \u escape of a lone UTF-16 surrogate,
// which JavaScript writes when a string is cut in the middle of a character, reads as U+FFFD.
// Throws JsonNestingError or JsonError.
template <class JsonT = nlohmann::ordered_json>
[[nodiscard]] JsonT parse_json(std::string_view text, const JsonParseOptions& options = JsonParseOptions());

extern template nlohmann::ordered_json parse_json<nlohmann::ordered_json>(std::string_view, const JsonParseOptions&);
extern template nlohmann::json parse_json<nlohmann::json>(std::string_view, const JsonParseOptions&);

}  // namespace vemo_tools::support
