#pragma once
// Internal to the HTTP client: connections, the process-wide keep-alive pool and the TLS
// configuration shared by every client with the same trust store.
//
// The pool is one per process, partitioned by execution context: a socket is registered with the
// reactor of the io_context it was opened on and cannot move to another, so a connection is only
// ever handed to a request made on that context. Each context's partition lives in a service of
// that context, which drops the idle connections when the context shuts down (before its reactor
// and strands go away). Within a context, a connection keeps the strand it was opened on for life;
// whichever request takes it runs its I/O on that strand, so its socket, timers and Beast's
// time-out handlers are never used from two threads at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vemo_tools/sdk/http/url.hpp"

namespace vemo_tools::sdk::http::detail {

using PoolClock = std::chrono::steady_clock;

// Connections open to one host (idle and in use) per execution context; a request beyond it waits
// for one to be released, at most Options::pool_timeout.
inline constexpr std::size_t max_connections_per_host = 64;
// Idle connections kept per host; more are closed when released.
inline constexpr std::size_t max_idle_per_host = 8;
// An idle connection older than this is closed rather than reused: below the 5 s that common
// servers wait before they close an idle connection themselves.
inline constexpr std::chrono::seconds idle_expiry{4};

// TCP keepalive of every connection: a peer that vanished without a word (a host gone, a NAT
// mapping dropped) ends an exchange that has no time limit as a connection error, after the idle
// time and the unanswered probes.
inline constexpr std::chrono::seconds keepalive_idle{60};
inline constexpr std::chrono::seconds keepalive_interval{60};
inline constexpr int keepalive_probes = 5;

// "host:port" as messages name a peer (IPv6 in brackets): never a path or query.
[[nodiscard]] std::string endpoint_text(const Url& url);

// The TLS client context of one trust store, and the sessions it may resume, by host and port.
class TlsConfig {
public:
    // The configuration shared by every client using `ca_file` (none: the system's store). Throws
    // TlsError when the store cannot be loaded.
    static std::shared_ptr<TlsConfig> for_trust_store(const std::optional<std::string>& ca_file);

    explicit TlsConfig(const std::optional<std::string>& ca_file);
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;
    ~TlsConfig();

    boost::asio::ssl::context& context() noexcept { return context_; }
    // Offers the last session of `*key` for resumption and tags `ssl` so that a new session
    // lands under that key. `key` must outlive `ssl`.
    void prepare(SSL* ssl, const std::string* key);

private:
    static int on_new_session(SSL* ssl, SSL_SESSION* session);

    boost::asio::ssl::context context_;
    std::mutex mutex_;
    std::map<std::string, SSL_SESSION*> sessions_;
};

// One TCP connection, with TLS over it for https. Bound for life to the strand it was opened on.
class Connection {
public:
    Connection(boost::asio::any_io_executor strand, const Url& url, std::shared_ptr<TlsConfig> tls);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    [[nodiscard]] const boost::asio::any_io_executor& strand() const noexcept { return strand_; }
    [[nodiscard]] const std::string& endpoint() const noexcept { return endpoint_; }

    boost::beast::tcp_stream& lowest() noexcept { return tls ? tls->next_layer() : *plain; }
    [[nodiscard]] bool is_open() const noexcept;
    void close() noexcept;
    // Sets the connected socket's options (best effort: a refusal leaves one off): TCP keepalive,
    // and no delay, so that a small write (a request after the TLS handshake's last message) never
    // waits for the peer's delayed acknowledgement of the one before.
    void set_socket_options() noexcept;
    // Whether the connection may carry another exchange: open, not closed by the peer, and holding
    // no byte past the last answer anywhere (read into `buffer`, inside TLS, or on the socket). A
    // byte received past an answer belongs to no request: read by the next one, it would pass for
    // that one's answer. Checked when an answer ends and again when the pool hands it out.
    [[nodiscard]] bool reusable() noexcept;
    // Reads into `space` what has arrived already, without waiting: over TLS what the TLS layer
    // holds, plain the socket's bytes. 0 when nothing is at hand, and on the peer's close or a
    // failure, which the next read then finds. Not while a read is in progress.
    [[nodiscard]] std::size_t read_held(boost::asio::mutable_buffer space) noexcept;

