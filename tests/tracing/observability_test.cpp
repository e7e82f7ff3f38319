/*
 * Tests the tracing helpers of the code interpreter: the fixed span names and attribute keys,
 * set_current_span_attributes, and traced, which wraps either a synchronous callable or an asio
 * awaitable in a span. Each test installs a ScopedRecorder, runs traced, then inspects the
 * recorded names, parents, attributes, status and exception events. The cases cover success,
 * failures passing through as the same object, cancellation, a suspended frame being destroyed,
 * nesting, no provider, a provider whose spans throw, interleaved coroutines and work sent to a
 * worker pool. Awaitables are driven either by block_on or by an explicit io_context.
 */
#include "vemo_tools/code_interpreter/observability.hpp"

#include "tests/tracing/scoped_recorder.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/errors.hpp"

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace vemo_tools::code_interpreter {
namespace {

namespace asio = boost::asio;
namespace otel = sdk::otel;
using otel::AttributeValue;
using otel::TraceContext;
using testing::ScopedRecorder;
using Attrs = std::vector<std::pair<std::string, AttributeValue>>;

using vemo_tools::support::block_on;

// Every string is compared in full, so renaming any name or key makes this test fail.
TEST(SpanVocabulary, NamesAndKeysAreExactlyTheFourteenStrings) {
    const std::vector<std::string_view> names = {
        SpanName::TEMPLATE_BUILD, SpanName::CREATE,   SpanName::EXECUTE_CODE, SpanName::EXECUTE_COMMAND,
        SpanName::UPLOAD,         SpanName::DOWNLOAD, SpanName::TERMINATE};
    EXPECT_THAT(names, ::testing::ElementsAre("qz_sandbox.template.build", "qz_sandbox.sandbox.create",
                                              "qz_sandbox.execute_code", "qz_sandbox.execute_command",
                                              "qz_sandbox.file.upload", "qz_sandbox.file.download",
                                              "qz_sandbox.sandbox.terminate"));
    const std::vector<std::string_view> keys = {
        SpanAttr::BACKEND,    SpanAttr::SANDBOX_ID,  SpanAttr::TEMPLATE_ID, SpanAttr::FILE_PATH,
        SpanAttr::FILE_COUNT, SpanAttr::TOTAL_BYTES, SpanAttr::STATUS};
    EXPECT_THAT(
        keys, ::testing::ElementsAre("qz_sandbox.backend", "qz_sandbox.sandbox_id", "qz_sandbox.template_id",
                                     "qz_sandbox.file_path", "qz_sandbox.file_count",
                                     "qz_sandbox.total_bytes", "qz_sandbox.status"));
    EXPECT_EQ(TRACER_NAME, "vemo_tools.code_interpreter");
    // tracer() hands out a tracer whose name is TRACER_NAME, and recorded spans carry that name as
    // tracer_name.
    EXPECT_EQ(tracer().name(), TRACER_NAME);
}

TEST(SetCurrentSpanAttributes, SetsOnlyValuesThatAreNotNoneOnARecordingSpan) {
    struct Case {
        const char* name;
        SpanAttributes attrs;
        Attrs expected;
    };
    // The cases show the rules: std::nullopt values are skipped; false, 0, an empty string and 0.0
    // are still set; the list order is kept; an empty list sets nothing.
    const std::vector<Case> cases = {
        {"none skipped",
         {{SpanAttr::STATUS, "success"}, {SpanAttr::SANDBOX_ID, std::nullopt}},
         {{"qz_sandbox.status", "success"}}},
        {"false, zero and empty are set",
         {{SpanAttr::FILE_COUNT, 0}, {SpanAttr::BACKEND, ""}, {"flag", false}, {SpanAttr::TOTAL_BYTES, 0.0}},
         {{"qz_sandbox.file_count", 0},
          {"qz_sandbox.backend", ""},
          {"flag", false},
          {"qz_sandbox.total_bytes", 0.0}}},
        {"order kept",
         {{SpanAttr::TOTAL_BYTES, std::size_t{10}}, {SpanAttr::FILE_COUNT, 1}},
         {{"qz_sandbox.total_bytes", 10}, {"qz_sandbox.file_count", 1}}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedRecorder recorder;
        // The span is started straight on the tracer and never ended, so it is the recorder's
        // first span in each loop iteration.
        const TraceContext current(tracer().start_span("s"));
        set_current_span_attributes(current, c.attrs);
        // A size_t of 10 compares equal to 10 because AttributeValue stores every integer as
        // int64.
        EXPECT_EQ(recorder->spans().at(0).attributes, c.expected);
    }
}

TEST(SetCurrentSpanAttributes, SetsNothingWithoutARecordingSpan) {
    ScopedRecorder recorder;
    // No current span at all.
    set_current_span_attributes(TraceContext(), {{SpanAttr::STATUS, "success"}});
    // A span that no longer records.
    const TraceContext ended(tracer().start_span("ended"));
    // Once ended, the span stops recording, so the call on the next line leaves its attributes
    // empty.
    ended.span()->end();
    set_current_span_attributes(ended, {{SpanAttr::STATUS, "success"}});
    EXPECT_TRUE(recorder->spans().at(0).attributes.empty());
    // Tracing off: the span handed out does not record.
    otel::set_tracer_provider(nullptr);
    const TraceContext off(tracer().start_span("off"));
    set_current_span_attributes(off, {{SpanAttr::STATUS, "success"}});
    EXPECT_EQ(recorder->spans().size(), 1u);
}

TEST(Traced, SynchronousCallReturnsTheValueInsideItsSpan) {
    ScopedRecorder recorder;
    // traced takes the span name, the static attributes, a parent context ({} means none) and the
    // operation; the nullopt SANDBOX_ID is dropped.
    const int result =
        traced(SpanName::TEMPLATE_BUILD,
               {{SpanAttr::BACKEND, "e2b"}, {SpanAttr::SANDBOX_ID, std::nullopt}, {SpanAttr::FILE_COUNT, 3}},
               {}, [&](const TraceContext& span) {
                   EXPECT_TRUE(span.is_recording());
                   // The span is already recorded and still open while the operation runs.
                   EXPECT_EQ(recorder->spans().size(), 1u);
                   EXPECT_FALSE(recorder->spans().at(0).ended);
                   set_current_span_attributes(span, {{SpanAttr::STATUS, "success"}});
                   return 42;
               });
    EXPECT_EQ(result, 42);
    const auto spans = recorder->spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, "qz_sandbox.template.build");
    EXPECT_EQ(spans[0].tracer_name, "vemo_tools.code_interpreter");
    // Passing an empty parent context gives a root span.
    EXPECT_FALSE(spans[0].parent_span_id);
    EXPECT_EQ(spans[0].attributes, (Attrs{{"qz_sandbox.backend", "e2b"},
                                          {"qz_sandbox.file_count", 3},
                                          {"qz_sandbox.status", "success"}}));
    EXPECT_TRUE(spans[0].ended);
    // On success the status stays unset and no exception event is added.
    EXPECT_EQ(spans[0].status, otel::Status::unset);
    EXPECT_TRUE(spans[0].events.empty());
}

// Runs `call` (which must throw `error` through traced) and checks the caller gets that very object
// and the span recorded it.
template <class Call>
void expect_same_exception_recorded(const ScopedRecorder& recorder, const std::exception_ptr& error,
                                    Call call) {
    // The caught object's address is compared with the one inside `error`, so a copy of the
    // exception would fail the check.
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_EQ(&e, support::exception_object(error));
    }
    const auto spans = recorder->spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_TRUE(spans[0].ended);
    EXPECT_EQ(spans[0].status, otel::Status::error);
    // The status description uses the short type name and the message, while the event keeps the
    // fully qualified type name.
    EXPECT_EQ(spans[0].status_description, "TimeoutError: too slow");
    EXPECT_EQ(spans[0].events,
              (std::vector<otel::ExceptionEvent>{{"vemo_tools::support::TimeoutError", "too slow"}}));
}

TEST(Traced, FailurePassesThroughAsTheSameObjectAfterTheSpanRecordedIt) {
    // Both paths rethrow this single exception_ptr, so object identity is checked for the
    // synchronous form and for the awaitable form.
    const auto error = std::make_exception_ptr(support::TimeoutError("too slow"));
    {
        ScopedRecorder recorder;
        expect_same_exception_recorded(recorder, error, [&] {
            traced(SpanName::TERMINATE, {}, {}, [&](const TraceContext&) { std::rethrow_exception(error); });
        });
    }
    {
        ScopedRecorder recorder;
        expect_same_exception_recorded(recorder, error, [&] {
            block_on(traced(SpanName::TERMINATE, {}, {}, [&](TraceContext) -> asio::awaitable<void> {
                // The post suspends once, so the throw happens after a resumption rather than in
                // the first run of the coroutine.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                std::rethrow_exception(error);
            }));
        });
    }
}

TEST(Traced, AwaitableReturnsTheValueWithTheSpanOpenAcrossSuspensions) {
    ScopedRecorder recorder;
    const auto value =
        block_on(traced(SpanName::EXECUTE_CODE, {{SpanAttr::BACKEND, "opensandbox"}}, {},
                   [&](TraceContext span) -> asio::awaitable<std::string> {
                       // Three suspensions; the span must stay recording after each of them.
                       for (int i = 0; i < 3; ++i) {
                           co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                           EXPECT_TRUE(span.is_recording());
                       }
                       set_current_span_attributes(span, {{SpanAttr::STATUS, "success"}});
                       co_return "out";
                   }));
    EXPECT_EQ(value, "out");
    const auto spans = recorder->spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, "qz_sandbox.execute_code");
    EXPECT_EQ(spans[0].attributes,
              (Attrs{{"qz_sandbox.backend", "opensandbox"}, {"qz_sandbox.status", "success"}}));
    EXPECT_TRUE(spans[0].ended);
}

