#pragma once
// A scripted loopback HTTP server for the client's tests, and helpers to run coroutines in a test.
// Server and client share one io_context: no threads.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo_tools::sdk::http::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// What the server saw, shared with the tests.
struct Observed {
    std::vector<ReceivedRequest> requests;
    int accepted = 0;     // connections accepted
    int peer_closed = 0;  // connections on which the client closed (EOF or reset)
    std::vector<std::string> server_names;  // TLS: the SNI of each handshake ("" when none)
    int resumed = 0;                        // TLS: handshakes that resumed an earlier session
};

// One accepted connection, plain or TLS.
class ServerConnection {
public:
    ServerConnection(asio::ip::tcp::socket socket, asio::ssl::context* tls,
                     std::shared_ptr<Observed> observed);

    asio::awaitable<void> handshake();
    // Reads one request (head and Content-Length body) and records it.
    asio::awaitable<ReceivedRequest> read_request();
    asio::awaitable<void> write(std::string_view data);
    // Writes `data` (plain TCP only) and returns once the client, a socket of this process, has
    // read every byte sent on the connection: what is written next reaches it in a later read.
    asio::awaitable<void> write_then_wait_read(std::string_view data);
    // Writes `first`, then `second` in a write of its own (over TLS a record of its own), at once:
    // both are on their way before the client can read either.
    void write_apart(std::string_view first, std::string_view second);
    // Writes `data` in pieces of `piece` bytes, pausing between them.
    asio::awaitable<void> write_split(std::string_view data, std::size_t piece,
                                      std::chrono::milliseconds pause);
    // Waits until the client closes the connection and records it.
    asio::awaitable<void> wait_closed();
    // Records that the client closed the connection, as a failed read showed.
    void count_closed() { ++observed_->peer_closed; }
    // Closes the TCP connection (without a TLS close_notify).
    void close();
    // Closes with a reset (SO_LINGER 0).
    void reset();

private:
    template <class F>
    auto with_stream(F&& f) {
        return tls_ ? f(*tls_) : f(plain_);
    }

    asio::ip::tcp::socket plain_;
    std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
    std::string buffer_;
    std::uint64_t sent_ = 0;
    int client_fd_ = -1;
    std::shared_ptr<Observed> observed_;
};

using Script = std::function<asio::awaitable<void>(ServerConnection&)>;

// Listens on 127.0.0.1 with an ephemeral port; runs `script` on every accepted connection.
class TestServer {
public:
    TestServer(asio::io_context& io, Script script, asio::ssl::context* tls = nullptr);

    [[nodiscard]] unsigned short port() const noexcept { return port_; }
    [[nodiscard]] std::string url(std::string_view target = "/", std::string_view host = "127.0.0.1") const;
    [[nodiscard]] const Observed& observed() const noexcept { return *observed_; }

private:
    std::shared_ptr<Observed> observed_ = std::make_shared<Observed>();
    bool https_;
    unsigned short port_ = 0;
};

// A script that reads the request and then writes `response` whole and closes when `close_after`;
// otherwise it answers every further request on the connection the same way until the client
// closes it (keep-alive).
Script reply(std::string response, bool close_after = true);

asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Polls `condition` until it holds or `limit` passes; returns whether it held.
asio::awaitable<bool> wait_until(std::function<bool()> condition, std::chrono::milliseconds limit = 30000ms);

// Starts `task` in a coroutine of its own, cancels it once `waiting` holds (the task has reached the
// wait the test is about) and returns the exception it then ends with, or null.
asio::awaitable<std::exception_ptr> cancelled_while(asio::awaitable<void> task, std::function<bool()> waiting);

// The exception `task` ends with, or null.
template <class T>
asio::awaitable<std::exception_ptr> capture(asio::awaitable<T> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

// The exception `p` holds as an E, or null. The object lives as long as `p`.
template <class E>
const E* as(const std::exception_ptr& p) {
    try {
        std::rethrow_exception(p);
    } catch (const E& e) {
        return &e;
    } catch (...) {
        return nullptr;
    }
}

// Runs `task` on `io` until it finishes (at most `limit`), leaving other work suspended.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::seconds limit = 30s) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
        done = true;
        io.stop();
    });
    io.restart();
    io.run_for(limit);
    if (!done) throw std::runtime_error("the test task did not finish in time");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

void run(asio::io_context& io, asio::awaitable<void> task, std::chrono::seconds limit = 30s);

// Open file descriptors of this process.
std::size_t open_fd_count();

// The TCP sockets of this process whose peer is 127.0.0.1:`port`.
std::vector<int> sockets_connected_to(unsigned short port);

// A self-signed certificate (usable as its own CA) and its key, in PEM.
struct Certificate {
    std::string cert_pem;
    std::string key_pem;
};
// `subject_alt_names` in OpenSSL's form, e.g. "IP:127.0.0.1,DNS:localhost".
Certificate make_self_signed(const std::string& subject_alt_names);

// A server's TLS context with `cert`.
asio::ssl::context server_context(const Certificate& cert);

// A file removed at the end of the test.
struct TempFile {
    explicit TempFile(const std::string& content);
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();
    std::string path;
};

}  // namespace vemo_tools::sdk::http::testing
