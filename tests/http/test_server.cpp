#include "tests/http/test_server.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

namespace vemo_tools::sdk::http::testing {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bytes that the TCP socket `fd` of this process has received and its owner has read; none when
// the system does not say (peer_reads.cpp).
std::optional<std::uint64_t> bytes_read_from(int fd);

namespace {

// Compares ASCII case-insensitively, checking lengths first; the cast to unsigned char keeps
// std::tolower defined for bytes above 127.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The shared_ptr held by this frame keeps the connection alive until the script returns or throws.
asio::awaitable<void> serve(std::shared_ptr<ServerConnection> connection, Script script) {
    try {
        co_await connection->handshake();
        co_await script(*connection);
    } catch (const std::exception&) {
        // The client may drop the connection at any point; that is what some tests do.
    }
}

// Each connection is counted before its handshake, so one whose TLS handshake fails still counts
// as accepted. Any accept error ends the loop, and no further connections are taken. Each
// connection gets its own copy of the script, and the raw TLS context must outlive every
// connection.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Script script,
                                  asio::ssl::context* tls, std::shared_ptr<Observed> observed) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ++observed->accepted;
        auto connection = std::make_shared<ServerConnection>(std::move(socket), tls, observed);
        asio::co_spawn(acceptor->get_executor(), serve(connection, script), asio::detached);
    }
}

}  // namespace

// Returns the value of the first field whose name matches case-insensitively; later duplicates are
// ignored and an absent name gives nullopt.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequal(n, name)) return v;
    }
    return std::nullopt;
}

ServerConnection::ServerConnection(tcp::socket socket, asio::ssl::context* tls,
                                   std::shared_ptr<Observed> observed)
    : plain_(std::move(socket)), observed_(std::move(observed)) {
    // With a null context the connection stays plain TCP; otherwise the TLS stream is layered over
    // plain_.
    if (tls != nullptr) tls_.emplace(plain_, *tls);
}

// Records the SNI name for each TLS handshake, as an empty string when the client sent none, and
// counts resumed sessions.
asio::awaitable<void> ServerConnection::handshake() {
    if (!tls_) co_return;
    co_await tls_->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    const char* name = SSL_get_servername(tls_->native_handle(), TLSEXT_NAMETYPE_host_name);
    observed_->server_names.emplace_back(name != nullptr ? name : "");
    if (SSL_session_reused(tls_->native_handle()) == 1) ++observed_->resumed;
}

// Throws when the stream ends or the request does not parse; reply relies on this to detect the
// client closing.
asio::awaitable<ReceivedRequest> ServerConnection::read_request() {
    beast::http::request<beast::http::string_body> request;
    beast::flat_buffer buffer;
    co_await with_stream([&](auto& s) { return beast::http::async_read(s, buffer, request, asio::use_awaitable); });
    ReceivedRequest received;
    received.method = std::string(request.method_string());
    received.target = std::string(request.target());
    for (const auto& field : request) {
        received.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    received.body = request.body();
    observed_->requests.push_back(received);
    co_return received;
}

asio::awaitable<void> ServerConnection::write(std::string_view data) {
    co_await with_stream([&](auto& s) { return asio::async_write(s, asio::buffer(data), asio::use_awaitable); });
    // sent_ totals every byte written on this connection and is counted only after the write
    // completes; write_then_wait_read waits for this total.
    sent_ += data.size();
}

// Waits until the client socket has read all of sent_, not just `data`. For example, after 40
// bytes written earlier and 5 now, it returns once the client has read 45. This works only because
// the client runs in this process, on a plain TCP socket.
asio::awaitable<void> ServerConnection::write_then_wait_read(std::string_view data) {
    if (tls_) throw std::logic_error("only a plain TCP client's reads can be watched");
    // What follows leaves at once, not when the client acknowledges this.
    plain_.set_option(tcp::no_delay(true));
    co_await write(data);
    // The client's socket is the one whose local end is this connection's remote end.
    const auto client = plain_.remote_endpoint();
    const auto is_client = [&](int fd) {
        tcp::endpoint local;
        auto size = static_cast<socklen_t>(local.capacity());
        // getsockname fails for descriptors that are not sockets, which rules them out.
        if (::getsockname(fd, local.data(), &size) != 0 || size > local.capacity()) return false;
        local.resize(size);
        return local == client;
    };
    // The cached descriptor is checked again, since its number may have been reused once the
    // client closed its socket.
    if (client_fd_ < 0 || !is_client(client_fd_)) {
        client_fd_ = -1;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            if (is_client(fd)) client_fd_ = fd;
        }
        // Every descriptor is scanned, and the last match wins.
        if (client_fd_ < 0) throw std::runtime_error("the client's socket is not in this process");
    }
    for (;;) {
        const auto read = bytes_read_from(client_fd_);
        if (!read) throw std::runtime_error("the system does not tell what a socket has received");
        if (*read >= sent_) co_return;
        // Posting yields to the executor, so a client on the same io_context can go on reading
        // between polls; there is no timer, so this spins until the bytes are read.
        co_await asio::post(plain_.get_executor(), asio::use_awaitable);
    }
}