// The one-hour timer keeps the coroutine suspended until it is cancelled or its frame is
// destroyed. The TraceContext parameter matches the operation signature that traced expects.
asio::awaitable<void> wait_long(TraceContext) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(Traced, CancellationWhileSuspendedEndsTheSpan) {
    ScopedRecorder recorder;
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    bool completed = false;
    asio::co_spawn(io, traced(SpanName::EXECUTE_COMMAND, {}, {}, wait_long),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       outcome = e;
                       completed = true;
                   }));
    // poll runs the coroutine up to the timer wait, so its span exists and has not ended yet.
    io.poll();
    ASSERT_EQ(recorder->spans().size(), 1u);
    EXPECT_FALSE(recorder->spans()[0].ended);

    // Terminal cancellation aborts the timer wait, and the coroutine finishes with a cancellation
    // exception. The span ends with error status and exactly one exception event.
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(completed);
    EXPECT_TRUE(support::is_cancellation(outcome));
    const auto span = recorder->spans().at(0);
    EXPECT_TRUE(span.ended);
    EXPECT_EQ(span.status, otel::Status::error);
    EXPECT_EQ(span.events.size(), 1u);
}

TEST(Traced, AbandonedSuspendedAwaitableEndsItsSpan) {
    ScopedRecorder recorder;
    {
        asio::io_context io;
        // detached: no handler ever sees how the coroutine finishes.
        asio::co_spawn(io, traced(SpanName::DOWNLOAD, {}, {}, wait_long), asio::detached);
        io.poll();
        EXPECT_FALSE(recorder->spans().at(0).ended);
    }  // the suspended frame is destroyed with its io_context
    const auto span = recorder->spans().at(0);
    EXPECT_TRUE(span.ended);
    // Destroying the suspended frame ends the span without marking it as an error.
    EXPECT_EQ(span.status, otel::Status::unset);
}

