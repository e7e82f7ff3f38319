/*
 * Races the awaited operation against a steady timer inside an Asio parallel group that completes
 * once both members have finished. wait_for_one cancels the loser as soon as the first member
 * finishes. The completion order then decides which outcome counts.
 */
#pragma once
// Awaiting an operation under a time limit (internal): on expiry the operation is cancelled and
// awaited, then support::TimeoutError is thrown; the operation's own failure passes at once.

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vemo_tools/sdk/mcp/session.hpp"
#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::sdk::mcp::detail {

template <class T>
boost::asio::awaitable<T> timed(boost::asio::awaitable<T> op, std::optional<Seconds> limit, std::string_view what) {
    namespace asio = boost::asio;
    // With no limit, or a limit of zero or less, the operation is awaited directly and no timer is
    // created.
    if (!limit || limit->count() <= 0) co_return co_await std::move(op);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::duration_cast<asio::steady_timer::duration>(*limit));
    // The result tuple holds the completion order, the operation's exception_ptr, its value (only
    // when T is not void), and last the timer's error code.
    auto result = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                                   timer.async_wait(asio::deferred))
                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const auto& order = std::get<0>(result);
    const std::exception_ptr& failure = std::get<1>(result);
    // The timer's error code is read from the last slot, so the index is right whether or not a
    // value slot sits before it.
    const boost::system::error_code& timer_ec = std::get<std::tuple_size_v<decltype(result)> - 1>(result);
    // The limit has run out only when the timer finished first and was not aborted. A limit of 2.5
    // gives "<what> timed out after 2.5s".
    if (order[0] == 1 && !timer_ec)
        throw support::TimeoutError(fmt::format("{} timed out after {}s", what, limit->count()));
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<2>(result));
}

}  // namespace vemo_tools::sdk::mcp::detail
