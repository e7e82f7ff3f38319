/*
 * Out-of-line parts of the coroutine helpers: a one-shot Event that parks a coroutine on a timer
 * until set() cancels it, validation of time limits and the timeout error, the cancellation reset
 * a child coroutine runs first, the per-context Housekeeping stop list and the shared worker pool.
 * Event::wait and set() meet under the event's mutex, so registration, the flag and the cancel
 * never interleave.
 */
#include "vemo_tools/support/async.hpp"

#include "vemo_tools/support/clock.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace vemo_tools::support {

namespace detail {

void Event::set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    // Cancelling the timer is the wake-up; wait() tells it apart from a real cancellation by
    // re-reading set_.
    if (waiter_ != nullptr) waiter_->cancel();
}

asio::awaitable<void> Event::wait(std::shared_ptr<Event> event) {
    const auto ex = co_await asio::this_coro::executor;
    // Expiring at time_point::max, the timer never fires on its own: only cancel() ends the wait.
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    // Registered only while the timer exists; set() cancels it under the same lock.
    struct Unregister {
        Event& event;
        ~Unregister() {
            std::lock_guard lock(event.mutex_);
            event.waiter_ = nullptr;
        }
    } unregister{*event};

    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // Start the wait under the lock, so that a concurrent set() cannot slip in before it.
    auto start = [&](auto handler) {
        std::lock_guard lock(event->mutex_);
        timer.async_wait(std::move(handler));
        // set() came before the wait: cancel at once so the wait completes immediately.
        if (event->set_)
            timer.cancel();
        else
            event->waiter_ = &timer;
    };
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);

    std::lock_guard lock(event->mutex_);
    // The timer was cancelled while the flag is still unset, so the waiting coroutine itself was
    // cancelled.
    if (!event->set_) throw boost::system::system_error(asio::error::operation_aborted);
}

std::optional<std::chrono::steady_clock::duration> timer_duration(std::chrono::duration<double> timeout) {
    const double seconds = timeout.count();
    // Written as !(seconds > 0) so that NaN, which fails every comparison, is rejected together
    // with zero and negatives.
    if (!(seconds > 0))
        throw std::invalid_argument(fmt::format("timeout must be a positive number of seconds, got {}", seconds));
    if (std::isinf(seconds)) return std::nullopt;
    return to_clock_duration(timeout);
}

void throw_timeout(std::chrono::duration<double> timeout) {
    throw TimeoutError(fmt::format("operation timed out after {} seconds", timeout.count()));
}

asio::awaitable<void> accept_forwarded_cancellation() {
    const auto state = co_await asio::this_coro::cancellation_state;
    // A request already delivered is honoured here, because the reset below would clear it.
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
}

}  // namespace detail

// Without a limit the message names 0 seconds.
void Deadline::expire() const { detail::throw_timeout(limit_.value_or(Seconds(0))); }

Housekeeping& Housekeeping::of(const asio::any_io_executor& executor) {
    return asio::use_service<Housekeeping>(asio::query(executor, asio::execution::context));
}

void Housekeeping::on_end(std::function<void()> stop) {
    {
        std::lock_guard lock(mutex_);
        // Once ended, the stop runs outside the lock instead of being stored, so it cannot be lost
        // after end() has drained the list.
        if (!ended_) {
            stops_.push_back(std::move(stop));
            return;
        }
    }
    stop();
}

void Housekeeping::end() {
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        // ended_ is set in the same critical section as the swap, so every stop is either drained
        // here or run by on_end itself.
        stops.swap(stops_);
    }
    for (auto& stop : stops) stop();
}

bool Housekeeping::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

asio::thread_pool& worker_pool() {
    // hardware_concurrency may report 0, which gives 4 threads; 8 hardware threads give 12, and 64
    // are capped at 32.
    static asio::thread_pool pool(std::min(32U, std::thread::hardware_concurrency() + 4));
    return pool;
}

}  // namespace vemo_tools::support