// The blocking writes hold the thread until both pieces are in the socket, and both sizes are
// added to sent_.
void ServerConnection::write_apart(std::string_view first, std::string_view second) {
    // Written without yielding, so that the client, on this io_context, cannot run in between.
    with_stream([&](auto& s) {
        asio::write(s, asio::buffer(first));
        asio::write(s, asio::buffer(second));
    });
    sent_ += first.size() + second.size();
}

// Pauses after every piece, the last included. For example, 10 bytes in pieces of 4 go out as 4, 4
// and 2.
asio::awaitable<void> ServerConnection::write_split(std::string_view data, std::size_t piece,
                                                    std::chrono::milliseconds pause) {
    for (std::size_t at = 0; at < data.size(); at += piece) {
        co_await write(data.substr(at, piece));
        co_await sleep_for(pause);
    }
}

// Discards whatever the client sends until a read fails (end of stream or reset), then counts one
// peer close.
asio::awaitable<void> ServerConnection::wait_closed() {
    char scratch[4096];
    for (;;) {
        auto [ec, n] = co_await with_stream([&](auto& s) {
            return s.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        });
        (void)n;
        if (ec) break;
    }
    ++observed_->peer_closed;
}

// Closes only the TCP socket, so a TLS connection ends without a TLS shutdown; errors are ignored.
void ServerConnection::close() {
    error_code ignored;
    plain_.close(ignored);
}

void ServerConnection::reset() {
    error_code ignored;
    // A zero linger timeout makes close send a reset instead of an orderly FIN.
    plain_.set_option(asio::socket_base::linger(true, 0), ignored);
    plain_.close(ignored);
}

// Port 0 lets the system choose a free port, which is read back for url(). The accept loop only
// progresses while `io` runs.
TestServer::TestServer(asio::io_context& io, Script script, asio::ssl::context* tls) : https_(tls != nullptr) {
    auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor->local_endpoint().port();
    asio::co_spawn(io, accept_loop(acceptor, std::move(script), tls, observed_), asio::detached);
}

std::string TestServer::url(std::string_view target, std::string_view host) const {
    return std::string(https_ ? "https" : "http") + "://" + std::string(host) + ":" + std::to_string(port_) +
           std::string(target);
}

