#pragma once
// Coroutine helpers every asynchronous operation of the library builds on: a time limit that
// cancels and awaits the limited work, work shielded from the caller's cancellation, blocking
// calls on the worker pool and an ordered gather.
//
// Everything runs on the awaiting coroutine's executor. Cancellation is Asio's per-operation
// cancellation and ends a wait with boost::system::system_error(operation_aborted); a time limit
// that expires throws TimeoutError instead.
//
// GCC 12 may destroy a temporary twice when its full-expression contains a co_await, as in
// `co_await run_blocking([p] { ... })` or `co_await f({p, q})`: name it first, then pass it.

#include "vemo_tools/support/clock.hpp"
#include "vemo_tools/support/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vemo_tools::support {

namespace asio = boost::asio;

namespace detail {

// What a child coroutine hands back; void results travel as monostate.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
T take(const std::exception_ptr& error, std::optional<Value<T>>& value) {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// A one-shot wake-up for one waiting coroutine, set from any thread. A set() after the waiter has
// gone (cancelled, or its frame destroyed together with its io_context) wakes nobody and touches
// nothing of the waiter's.
class Event {
public:
    void set();
    // Returns once set() was called (also when that happened before the wait); throws
    // operation_aborted when the waiting coroutine is cancelled first.
    static asio::awaitable<void> wait(std::shared_ptr<Event> event);

private:
    std::mutex mutex_;
    bool set_ = false;
    asio::steady_timer* waiter_ = nullptr;  // lives in the waiting frame; guarded by mutex_
};

// Outcome of work that may outlive its waiter.
template <class T>
struct Outcome {
    std::exception_ptr error;
    std::optional<Value<T>> value;
    Event done;
};

// Validated timer duration of a time limit: none for +infinity (no limit), the clock duration for
// a positive finite limit, else (zero, negative, NaN) std::invalid_argument.
std::optional<std::chrono::steady_clock::duration> timer_duration(std::chrono::duration<double> timeout);
[[noreturn]] void throw_timeout(std::chrono::duration<double> timeout);

// A child coroutine receives only the cancellation types its parent's filter let through; let
// all of them in, as if the child were awaited directly. A request that already arrived stands.
asio::awaitable<void> accept_forwarded_cancellation();

// Runs `op` as a spawnable child coroutine whose result is default-constructible.
template <class T>
asio::awaitable<std::optional<Value<T>>> child(asio::awaitable<T> op) {
    co_await accept_forwarded_cancellation();
    std::optional<Value<T>> out;
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        out.emplace();
    } else {
        out.emplace(co_await std::move(op));
    }
    co_return out;
}

template <class T>
struct GatherState {
    explicit GatherState(std::size_t n) : values(n), signals(n), running(n) {}

    void finish(std::size_t i, std::exception_ptr error, std::optional<T> value) {
        bool first_failure = false;
        bool last = false;
        {
            std::lock_guard lock(mutex);
            if (error) {
                first_failure = !first_error;
                if (first_failure) first_error = std::move(error);
            } else {
                values[i] = std::move(value);
            }
            last = --running == 0;
        }
        if (first_failure || last) wake.set();
        if (last) all_done.set();
    }

    std::mutex mutex;
    std::vector<std::optional<T>> values;
    std::vector<asio::cancellation_signal> signals;  // never resized: signals do not move
    std::size_t running;
    std::exception_ptr first_error;
    Event wake;      // the first failure, or every op done
    Event all_done;  // every op done
};

}  // namespace detail

namespace detail {

// Awaits `op` against `timer`, already set: when the timer fires first, `op` is cancelled and
// awaited, then TimeoutError names `shown`. See with_timeout.
template <class T>
asio::awaitable<T> race_timer(asio::awaitable<T> op, asio::steady_timer& timer, std::chrono::duration<double> shown) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, error, value, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, detail::child(std::move(op)), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (error && order[0] == 1 && !timer_error && is_cancellation(error)) {
        const asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
        if (caller.cancelled() == asio::cancellation_type::none) detail::throw_timeout(shown);
    }
    co_return detail::take<T>(error, value);
}

}  // namespace detail

