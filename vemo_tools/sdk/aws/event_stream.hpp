#pragma once
// The AWS event-stream framing ("application/vnd.amazon.eventstream"): length-prefixed binary
// messages with typed headers and two CRC-32 checks, read incrementally from a response body.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vemo_tools/support/growing_buffer.hpp"

namespace vemo_tools::sdk::aws::event_stream {

// IEEE CRC-32 (as zlib's crc32), continued from `crc`.
[[nodiscard]] std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0) noexcept;

struct ByteArray {
    std::string bytes{};
    friend bool operator==(const ByteArray&, const ByteArray&) = default;
};
struct Timestamp {
    std::int64_t milliseconds = 0;  // since the Unix epoch
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};
struct Uuid {
    std::array<unsigned char, 16> bytes{};
    friend bool operator==(const Uuid&, const Uuid&) = default;
};

using HeaderValue = std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, ByteArray,
                                 std::string, Timestamp, Uuid>;

struct Header {
    std::string name{};
    HeaderValue value{};
    friend bool operator==(const Header&, const Header&) = default;
};

struct Message {
    std::vector<Header> headers{};
    std::string payload{};

    // The value of a string header, none when absent or of another type.
    [[nodiscard]] std::optional<std::string_view> string_header(std::string_view name) const;
    friend bool operator==(const Message&, const Message&) = default;
};

// Bounds of one message (the service's own limits).
inline constexpr std::size_t MAX_HEADERS_BYTES = 128 * 1024;
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 16 * 1024 * 1024;
// Spare capacity past a large message's payload, which lets a JSON reader read it where it is.
inline constexpr std::size_t PAYLOAD_SLACK = 64;

// Feeds body bytes as they arrive and takes whole messages out. A framing fault throws
// EventStreamError; after one the decoder stays failed.
class Decoder {
public:
    void feed(std::string_view bytes);
    // The next whole message, none when more bytes are needed.
    [[nodiscard]] std::optional<Message> next();
    // Call at the end of the body: throws EventStreamError when a message is incomplete.
    void finish() const;
    [[nodiscard]] bool has_partial_message() const noexcept { return large_ || buffer_.size() > consumed_; }

private:
    // The stated length of the message `bytes` begin or go on, when it is large and they end short of it.
    [[nodiscard]] std::optional<std::size_t> large_message_arriving(std::string_view bytes) const;
    void start_large(std::size_t total);
    [[nodiscard]] Message take_large();

    std::string buffer_;
    std::size_t consumed_ = 0;
    // A large message whose prelude has been read, kept apart as its bytes arrive; what follows it
    // goes to `buffer_`.
    std::optional<support::GrowingBuffer> large_;
    std::size_t large_total_ = 0;
    bool failed_ = false;
};

// One encoded message (for tests and local services).
[[nodiscard]] std::string encode(const Message& message);

// Decodes one complete, exact frame (throws EventStreamError otherwise).
[[nodiscard]] Message decode(std::string_view frame);

}  // namespace vemo_tools::sdk::aws::event_stream
