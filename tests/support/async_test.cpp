/*
 * Tests the coroutine helpers of the async support header: with_timeout and with_optional_timeout,
 * within with a Deadline, shielded, run_blocking, gather, and block_on with its Housekeeping. Each
 * test spawns a coroutine on the fixture's io_context through Task, which records the end and its
 * exception and lets the test emit a cancellation. The test then drives the context with run_until
 * until a flag it watches flips. Trace, Gate and the small helper coroutines show whether an
 * operation began, saw its cancellation, and finished its awaited clean-up before the caller
 * resumed. Results travel back through references to test locals or through shared_ptr.
 */
#include "vemo_tools/support/async.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace vemo_tools::support {
namespace {

using namespace std::chrono_literals;

// Runs `ctx` until `done()` holds. A hang aborts: frames still refer to the test's locals.
void run_until(asio::io_context& ctx, const std::function<bool()>& done) {
    // The cap covers the whole wait, not each turn; every wait in these tests is far shorter than
    // 30 seconds.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the awaited state never came";
            std::abort();
        }
        // run_one_for leaves the context stopped once it runs out of work, so without the restart
        // every later turn would return 0 at once and the loop could only sleep.
        ctx.restart();
        // Runs at most one handler per turn, so done() is checked after each one; an idle turn
        // sleeps 1ms rather than spinning.
        if (ctx.run_one_for(10ms) == 0) std::this_thread::sleep_for(1ms);
    }
}

// A coroutine started on the test's io_context with a cancellation slot the test emits on. An
// emission from outside the context is posted: it must run before the task is destroyed.
struct Task {
    // Its slot is bound to the spawned coroutine, so an emission reaches whatever operation the
    // coroutine is awaiting at the time.
    asio::cancellation_signal signal;
    bool done = false;
    std::exception_ptr error;

    void start(asio::io_context& ctx, asio::awaitable<void> body) {
        asio::co_spawn(ctx, std::move(body),
                       asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr e) {
                           // done is what run_until polls; error keeps whatever ended the
                           // coroutine, cancellations included, for the test to inspect.
                           done = true;
                           error = std::move(e);
                       }));
    }
    // Terminal by default; some tests pass total to check how the caller's filter treats it.
    void cancel(asio::cancellation_type type = asio::cancellation_type::terminal) { signal.emit(type); }
};

// Opened by the test, awaited by coroutines that own it through shared_ptr.
struct Gate {
    // A timer set to time_point::max never expires by itself, so only open's cancel or a
    // cancellation of the waiter wakes it.
    explicit Gate(asio::io_context& ctx) : timer(ctx, asio::steady_timer::time_point::max()) {}

    asio::awaitable<void> wait() {
        // An already open gate returns without waiting, because the cancel that open issued would
        // not reach a wait begun afterwards.
        if (opened) co_return;
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A wake that did not come from open, such as a cancellation of the awaiting coroutine,
        // rethrows the wait's error so the caller sees it fail.
        if (!opened) throw boost::system::system_error(ec);
    }
    void open() {
        // Set before the cancel so the waiters it wakes find the gate open and return normally.
        opened = true;
        timer.cancel();
    }