// Sends the same response to every request. With close_after it answers once and closes; otherwise
// it keeps answering until a read fails.
Script reply(std::string response, bool close_after) {
    return [response = std::move(response), close_after](ServerConnection& c) -> asio::awaitable<void> {
        co_await c.read_request();
        co_await c.write(response);
        if (close_after) {
            c.close();
            co_return;
        }
        for (;;) {
            std::exception_ptr closed;
            try {
                co_await c.read_request();
            } catch (const std::exception&) {
                closed = std::current_exception();
            }
            if (closed) {
                // The read saw the end of the stream already: another read would wait for an
                // event that does not come again.
                c.count_closed();
                co_return;
            }
            co_await c.write(response);
        }
    };
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    // The timer runs on the calling coroutine's executor, so it needs no io_context argument.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Polls every 5 ms; the condition is checked before the deadline, so a condition that becomes true
// just as the limit passes still yields true.
asio::awaitable<bool> wait_until(std::function<bool()> condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) co_return false;
        co_await sleep_for(5ms);
    }
    co_return true;
}

// Returns the task's exception, or null if the task ended cleanly after the terminal cancellation.
// Throws if the task never reaches the state `waiting` reports, or does not finish after
// cancellation.
asio::awaitable<std::exception_ptr> cancelled_while(asio::awaitable<void> task, std::function<bool()> waiting) {
    struct Outcome {
        asio::cancellation_signal cancel;
        std::exception_ptr error;
        bool finished = false;
    };
    // Shared with the task's handler, which may run after a failed wait has left this frame.
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task),
                   asio::bind_cancellation_slot(outcome->cancel.slot(), [outcome](std::exception_ptr e) {
                       outcome->error = e;
                       outcome->finished = true;
                   }));
    if (!co_await wait_until(std::move(waiting))) throw std::runtime_error("the task never reached its wait");
    outcome->cancel.emit(asio::cancellation_type::terminal);
    const std::function<bool()> finished = [outcome] { return outcome->finished; };
    if (!co_await wait_until(finished)) throw std::runtime_error("the cancelled task never ended");
    co_return outcome->error;
}

void run(asio::io_context& io, asio::awaitable<void> task, std::chrono::seconds limit) {
    // Wraps the void task in one returning an int, so that it reuses the value-returning run and
    // its time limit.
    run(io, [](asio::awaitable<void> t) -> asio::awaitable<int> {
            co_await std::move(t);
            co_return 0;
        }(std::move(task)),
        limit);
}

// The count includes whatever descriptor the directory listing itself holds open, so it is best
// compared between two calls.
std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::vector<int> sockets_connected_to(unsigned short port) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(peer.sin_port) == port) {
            found.push_back(fd);
        }
    }
    return found;
}

Certificate make_self_signed(const std::string& subject_alt_names) {
    // Makes a P-256 key and a certificate whose version value 2 means X.509 v3, valid from an hour
    // ago until a day ahead.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vemo test"), -1, -1, 0);
    // The issuer is set to the subject, which makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names the certificate as both issuer and subject, for the extensions that
    // follow.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // subject_alt_names uses OpenSSL's configuration syntax, such as "DNS:localhost". CA:TRUE lets
    // a client trust this certificate directly as its own root.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, subject_alt_names},
                                     std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());

    // Copies the memory BIO's contents into a string before the BIO is freed.
    auto to_pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return out;
    };
    Certificate result{to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }),
                       to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
    X509_free(cert);
    EVP_PKEY_free(key);
    return result;
}

asio::ssl::context server_context(const Certificate& cert) {
    // Loads the certificate and key, both PEM, into a server-side context.
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.use_certificate_chain(asio::buffer(cert.cert_pem));
    context.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    return context;
}

TempFile::TempFile(const std::string& content) {
    // The process id and an atomic counter give each file a distinct name, even across threads and
    // test processes running at once.
    static std::atomic<int> counter{0};
    path = (std::filesystem::temp_directory_path() /
            ("vemo_http_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + ".pem"))
               .string();
    std::ofstream(path) << content;
}

TempFile::~TempFile() {
    std::error_code ignored;
    // Removal errors are ignored, so a file already gone does not throw from the destructor.
    std::filesystem::remove(path, ignored);
}

}  // namespace vemo_tools::sdk::http::testing
