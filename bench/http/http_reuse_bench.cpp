// Sequential HTTP requests on loopback, with the connection kept alive and reused, and with a new
// connection per request ("Connection: close"), over plain TCP and over TLS (where a new connection
// still resumes the TLS session). The server runs on its own thread and counts the connections it
// accepted. Run by hand: ./build/bench/vemo_http_bench
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "request_rounds.hpp"
#include "vemo_tools/sdk/http/http.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = vemo_tools::sdk::http;
using tcp = asio::ip::tcp;

// A self-signed certificate for 127.0.0.1, its key, and the certificate written to a file that
// serves as the client's trust store.
struct TestCertificate {
    TestCertificate() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The value 2 selects X.509 version 3, which the extensions below need.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Validity runs from one hour before now to 24 hours after, so the certificate is current
        // for any run shorter than a day.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // Issuer and subject are both this certificate, so extensions are built as for a
        // self-signed one.
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                         std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Signing comes after every field and extension is set, since the signature covers them; a
        // change made after it would not verify.
        X509_sign(cert, key, EVP_sha256());
        // The BIO owns the bytes that BIO_get_mem_data points at, so they are copied into a string
        // before the BIO is freed.
        auto to_pem = [](auto write) {
            BIO* bio = BIO_new(BIO_s_mem());
            write(bio);
            char* data = nullptr;
            const long size = BIO_get_mem_data(bio, &data);
            std::string out(data, static_cast<std::size_t>(size));
            BIO_free(bio);
            return out;
        };
        cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
        key_pem = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
        X509_free(cert);
        EVP_PKEY_free(key);
        // The process id in the name keeps two concurrent runs from writing the same trust file.
        ca_file = std::filesystem::temp_directory_path() / ("vemo_http_bench_" + std::to_string(::getpid()) + ".pem");
        std::ofstream(ca_file) << cert_pem;
    }
    ~TestCertificate() { std::filesystem::remove(ca_file); }

    std::string cert_pem;
    std::string key_pem;
    std::filesystem::path ca_file;
};

// Answers every request with a small body, keeping the connection unless the client closes it.
class Server {
public:
    // A null certificate gives a plain TCP server; otherwise every accepted socket is wrapped in
    // TLS with this context.
    explicit Server(const TestCertificate* cert) {
        if (cert != nullptr) {
            tls_.emplace(asio::ssl::context::tls_server);
            tls_->use_certificate_chain(asio::buffer(cert->cert_pem));
            tls_->use_private_key(asio::buffer(cert->key_pem), asio::ssl::context::pem);
        }
        // The acceptor is bound to port 0, so the port is the one the system chose; url() reports
        // it.
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept(), asio::detached);
        // The thread starts after the accept coroutine is queued, so io_.run() has work and does
        // not return at once.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Server() {
        io_.stop();
        thread_.join();
    }

    [[nodiscard]] std::string url() const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/item";
    }
    // Atomic because the benchmark thread reads it while the server thread increments it.
    [[nodiscard]] int accepted() const noexcept { return accepted_.load(); }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            // Counted at accept, before any TLS handshake, so every TCP connection is included.
            ++accepted_;
            if (tls_) {
                // The shared_ptr keeps the stream alive for as long as the detached coroutine
                // runs.
                asio::co_spawn(io_, serve(std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls_)),
                               asio::detached);
            } else {
                asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
            }
        }
    }

    template <class Stream>
    static asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
        try {
            if constexpr (!std::is_same_v<Stream, tcp::socket>) {
                co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            }
            // The buffer lives across requests, so bytes read past one request stay for the next
            // one.
            beast::flat_buffer buffer;
            for (;;) {
                beast::http::request<beast::http::string_body> request;
                co_await beast::http::async_read(*stream, buffer, request, asio::use_awaitable);
                // The 11 is HTTP/1.1.
                beast::http::response<beast::http::string_body> response(beast::http::status::ok, 11);
                response.body() = R"({"ok":true})";
                // When the client sends "Connection: close", the answer says close too and the
                // loop ends, closing the socket; the next request then needs a new connection.
                response.keep_alive(request.keep_alive());
                // Sets Content-Length from the body, so the client knows where the answer ends on
                // a kept connection.
                response.prepare_payload();
                co_await beast::http::async_write(*stream, response, asio::use_awaitable);
                if (!request.keep_alive()) break;
            }
        } catch (const std::exception&) {
            // the client went away
        }
    }

    asio::io_context io_;
    std::optional<asio::ssl::context> tls_;
    tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    unsigned short port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

void BM_SequentialRequests(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    const bool reuse = state.range(1) != 0;
    // The certificate exists only for TLS; the server uses its PEM strings and the client trusts
    // its file.
    std::optional<TestCertificate> cert;
    if (tls) cert.emplace();
    Server server(cert ? &*cert : nullptr);
    const http::Client client(http::ClientOptions{
        .ca_file = cert ? std::optional<std::string>(cert->ca_file.string()) : std::nullopt});
    http::Request request{.url = http::Url::parse(server.url())};
    // Without reuse, every request asks for its connection to close, so each iteration opens a new
    // one.
    if (!reuse) request.headers.add("Connection", "close");

    std::size_t bytes = vemo_bench::request_rounds(state, client, request);
    benchmark::DoNotOptimize(bytes);
    // Each call builds its own server, so the count covers only this run: about one with reuse,
    // about one per iteration without.
    state.counters["connections"] = static_cast<double>(server.accepted());
    state.counters["requests"] = static_cast<double>(state.iterations());
}
BENCHMARK(BM_SequentialRequests)
    ->ArgNames({"tls", "reuse"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