    asio::steady_timer timer;
    bool opened = false;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    // The timer is made on the coroutine's own executor, so it runs on whatever context the caller
    // uses.
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> forever() {
    const auto ex = co_await asio::this_coro::executor;
    // Never expires: the await ends only through cancellation or the destruction of the frame.
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

// forever with an int result, so it fits where an awaitable<int> is required, as in gather.
asio::awaitable<int> forever_int() {
    co_await forever();
    co_return 0;
}

// What an operation saw of its cancellation.
struct Trace {
    // Set on entry, before the first suspension.
    bool started = false;
    // Whether the exception that ended the wait counts as a cancellation.
    bool cancelled = false;
    bool cleaned_up = false;  // its awaiting clean-up after the cancellation has finished
};

// Waits until cancelled, then runs a clean-up that must await, the way library code does.
asio::awaitable<void> cancellable(std::shared_ptr<Trace> trace) {
    trace->started = true;
    std::exception_ptr failure;
    try {
        // Ends only by an exception, since forever has no other way out.
        co_await forever();
    } catch (...) {
        // Caught into a pointer so the awaits below run outside the handler.
        failure = std::current_exception();
    }
    trace->cancelled = is_cancellation(failure);
    // Without this reset the cancellation already delivered would make the next await fail at
    // once, and the clean-up could not run.
    co_await asio::this_coro::reset_cancellation_state();
    co_await sleep_for(1ms);
    trace->cleaned_up = true;
    // Rethrows the original exception, so the caller sees the cancellation rather than a normal
    // return.
    std::rethrow_exception(failure);
}

asio::awaitable<int> cancellable_int(std::shared_ptr<Trace> trace) {
    co_await cancellable(std::move(trace));
    co_return 0;
}

// Answers a cancellation with a value: the timer's error is caught and the coroutine returns
// normally.
asio::awaitable<int> swallows_cancellation(int value) {
    try {
        co_await forever();
    } catch (const boost::system::system_error&) {
    }
    co_return value;
}

// Completes without ever suspending.
asio::awaitable<int> value_of(int value) {
    co_return value;
}

// A move-only result, to check that the helpers do not need copyable results.
asio::awaitable<std::unique_ptr<int>> make_unique_later(int value) {
    co_await sleep_for(1ms);
    co_return std::make_unique<int>(value);
}

// Fails only after a suspension, so the failure arrives asynchronously rather than at the start.
asio::awaitable<int> throw_later(std::exception_ptr error) {
    co_await sleep_for(1ms);
    std::rethrow_exception(error);
}

// Each test gets its own io_context, a fixture member that outlives the Task locals of the test
// body.
class AsyncTest : public ::testing::Test {
protected:
    asio::io_context ctx;
};

TEST_F(AsyncTest, WithTimeoutExpiryCancelsAndAwaitsTheOperationBeforeThrowing) {
    auto trace = std::make_shared<Trace>();
    Task task;
    bool cleaned_up_before_timeout = false;
    std::string message;
    task.start(ctx, [](std::shared_ptr<Trace> trace, bool& cleaned, std::string& message) -> asio::awaitable<void> {
        try {
            // cancellable never finishes by itself, so only the 20ms limit can end this await.
            co_await with_timeout(cancellable(trace), 20ms);
        } catch (const TimeoutError& e) {
            // Read inside the handler: true means with_timeout awaited the clean-up of the
            // operation before throwing.
            cleaned = trace->cleaned_up;
            message = e.what();
            // Rethrown so task.error holds the TimeoutError.
            throw;
        }
    }(trace, cleaned_up_before_timeout, message));
    run_until(ctx, [&] { return task.done; });

    EXPECT_TRUE(trace->cancelled);
    EXPECT_TRUE(cleaned_up_before_timeout);
    // The 20ms limit is reported in seconds, as 0.02.
    EXPECT_EQ(message, "operation timed out after 0.02 seconds");
    ASSERT_TRUE(task.error);
    // The caller sees a timeout, not a cancellation, even though the operation itself was
    // cancelled.
    EXPECT_FALSE(is_cancellation(task.error));
    EXPECT_TRUE(is_timeout_error(*exception_object(task.error)));

    // An operation that answers the cancellation with a result reports that result.
    int value = 0;
    Task swallowing;
    swallowing.start(ctx, [](int& value) -> asio::awaitable<void> {
        // swallows_cancellation turns the timeout's cancellation into the value 7, which
        // with_timeout is expected to return instead of throwing.
        value = co_await with_timeout(swallows_cancellation(7), 10ms);
    }(value));
    run_until(ctx, [&] { return swallowing.done; });
    EXPECT_FALSE(swallowing.error);
    EXPECT_EQ(value, 7);
}

TEST_F(AsyncTest, WithTimeoutPassesAFasterOutcomeThrough) {
    // A limit of an hour: the test only ends when the timer is cancelled with the operation done.
    std::unique_ptr<int> result;
    bool void_done = false;
    const auto thrown = std::make_exception_ptr(std::runtime_error("boom"));
    std::exception_ptr caught;
    Task task;
    task.start(ctx, [](std::unique_ptr<int>& result, bool& void_done, std::exception_ptr thrown,
                       std::exception_ptr& caught) -> asio::awaitable<void> {
        // A move-only result passes through with_timeout.
        result = co_await with_timeout(make_unique_later(42), 1h);
        // A void operation passes through too.
        co_await with_timeout(sleep_for(1ms), 1h);
        void_done = true;
        try {
            // The operation's own exception reaches the caller, not a TimeoutError.
            co_await with_timeout(throw_later(thrown), 1h);
        } catch (...) {
            caught = std::current_exception();
        }
    }(result, void_done, thrown, caught));
    run_until(ctx, [&] { return task.done; });

    EXPECT_FALSE(task.error);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
    EXPECT_TRUE(void_done);
    EXPECT_EQ(caught, thrown);  // the very same exception object
}

TEST_F(AsyncTest, WithTimeoutCallerCancellationCancelsTheOperation) {
    // Total cancellation reaches the operation when the caller lets it through its filter.
    for (const auto type : {asio::cancellation_type::terminal, asio::cancellation_type::total}) {
        // Labels any failure with the numeric value of the cancellation type being tried.
        SCOPED_TRACE(static_cast<int>(type));
        auto trace = std::make_shared<Trace>();
        Task task;
        bool cleaned_up_before_return = false;
        task.start(ctx, [](std::shared_ptr<Trace> trace, asio::cancellation_type type,
                           bool& cleaned) -> asio::awaitable<void> {
            // Asio's default filter for a spawned coroutine passes only terminal cancellation;
            // enabling total lets the emitted total signal reach with_timeout.
            if (type == asio::cancellation_type::total)
                co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
            std::exception_ptr error;
            try {
                co_await with_timeout(cancellable(trace), 1h);
            } catch (...) {
                error = std::current_exception();
            }
            // Read before rethrowing: true means with_timeout returned only after the clean-up in
            // cancellable had finished.
            cleaned = trace->cleaned_up;
            std::rethrow_exception(error);
        }(trace, type, cleaned_up_before_return));
        // The cancel is emitted only once cancellable is suspended in forever, so it hits a
        // running operation.
        run_until(ctx, [&] { return trace->started; });
        task.cancel(type);
        run_until(ctx, [&] { return task.done; });

        EXPECT_TRUE(is_cancellation(task.error));
        EXPECT_TRUE(trace->cancelled);
        EXPECT_TRUE(cleaned_up_before_return);
    }
}

TEST_F(AsyncTest, WithTimeoutLimits) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero, negative, minus infinity and NaN are each rejected.
    for (const double seconds : {0.0, -1.0, -inf, nan}) {
        SCOPED_TRACE(seconds);
        auto trace = std::make_shared<Trace>();
        Task task;
        // The coroutine from with_timeout is spawned directly, so its rejection lands in
        // task.error.
        task.start(ctx, with_timeout(cancellable(trace), std::chrono::duration<double>(seconds)));
        run_until(ctx, [&] { return task.done; });
        EXPECT_THROW(std::rethrow_exception(task.error), std::invalid_argument);
        // The limit is checked before the operation is ever resumed.
        EXPECT_FALSE(trace->started);
    }

    // A limit beyond the clock's range, an infinite one (no limit), none, and a limit that expires.
    Task task;
    bool optional_expired = false;
    task.start(ctx, [](bool& expired) -> asio::awaitable<void> {
        // 1e300 seconds exceeds steady_clock's range; the check of task.error below requires this
        // to complete without failing.
        co_await with_timeout(sleep_for(1ms), std::chrono::duration<double>(1e300));
        const int eight = co_await with_timeout(value_of(8), std::chrono::duration<double>(
                                                                 std::numeric_limits<double>::infinity()));
        if (eight != 8) throw std::logic_error("wrong value");
        // with_optional_timeout also accepts an infinite limit.
        co_await with_optional_timeout(sleep_for(1ms), std::chrono::duration<double>(
                                                           std::numeric_limits<double>::infinity()));
        // nullopt gives no limit at all.
        co_await with_optional_timeout(sleep_for(1ms), std::nullopt);
        const int seven = co_await with_optional_timeout(value_of(7), std::chrono::duration<double>(1h));
        if (seven != 7) throw std::logic_error("wrong value");
        try {
            // Only this await can be ended by its limit: forever never completes, so the 5ms limit
            // expires and optional_expired records the TimeoutError.
            co_await with_optional_timeout(forever(), 5ms);
        } catch (const TimeoutError&) {
            expired = true;
        }
    }(optional_expired));
    run_until(ctx, [&] { return task.done; });
    EXPECT_FALSE(task.error);
    EXPECT_TRUE(optional_expired);
}

// A step awaited within a deadline that has passed never begins: a socket writes at once, so a step
// begun beside an expired timer would send its request before the cancellation could stop it. The
// peer receives nothing of it, only what the test sends afterwards; the step fails as one the
// deadline ended would.
TEST_F(AsyncTest, WithinBeginsNoStepPastItsDeadline) {
    using asio::ip::tcp;
    // Port 0 lets the system choose a free port; the connection is made synchronously, before the
    // context runs.
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ctx);
    client.connect(acceptor.local_endpoint());
    tcp::socket peer = acceptor.accept();