// traced returns a lazy awaitable: the span opens only when it is run, so destroying it unstarted
// opens no span and never calls the operation.
TEST(Traced, AwaitableNeverRunOpensNoSpanAndNeverCallsTheOperation) {
    ScopedRecorder recorder;
    bool called = false;
    {
        auto pending = traced(SpanName::UPLOAD, {{SpanAttr::BACKEND, "e2b"}}, {},
                              [&](TraceContext) -> asio::awaitable<int> {
                                  called = true;
                                  co_return 1;
                              });
    }
    EXPECT_FALSE(called);
    EXPECT_TRUE(recorder->spans().empty());
}

TEST(Traced, NestedCallsOpenChildSpans) {
    ScopedRecorder recorder;
    block_on(traced(SpanName::EXECUTE_CODE, {}, {}, [](TraceContext outer) -> asio::awaitable<void> {
        // Named, not braced or lambda temporaries in the co_await: GCC 12 destroys those twice.
        auto upload = [](TraceContext) -> asio::awaitable<void> { co_return; };
        SpanAttributes no_attrs;
        co_await traced(SpanName::UPLOAD, std::move(no_attrs), outer, std::move(upload));
        // A synchronous step under the same parent.
        traced(SpanName::DOWNLOAD, {}, outer, [](const TraceContext&) {});
    }));
    const auto spans = recorder->spans();
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_FALSE(spans[0].parent_span_id);
    // Spans are listed in start order, so indexes 1 and 2 are the two children of span 0, in the
    // same trace.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(spans[i].parent_span_id, spans[0].context.span_id);
        EXPECT_EQ(spans[i].context.trace_id, spans[0].context.trace_id);
    }
    EXPECT_EQ(spans[1].name, SpanName::UPLOAD);
    EXPECT_EQ(spans[2].name, SpanName::DOWNLOAD);
}