// Runs `op` with a time limit. When the limit expires first, `op` is cancelled and awaited until
// it has unwound, then TimeoutError("operation timed out after <seconds> seconds") is thrown; an
// `op` that still produces a result, or fails with an error other than cancellation, reports that
// instead. When `op` ends first the timer is cancelled; its result or exception (the very same
// object) passes through. Cancelling the caller cancels `op` (with whatever types the caller's
// filter lets through, as if `op` were awaited directly), awaits it and propagates
// operation_aborted, also when the limit expired at the same time.
// `timeout` must be positive, else (NaN included) std::invalid_argument; +infinity means no limit.
// Other "no limit" values are the caller's to handle (see
// with_optional_timeout).
template <class T>
asio::awaitable<T> with_timeout(asio::awaitable<T> op, std::chrono::duration<double> timeout) {
    const auto limit = detail::timer_duration(timeout);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (limit) {
        timer.expires_after(*limit);
    } else {
        timer.expires_at(asio::steady_timer::time_point::max());  // never fires
    }
    co_return co_await detail::race_timer(std::move(op), timer, timeout);
}

// `op` until `deadline` (see Deadline); without a limit, `op` unbounded. A step the deadline ends
// fails with with_timeout's TimeoutError, naming the whole limit; past the deadline `op` never
// begins and fails so at once (Deadline::begin_step).
template <class T>
asio::awaitable<T> within(asio::awaitable<T> op, Deadline deadline) {
    if (!deadline.limit()) co_return co_await std::move(op);
    (void)deadline.begin_step();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline.at());
    co_return co_await detail::race_timer(std::move(op), timer, *deadline.limit());
}

// with_timeout when `timeout` holds a value; `op` runs without a limit on nullopt.
template <class T>
asio::awaitable<T> with_optional_timeout(asio::awaitable<T> op,
                                         std::optional<std::chrono::duration<double>> timeout) {
    if (timeout) co_return co_await with_timeout(std::move(op), *timeout);
    co_return co_await std::move(op);
}

// Awaits `op` run on `ex` (a strand, usually), and passes the caller's cancellation on to it there.
// Plain co_spawn onto another executor must not be used for this: Boost 1.81 forwards the
// cancellation through a pointer into the caller's slot, which a completion racing the
// cancellation frees before the forwarded signal runs. Here the forwarding owns its signal.
template <class T, class Executor>
asio::awaitable<T> run_on(Executor ex, asio::awaitable<T> op) {
    struct Forward {
        asio::cancellation_signal signal;
    };
    auto forward = std::make_shared<Forward>();
    const auto state = co_await asio::this_coro::cancellation_state;
    auto caller = state.slot();
    struct Detach {
        asio::cancellation_slot slot;
        ~Detach() {
            if (slot.is_connected()) slot.clear();
        }
    } detach{caller};
    if (caller.is_connected()) {
        caller.assign([forward, ex](asio::cancellation_type type) {
            // On `ex`, co_spawn's own forwarding runs inline, while its slot still exists.
            asio::dispatch(ex, [forward, type] { forward->signal.emit(type); });
        });
    }
    auto token = asio::bind_cancellation_slot(forward->signal.slot(), asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
        co_await asio::co_spawn(ex, std::move(op), std::move(token));
    } else {
        co_return co_await asio::co_spawn(ex, std::move(op), std::move(token));
    }
}

// Runs `work` as a coroutine of its own on the caller's executor, beyond the reach of the caller's
// cancellation, and waits for its result or exception. Cancelling the waiting caller (also through
// with_timeout) ends the wait at once with operation_aborted while `work` runs on to its end; its
// outcome is then dropped. `work` may thus outlive the caller: it must own what it uses (capture
// shared_ptr, not references into the caller's frame).
// Like any await, awaiting this in an already cancelled coroutine throws before `work` starts:
// clean-up after a cancellation resets the cancellation state first.
template <class T>
asio::awaitable<T> shielded(asio::awaitable<T> work) {
    auto state = std::make_shared<detail::Outcome<T>>();
    auto ex = co_await asio::this_coro::executor;  // not inline below: see the GCC 12 note on top
    asio::co_spawn(ex, detail::child(std::move(work)),
                   [state](std::exception_ptr error, std::optional<detail::Value<T>> value) {
                       state->error = std::move(error);
                       state->value = std::move(value);
                       state->done.set();
                   });
    std::shared_ptr<detail::Event> done(state, &state->done);  // named: see the GCC 12 note on top
    co_await detail::Event::wait(std::move(done));
    co_return detail::take<T>(state->error, state->value);
}

// Work of the library that only keeps an execution context fit for its later calls, as reading the
// rest of a body so that its connection serves the next request. Such work is pointless once the
// context will carry no further call: whoever knows that (block_on, whose io_context ends with its
// call) says so with end(), and the work stops at once instead of being waited for. Work that must
// run to its end (a sandbox's setup, a rollback) never registers here.
class Housekeeping final : public asio::execution_context::service {
public:
    using key_type = Housekeeping;
    static inline asio::execution_context::id id;

    explicit Housekeeping(asio::execution_context& context) : asio::execution_context::service(context) {}