    // A 1ms deadline, followed by a blocking wait until it has surely passed before the step is
    // awaited.
    const Deadline passed(Seconds(0.001));
    while (!passed.passed()) std::this_thread::sleep_for(1ms);
    auto trace = std::make_shared<Trace>();
    // started is set before the write, so it stays false only if within never resumed the step.
    auto send = [](tcp::socket& socket, std::shared_ptr<Trace> trace) -> asio::awaitable<void> {
        trace->started = true;
        co_await asio::async_write(socket, asio::buffer(std::string_view("request")), asio::use_awaitable);
    };
    std::string message;
    Task task;
    task.start(ctx, [](asio::awaitable<void> step, Deadline deadline, std::string& message) -> asio::awaitable<void> {
        try {
            co_await within(std::move(step), deadline);
        } catch (const TimeoutError& e) {
            message = e.what();
            throw;
        }
    }(send(client, trace), passed, message));
    run_until(ctx, [&] { return task.done; });
    // The step never began.
    EXPECT_FALSE(trace->started);
    // The message gives the deadline's full length, 0.001 seconds.
    EXPECT_EQ(message, "operation timed out after 0.001 seconds");

    // What the peer has received once the test's own bytes arrive.
    asio::write(client, asio::buffer(std::string_view("after")));
    std::string received;
    bool read = false;
    auto read_until_after = [](tcp::socket& socket, std::string& received, bool& read) -> asio::awaitable<void> {
        char buffer[64];
        // TCP may deliver the bytes in pieces, so reading continues until the last five bytes
        // received are "after".
        while (received.size() < 5 || received.compare(received.size() - 5, 5, "after") != 0) {
            const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
            received.append(buffer, n);
        }
        read = true;
    };
    asio::co_spawn(ctx, read_until_after(peer, received, read), asio::detached);
    run_until(ctx, [&] { return read; });
    // Exactly "after": had the step begun, "request" would have been written first and appear
    // ahead of it.
    EXPECT_EQ(received, "after");

