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
#include "vemo_tools/support/clock.hpp"
#include "vemo_tools/support/options_guard.hpp"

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
    // The whole of reading the body of an answer that is no success (a status of 300 or more),
    // counted from its head; bounded() sets it from the library's limits, so that no bound of the
    // library's that frees a payload's length leaves a failure's text unbounded. What ends that
    // body leaves the answer's status standing (see read_response).
    std::optional<Seconds> error_body_timeout{};
    // The deadline of a limit of the caller's that bounds the whole call from outside
    // (support::within), set by bounded() under the caller's bound; no limit otherwise. The client
    // never applies it: it tells read_response that a cancellation once it has passed is that
    // limit ending a failure's text, which then leaves the answer's status standing as well.
    support::Deadline caller_deadline{};
};

// What ends a call the caller awaits, whatever the peer does (silent, dribbling or fast): the one
// rule of every backend, mapped onto an exchange's Options by bounded().
class Bound {
public:
    enum class Kind {
        // The library's own limits, as the Options hold them: connecting, each stall and the whole.
        library,
        // The caller's limit bounds the whole call from outside (uploads included): here only
        // connecting is bounded, so nothing of the library's cuts short what the caller allows. The
        // bound carries that limit's deadline, which the text of a failure answer is read within.
        caller,
        // A run (code or a command) with no limit of the caller's: awaited to its end whatever its
        // silence; only connecting is bounded (TCP keepalive ends one whose peer vanished).
        run,
        // A transfer (a download or an upload) with no limit of the caller's: no limit on its whole
        // length; the request limit (read_timeout) ends it once no byte has moved for that long.
        transfer,
    };

    static const Bound library;
    static const Bound run;
    static const Bound transfer;

    [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
    // The caller's deadline (Kind::caller); no limit for every other kind.
    [[nodiscard]] constexpr const support::Deadline& deadline() const noexcept { return deadline_; }

private:
    friend Bound transfer_bound(const support::Deadline& deadline) noexcept;
    friend Bound run_bound(const support::Deadline& deadline) noexcept;

    constexpr Bound(Kind kind, support::Deadline deadline) noexcept : kind_(kind), deadline_(deadline) {}

    Kind kind_;
    support::Deadline deadline_;
};

inline constexpr Bound Bound::library{Bound::Kind::library, {}};
inline constexpr Bound Bound::run{Bound::Kind::run, {}};
inline constexpr Bound Bound::transfer{Bound::Kind::transfer, {}};

// The bound of a transfer, or of a run, within `deadline`: the caller's bound when it holds a limit
// of the caller's, else the transfer's or the run's own.
[[nodiscard]] Bound transfer_bound(const support::Deadline& deadline) noexcept;
[[nodiscard]] Bound run_bound(const support::Deadline& deadline) noexcept;

// `options`, the library's limits of an exchange, as `bound` leaves them. Under any bound but the
// caller's, the body of a failure answer keeps a whole limit: the library's whole limit, else its
// read limit; under the caller's, only the caller's limit ends it, and its deadline goes into
// Options::caller_deadline.
[[nodiscard]] Options bounded(Options options, Bound bound) noexcept;
// The same from one request limit that bounds connecting and each stall (zero or less: none).
[[nodiscard]] Options bounded(Seconds request_limit, Bound bound) noexcept;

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
    // GCC 12 crashes on a braced temporary of a request in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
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
    // An answer that is no success (a status of 300 or more) whose body could not be read whole (a
    // limit of the library's, the caller's or a stall ended it, it overflowed its bound, it was cut
    // or malformed): the text that stands for it, from unread_answer_text(); `body` is then empty.
    // None otherwise.
    std::optional<std::string> unread{};
};

// The text of a failure answer whose body could not be read: "<status> <reason>: the answer's
// text could not be read: <why>". It repeats the reason phrase as the service sent it: mask it as
// the service's message before it is shown.
[[nodiscard]] std::string unread_answer_text(const ResponseHead& head, std::string_view why);

// Throws HttpStatusError when status >= 400. Its message names only the status and the reason
// phrase (shortened, printable ASCII), never the body or a header.
void raise_for_status(const ResponseHead& response);

}  // namespace vemo_tools::sdk::http
