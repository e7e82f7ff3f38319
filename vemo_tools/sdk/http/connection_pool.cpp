#include "vemo_tools/sdk/http/connection_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "vemo_tools/sdk/http/errors.hpp"
#include "vemo_tools/support/async.hpp"

namespace vemo_tools::sdk::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace connection_pool_detail {

// Where OpenSSL keeps our pointers: the configuration on its SSL_CTX, the session key on an SSL.
int config_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int key_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Connections closed after the partition's lock is released: closing is a system call.
using Doomed = std::vector<std::shared_ptr<Connection>>;

}  // namespace connection_pool_detail

// ---- TLS ---------------------------------------------------------------------------------------

std::shared_ptr<TlsConfig> TlsConfig::for_trust_store(const std::optional<std::string>& ca_file) {
    static std::mutex mutex;
    // Never destroyed: clients in static storage may still use it during exit.
    static auto* configs = new std::map<std::optional<std::string>, std::weak_ptr<TlsConfig>>();
    std::lock_guard lock(mutex);
    auto& slot = (*configs)[ca_file];
    if (auto config = slot.lock()) return config;
    auto config = std::make_shared<TlsConfig>(ca_file);
    slot = config;
    return config;
}

TlsConfig::TlsConfig(const std::optional<std::string>& ca_file) : context_(asio::ssl::context::tls_client) {
    SSL_CTX* ctx = context_.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    context_.set_verify_mode(asio::ssl::verify_peer);
    error_code ec;
    if (ca_file) {
        context_.load_verify_file(*ca_file, ec);
    } else {
        context_.set_default_verify_paths(ec);
    }
    if (ec) {
        support::raise_from(TlsError("cannot load the trusted certificate authorities"),
                            std::make_exception_ptr(boost::system::system_error(ec)));
    }
    // Sessions are kept here, per host and port, rather than in OpenSSL's cache, which a client
    // context does not consult by itself.
    SSL_CTX_set_ex_data(ctx, connection_pool_detail::config_index(), this);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &TlsConfig::on_new_session);
}

TlsConfig::~TlsConfig() {
    for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
}

void TlsConfig::prepare(SSL* ssl, const std::string* key) {
    SSL_set_ex_data(ssl, connection_pool_detail::key_index(), const_cast<std::string*>(key));
    std::lock_guard lock(mutex_);
    if (const auto it = sessions_.find(*key); it != sessions_.end()) SSL_set_session(ssl, it->second);
}

int TlsConfig::on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* config = static_cast<TlsConfig*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), connection_pool_detail::config_index()));
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, connection_pool_detail::key_index()));
    if (config == nullptr || key == nullptr) return 0;
    try {
        std::lock_guard lock(config->mutex_);
        auto& slot = config->sessions_[*key];
        if (slot != nullptr) SSL_SESSION_free(slot);
        slot = session;
    } catch (...) {
        return 0;  // not kept: OpenSSL keeps ownership
    }
    return 1;  // ours now
}

// ---- connection --------------------------------------------------------------------------------