    // Without a limit the step runs, whatever the clock says.
    Task unbounded;
    // A default-constructed Deadline sets no limit, so the step runs even though the clock has
    // moved on.
    unbounded.start(ctx, within(send(client, trace), Deadline()));
    run_until(ctx, [&] { return unbounded.done; });
    EXPECT_FALSE(unbounded.error);
    EXPECT_TRUE(trace->started);
}

// Marks its start, holds at the gate, and sets effect only once the gate is opened.
asio::awaitable<void> gated_effect(std::shared_ptr<Gate> gate, std::shared_ptr<Trace> trace,
                                   std::shared_ptr<bool> effect) {
    trace->started = true;
    co_await gate->wait();
    *effect = true;
}

TEST_F(AsyncTest, ShieldedWaitEndsAtOnceWhileTheWorkRunsOn) {
    struct Case {
        const char* name;
        bool through_timeout;
    };
    for (const auto& c : {Case{"caller cancelled", false}, Case{"time limit of the wait", true}}) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>(ctx);
        auto trace = std::make_shared<Trace>();
        auto effect = std::make_shared<bool>(false);
        Task task;
        // The 10ms limit ends the wait here, with no cancel from the test.
        if (c.through_timeout)
            task.start(ctx, with_timeout(shielded(gated_effect(gate, trace, effect)), 10ms));
        else
            task.start(ctx, shielded(gated_effect(gate, trace, effect)));
        run_until(ctx, [&] { return trace->started; });
        // Only the caller-cancelled case emits a cancellation; the other ends through its time
        // limit.
        if (!c.through_timeout) task.cancel();
        run_until(ctx, [&] { return task.done; });

        ASSERT_TRUE(task.error);
        // A caller cancellation surfaces as a cancellation, a time limit as a TimeoutError, never
        // both.
        EXPECT_EQ(is_cancellation(task.error), !c.through_timeout);
        EXPECT_EQ(is_timeout_error(*exception_object(task.error)), c.through_timeout);
        EXPECT_FALSE(*effect);  // the wait ended while the work was still held at the gate

        // Opening the gate lets the shielded work finish; effect turning true shows the work kept
        // running after its waiter left, and nothing stays held at the gate into the next round.
        gate->open();
        run_until(ctx, [&] { return *effect; });
    }
}

