/*
 * Tests the client's HTTPS path against the scripted loopback TLS server: certificate and
 * host-name checks, SNI, connection reuse, session resumption and a CA file that cannot be read.
 * Each test makes a self-signed certificate, writes its PEM to a temporary file that the client
 * trusts through ca_file, and gives the server a context built from the same certificate. run
 * drives the client's request and the server on one io_context until the request ends. capture
 * turns a failure into an exception_ptr, which is then rethrown and sorted by type.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/http/test_server.hpp"
#include "vemo_tools/sdk/http/http.hpp"

namespace vemo_tools::sdk::http {
namespace {

using namespace testing;
namespace asio = boost::asio;

TEST(HttpsClient, VerifiesTheCertificateAndTheHostName) {
    const auto for_ip = make_self_signed("IP:127.0.0.1");
    const auto for_name = make_self_signed("DNS:localhost");
    const TempFile ip_ca(for_ip.cert_pem);
    const TempFile name_ca(for_name.cert_pem);
    auto ip_context = server_context(for_ip);
    auto name_context = server_context(for_name);

    struct Case {
        const char* name;
        asio::ssl::context* server;
        std::optional<std::string> ca_file;
        std::string host;
        bool trusted;
    };
    // A case is trusted only when the CA file holds the server's own certificate and the host
    // matches its subject alternative name; the first case passes no ca_file at all.
    const Case cases[] = {
        {"unknown issuer in the default store", &ip_context, std::nullopt, "127.0.0.1", false},
        {"trusted CA, IP address", &ip_context, ip_ca.path, "127.0.0.1", true},
        {"trusted CA, host name", &name_context, name_ca.path, "localhost", true},
        {"trusted CA, other name", &name_context, name_ca.path, "127.0.0.1", false},
        {"other CA", &ip_context, name_ca.path, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh io_context, server and client for each case keep one case's connections and
        // observations out of the next.
        asio::io_context io;
        // Close-delimited body: the server drops TCP without a close_notify, which still ends it.
        TestServer server(io, reply("HTTP/1.1 200 OK\r\n\r\nsecure body"), c.server);
        Client client({.ca_file = c.ca_file});
        const Request request{.url = Url::parse(server.url("/", c.host))};
        if (c.trusted) {
            const auto response = run(io, client.request(request));
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, "secure body");
            // A host name goes in SNI, an IP address does not.
            ASSERT_EQ(server.observed().server_names.size(), 1u);
            EXPECT_EQ(server.observed().server_names[0], c.host == "localhost" ? "localhost" : "");
        } else {
            // capture keeps run from rethrowing, so the failure can be matched here; anything that
            // isn't a TlsError is reported with its type name.
            const auto error = run(io, capture(client.request(request)));
            try {
                std::rethrow_exception(error);
            } catch (const TlsError& e) {
                // A failed verification must not be classed as a connection error.
                EXPECT_FALSE(support::is_connection_error(e));
                EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
            } catch (const std::exception& e) {
                ADD_FAILURE() << support::type_name(e) << ": " << e.what();
            }
            // The handshake failed before a request was sent, so the server recorded none.
            EXPECT_TRUE(server.observed().requests.empty());
        }
    }
}

TEST(HttpsClient, ReusesConnectionsAndResumesSessions) {
    const auto cert = make_self_signed("DNS:localhost");
    const TempFile ca(cert.cert_pem);
    auto context = server_context(cert);
    asio::io_context io;
    const Client client({.ca_file = ca.path});

    // Keep-alive: one connection, one handshake, for several requests.
    TestServer kept(io, reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false), &context);
    // Three requests on the keep-alive server reuse one pooled connection, so only one accept and
    // one handshake's SNI are recorded.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run(io, client.request({.url = Url::parse(kept.url("/", "localhost"))})).body, "ok");
    }
    EXPECT_EQ(kept.observed().accepted, 1);
    EXPECT_EQ(kept.observed().server_names.size(), 1u);

    // A server that closes every connection: each new one resumes the TLS session of the last.
    TestServer closing(io, reply("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"),
                       &context);
    // Three connections: the first makes a full handshake, the second and third resume, giving
    // resumed == 2.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run(io, client.request({.url = Url::parse(closing.url("/", "localhost"))})).body, "ok");
    }
    EXPECT_EQ(closing.observed().accepted, 3);
    EXPECT_EQ(closing.observed().resumed, 2);
    // Another trust store is another pool and another session cache: a full handshake.
    const TempFile same_ca(cert.cert_pem);
    const Client other({.ca_file = same_ca.path});
    EXPECT_EQ(run(io, other.request({.url = Url::parse(closing.url("/", "localhost"))})).body, "ok");
    EXPECT_EQ(closing.observed().accepted, 4);
    EXPECT_EQ(closing.observed().resumed, 2);
}

// The CA path does not exist and the port is 1; the request must end in a TlsError that carries a
// cause.
TEST(HttpsClient, AnUnreadableCaFileIsATlsError) {
    asio::io_context io;
    Client client({.ca_file = "/nonexistent/ca.pem"});
    const auto error = run(io, capture(client.request({.url = Url::parse("https://127.0.0.1:1/")})));
    try {
        std::rethrow_exception(error);
    } catch (const TlsError& e) {
        EXPECT_NE(e.cause(), nullptr);
    } catch (const std::exception& e) {
        ADD_FAILURE() << support::type_name(e) << ": " << e.what();
    }
}

}  // namespace
}  // namespace vemo_tools::sdk::http