TEST(Traced, WithoutProviderTheOperationRunsUnchanged) {
    // No recorder is installed here, so the test relies on no provider being set.
    ASSERT_EQ(otel::get_tracer_provider(), nullptr);
    const auto error = std::make_exception_ptr(std::runtime_error("plain"));
    EXPECT_EQ(traced(SpanName::CREATE, {{SpanAttr::BACKEND, "e2b"}}, {},
                     [](const TraceContext& span) {
                         // Without a provider the operation still gets a span, but it does not
                         // record; values and exceptions pass through unchanged.
                         EXPECT_FALSE(span.is_recording());
                         return 5;
                     }),
              5);
    try {
        block_on(traced(SpanName::CREATE, {}, {}, [&](TraceContext) -> asio::awaitable<void> {
            std::rethrow_exception(error);
            co_return;
        }));
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_EQ(&e, support::exception_object(error));
    }
}

// A host provider whose spans refuse attributes.
struct RefusingSpan final : otel::Span {
    bool ended = false;
    std::vector<std::string> events;
    otel::Status status = otel::Status::unset;
    bool is_recording() const noexcept override { return !ended; }
    otel::SpanContext context() const noexcept override { return {}; }
    void set_attribute(std::string_view, AttributeValue) override { throw std::invalid_argument("refused"); }
    void set_status(otel::Status s, std::string_view) override { status = s; }
    void end() noexcept override { ended = true; }
    void add_exception_event(std::string_view type, std::string_view) override { events.emplace_back(type); }
};
struct RefusingProvider final : otel::TracerProvider {
    // Only the most recently started span is kept, so after two traced calls it is the second
    // call's span.
    std::shared_ptr<RefusingSpan> last;
    std::shared_ptr<otel::Span> start_span(std::string_view, std::string_view,
                                           const otel::SpanContext&) override {
        last = std::make_shared<RefusingSpan>();
        return last;
    }
};

// traced starts the span and then sets the static attributes before it calls the operation. A
// throw at that step escapes, the span ends with error status and an exception event, and the
// operation is never called.
TEST(Traced, FailureWhileSettingStaticAttributesEndsTheSpanBeforeTheOperationRuns) {
    const auto provider = std::make_shared<RefusingProvider>();
    otel::set_tracer_provider(provider);
    bool called = false;
    EXPECT_THROW(traced(SpanName::CREATE, {{SpanAttr::BACKEND, "e2b"}}, {},
                        [&](const TraceContext&) { called = true; }),
                 std::invalid_argument);
    EXPECT_THROW(block_on(traced(SpanName::CREATE, {{SpanAttr::BACKEND, "e2b"}}, {},
                            [&](TraceContext) -> asio::awaitable<void> {
                                called = true;
                                co_return;
                            })),
                 std::invalid_argument);
    // Clears the global provider that this test installed.
    otel::set_tracer_provider(nullptr);
    EXPECT_FALSE(called);
    ASSERT_TRUE(provider->last);
    EXPECT_TRUE(provider->last->ended);
    EXPECT_EQ(provider->last->status, otel::Status::error);
    // One event, with the standard type name, because `last` holds only the second call's span.
    EXPECT_EQ(provider->last->events, std::vector<std::string>{"std::invalid_argument"});
}