// With no cancellation and no limit, shielded passes on the work's value, void completion or
// exception.
TEST_F(AsyncTest, ShieldedDeliversTheWorkOutcome) {
    std::unique_ptr<int> value;
    const auto thrown = std::make_exception_ptr(std::runtime_error("teardown failed"));
    std::exception_ptr caught;
    Task task;
    task.start(ctx, [](std::unique_ptr<int>& value, std::exception_ptr thrown,
                       std::exception_ptr& caught) -> asio::awaitable<void> {
        value = co_await shielded(make_unique_later(5));
        co_await shielded(sleep_for(1ms));
        try {
            co_await shielded(throw_later(thrown));
        } catch (...) {
            caught = std::current_exception();
        }
    }(value, thrown, caught));
    run_until(ctx, [&] { return task.done; });
    EXPECT_FALSE(task.error);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 5);
    // The same exception object that throw_later rethrew.
    EXPECT_EQ(caught, thrown);
}

asio::awaitable<void> rollback(std::shared_ptr<bool> rolled_back) {
    co_await sleep_for(1ms);
    *rolled_back = true;
}

// The clean-up pattern: catch into an exception_ptr, leave the handler, reset, await, rethrow.
asio::awaitable<void> fail_then_roll_back(bool reset, std::shared_ptr<Trace> trace,
                                          std::shared_ptr<bool> rolled_back,
                                          std::shared_ptr<std::exception_ptr> rollback_error,
                                          std::shared_ptr<std::exception_ptr> failure) {
    trace->started = true;
    try {
        co_await forever();
    } catch (...) {
        *failure = std::current_exception();
    }
    // The reset is made in one round and skipped in the other, to compare the two.
    if (reset) co_await asio::this_coro::reset_cancellation_state();
    try {
        // The rollback is shielded and given a 30-second limit, so it runs only if an await is
        // allowed at this point.
        co_await with_timeout(shielded(rollback(rolled_back)), 30s);  // a limit it never meets
    } catch (...) {
        *rollback_error = std::current_exception();
    }
    // The original cancellation is rethrown whatever the rollback did.
    std::rethrow_exception(*failure);
}

TEST_F(AsyncTest, CleanupAfterCancellationAwaitsOnlyAfterResettingTheCancellationState) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "no reset");
        auto trace = std::make_shared<Trace>();
        auto rolled_back = std::make_shared<bool>(false);
        auto rollback_error = std::make_shared<std::exception_ptr>();
        auto failure = std::make_shared<std::exception_ptr>();
        Task task;
        task.start(ctx, fail_then_roll_back(reset, trace, rolled_back, rollback_error, failure));
        run_until(ctx, [&] { return trace->started; });
        // Emitted once the coroutine waits in forever.
        task.cancel();
        run_until(ctx, [&] { return task.done; });

        EXPECT_EQ(task.error, *failure);  // the cancellation travels on unchanged
        EXPECT_TRUE(is_cancellation(task.error));
        // The rollback ran only in the round that reset the cancellation state.
        EXPECT_EQ(*rolled_back, reset);
        EXPECT_EQ(is_cancellation(*rollback_error), !reset);  // without the reset the await is refused
    }
}