    std::optional<boost::beast::tcp_stream> plain;
    std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls;
    std::shared_ptr<TlsConfig> tls_config;
    boost::beast::flat_buffer buffer;
    PoolClock::time_point idle_since{};

private:
    boost::asio::any_io_executor strand_;
    std::string endpoint_;     // "host:port", for messages
    std::string session_key_;  // TLS sessions are resumed per host and port
};

struct PoolKey {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> ca_file;  // https only: a connection verified under another store differs

    friend bool operator<(const PoolKey& a, const PoolKey& b) {
        return std::tie(a.scheme, a.host, a.port, a.ca_file) < std::tie(b.scheme, b.host, b.port, b.ca_file);
    }
};

// The idle connections and the counts of one execution context.
class Partition {
public:
    // A request waiting for a connection to one host. It is woken on its own strand (the timer's).
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& strand) : timer(strand) {}
        boost::asio::steady_timer timer;
        std::shared_ptr<Connection> handed;  // an idle connection given to it
        bool permit = false;                 // or leave to open a new one
    };

    struct Grant {
        std::shared_ptr<Connection> connection;  // reuse this one
        bool permit = false;                     // else open a new one (counted already)
        bool counted = true;                     // false when the context is shutting down
        [[nodiscard]] bool granted() const noexcept { return connection || permit; }
    };

    // An idle live connection, or a permit to open one, or nothing: then `waiter` is queued.
    Grant acquire(const PoolKey& key, const std::shared_ptr<Waiter>& waiter);
    // After a wait: what was granted to `waiter`, else it leaves the queue empty-handed.
    Grant leave(const PoolKey& key, const std::shared_ptr<Waiter>& waiter);
    // A connection whose exchange ended cleanly: to a waiter, or kept idle.
    void give_back(const PoolKey& key, std::shared_ptr<Connection> connection);
    // A counted connection (or permit) is gone.
    void forget(const PoolKey& key) noexcept;
    // `connection` is to read the rest of a body no caller waits for: a request that finds the
    // host's connections all taken calls `stop` (which closes it, freeing its place) rather than
    // wait for that rest. `stop` is called at most once, on any thread. False when a request waits
    // already: the connection is to close at once instead.
    [[nodiscard]] bool draining(const PoolKey& key, const Connection* connection, std::function<void()> stop);
    // It is done with that rest (before it goes back or is closed).
    void drained(const PoolKey& key, const Connection* connection) noexcept;
    // The context carries no further call (support::Housekeeping): every rest read so far stops,
    // its connection closed, and a rest found from now on is not read at all.
    void stop_draining() noexcept;
    // The context shuts down: idle connections are closed, nothing is kept from now on.
    void shutdown();

    // The partition of the context that `executor` belongs to.
    static std::shared_ptr<Partition> of(const boost::asio::any_io_executor& executor);

private:
    struct Host {
        std::deque<std::shared_ptr<Connection>> idle;  // oldest first
        std::size_t open = 0;                          // idle + in use + permits
        std::list<std::shared_ptr<Waiter>> waiters;
        struct Draining {
            const Connection* connection;
            std::function<void()> stop;
        };
        std::list<Draining> draining;  // in use, oldest first
    };

    // Under the lock: hands a permit to the first waiter, if any.
    void wake_one(Host& host);

    std::mutex mutex_;
    bool closed_ = false;
    bool no_drains_ = false;
    std::map<PoolKey, Host> hosts_;
};

// A connection (or a permit to open one) held by one exchange. Destroying it without recycle()
// closes the connection and frees its place.
class Lease {
public:
    Lease() = default;
    Lease(std::shared_ptr<Partition> partition, PoolKey key, Partition::Grant grant);
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { discard(); }

    [[nodiscard]] const std::shared_ptr<Connection>& connection() const noexcept { return connection_; }
    void set_connection(std::shared_ptr<Connection> connection) { connection_ = std::move(connection); }
    [[nodiscard]] bool reused() const noexcept { return reused_; }

    // The exchange ended cleanly and the connection may serve another.
    void recycle() noexcept;
    // Closes the connection and frees its place.
    void discard() noexcept;
    // The exchange is to read the rest of a body apart from its caller: see Partition::draining.
    [[nodiscard]] bool draining(std::function<void()> stop);

private:
    // Before the connection goes back or is closed.
    void drained() noexcept;

    std::shared_ptr<Partition> partition_;
    PoolKey key_;
    std::shared_ptr<Connection> connection_;
    bool counted_ = false;
    bool reused_ = false;
    bool draining_ = false;
};

}  // namespace vemo_tools::sdk::http::detail