// Two traced coroutines on one thread take turns; each sets attributes on its own span only.
TEST(Traced, InterleavedCoroutinesOnOneThreadKeepTheirOwnSpans) {
    ScopedRecorder recorder;
    asio::io_context io;
    std::vector<std::string> steps;
    // Each call builds a separate traced awaitable; `id` is captured by value so each coroutine
    // keeps its own copy.
    const auto op = [&](std::string id) {
        return traced(SpanName::EXECUTE_CODE, {{SpanAttr::BACKEND, "e2b"}}, {},
                      [&steps, id](TraceContext span) -> asio::awaitable<void> {
                          asio::steady_timer timer(co_await asio::this_coro::executor);
                          set_current_span_attributes(span, {{SpanAttr::SANDBOX_ID, id}});
                          for (int round = 0; round < 3; ++round) {
                              steps.push_back(id + std::to_string(round));
                              set_current_span_attributes(span, {{SpanAttr::FILE_COUNT, round}});
                              timer.expires_after(std::chrono::milliseconds(1));
                              // The 1 ms waits make the two coroutines take turns on the single
                              // thread.
                              co_await timer.async_wait(asio::use_awaitable);
                          }
                          set_current_span_attributes(span, {{SpanAttr::STATUS, id + "-done"}});
                      });
    };
    asio::co_spawn(io, op("a"), asio::detached);
    asio::co_spawn(io, op("b"), asio::detached);
    io.run();
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[0], "a0");
    EXPECT_EQ(steps[1], "b0");  // both spans were open at once
    const auto spans = recorder->spans();
    ASSERT_EQ(spans.size(), 2u);
    for (const auto& [span, id] : {std::pair{spans[0], "a"}, std::pair{spans[1], "b"}}) {
        // FILE_COUNT ends at 2 because each later value replaces the earlier one in place, and the
        // key keeps its first position.
        EXPECT_EQ(span.attributes, (Attrs{{"qz_sandbox.backend", "e2b"},
                                          {"qz_sandbox.sandbox_id", id},
                                          {"qz_sandbox.file_count", 2},
                                          {"qz_sandbox.status", std::string(id) + "-done"}}));
        EXPECT_TRUE(span.ended);
    }
}

// Work sent to the worker pool carries the caller's context and opens its span under the caller's,
// also when the caller was cancelled and its span ended before the work ran.
TEST(Traced, WorkOnTheWorkerPoolOpensItsSpanUnderTheCallers) {
    ScopedRecorder recorder;
    asio::io_context io;
    // The latch holds the job until after the caller has been cancelled and its span has ended.
    std::latch release(1);
    std::promise<std::thread::id> worker_thread;
    asio::cancellation_signal cancel;
    std::exception_ptr caller_error;
    auto caller = traced(SpanName::CREATE, {}, {}, [&](TraceContext span) -> asio::awaitable<void> {
        // The job copies the caller's TraceContext, so the parent context outlives the cancelled
        // caller.
        auto job = [ctx = span, &release, &worker_thread] {
            release.wait();
            traced(SpanName::TEMPLATE_BUILD, {{SpanAttr::BACKEND, "e2b"}}, ctx, [](const TraceContext& inner) {
                set_current_span_attributes(inner, {{SpanAttr::TEMPLATE_ID, "tpl"}});
            });
            worker_thread.set_value(std::this_thread::get_id());
        };
        // run_blocking hands the job to the worker pool, and the coroutine suspends waiting for
        // it.
        co_await support::run_blocking(std::move(job));
    });
    asio::co_spawn(io, std::move(caller),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { caller_error = e; }));
    // Runs the caller until it suspends on run_blocking; the job is blocked on the latch by then.
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(support::is_cancellation(caller_error));
    EXPECT_TRUE(recorder->spans().at(0).ended);  // the caller is gone before the work starts
    // Only now can the job open its span, after the caller's span has already ended.
    release.count_down();
    // The job ran on a thread other than the test thread.
    EXPECT_NE(worker_thread.get_future().get(), std::this_thread::get_id());

    auto spans = recorder->spans();
    // Checks again every 2 ms, up to 500 times, until the worker's span has been recorded and has
    // ended.
    for (int i = 0; i < 500 && !(spans.size() == 2 && spans[1].ended); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        spans = recorder->spans();
    }
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[1].name, SpanName::TEMPLATE_BUILD);
    // The worker's span takes the ended caller span as its parent and stays in the same trace.
    EXPECT_EQ(spans[1].parent_span_id, spans[0].context.span_id);
    EXPECT_EQ(spans[1].context.trace_id, spans[0].context.trace_id);
    EXPECT_EQ(spans[1].attributes, (Attrs{{"qz_sandbox.backend", "e2b"}, {"qz_sandbox.template_id", "tpl"}}));
    EXPECT_TRUE(spans[1].ended);
}

}  // namespace
}  // namespace vemo_tools::code_interpreter
