#pragma once
// Text encodings of a stdio server's streams (internal).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vemo_tools::sdk::mcp::detail {

class TextCodec {
public:
    // encoding: "utf-8", "ascii" or "latin-1" (and their usual aliases, any letter case);
    // errors: "strict", "ignore" or "replace". Other names are std::invalid_argument.
    TextCodec(std::string_view encoding, std::string_view errors);

    // Bytes from the server to UTF-8; "strict" throws ProtocolError on invalid input.
    [[nodiscard]] std::string decode(std::string_view bytes) const;
    // The same in one pass without a copy when the bytes are already valid: then `bytes` itself,
    // else the decoded text, kept in `storage`.
    [[nodiscard]] std::string_view decode(std::string_view bytes, std::string& storage) const;
    // UTF-8 to bytes for the server; "strict" throws std::invalid_argument on unencodable text.
    [[nodiscard]] std::string encode(std::string_view utf8) const;
    // True when encode() is the identity.
    [[nodiscard]] bool utf8() const noexcept { return enc_ == Enc::utf8; }

private:
    // Length of the leading bytes that decode to themselves.
    [[nodiscard]] std::size_t valid_prefix(std::string_view bytes) const;

    enum class Enc { utf8, ascii, latin1 } enc_;
    enum class Err { strict, ignore, replace } err_;
};

// The message of one line of a stdio server's output (its "\n" removed): none for a blank line or
// a line that is not JSON (servers log to stdout too). Throws ProtocolError for a line that does
// not decode or nests too deeply. `storage` keeps the decoded text when the line is not valid as it
// stands.
[[nodiscard]] std::optional<nlohmann::ordered_json> stdio_message(std::string_view line, const TextCodec& codec,
                                                                  std::string& storage);

}  // namespace vemo_tools::sdk::mcp::detail
