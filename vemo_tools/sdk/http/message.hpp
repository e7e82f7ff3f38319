#pragma once
// Requests and responses of the HTTP client.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo_tools/sdk/http/url.hpp"

namespace vemo_tools::sdk::http {

using Seconds = std::chrono::duration<double>;

// Header fields in the order given or received; names compare case-insensitively. A name may
// repeat (several Set-Cookie fields, for instance).
class Headers {
public:
    using Field = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Field>::const_iterator;

    Headers() = default;
    Headers(std::initializer_list<Field> fields) : fields_(fields) {}

    // Appends a field, keeping any of the same name.
    void add(std::string name, std::string value);
    // Replaces the fields of that name by one, in the place of the first (appended if none).
    void set(std::string name, std::string value);
    // Removes every field of that name; returns how many.
    std::size_t erase(std::string_view name);

    // The value of the first field of that name.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }

    [[nodiscard]] const_iterator begin() const noexcept { return fields_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return fields_.end(); }
    [[nodiscard]] std::size_t size() const noexcept { return fields_.size(); }
    [[nodiscard]] bool empty() const noexcept { return fields_.empty(); }

    friend bool operator==(const Headers&, const Headers&) = default;

private:
    std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names compare.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b) noexcept;

// Time limits of one exchange; std::nullopt means no limit. Non-positive values are rejected.
// (Members carry initializers so that designated initializers may leave any of them out.)
struct Options {
    // Name resolution, TCP connect and TLS handshake together.
    std::optional<Seconds> connect_timeout = std::chrono::seconds(30);
    // Longest wait for the next byte to move while sending the request or receiving the response
    // (an idle limit, not a limit on the whole body).
    std::optional<Seconds> read_timeout = std::chrono::seconds(300);
    // The whole exchange, from the call until the last byte of the body (for a stream, until its
    // end); bytes that keep arriving never extend it.
    std::optional<Seconds> timeout{};
    // Longest wait for a connection when the pool's limit of connections to the host is reached.
    std::optional<Seconds> pool_timeout = std::chrono::seconds(30);
};

struct Request {
    std::string method = "GET";
    Url url{};
    // Sent in order after Host (unless given here). Content-Length is set from `body`; a given
    // Content-Length must agree with it, and Transfer-Encoding is refused. Connections are kept
    // alive and reused; a "Connection: close" field given here closes this one after the response.
    Headers headers{};
    std::string body{};
    Options options{};
    // Most bytes of the response body this caller accepts; a longer body (or a longer announced
    // Content-Length) fails with RemoteProtocolError. Unset: a whole body (Client::request,
    // ResponseStream::read_all) stops at default_max_body_size, and a body read piece by piece is
    // bounded by its reader. no_body_limit: as long as the peer sends (a file's contents).
    std::optional<std::size_t> max_body_size{};
};

// The bound of a whole body read when the request sets none.
inline constexpr std::size_t default_max_body_size = std::size_t{64} << 20;
// A whole body bounded only by memory.
inline constexpr std::size_t no_body_limit = std::numeric_limits<std::size_t>::max();

struct ResponseHead {
    int status = 0;
    std::string reason{};
    Headers headers{};
};

struct Response : ResponseHead {
    std::string body{};
};

// Throws HttpStatusError when status >= 400. Its message names only the status and the reason
// phrase (shortened, printable ASCII), never the body or a header.
void raise_for_status(const ResponseHead& response);

}  // namespace vemo_tools::sdk::http
