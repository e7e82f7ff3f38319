// Responses of an HTTP server, written to the client over loopback in pieces: whatever arrives,
// the client answers with a response or one of its errors, and it answers the same as when the
// bytes come in one piece.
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

// The response as its status, reason, fields and body (or the mark of a failure's body that could
// not be read); none for one of the errors a caller is promised (a response cut short, refused or
// malformed).
asio::awaitable<std::optional<std::string>> fetch(const http::Client& client, unsigned short port) {
    http::Request request{.url = http::Url::parse("http://127.0.0.1:" + std::to_string(port) + "/"),
                          .headers = {{"Connection", "close"}}};
    request.options.timeout = std::chrono::seconds(60);
    try {
        const auto response = co_await client.request(std::move(request));
        std::string out = std::to_string(response.status) + " " + response.reason + "\n";
        for (const auto& [name, value] : response.headers) out += name + ": " + value + "\n";
        co_return out + "\n" + (response.unread ? "(unread)" : response.body);
    } catch (const http::HttpError&) {
    } catch (const vemo_tools::support::ConnectionError&) {
    }
    co_return std::nullopt;
}

std::optional<std::string> answer(asio::io_context& io, tcp::acceptor& acceptor, const http::Client& client,
                                  std::vector<std::string_view> pieces) {
    int finished = 0;
    std::optional<std::string> out;
    tcp::socket server_side(io);
    asio::co_spawn(io, serve(acceptor, server_side, std::move(pieces)), [&](std::exception_ptr) { ++finished; });
    asio::co_spawn(io, fetch(client, acceptor.local_endpoint().port()),
                   [&](std::exception_ptr e, std::optional<std::string> response) {
                       ++finished;
                       // The client has its answer: the server side stops whatever it still waits for.
                       boost::system::error_code ignored;
                       acceptor.cancel(ignored);
                       server_side.close(ignored);
                       if (e) std::rethrow_exception(e);
                       out = std::move(response);
                   });
    // Until both sides are done: the client's pool may keep timers of its own.
    io.restart();
    while (finished < 2) io.run_one();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context io;
    static tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    static const http::Client client;
    const vemo_fuzz::Pieces input(data, size);
    const auto whole = answer(io, acceptor, client, {input.data});
    const auto in_pieces = answer(io, acceptor, client, input.split());
    vemo_fuzz::check(in_pieces == whole, "a response read in pieces differs from the same bytes read whole");
    return 0;
}
