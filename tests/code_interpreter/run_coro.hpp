#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

namespace vemo_tools::testing {

// Runs `op` to its end on a fresh io_context, including any work it leaves behind, and returns
// its result or rethrows its exception.
template <class T>
T run_coro(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    return f.get();
}

// A non-blocking pause of the awaiting coroutine.
inline boost::asio::awaitable<void> sleep_for(std::chrono::duration<double> d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace vemo_tools::testing