TEST_F(AsyncTest, RunBlockingRunsOnAWorkerAndResumesOnTheCallersThread) {
    std::thread::id worker;
    std::thread::id resumed;
    std::unique_ptr<int> result;
    const auto thrown = std::make_exception_ptr(std::runtime_error("blocking call failed"));
    std::exception_ptr caught;
    Task task;
    task.start(ctx, [](std::thread::id& worker, std::thread::id& resumed, std::unique_ptr<int>& result,
                       std::exception_ptr thrown, std::exception_ptr& caught) -> asio::awaitable<void> {
        // A move-only function with a move-only result.
        // Lambdas are named: GCC 12 destroys a lambda temporary of a co_await expression twice.
        auto move_only = [owned = std::make_unique<int>(3), &worker]() mutable {
            worker = std::this_thread::get_id();
            return std::move(owned);
        };
        // The job's move-only result comes back to the coroutine.
        result = co_await run_blocking(std::move(move_only));
        // Recorded after the await, to check where the coroutine resumed.
        resumed = std::this_thread::get_id();
        auto nothing = [] {};
        co_await run_blocking(nothing);
        // Declared to return int; the body only throws.
        auto failing = [thrown]() -> int { std::rethrow_exception(thrown); };
        try {
            co_await run_blocking(failing);
        } catch (...) {
            caught = std::current_exception();
        }
    }(worker, resumed, result, thrown, caught));
    run_until(ctx, [&] { return task.done; });

    EXPECT_FALSE(task.error);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 3);
    // A real thread id, distinct from the test's thread.
    EXPECT_NE(worker, std::thread::id());
    EXPECT_NE(worker, std::this_thread::get_id());
    // The test's thread is the one running the context, so equality means the coroutine resumed on
    // the context.
    EXPECT_EQ(resumed, std::this_thread::get_id());
    EXPECT_EQ(caught, thrown);
}

TEST_F(AsyncTest, RunBlockingCancellationReturnsAtOnceWhileTheJobRunsOn) {
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<int>>();
    auto started = std::make_shared<std::atomic<bool>>(false);
    Task task;
    task.start(ctx, [](std::shared_future<void> release, std::shared_ptr<std::promise<int>> finished,
                       std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<void> {
        // The job blocks on release until the test sets it after the cancellation, so the cancel
        // is certain to arrive while the job runs.
        auto job = [release, finished, started] {
            *started = true;
            release.wait();
            finished->set_value(1);
        };
        co_await run_blocking(std::move(job));
    }(release->get_future().share(), finished, started));
    // An atomic, since the worker thread sets it.
    run_until(ctx, [&] { return started->load(); });
    task.cancel();
    run_until(ctx, [&] { return task.done; });
    EXPECT_TRUE(is_cancellation(task.error));

    auto job = finished->get_future();
    // The job still blocks: the cancelled await returned without waiting for it.
    EXPECT_EQ(job.wait_for(0s), std::future_status::timeout);  // still blocked
    release->set_value();
    // Once released, the job finishes normally on its worker.
    ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(job.get(), 1);
}

TEST_F(AsyncTest, RunBlockingCancellationRacingCompletionEndsOneWayOrTheOther) {
    // Two hundred rounds vary whether the cancellation lands before or after the job's result.
    for (int round = 0; round < 200; ++round) {
        int value = 0;
        Task task;
        task.start(ctx, [](int& value, int round) -> asio::awaitable<void> {
            auto next = [round] { return round + 1; };
            value = co_await run_blocking(next);
        }(value, round));
        ctx.restart();
        // Starts the coroutine and hands the job to a worker without blocking.
        ctx.poll();
        // On even rounds the test yields, giving the worker a chance to finish before the cancel.
        if (round % 2 == 0) std::this_thread::yield();
        task.cancel();
        run_until(ctx, [&] { return task.done; });
        ctx.restart();
        ctx.poll();  // an emission that came after the end must not outlive the task's signal
        // Either ending is accepted: a cancellation, or the job's own result, round + 1.
        if (task.error)
            EXPECT_TRUE(is_cancellation(task.error));
        else
            EXPECT_EQ(value, round + 1);
    }
}

// A result type without a default constructor.
struct Tagged {
    // No default constructor, so gather cannot have default-constructed its results.
    explicit Tagged(int v) : value(v) {}
    int value;
};

asio::awaitable<Tagged> after_next(int i, std::shared_ptr<std::vector<std::shared_ptr<Gate>>> gates,
                                   std::shared_ptr<std::vector<int>> finished) {
    // Every op but the last waits on its own gate.
    if (i + 1 < static_cast<int>(gates->size())) co_await (*gates)[i]->wait();
    finished->push_back(i);
    // Finishing opens the gate of the previous op, so with n = 4 the ops end in the order 3, 2, 1,
    // 0.
    if (i > 0) (*gates)[i - 1]->open();
    co_return Tagged(i);
}

TEST_F(AsyncTest, GatherKeepsTheGivenOrderWhateverTheCompletionOrder) {
    constexpr int n = 4;
    auto gates = std::make_shared<std::vector<std::shared_ptr<Gate>>>();
    for (int i = 0; i < n; ++i) gates->push_back(std::make_shared<Gate>(ctx));
    auto finished = std::make_shared<std::vector<int>>();
    std::vector<int> values;
    bool empty_gathered = false;
    Task task;
    task.start(ctx, [](auto gates, auto finished, std::vector<int>& values,
                       bool& empty_gathered) -> asio::awaitable<void> {
        // An empty list must gather to an empty result.
        const auto none = co_await gather(std::vector<asio::awaitable<int>>{});
        empty_gathered = none.empty();
        std::vector<asio::awaitable<Tagged>> ops;
        for (int i = 0; i < n; ++i) ops.push_back(after_next(i, gates, finished));
        // The results come back in the order the ops were given, whatever the order they finished
        // in.
        for (auto& t : co_await gather(std::move(ops))) values.push_back(t.value);
    }(gates, finished, values, empty_gathered));
    run_until(ctx, [&] { return task.done; });

    EXPECT_FALSE(task.error);
    EXPECT_TRUE(empty_gathered);
    EXPECT_EQ(*finished, (std::vector<int>{3, 2, 1, 0}));
    EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3}));
}

