#pragma once
// A small HTTP/1.1 client for the MCP transports (internal): one connection, streamed bodies,
// time limits that raise support::TimeoutError.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vemo_tools/sdk/mcp/session.hpp"

namespace vemo_tools::sdk::mcp::detail {

struct Url {
    std::string scheme;  // "http" or "https"
    std::string host;
    std::string port;
    std::string target;  // path and query, at least "/"
    [[nodiscard]] bool tls() const { return scheme == "https"; }
    [[nodiscard]] bool same_origin(const Url& o) const {
        return scheme == o.scheme && host == o.host && port == o.port;
    }
};

// http and https URLs only; anything else is std::invalid_argument (its text names no part of the URL).
[[nodiscard]] Url parse_url(std::string_view url);
// `ref` read relative to `base`: an absolute URL, a network-path, an absolute path or a relative path.
[[nodiscard]] Url resolve_url(const Url& base, std::string_view ref);

struct HttpResponseHead {
    int status = 0;
    std::string content_type;  // lower-case media type without parameters
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
    bool keep_alive = false;
    [[nodiscard]] std::optional<std::string> header(std::string_view lower_name) const;
};

class HttpConnection {
public:
    // Resolves, connects and (for https) verifies the peer within `limit`.
    static boost::asio::awaitable<std::unique_ptr<HttpConnection>> open(const Url& url, std::optional<Seconds> limit);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Sends a request and reads the response head within `limit`.
    boost::asio::awaitable<HttpResponseHead> request(std::string_view method, const Url& url,
                                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                                     std::string body, std::optional<Seconds> limit);
    // The next piece of the body, or none at its end; each read within `limit`.
    boost::asio::awaitable<std::optional<std::string>> read_some(std::optional<Seconds> limit);
    // The rest of the body (at most `max` bytes are kept).
    boost::asio::awaitable<std::string> read_all(std::optional<Seconds> limit, std::size_t max = 64u << 20);
    [[nodiscard]] bool reusable() const noexcept;

private:
    struct Impl;
    explicit HttpConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct SseEvent {
    std::string event = "message";
    std::string data;
    std::string id;
};

// Server-Sent Events framing.
class SseParser {
public:
    void feed(std::string_view bytes);
    [[nodiscard]] bool has_event() const noexcept { return !events_.empty(); }
    SseEvent pop();
    // True when the stream so far ends inside an event.
    [[nodiscard]] bool mid_event() const noexcept;

private:
    void line(std::string_view l);
    std::string buf_;
    bool skip_lf_ = false;
    bool have_fields_ = false;
    SseEvent cur_;
    bool data_seen_ = false;
    std::deque<SseEvent> events_;
};

}  // namespace vemo_tools::sdk::mcp::detail
