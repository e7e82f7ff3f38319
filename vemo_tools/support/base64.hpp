#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).

#include "vemo_tools/support/types.hpp"

#include <string>
#include <string_view>

namespace vemo_tools::support {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Strict: only the standard alphabet, a length that is a multiple of 4, and one or two "=" only
// at the very end. Anything else (blanks and line breaks included) throws std::invalid_argument.
[[nodiscard]] Bytes base64_decode(std::string_view text);

// Lenient, as Python's b64decode without validation: characters outside the alphabet are
// discarded first, and a completed padding ends the data. Throws std::invalid_argument when what
// remains cannot be base64 (a missing padding, or one data character too many).
[[nodiscard]] Bytes base64_decode_lenient(std::string_view text);

}  // namespace vemo_tools::support
