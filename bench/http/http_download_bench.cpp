// Whole-body downloads on loopback: a 64 MiB body read with Client::request, sent with its length
// (Content-Length) and without (chunked). The server runs on its own thread and sends bytes it
// built once. "process" rows count the CPU of every thread (the server's sends too), the others
// the client's thread alone. Run by hand: ./build/bench/vemo_http_download_bench
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "request_rounds.hpp"
#include "vemo_tools/sdk/http/http.hpp"

namespace {

namespace asio = boost::asio;
namespace http = vemo_tools::sdk::http;
using tcp = asio::ip::tcp;

constexpr std::size_t body_bytes = std::size_t{64} << 20;

// One body, its head and its chunked encoding.
struct Reply {
    std::string body = std::string(body_bytes, 'b');
    std::string sized_head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body_bytes);
    std::string chunked = chunk_encoded(body);

    static std::string chunk_encoded(const std::string& body) {
        constexpr std::size_t piece = std::size_t{1} << 20;
        std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += piece) {
            const std::size_t n = std::min(piece, body.size() - at);
            out += fmt::format("{:x}\r\n", n);
            out.append(body, at, n);
            out += "\r\n";
        }
        return out + "0\r\n\r\n";
    }
};

// Answers every request on a kept connection: "/sized" with its length, anything else chunked.
class Server {
public:
    explicit Server(const Reply& reply) : reply_(reply) {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Server() {
        io_.stop();
        thread_.join();
    }
    [[nodiscard]] std::string url(const char* path) const {
        return fmt::format("http://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
    }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            std::string request;
            for (;;) {
                const std::size_t end =
                    co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", asio::use_awaitable);
                const bool sized = request.starts_with("GET /sized ");
                request.erase(0, end);
                if (sized) {
                    const std::array<asio::const_buffer, 2> out{asio::buffer(reply_.sized_head), asio::buffer(reply_.body)};
                    co_await asio::async_write(socket, out, asio::use_awaitable);
                } else {
                    co_await asio::async_write(socket, asio::buffer(reply_.chunked), asio::use_awaitable);
                }
            }
        } catch (const std::exception&) {
            // the client went away
        }
    }

    const Reply& reply_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread_;
};

const Reply& reply() {
    static const Reply built;
    return built;
}

void BM_Download(benchmark::State& state) {
    const bool sized = state.range(0) != 0;
    Server server(reply());
    const http::Client client;
    http::Request request{.url = http::Url::parse(server.url(sized ? "/sized" : "/chunked"))};
    request.max_body_size = http::no_body_limit;

    const std::size_t bytes = vemo_bench::request_rounds(state, client, request);
    if (bytes != body_bytes * state.iterations()) state.SkipWithError("a body came back short");
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Download)->ArgName("sized")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->Name("BM_Download/process")->ArgName("sized")->Arg(1)->Arg(0)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