    // The housekeeping of the context that `executor` belongs to.
    static Housekeeping& of(const asio::any_io_executor& executor);

    // `stop` is called once, when end() comes, on end()'s thread; at once, on this thread, when it
    // came already. It must not block and must not call back into this object.
    void on_end(std::function<void()> stop);
    // The context carries no further call: every stop registered runs now, and any later one at once.
    void end();
    [[nodiscard]] bool ended() const;

private:
    void shutdown() override {}

    mutable std::mutex mutex_;
    bool ended_ = false;
    std::vector<std::function<void()>> stops_;
};

// Runs `op` to its end on an io_context of its own, on the calling thread: how a blocking call of
// the library does asynchronous work without borrowing an executor of the caller's. Never call it
// from an io_context thread. Once `op` has its result, the context's housekeeping ends (see
// Housekeeping): it returns without waiting for it, but waits for work that must run to its end.
template <class T>
T block_on(asio::awaitable<T> op) {
    asio::io_context context;
    std::exception_ptr error;
    std::optional<detail::Value<T>> value;
    asio::co_spawn(context, detail::child(std::move(op)),
                   [&](std::exception_ptr failure, std::optional<detail::Value<T>> result) {
                       error = std::move(failure);
                       value = std::move(result);
                       asio::use_service<Housekeeping>(context).end();
                   });
    context.run();
    return detail::take<T>(error, value);
}

// The library's one worker pool for blocking calls, created on first use with
// min(32, hardware threads + 4) threads. At process exit it drops jobs not yet started and joins
// its threads once the running jobs have returned.
asio::thread_pool& worker_pool();

// Calls `fn` on the worker pool without blocking the caller's executor, and resumes the caller on
// its own executor with the result or the exception (the very same object). `fn` is moved into the
// job and destroyed there before the caller resumes. Cancelling the caller returns at once with
// operation_aborted while the job runs on; its outcome is then dropped, so `fn` must own its data.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");
    auto state = std::make_shared<detail::Outcome<R>>();
    asio::post(worker_pool(), [state, job = std::optional<F>(std::move(fn))]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                std::move(*job)();
                state->value.emplace();
            } else {
                state->value.emplace(std::move(*job)());
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        job.reset();
        state->done.set();
    });
    std::shared_ptr<detail::Event> done(state, &state->done);  // named: see the GCC 12 note on top
    co_await detail::Event::wait(std::move(done));
    co_return detail::take<R>(state->error, state->value);
}

// Runs every op concurrently (each a coroutine of its own on the caller's executor, all started
// before the first wait) and returns their results in the order given. The first failure, in
// order of completion, ends the gather with that exception (the very same object); the other ops
// are not cancelled and run on to their end with their outcomes dropped, so they must own what they
// use. Cancelling the caller cancels the ops still running, awaits them and propagates
// operation_aborted; a second cancellation stops that wait and leaves them unwinding on their own.
// No ops: an empty result at once.
template <class T>
asio::awaitable<std::vector<T>> gather(std::vector<asio::awaitable<T>> ops) {
    static_assert(!std::is_void_v<T>, "gather collects results");
    std::vector<T> results;
    if (ops.empty()) co_return results;
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<detail::GatherState<T>>(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        // The completion handler owns the state: the signal must outlive the child's coroutine.
        asio::co_spawn(ex, detail::child(std::move(ops[i])),
                       asio::bind_cancellation_slot(
                           state->signals[i].slot(),
                           [state, i](std::exception_ptr error, std::optional<T> value) {
                               state->finish(i, std::move(error), std::move(value));
                           }));
    }
    ops.clear();

    std::exception_ptr cancelled;
    try {
        std::shared_ptr<detail::Event> wake(state, &state->wake);  // named: see the GCC 12 note on top
        co_await detail::Event::wait(std::move(wake));
    } catch (...) {
        cancelled = std::current_exception();
    }
    if (cancelled) {
        const asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
        const auto type = caller.cancelled();
        for (auto& signal : state->signals)
            signal.emit(type == asio::cancellation_type::none ? asio::cancellation_type::terminal : type);
        // Wait for them to unwind without clearing the caller's cancellation.
        const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        try {
            std::shared_ptr<detail::Event> all_done(state, &state->all_done);
            co_await detail::Event::wait(std::move(all_done));
        } catch (...) {  // a second cancellation: they unwind on their own
        }
        co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
        std::rethrow_exception(cancelled);
    }

    std::lock_guard lock(state->mutex);
    if (state->first_error) std::rethrow_exception(state->first_error);
    results.reserve(state->values.size());
    for (auto& value : state->values) results.push_back(std::move(*value));
    co_return results;
}

}  // namespace vemo_tools::support
