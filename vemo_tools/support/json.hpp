#pragma once
// Reading JSON that arrives from outside the process: nesting is bounded, so that neither the
// parse nor a later copy, dump or comparison of the value can exhaust the stack.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::support {

inline constexpr std::size_t MAX_JSON_DEPTH = 1000;
// Readable bytes past the end of a text that let parse_json read it where it is, not in a copy.
inline constexpr std::size_t JSON_PADDING = 64;

struct JsonParseOptions {
    // Arrays and objects nested deeper than this are refused.
    std::size_t max_depth = MAX_JSON_DEPTH;
    // The text's buffer goes on for at least JSON_PADDING bytes past its end (whatever they hold).
    bool padded = false;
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
// which JavaScript writes when a string is cut in the middle of a character, reads as U+FFFD; of a
// key given twice, the last value is kept. Throws JsonNestingError or JsonError.
template <class JsonT = nlohmann::ordered_json>
[[nodiscard]] JsonT parse_json(std::string_view text, const JsonParseOptions& options = JsonParseOptions());

// Why try_parse_json refused a text: the message parse_json's exception would carry.
struct JsonRefusal {
    bool too_deep = false;  // well-formed so far, but nested past the bound
    std::string message;
};

// parse_json without exceptions, for readers to whom text that is not JSON is ordinary (a log line
// among messages): none, and `refusal` (when given) says why.
template <class JsonT = nlohmann::ordered_json>
[[nodiscard]] std::optional<JsonT> try_parse_json(std::string_view text, JsonRefusal* refusal = nullptr,
                                                  const JsonParseOptions& options = JsonParseOptions());

extern template nlohmann::ordered_json parse_json<nlohmann::ordered_json>(std::string_view, const JsonParseOptions&);
extern template nlohmann::json parse_json<nlohmann::json>(std::string_view, const JsonParseOptions&);
extern template std::optional<nlohmann::ordered_json> try_parse_json<nlohmann::ordered_json>(
    std::string_view, JsonRefusal*, const JsonParseOptions&);
extern template std::optional<nlohmann::json> try_parse_json<nlohmann::json>(std::string_view, JsonRefusal*,
                                                                            const JsonParseOptions&);

namespace detail {
// The portable reader alone, which parse_json falls back to where the vectorised one refuses a
// text: for checking that both read every text alike.
template <class JsonT>
[[nodiscard]] std::optional<JsonT> try_parse_json_portable(std::string_view text, JsonRefusal* refusal,
                                                           const JsonParseOptions& options);
extern template std::optional<nlohmann::ordered_json> try_parse_json_portable<nlohmann::ordered_json>(
    std::string_view, JsonRefusal*, const JsonParseOptions&);
extern template std::optional<nlohmann::json> try_parse_json_portable<nlohmann::json>(std::string_view, JsonRefusal*,
                                                                                     const JsonParseOptions&);
}  // namespace detail

}  // namespace vemo_tools::support
