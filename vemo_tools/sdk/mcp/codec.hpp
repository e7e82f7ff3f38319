#pragma once
// Text encodings of a stdio server's streams (internal).

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vemo_tools/support/padded_buffer.hpp"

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
// stands. `padded`: the line's buffer goes on for support::JSON_PADDING bytes past it.
[[nodiscard]] std::optional<nlohmann::ordered_json> stdio_message(std::string_view line, const TextCodec& codec,
                                                                  std::string& storage, bool padded = false);

// The bytes of a stdio server's output cut into lines, each at most `max_line` bytes with its "\n".
// Lines already read are handed out without another read; a line past the bound is refused, its
// memory given back at once and the rest of it skipped as it arrives.
class LineBuffer {
public:
    explicit LineBuffer(std::size_t max_line) : max_line_(max_line) {}

    // The next whole line read so far (without its "\n"), valid until the next call; none when more
    // must be read first. Its buffer goes on for support::JSON_PADDING bytes past it.
    [[nodiscard]] std::optional<std::string_view> next_line();
    // Where the next read goes, at most `want` bytes; throws ProtocolError when the unfinished line
    // has reached the bound.
    [[nodiscard]] std::pair<char*, std::size_t> prepare(std::size_t want);
    // `n` bytes were read into the space of the last prepare().
    void commit(std::size_t n);
    // Memory held, for checking that a large or refused line is given back.
    [[nodiscard]] std::size_t capacity() const noexcept { return bytes_.capacity(); }

private:
    void compact();
    std::size_t max_line_;
    support::PaddedBuffer bytes_;  // its size is what was read; the rest is space for a read
    std::size_t begin_ = 0;    // start of the unread bytes
    std::size_t scanned_ = 0;  // the unread bytes before this hold no "\n"
    bool skipping_ = false;    // inside a refused line
};

}  // namespace vemo_tools::sdk::mcp::detail
