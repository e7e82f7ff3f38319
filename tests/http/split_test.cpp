// A response reads the same however its bytes are cut into reads: each is sent in two pieces, cut
// at every byte, the second written only once the client has read the first.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "tests/http/test_server.hpp"
#include "vemo_tools/sdk/http/http.hpp"

namespace vemo_tools::sdk::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Status, reason, fields and body, or the failure: what a caller can tell apart.
asio::awaitable<std::string> outcome(const Client& client, Request request) {
    try {
        const auto response = co_await client.request(std::move(request));
        std::string out = fmt::format("{} {}\n", response.status, response.reason);
        for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\n", name, value);
        co_return out + "\n" + response.body;
    } catch (const std::exception& e) {
        co_return std::string("failed: ") + e.what();
    }
}

TEST(HttpResponseSplit, EveryCutReadsAsTheWholeResponse) {
    struct Case {
        const char* name;
        std::string method;
        std::string response;
        int status;
        std::string body;
        bool ends_with_close = false;  // its end is the end of the connection
    };
    const std::vector<Case> cases{
        {"204", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        {"bodiless 202", "POST", "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n", 202, ""},
        {"sized", "GET", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
        {"chunked with extension and trailer", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-T: t\r\n\r\n",
         200, "hello world"},
        {"chunked, empty", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, ""},
        {"chunked, empty with a trailer", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: t\r\n\r\n", 200, ""},
        {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", 200, ""},
        {"304 with a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304, ""},
        {"interim 100", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200,
         "ok"},
        {"until close", "GET", "HTTP/1.1 200 OK\r\n\r\nuntil close", 200, "until close", true},
    };

    asio::io_context io;
    // What the servers send next: the response, cut after `cut` bytes (0: in one piece).
    std::string_view response;
    std::size_t cut = 0;
    const auto answer = [&](bool keep_alive) -> Script {
        return [&response, &cut, keep_alive](ServerConnection& conn) -> asio::awaitable<void> {
            do {
                co_await conn.read_request();
                if (cut == 0) {
                    co_await conn.write(response);
                } else {
                    co_await conn.write_then_wait_read(response.substr(0, cut));
                    co_await conn.write(response.substr(cut));
                }
            } while (keep_alive);  // and never sends more
            conn.close();
        };
    };
    TestServer closing(io, answer(false));
    TestServer kept_alive(io, answer(true));
    const Client client;

    for (const bool keep_alive : {false, true}) {
        for (const auto& c : cases) {
            if (keep_alive && c.ends_with_close) continue;
            response = c.response;
            Request request{.method = c.method, .url = Url::parse((keep_alive ? kept_alive : closing).url())};
            if (!keep_alive) request.headers.add("Connection", "close");
            // A complete response that the client misses shows as a test that never ends, not as
            // a time-out of the client: its idle limit is the default of minutes.
            const auto read = [&](std::size_t at) {
                cut = at;
                return testing::run(io, outcome(client, request), 60s);
            };
            const std::string mode = keep_alive ? "kept alive" : "then closed";
            const auto whole = read(0);
            ASSERT_EQ(whole.substr(0, 3), std::to_string(c.status)) << c.name << ", " << mode << ": " << whole;
            ASSERT_EQ(whole.substr(whole.find("\n\n") + 2), c.body) << c.name << ", " << mode;
            for (std::size_t at = 1; at < c.response.size(); ++at) {
                std::string got;
                try {
                    got = read(at);
                } catch (const std::runtime_error& e) {
                    FAIL() << c.name << ", " << mode << ", cut after " << at << " bytes: " << e.what();
                }
                EXPECT_EQ(got, whole) << c.name << ", " << mode << ", cut after " << at << " bytes";
            }
        }
    }
    // Every kept-alive response left its connection ready for the next request.
    EXPECT_EQ(kept_alive.observed().accepted, 1);
}

}  // namespace
}  // namespace vemo_tools::sdk::http