asio::awaitable<int> gated_value(std::shared_ptr<Gate> gate, int value, std::shared_ptr<std::vector<int>> done) {
    co_await gate->wait();
    done->push_back(value);
    co_return value;
}

asio::awaitable<int> gated_failure(std::shared_ptr<Gate> gate, std::exception_ptr error,
                                   std::shared_ptr<std::vector<int>> done) {
    co_await gate->wait();
    done->push_back(-1);
    std::rethrow_exception(error);
}

TEST_F(AsyncTest, GatherFirstFailureEndsTheGatherWhileTheOthersRunOn) {
    auto gate = std::make_shared<Gate>(ctx);
    auto done = std::make_shared<std::vector<int>>();
    const auto first = std::make_exception_ptr(std::runtime_error("first"));
    const auto second = std::make_exception_ptr(std::runtime_error("second"));
    Task task;
    task.start(ctx, [](auto gate, auto done, auto first, auto second) -> asio::awaitable<void> {
        std::vector<asio::awaitable<int>> ops;
        ops.push_back(gated_value(gate, 1, done));
        // Fails after 1ms while the other three are still held at the closed gate.
        ops.push_back(throw_later(first));
        ops.push_back(gated_failure(gate, second, done));
        ops.push_back(gated_value(gate, 2, done));
        co_await gather(std::move(ops));
    }(gate, done, first, second));
    run_until(ctx, [&] { return task.done; });

    // gather fails with that first exception object itself.
    EXPECT_EQ(task.error, first);
    // None of the others had finished when gather ended.
    EXPECT_TRUE(done->empty());
    gate->open();
    run_until(ctx, [&] { return done->size() == 3; });  // not cancelled; the later failure is dropped
    EXPECT_EQ(*done, (std::vector<int>{1, -1, 2}));
}

TEST_F(AsyncTest, GatherCallerCancellationCancelsTheRunningOps) {
    std::vector<std::shared_ptr<Trace>> traces{std::make_shared<Trace>(), std::make_shared<Trace>()};
    bool unwound_before_return = false;
    Task task;
    task.start(ctx, [](std::vector<std::shared_ptr<Trace>> traces, bool& unwound) -> asio::awaitable<void> {
        std::vector<asio::awaitable<int>> ops;
        // Completes at once, so only the two cancellable ops are still running when the cancel
        // arrives.
        ops.push_back(value_of(1));
        for (const auto& t : traces) ops.push_back(cancellable_int(t));
        std::exception_ptr error;
        try {
            co_await gather(std::move(ops));
        } catch (...) {
            error = std::current_exception();
        }
        // True only if both ops had finished their clean-up before gather rethrew.
        unwound = traces[0]->cleaned_up && traces[1]->cleaned_up;
        std::rethrow_exception(error);
    }(traces, unwound_before_return));
    // The cancel waits until both ops are suspended in forever.
    run_until(ctx, [&] { return traces[0]->started && traces[1]->started; });
    task.cancel();
    run_until(ctx, [&] { return task.done; });

    EXPECT_TRUE(is_cancellation(task.error));
    EXPECT_TRUE(traces[0]->cancelled && traces[1]->cancelled);
    EXPECT_TRUE(unwound_before_return);
}

