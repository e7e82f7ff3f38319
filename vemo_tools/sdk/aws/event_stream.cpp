/*
 * Reads and writes AWS event-stream frames. Each frame has a 12-byte prelude (total length,
 * headers length, prelude CRC), typed headers, a payload and a trailing CRC over everything before
 * it. check_prelude and parse_message validate the lengths and both checksums, and parse_headers
 * walks the typed header section. Decoder queues fed bytes in buffer_ and hands out whole messages
 * from next(). A message of 64 KiB or more is routed into a separate growing buffer whose memory
 * becomes the payload, so it is not copied again. Any fault leaves the decoder failed for good.
 */
#include "vemo_tools/sdk/aws/event_stream.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "vemo_tools/sdk/aws/errors.hpp"

namespace vemo_tools::sdk::aws::event_stream {

namespace aws_event_stream_detail {

// Byte-at-a-time lookup table for crc32: entry i is i run through eight shift-and-xor steps,
// computed at compile time.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto crc_table = make_crc_table();

// Big-endian unsigned read of n bytes (at most 8). Each byte is cast to unsigned first so high
// bits do not sign-extend: {0x01,0x02} gives 258.
std::uint64_t read_be(const char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Appends the low n bytes of v, most significant first. Any higher bits are dropped.
void write_be(std::string& out, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Prelude: total length, headers length and prelude CRC, four bytes each. The smallest message is
// the prelude plus the trailing four-byte CRC.
constexpr std::size_t PRELUDE = 12;
constexpr std::size_t MIN_MESSAGE = 16;

[[noreturn]] void fail(const std::string& what) { throw EventStreamError(what); }

std::vector<Header> parse_headers(std::string_view h) {
    std::vector<Header> headers;
    std::size_t i = 0;
    // Written as a subtraction from the size, so it cannot overflow. i never passes h.size(),
    // because every advance is preceded by a successful need.
    auto need = [&](std::size_t n) {
        if (h.size() - i < n) fail("event stream: a header runs past the headers section");
    };
    while (i < h.size()) {
        need(1);
        // Layout: one-byte name length, the name, a one-byte type tag, then a value whose size the
        // tag fixes. need(name_len + 1) covers the name and the tag together.
        const std::size_t name_len = static_cast<unsigned char>(h[i++]);
        if (name_len == 0) fail("event stream: a header has an empty name");
        need(name_len + 1);
        Header header;
        header.name.assign(h.substr(i, name_len));
        i += name_len;
        const unsigned tag = static_cast<unsigned char>(h[i++]);
        switch (tag) {
            // Booleans are carried by the tag alone and have no value bytes.
            case 0: header.value = true; break;
            case 1: header.value = false; break;
            case 2: need(1); header.value = static_cast<std::int8_t>(h[i]); i += 1; break;
            // The unsigned read is converted to the signed type, so bytes FF FF read as -1.
            case 3: need(2); header.value = static_cast<std::int16_t>(read_be(h.data() + i, 2)); i += 2; break;
            case 4: need(4); header.value = static_cast<std::int32_t>(read_be(h.data() + i, 4)); i += 4; break;
            case 5: need(8); header.value = static_cast<std::int64_t>(read_be(h.data() + i, 8)); i += 8; break;
            case 6:
            case 7: {
                need(2);
                // Byte arrays and strings carry a two-byte length, so a value is at most 65535
                // bytes.
                const std::size_t len = read_be(h.data() + i, 2);
                i += 2;
                need(len);
                if (tag == 6)
                    header.value = ByteArray{std::string(h.substr(i, len))};
                else
                    header.value = std::string(h.substr(i, len));
                i += len;
                break;
            }
            case 8:
                need(8);
                header.value = Timestamp{static_cast<std::int64_t>(read_be(h.data() + i, 8))};
                i += 8;
                break;
            case 9: {
                need(16);
                Uuid u;
                for (std::size_t k = 0; k < 16; ++k) u.bytes[k] = static_cast<unsigned char>(h[i + k]);
                header.value = u;
                i += 16;
                break;
            }
            // Any other tag fails the whole stream, since the size of the unknown value cannot be
            // known.
            default: fail(fmt::format("event stream: unrecognized header type tag {}", tag));
        }
        headers.push_back(std::move(header));
    }
    return headers;
}

// Checks the prelude of the bytes at `p` (at least 12) and returns the total length.
std::size_t check_prelude(const char* p) {
    // Lengths are trusted only after the CRC over the first eight bytes matches. total >= 16 is
    // tested before total - 16 is computed, so it cannot wrap. Example: total 16 with headers 0 is
    // an empty message, while headers 1 in that frame fails.
    const auto total = static_cast<std::uint32_t>(read_be(p, 4));
    const auto headers_len = static_cast<std::uint32_t>(read_be(p + 4, 4));
    const auto stated = static_cast<std::uint32_t>(read_be(p + 8, 4));
    const std::uint32_t computed = crc32(std::string_view(p, 8));
    if (stated != computed)
        fail(fmt::format("event stream: the prelude checksum {:08x} does not match the computed {:08x}", stated,
                         computed));
    if (total < MIN_MESSAGE || headers_len > total - MIN_MESSAGE)
        fail(fmt::format("event stream: impossible lengths (message {}, headers {})", total, headers_len));
    // The payload size is what remains after the fixed 16 bytes and the headers.
    if (headers_len > MAX_HEADERS_BYTES || total - MIN_MESSAGE - headers_len > MAX_PAYLOAD_BYTES)
        fail(fmt::format("event stream: a message of {} bytes exceeds the limits", total));
    return total;
}

// Checks the message and reads its headers; the payload is copied only when `copy_payload`.
Message parse_message(std::string_view frame, bool copy_payload = true) {
    // frame must be exactly one message whose prelude check_prelude accepted, so the header and
    // payload offsets below lie inside it. The message CRC covers all but its own last four bytes.
    const auto headers_len = static_cast<std::size_t>(read_be(frame.data() + 4, 4));
    const auto stated = static_cast<std::uint32_t>(read_be(frame.data() + frame.size() - 4, 4));
    const std::uint32_t computed = crc32(frame.substr(0, frame.size() - 4));
    if (stated != computed)
        fail(fmt::format("event stream: the message checksum {:08x} does not match the computed {:08x}", stated,
                         computed));
    Message m;
    m.headers = parse_headers(frame.substr(PRELUDE, headers_len));
    // The payload sits between the headers and the trailing CRC: size - 12 - headers - 4 bytes.
    if (copy_payload) m.payload.assign(frame.substr(PRELUDE + headers_len, frame.size() - PRELUDE - headers_len - 4));
    return m;
}

// A message at least this long is kept apart as it arrives, or takes the buffer over as its payload.
constexpr std::size_t TAKE_OVER_BYTES = 64 * 1024;

// The message of the whole frame held in `frame`, whose payload keeps the frame's memory.
Message take_frame(std::string frame) {
    // Validated without copying the payload; the frame is then trimmed in place. Example: a
    // 70000-byte frame with 20 header bytes is cut to 69996 bytes, and erasing 32 leaves a
    // 69964-byte payload.
    Message m = parse_message(frame, false);
    const std::size_t headers_len = read_be(frame.data() + 4, 4);
    frame.resize(frame.size() - 4);
    frame.erase(0, PRELUDE + headers_len);
    m.payload = std::move(frame);
    return m;
}

}  // namespace aws_event_stream_detail

// Inverting on entry and exit lets the default 0 start a fresh CRC and a previous result continue
// one: crc32(b, crc32(a)) equals the CRC of a followed by b.
std::uint32_t crc32(std::string_view data, std::uint32_t crc) noexcept {
    crc = ~crc;
    for (unsigned char c : data) crc = aws_event_stream_detail::crc_table[(crc ^ c) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// The first header with that name decides. If it is not a string the result is none, even when a
// later duplicate is one.
std::optional<std::string_view> Message::string_header(std::string_view name) const {
    for (const auto& h : headers)
        if (h.name == name) {
            if (const auto* s = std::get_if<std::string>(&h.value)) return std::string_view(*s);
            return std::nullopt;
        }
    return std::nullopt;
}

// Bytes first fill an unfinished large message up to its stated length. Otherwise, if they start
// or continue a large message that is still incomplete, start_large moves the unread rest aside
// and the loop sends the new bytes there too. Everything else is queued in buffer_.
void Decoder::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        if (large_ && large_->size() < large_total_) {
            const std::size_t part = std::min(bytes.size(), large_total_ - large_->size());
            large_->append(bytes.substr(0, part));
            bytes.remove_prefix(part);
            continue;
        }
        // Once a large message is complete but not yet taken, later bytes queue in buffer_ behind
        // it.
        if (!large_) {
            if (const auto total = large_message_arriving(bytes)) {
                start_large(*total);
                continue;
            }
        }
        // Compaction runs only when the consumed prefix is at least half the buffer. This bounds
        // how often each byte is moved, instead of shifting the buffer at every feed.
        if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
            buffer_.erase(0, consumed_);
            consumed_ = 0;
        }
        buffer_.append(bytes);
        return;
    }
}

std::optional<std::size_t> Decoder::large_message_arriving(std::string_view bytes) const {
    namespace d = aws_event_stream_detail;
    // The prelude may straddle the unread buffer and the new bytes, so it is assembled in a local
    // array. Example: with 5 unread bytes, 5 come from buffer_ and 7 from bytes.
    const std::size_t avail = buffer_.size() - consumed_;
    if (avail + bytes.size() < d::PRELUDE) return std::nullopt;
    std::array<char, d::PRELUDE> prelude{};
    const std::size_t kept = std::min(avail, d::PRELUDE);
    std::copy_n(buffer_.data() + consumed_, kept, prelude.data());
    std::copy_n(bytes.data(), d::PRELUDE - kept, prelude.data() + kept);
    std::size_t total = 0;
    try {
        total = d::check_prelude(prelude.data());
    } catch (const EventStreamError&) {
        return std::nullopt;  // next() says what is wrong
    }
    // Small messages, and large ones already wholly present, stay in buffer_ for next() to handle.
    if (total < d::TAKE_OVER_BYTES || avail + bytes.size() >= total) return std::nullopt;
    return total;
}

void Decoder::start_large(std::size_t total) {
    // The message grows toward its stated length (and the slack a JSON payload is read in place
    // with) as it arrives, apart from what follows it.
    large_.emplace(total, PAYLOAD_SLACK);
    large_total_ = total;
    // The message begins at consumed_, because both callers checked the prelude found there.
    large_->append(std::string_view(buffer_).substr(consumed_));
    // Frees a big buffer rather than keeping it while the large message grows. clear() empties it
    // in the other case.
    if (buffer_.capacity() > aws_event_stream_detail::TAKE_OVER_BYTES) std::string().swap(buffer_);
    buffer_.clear();
    consumed_ = 0;
}

Message Decoder::take_large() {
    // Resetting large_ lets feed look for the next large message again.
    std::string frame = large_->take();
    large_.reset();
    return aws_event_stream_detail::take_frame(std::move(frame));
}

std::optional<Message> Decoder::next() {
    namespace d = aws_event_stream_detail;
    // Failure is sticky: after a fault the byte position inside the stream is unknown.
    if (failed_) throw EventStreamError("event stream: the stream already failed");
    try {
        if (large_) {
            if (large_->size() < large_total_) return std::nullopt;
            return take_large();
        }
        const std::size_t avail = buffer_.size() - consumed_;
        if (avail < d::PRELUDE) return std::nullopt;
        const std::size_t total = d::check_prelude(buffer_.data() + consumed_);
        if (avail < total) {
            // A large message that arrived behind others.
            if (total >= d::TAKE_OVER_BYTES) start_large(total);
            return std::nullopt;
        }
        const std::size_t rest = avail - total;
        // The message starts at the buffer's beginning, and the bytes that follow it are no more
        // than its own length. Example: 100 KiB message plus 2 KiB more: buffer_ becomes a 2 KiB
        // copy, and the old buffer, cut to 100 KiB, becomes the payload's memory.
        if (consumed_ == 0 && total >= d::TAKE_OVER_BYTES && rest <= total) {
            // A large message that arrived whole takes the buffer over as its payload; what follows
            // it (no more than the message itself) is copied back.
            std::string whole = std::exchange(buffer_, std::string());
            buffer_.assign(whole, total, rest);
            whole.resize(total);
            return d::take_frame(std::move(whole));
        }
        // Small messages are copied out. Reclaiming the consumed prefix is left to feed.
        Message m = d::parse_message(std::string_view(buffer_).substr(consumed_, total));
        consumed_ += total;
        return m;
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void Decoder::finish() const {
    if (failed_) throw EventStreamError("event stream: the stream already failed");
    // Counts unread buffered bytes plus everything held in large_, including whole messages not
    // yet taken. So next() must be drained until it returns none before finish.
    const std::size_t left = buffer_.size() - consumed_ + (large_ ? large_->size() : 0);
    if (left > 0)
        throw EventStreamError(fmt::format("event stream: truncated message ({} bytes left over at the end)", left));
}

std::string encode(const Message& message) {
    namespace d = aws_event_stream_detail;
    std::string headers;
    for (const auto& h : message.headers) {
        // The name length is written as one byte. Tags mirror parse_headers: true is 0 and false
        // is 1, with no value bytes.
        headers.push_back(static_cast<char>(h.name.size()));
        headers.append(h.name);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>) {
                    headers.push_back(v ? 0 : 1);
                } else if constexpr (std::is_same_v<T, std::int8_t>) {
                    headers.push_back(2);
                    headers.push_back(static_cast<char>(v));
                } else if constexpr (std::is_same_v<T, std::int16_t>) {
                    headers.push_back(3);
                    d::write_be(headers, static_cast<std::uint16_t>(v), 2);
                } else if constexpr (std::is_same_v<T, std::int32_t>) {
                    headers.push_back(4);
                    d::write_be(headers, static_cast<std::uint32_t>(v), 4);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    headers.push_back(5);
                    d::write_be(headers, static_cast<std::uint64_t>(v), 8);
                } else if constexpr (std::is_same_v<T, ByteArray>) {
                    headers.push_back(6);
                    // Two-byte length prefix, as parse_headers reads it.
                    d::write_be(headers, v.bytes.size(), 2);
                    headers.append(v.bytes);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    headers.push_back(7);
                    d::write_be(headers, v.size(), 2);
                    headers.append(v);
                } else if constexpr (std::is_same_v<T, Timestamp>) {
                    headers.push_back(8);
                    d::write_be(headers, static_cast<std::uint64_t>(v.milliseconds), 8);
                } else {
                    headers.push_back(9);
                    headers.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
                }
            },
            h.value);
    }
    std::string out;
    // Example: one string header "a"="b" takes 6 header bytes; with a 5-byte payload, total is
    // 16+6+5 = 27.
    const std::size_t total = d::MIN_MESSAGE + headers.size() + message.payload.size();
    d::write_be(out, total, 4);
    d::write_be(out, headers.size(), 4);
    // out holds exactly the first eight bytes here, so this is the prelude CRC.
    d::write_be(out, crc32(out), 4);
    out.append(headers);
    out.append(message.payload);
    // Covers the prelude, its CRC, the headers and the payload: 23 bytes in the example above.
    d::write_be(out, crc32(out), 4);
    return out;
}

Message decode(std::string_view frame) {
    namespace d = aws_event_stream_detail;
    // Too short to hold a prelude and trailing CRC. After this, the stated length must equal the
    // frame size exactly.
    if (frame.size() < d::MIN_MESSAGE) throw EventStreamError("event stream: truncated message");
    const std::size_t total = d::check_prelude(frame.data());
    if (total != frame.size())
        throw EventStreamError(fmt::format("event stream: the stated length {} does not match the {} bytes received",
                                           total, frame.size()));
    return d::parse_message(frame);
}

}  // namespace vemo_tools::sdk::aws::event_stream
