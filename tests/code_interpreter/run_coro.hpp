#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>

#include "vemo_tools/support/async.hpp"

namespace vemo_tools::testing {

// Runs `op` to its end on a fresh io_context, including any work it leaves behind, and returns
// its result or rethrows its exception.
template <class T>
T run_coro(boost::asio::awaitable<T> op) {
    return support::block_on(std::move(op));
}

// The exception `op` ends with (null when none).
template <class T>
std::exception_ptr failure_of(boost::asio::awaitable<T> op) {
    try {
        run_coro(std::move(op));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Runs every handler of `io` that is ready, and those they make ready, until none is: whatever
// runs on `io` then waits on a timer or on something outside, however slow the machine.
inline void run_until_parked(boost::asio::io_context& io) {
    for (int round = 0; round < 1000 && io.poll() > 0; ++round) {
    }
    io.restart();
}

// Runs `op` until it waits (see run_until_parked), lets `after` pass, then cancels it; the
// io_context runs until all work (a rollback too) ends.
template <class T>
std::exception_ptr cancel_after(boost::asio::awaitable<T> op, std::chrono::milliseconds after) {
    boost::asio::io_context io;
    boost::asio::cancellation_signal signal;
    std::exception_ptr outcome;
    boost::asio::co_spawn(io, std::move(op),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [&](std::exception_ptr e, auto&&...) { outcome = e; }));
    run_until_parked(io);
    boost::asio::steady_timer timer(io, after);
    timer.async_wait([&](auto) { signal.emit(boost::asio::cancellation_type::terminal); });
    io.run();
    return outcome;
}

// A non-blocking pause of the awaiting coroutine.
inline boost::asio::awaitable<void> sleep_for(std::chrono::duration<double> d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace vemo_tools::testing
