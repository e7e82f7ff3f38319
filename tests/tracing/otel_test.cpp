/*
 * Tests the otel layer underneath: how AttributeValue converts values, the no-op spans handed out
 * when no tracer provider is set, a provider installed after a tracer was obtained, and how the
 * in-memory recorder keeps parents, attributes, exception events, status and end order.
 * ScopedRecorder installs the recorder as the provider for the block it lives in.
 */
#include "vemo_tools/sdk/otel/in_memory_span_recorder.hpp"
#include "vemo_tools/sdk/otel/trace.hpp"

#include "tests/tracing/scoped_recorder.hpp"
#include "vemo_tools/support/errors.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>

namespace vemo_tools::sdk::otel {
namespace {

using vemo_tools::testing::ScopedRecorder;

TEST(AttributeValue, KeepsKindWithoutCastsAtTheCallSite) {
    const std::size_t size = 4096;
    const float ratio = 0.5F;
    // A size_t becomes int64 and a float becomes double, so call sites need no casts.
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(AttributeValue(size)));
    EXPECT_EQ(std::get<std::int64_t>(AttributeValue(size)), 4096);
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(AttributeValue(-3)));
    EXPECT_EQ(std::get<double>(AttributeValue(ratio)), 0.5);
    EXPECT_EQ(std::get<bool>(AttributeValue(false)), false);
    EXPECT_EQ(std::get<std::string>(AttributeValue("e2b")), "e2b");  // a literal is text, not bool
    EXPECT_EQ(std::get<std::string>(AttributeValue(std::string_view("x"))), "x");
    EXPECT_EQ(AttributeValue(std::string("")), AttributeValue(""));
    // Zero and false are different alternatives, so they do not compare equal.
    EXPECT_NE(AttributeValue(0), AttributeValue(false));
}

TEST(Tracing, WithoutProviderSpansRecordNothing) {
    ASSERT_EQ(get_tracer_provider(), nullptr);
    const auto tracer = get_tracer("vemo_tools.test");
    // Even without a provider, start_span returns a non-null span, so callers need no null checks.
    const auto span = tracer.start_span("op");
    ASSERT_NE(span, nullptr);
    EXPECT_FALSE(span->is_recording());
    EXPECT_FALSE(span->context().is_valid());
    // Calls on the no-op span are accepted and have no effect.
    span->set_attribute("k", 1);
    span->record_exception(std::runtime_error("ignored"));
    span->set_status(Status::error, "ignored");
    span->end();
    const TraceContext ctx(span);
    EXPECT_FALSE(ctx.is_recording());
    EXPECT_FALSE(TraceContext().is_recording());
    // A default TraceContext holds no span, and its span context is not valid.
    EXPECT_EQ(TraceContext().span(), nullptr);
    EXPECT_FALSE(TraceContext().span_context().is_valid());
}

TEST(Tracing, ProviderInstalledLaterTakesEffectForNewSpans) {
    const auto tracer = get_tracer("vemo_tools.test");  // obtained before any provider
    const auto before = tracer.start_span("before");
    std::shared_ptr<Span> during;
    {
        ScopedRecorder recorder;
        during = tracer.start_span("during");
        // A span started before the provider existed stays non-recording; it is not switched over
        // later.
        EXPECT_FALSE(before->is_recording());
        EXPECT_TRUE(during->is_recording());
        ASSERT_EQ(recorder->spans().size(), 1u);
        EXPECT_EQ(recorder->spans()[0].name, "during");
        EXPECT_EQ(recorder->spans()[0].tracer_name, "vemo_tools.test");

        // Clearing the provider affects only spans started after this point.
        set_tracer_provider(nullptr);
        EXPECT_FALSE(tracer.start_span("off again")->is_recording());
        // A span keeps its provider: it still ends into the recorder.
        during->set_attribute("late", true);
        during->end();
        // finished_spans lists only spans that have ended, while spans lists every span that
        // started.
        ASSERT_EQ(recorder->finished_spans().size(), 1u);
        EXPECT_EQ(*recorder->finished_spans()[0].attribute("late"), AttributeValue(true));
        EXPECT_EQ(recorder->spans().size(), 1u);
    }
    // Once the recorder's scope has ended, the provider is null.
    EXPECT_EQ(get_tracer_provider(), nullptr);
}

TEST(Tracing, RecorderKeepsParentsAttributesEventsAndStatus) {
    ScopedRecorder recorder;
    const auto tracer = get_tracer("t");
    const auto root = tracer.start_span("root");
    // Started with root's context, the child takes root's trace id and has root as its parent.
    const auto child = tracer.start_span("child", TraceContext(root));
    child->set_attribute("a", 1);
    child->set_attribute("b", "x");
    child->set_attribute("a", 2);  // replaced in place
    child->record_exception(std::make_exception_ptr(support::TimeoutError("slow")));
    // A thrown non-std::exception value is recorded with type "unknown" and an empty message.
    child->record_exception(std::make_exception_ptr(7));
    child->set_status(Status::error, "TimeoutError: slow");
    child->end();
    EXPECT_FALSE(child->is_recording());
    child->set_attribute("after_end", true);  // ignored
    // After end, a status change is ignored; the status stays error.
    child->set_status(Status::ok);
    // A second end adds no further finished entry, as the count of two below shows.
    child->end();
    root->end();

    const auto spans = recorder->spans();
    ASSERT_EQ(spans.size(), 2u);
    const auto& r = spans[0];
    const auto& c = spans[1];
    EXPECT_TRUE(r.context.is_valid());
    EXPECT_FALSE(r.parent_span_id.has_value());
    EXPECT_EQ(c.context.trace_id, r.context.trace_id);
    EXPECT_EQ(c.parent_span_id, r.context.span_id);
    EXPECT_NE(c.context.span_id, r.context.span_id);
    EXPECT_EQ(c.attributes, (std::vector<std::pair<std::string, AttributeValue>>{{"a", 2}, {"b", "x"}}));
    EXPECT_EQ(c.events,
              (std::vector<ExceptionEvent>{{"vemo_tools::support::TimeoutError", "slow"}, {"unknown", ""}}));
    EXPECT_EQ(c.status, Status::error);
    EXPECT_EQ(c.status_description, "TimeoutError: slow");
    EXPECT_TRUE(c.ended);
    // Finished in end order: the child first.
    const auto finished = recorder->finished_spans();
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[0].name, "child");
    EXPECT_EQ(finished[1].name, "root");
}

}  // namespace
}  // namespace vemo_tools::sdk::otel
