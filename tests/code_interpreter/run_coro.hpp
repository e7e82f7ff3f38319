#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

}  // namespace vemo_tools::testing