asio::awaitable<int> nested_gather() {
    std::vector<asio::awaitable<int>> ops;
    ops.push_back(forever_int());
    // A shielded op inside a nested gather, so the destruction test covers frames in both.
    ops.push_back(shielded(forever_int()));
    const auto values = co_await gather(std::move(ops));
    co_return static_cast<int>(values.size());
}

TEST(AsyncFrames, DestroyingTheContextWithSuspendedOperationsIsSafe) {
    auto release = std::make_shared<std::promise<void>>();
    auto job_done = std::make_shared<std::promise<void>>();
    auto job_started = std::make_shared<std::atomic<bool>>(false);
    auto ctx = std::make_unique<asio::io_context>();
    {
        std::vector<asio::awaitable<int>> ops;
        // One of each helper, left suspended when the context is destroyed.
        ops.push_back(with_timeout(forever_int(), 1h));
        ops.push_back(shielded(forever_int()));
        ops.push_back(run_blocking([release = release->get_future().share(), job_done, job_started] {
            *job_started = true;
            release.wait();
            job_done->set_value();
            return 1;
        }));
        ops.push_back(nested_gather());
        asio::co_spawn(*ctx, gather(std::move(ops)), asio::detached);
    }
    // Waits until the worker runs the job, so run_blocking has work in flight.
    run_until(*ctx, [&] { return job_started->load(); });
    // Lets the remaining ops reach their suspension points.
    ctx->poll();
    ctx.reset();  // every suspended frame is destroyed here

    release->set_value();  // the job completes into an outcome nobody waits for
    // The job still finishes: its worker was not stopped together with the context.
    ASSERT_EQ(job_done->get_future().wait_for(30s), std::future_status::ready);
}

// Work a call leaves running that must end: it outlives the call by a few turns of the context,
// then begins housekeeping, which the call's end stops at once.
asio::awaitable<void> setup_outliving_the_call(bool& done, bool& late_stop_ran) {
    const auto ex = co_await asio::this_coro::executor;
    // Three posts, so the setup ends a few turns of the context after the call has its result.
    for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    // Registered after the call's end; late_stop_ran shows that a callback registered this late
    // still runs.
    Housekeeping::of(ex).on_end([&late_stop_ran] { late_stop_ran = true; });
    done = true;
}

// block_on returns once its call has a result, a value or an exception: the housekeeping of its
// io_context (work that only keeps the context fit for later calls) stops then rather than being
// awaited, while other work the call left running, a setup that must end, is still awaited. The
// housekeeping here would hold the context for a minute.
TEST(BlockOn, EndsTheHousekeepingOfItsContextOnceTheCallHasAResult) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the call fails" : "the call returns");
        bool stopped = false;
        bool expired = false;
        bool setup_done = false;
        bool late_stop_ran = false;
        auto call = [&]() -> asio::awaitable<int> {
            const auto ex = co_await asio::this_coro::executor;
            // Shared so the handlers keep the timer alive after the call returns.
            auto timer = std::make_shared<asio::steady_timer>(ex, 60s);
            // A cancellation sets stopped; expiry after 60 seconds would set expired instead.
            timer->async_wait([&stopped, &expired, timer](boost::system::error_code ec) { (ec ? stopped : expired) = true; });
            // The end callback posts the cancel onto the timer's executor rather than cancelling
            // in place.
            Housekeeping::of(ex).on_end([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
            // Detached, so the call itself never awaits it; the checks below expect it to have run
            // to its end when block_on returns.
            asio::co_spawn(ex, setup_outliving_the_call(setup_done, late_stop_ran), asio::detached);
            // The failure comes after both registrations, so the failing path must end the
            // housekeeping too.
            if (fails) throw std::runtime_error("the call failed");
            co_return 42;
        };
        if (fails) {
            EXPECT_THROW(block_on(call()), std::runtime_error);
        } else {
            EXPECT_EQ(block_on(call()), 42);
        }
        // The timer was cancelled, not left to run for its minute.
        EXPECT_TRUE(stopped);
        EXPECT_FALSE(expired);
        EXPECT_TRUE(setup_done);
        EXPECT_TRUE(late_stop_ran);
    }
}

}  // namespace
}  // namespace vemo_tools::support