std::string endpoint_text(const Url& url) {
    if (url.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", url.host, url.port);
    return fmt::format("{}:{}", url.host, url.port);
}

Connection::Connection(asio::any_io_executor strand, const Url& url, std::shared_ptr<TlsConfig> tls_conf)
    : tls_config(std::move(tls_conf)),
      strand_(std::move(strand)),
      endpoint_(endpoint_text(url)),
      session_key_(endpoint_) {
    if (tls_config) {
        tls.emplace(strand_, tls_config->context());
        tls_config->prepare(tls->native_handle(), &session_key_);
    } else {
        plain.emplace(strand_);
    }
}

void Connection::set_socket_options() noexcept {
    auto& socket = lowest().socket();
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec) return;
    const int fd = socket.native_handle();
    const int idle = static_cast<int>(keepalive_idle.count());
    const int interval = static_cast<int>(keepalive_interval.count());
    const int probes = keepalive_probes;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

bool Connection::is_open() const noexcept {
    return tls ? tls->next_layer().socket().is_open() : plain && plain->socket().is_open();
}

void Connection::close() noexcept {
    error_code ignored;
    if (!is_open()) return;
    // Without a shutdown mark OpenSSL deems the session bad when the connection is freed and
    // refuses to resume it. A session whose handshake completed stays good however the TCP
    // connection ends (a TLS protocol error has invalidated it already).
    if (tls && SSL_is_init_finished(tls->native_handle()) == 1) {
        SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
}

bool Connection::reusable() noexcept {
    if (!is_open() || buffer.size() != 0) return false;
    if (tls) {
        // TLS holds received bytes in three places: records OpenSSL has read but not yet handed
        // out (decrypted or not), the BIO pair Asio feeds it through, and Asio's own input buffer
        // of socket bytes not yet written into that pair. The last is private, and empty whenever
        // a read has returned: Asio refills it only once it is empty, and then only because
        // OpenSSL asked for more, which it does only after taking every byte of the pair; the pair
        // and the buffer are both 17 KiB, so the whole refill goes into the pair at once.
        SSL* ssl = tls->native_handle();
        if (SSL_has_pending(ssl) != 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) != 0) return false;
    }
    char byte = 0;
    const auto n = ::recv(lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::size_t Connection::read_held(asio::mutable_buffer space) noexcept {
    if (!is_open() || space.size() == 0) return 0;
    const int size = static_cast<int>(std::min<std::size_t>(space.size(), INT_MAX));
    if (tls) {
        // Straight from OpenSSL, which reads only the BIO pair: the socket is left to Asio. What
        // OpenSSL may want to send meanwhile (a key update's answer) stays in the pair and goes out
        // with the next write.
        ERR_clear_error();
        const int n = SSL_read(tls->native_handle(), space.data(), size);
        ERR_clear_error();
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    const int fd = lowest().socket().native_handle();
    const auto n = ::recv(fd, space.data(), static_cast<std::size_t>(size), MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// ---- pool --------------------------------------------------------------------------------------

namespace connection_pool_detail {

class PoolService : public asio::execution_context::service {
public:
    using key_type = PoolService;
    static inline asio::execution_context::id id;

    explicit PoolService(asio::execution_context& context)
        : asio::execution_context::service(context), partition(std::make_shared<Partition>()) {
        asio::use_service<support::Housekeeping>(context).on_end(
            [weak = std::weak_ptr<Partition>(partition)] {
                if (const auto partition = weak.lock()) partition->stop_draining();
            });
    }

    // Runs before any service is destroyed, so the idle sockets and strands close while their
    // reactor and strand service still exist.
    void shutdown() override { partition->shutdown(); }

    const std::shared_ptr<Partition> partition;
};

void wake(const std::shared_ptr<Partition::Waiter>& waiter) {
    // The timer belongs to the waiter's strand; so does its cancellation.
    asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

}  // namespace connection_pool_detail

std::shared_ptr<Partition> Partition::of(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    return asio::use_service<connection_pool_detail::PoolService>(context).partition;
}

Partition::Grant Partition::acquire(const PoolKey& key, const std::shared_ptr<Waiter>& waiter) {
    connection_pool_detail::Doomed doomed;
    std::function<void()> stop_drain;
    Grant grant;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Grant{.connection = nullptr, .permit = true, .counted = false};
        auto& host = hosts_[key];
        const auto now = PoolClock::now();
        while (!host.idle.empty() && now - host.idle.front()->idle_since >= idle_expiry) {
            doomed.push_back(std::move(host.idle.front()));
            host.idle.pop_front();
            --host.open;
        }
        // The most recently used first: the likeliest to be still open at the other end.
        while (!host.idle.empty() && !grant.connection) {
            auto candidate = std::move(host.idle.back());
            host.idle.pop_back();
            if (candidate->reusable()) {
                grant.connection = std::move(candidate);
            } else {
                doomed.push_back(std::move(candidate));
                --host.open;
            }
        }
        if (!grant.connection) {
            if (host.open < max_connections_per_host) {
                ++host.open;
                grant.permit = true;
            } else {
                host.waiters.push_back(waiter);
                // A request comes before the rest of a body that nobody waits for: that connection
                // closes, and its place goes to the first waiter.
                if (!host.draining.empty()) {
                    stop_drain = std::move(host.draining.front().stop);
                    host.draining.pop_front();
                }
            }
        }
    }
    if (stop_drain) {
        try {
            stop_drain();
        } catch (...) {
            // Only an allocation can fail: the drain ends within its own bounds, and its place then.
        }
    }
    return grant;
}

Partition::Grant Partition::leave(const PoolKey& key, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (waiter->handed || waiter->permit) {
        return Grant{.connection = std::move(waiter->handed), .permit = waiter->permit};
    }
    if (const auto it = hosts_.find(key); it != hosts_.end()) it->second.waiters.remove(waiter);
    return Grant{.connection = nullptr, .permit = false, .counted = false};
}

void Partition::give_back(const PoolKey& key, std::shared_ptr<Connection> connection) {
    connection_pool_detail::Doomed doomed;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            doomed.push_back(std::move(connection));
        } else {
            auto& host = hosts_[key];
            if (!host.waiters.empty()) {
                const auto waiter = std::move(host.waiters.front());
                host.waiters.pop_front();
                waiter->handed = std::move(connection);
                connection_pool_detail::wake(waiter);
            } else {
                connection->idle_since = PoolClock::now();
                host.idle.push_back(std::move(connection));
                if (host.idle.size() > max_idle_per_host) {
                    doomed.push_back(std::move(host.idle.front()));
                    host.idle.pop_front();
                    --host.open;
                    wake_one(host);
                }
            }
        }
    }
}

void Partition::forget(const PoolKey& key) noexcept {
    std::lock_guard lock(mutex_);
    const auto it = hosts_.find(key);
    if (closed_ || it == hosts_.end()) return;
    --it->second.open;
    wake_one(it->second);
}

bool Partition::draining(const PoolKey& key, const Connection* connection, std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    if (no_drains_) return false;
    auto& host = hosts_[key];
    if (!host.waiters.empty()) return false;
    host.draining.push_back({connection, std::move(stop)});
    return true;
}

void Partition::drained(const PoolKey& key, const Connection* connection) noexcept {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    const auto it = hosts_.find(key);
    if (closed_ || it == hosts_.end()) return;
    auto& draining = it->second.draining;
    const auto found = std::find_if(draining.begin(), draining.end(),
                                    [connection](const Host::Draining& d) { return d.connection == connection; });
    if (found == draining.end()) return;
    dropped = std::move(found->stop);
    draining.erase(found);
}

void Partition::stop_draining() noexcept {
    std::list<Host::Draining> stopped;  // called outside the lock
    {
        std::lock_guard lock(mutex_);
        no_drains_ = true;
        for (auto& [key, host] : hosts_) stopped.splice(stopped.end(), host.draining);
    }
    for (auto& drain : stopped) {
        try {
            drain.stop();
        } catch (...) {
            // Only an allocation can fail: that rest ends within its own bounds.
        }
    }
}

void Partition::wake_one(Host& host) {
    if (host.waiters.empty() || host.open >= max_connections_per_host) return;
    const auto waiter = std::move(host.waiters.front());
    host.waiters.pop_front();
    ++host.open;
    waiter->permit = true;
    connection_pool_detail::wake(waiter);
}

void Partition::shutdown() {
    connection_pool_detail::Doomed doomed;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& [key, host] : hosts_) {
            for (auto& connection : host.idle) doomed.push_back(std::move(connection));
        }
        hosts_.clear();
    }
}

// ---- lease -------------------------------------------------------------------------------------

Lease::Lease(std::shared_ptr<Partition> partition, PoolKey key, Partition::Grant grant)
    : partition_(std::move(partition)),
      key_(std::move(key)),
      connection_(std::move(grant.connection)),
      counted_(grant.counted),
      reused_(connection_ != nullptr) {}

Lease::Lease(Lease&& other) noexcept
    : partition_(std::move(other.partition_)),
      key_(std::move(other.key_)),
      connection_(std::move(other.connection_)),
      counted_(std::exchange(other.counted_, false)),
      reused_(other.reused_),
      draining_(std::exchange(other.draining_, false)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        discard();
        partition_ = std::move(other.partition_);
        key_ = std::move(other.key_);
        connection_ = std::move(other.connection_);
        counted_ = std::exchange(other.counted_, false);
        reused_ = other.reused_;
        draining_ = std::exchange(other.draining_, false);
    }
    return *this;
}

void Lease::recycle() noexcept {
    if (!connection_ || !counted_) {
        discard();
        return;
    }
    drained();
    try {
        counted_ = false;
        partition_->give_back(key_, std::move(connection_));
    } catch (...) {
        // Only an allocation can fail: the connection is lost to the pool, not leaked.
        connection_.reset();
        partition_->forget(key_);
    }
}

bool Lease::draining(std::function<void()> stop) {
    if (!connection_ || !counted_) return true;
    if (!partition_->draining(key_, connection_.get(), std::move(stop))) return false;
    draining_ = true;
    return true;
}

void Lease::drained() noexcept {
    if (std::exchange(draining_, false)) partition_->drained(key_, connection_.get());
}

void Lease::discard() noexcept {
    drained();
    if (connection_) {
        connection_->close();
        connection_.reset();
    }
    if (counted_) {
        counted_ = false;
        partition_->forget(key_);
    }
}

}  // namespace vemo_tools::sdk::http::detail
