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

// Answers "<METHOD> <target>" from the table (404 otherwise), one request per connection.
inline Script routes(std::function<Answer(const vemo_tools::sdk::http::testing::ReceivedRequest&)> handler) {
    return [handler = std::move(handler)](ServerConnection& c) -> asio::awaitable<void> {
        auto request = co_await c.read_request();
        const Answer a = handler(request);
        std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", a.status,
                                       a.body.size());
        for (const auto& [n, v] : a.headers) head += n + ": " + v + "\r\n";
        co_await c.write(head + "\r\n" + a.body);
        c.close();
    };
}

}  // namespace aws_test
