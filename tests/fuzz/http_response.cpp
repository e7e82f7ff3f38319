// Responses of an HTTP server, written to the client over loopback in pieces: whatever arrives,
// the client answers with a response or one of its errors.
#include <boost/asio.hpp>

#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/sdk/http/http.hpp"

namespace {

namespace asio = boost::asio;
namespace http = vemo_tools::sdk::http;
using asio::ip::tcp;

asio::awaitable<void> serve(tcp::acceptor& acceptor, tcp::socket& socket, std::vector<std::string_view> pieces) {
    co_await acceptor.async_accept(socket, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));  // each piece leaves at once
    std::string request;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", asio::use_awaitable);
    boost::system::error_code ec;
    for (const auto piece : pieces) {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(socket, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        // Lets the client read before the next piece.
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Waits for the client to close (or to be done), so that it reads everything first.
    char scratch[512];
    while (!ec) std::tie(ec, std::ignore) = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> fetch(const http::Client& client, unsigned short port) {
    http::Request request{.url = http::Url::parse("http://127.0.0.1:" + std::to_string(port) + "/"),
                          .headers = {{"Connection", "close"}}};
    request.options.timeout = std::chrono::seconds(60);
    try {
        (void)co_await client.request(std::move(request));
    } catch (const http::HttpError&) {
    } catch (const vemo_tools::support::ConnectionError&) {
        // A response cut short or refused: the errors a caller is promised.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context io;
    static tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    static const http::Client client;
    const vemo_fuzz::Pieces input(data, size);
    int finished = 0;
    tcp::socket server_side(io);
    asio::co_spawn(io, serve(acceptor, server_side, input.split()), [&](std::exception_ptr) { ++finished; });
    asio::co_spawn(io, fetch(client, acceptor.local_endpoint().port()), [&](std::exception_ptr e) {
        ++finished;
        // The client has its answer: the server side stops whatever it still waits for.
        boost::system::error_code ignored;
        acceptor.cancel(ignored);
        server_side.close(ignored);
        if (e) std::rethrow_exception(e);
    });
    // Until both sides are done: the client's pool may keep timers of its own.
    io.restart();
    while (finished < 2) io.run_one();
    return 0;
}
