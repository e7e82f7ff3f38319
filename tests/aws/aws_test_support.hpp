#pragma once
// Shared by the AWS unit tests: temporary files, a loopback server answering by route.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/http/test_server.hpp"

namespace aws_test {

namespace asio = boost::asio;
using vemo_tools::sdk::http::testing::ServerConnection;
using vemo_tools::sdk::http::testing::Script;

// A temporary directory removed with its contents at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vemo-aws-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] std::string write(const std::string& name, const std::string& text) const {
        const auto p = path_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    [[nodiscard]] std::string path(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A loopback port nothing listens on (bound, then closed).
inline int closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

struct Answer {
    int status = 200;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
};

using Handler = std::function<Answer(const vemo_tools::sdk::http::testing::ReceivedRequest&)>;

inline std::string answer_bytes(const Answer& a) {
    std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", a.status,
                                   a.body.size());
    for (const auto& [n, v] : a.headers) head += n + ": " + v + "\r\n";
    return head + "\r\n" + a.body;
}

// Answers "<METHOD> <target>" from the table (404 otherwise), one request per connection.
inline Script routes(Handler handler) {
    return [handler = std::move(handler)](ServerConnection& c) -> asio::awaitable<void> {
        auto request = co_await c.read_request();
        co_await c.write(answer_bytes(handler(request)));
        c.close();
    };
}

// A loopback endpoint that answers its first `answers` connections (one request each) and then
// stops listening, so that every later connect is refused. It closes before it writes the last
// answer: no attempt that follows that answer can reach it.
class ClosingServer {
public:
    ClosingServer(asio::io_context& io, std::size_t answers, Handler handler)
        : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
              io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0))),
          port_(acceptor_->local_endpoint().port()) {
        asio::co_spawn(io, serve(acceptor_, answers, std::move(handler), observed_), asio::detached);
    }
    [[nodiscard]] std::string url(std::string_view path = "") const {
        return fmt::format("http://127.0.0.1:{}{}", port_, path);
    }
    [[nodiscard]] const std::vector<vemo_tools::sdk::http::testing::ReceivedRequest>& requests() const {
        return observed_->requests;
    }

private:
    static asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::size_t answers,
                                       Handler handler,
                                       std::shared_ptr<vemo_tools::sdk::http::testing::Observed> observed) {
        for (std::size_t i = 0; i < answers; ++i) {
            auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ServerConnection c(std::move(socket), nullptr, observed);
            const auto request = co_await c.read_request();
            if (i + 1 == answers) acceptor->close();
            co_await c.write(answer_bytes(handler(request)));
            c.close();
        }
    }

    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
    unsigned short port_;
    std::shared_ptr<vemo_tools::sdk::http::testing::Observed> observed_ =
        std::make_shared<vemo_tools::sdk::http::testing::Observed>();
};

}  // namespace aws_test
