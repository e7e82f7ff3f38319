#pragma once
// Tracing of the sandbox lifecycle: span names, attribute keys, and `traced`, the one way the
// library puts an operation into a span.
//
// Spans go to whatever provider the host installed with sdk::otel::set_tracer_provider, also one
// installed after start-up; without one, tracing is off and a traced call costs a flag test.
// The current span is explicit: `traced` hands the operation a TraceContext for its new span, and
// the operation passes it on to nested traced steps, to set_current_span_attributes, and to work it
// sends to other threads.
//
// Attributes carry low-cardinality metadata only (identifiers, labels, counts, sizes, statuses),
// never user code, command strings or file contents.

#include "vemo_tools/sdk/otel/trace.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vemo_tools::code_interpreter {

struct SpanName {
    static constexpr std::string_view TEMPLATE_BUILD = "qz_sandbox.template.build";
    static constexpr std::string_view CREATE = "qz_sandbox.sandbox.create";
    static constexpr std::string_view EXECUTE_CODE = "qz_sandbox.execute_code";
    static constexpr std::string_view EXECUTE_COMMAND = "qz_sandbox.execute_command";
    static constexpr std::string_view UPLOAD = "qz_sandbox.file.upload";
    static constexpr std::string_view DOWNLOAD = "qz_sandbox.file.download";
    static constexpr std::string_view TERMINATE = "qz_sandbox.sandbox.terminate";
};

struct SpanAttr {
    static constexpr std::string_view BACKEND = "qz_sandbox.backend";
    static constexpr std::string_view SANDBOX_ID = "qz_sandbox.sandbox_id";
    static constexpr std::string_view TEMPLATE_ID = "qz_sandbox.template_id";
    static constexpr std::string_view FILE_PATH = "qz_sandbox.file_path";
    static constexpr std::string_view FILE_COUNT = "qz_sandbox.file_count";
    static constexpr std::string_view TOTAL_BYTES = "qz_sandbox.total_bytes";
    static constexpr std::string_view STATUS = "qz_sandbox.status";
};

inline constexpr std::string_view TRACER_NAME = "vemo_tools.code_interpreter";

// The library's tracer, obtained once.
[[nodiscard]] const sdk::otel::Tracer& tracer();

// One attribute to set; a none value is skipped. The key is not copied: use a SpanAttr constant.
struct SpanAttribute {
    std::string_view key;
    std::optional<sdk::otel::AttributeValue> value;
};
using SpanAttributes = std::vector<SpanAttribute>;

// Sets each attribute whose value is not none, in order, unchanged; false, 0 and "" are set.
void apply_attrs(sdk::otel::Span& span, std::span<const SpanAttribute> attrs);

// Sets the attributes on the current span when it records; with no current span, or one that does
// not record, it sets nothing. Errors of the span reach the caller.
void set_current_span_attributes(const sdk::otel::TraceContext& current,
                                 std::span<const SpanAttribute> attrs);
void set_current_span_attributes(const sdk::otel::TraceContext& current,
                                 std::initializer_list<SpanAttribute> attrs);

namespace detail {

// A span that is open for as long as the scope lives, child of the given parent.
class SpanScope {
public:
    SpanScope(std::string_view name, std::span<const SpanAttribute> attrs,
              const sdk::otel::TraceContext& parent);
    ~SpanScope();
    SpanScope(const SpanScope&) = delete;
    SpanScope& operator=(const SpanScope&) = delete;

    [[nodiscard]] const sdk::otel::TraceContext& context() const noexcept { return context_; }
    // Records the exception leaving the scope, with the error status.
    void fail(const std::exception_ptr& error);

private:
    sdk::otel::TraceContext context_;
};

template <class R>
struct AwaitableTraits : std::false_type {};
template <class T, class Executor>
struct AwaitableTraits<boost::asio::awaitable<T, Executor>> : std::true_type {
    using value_type = T;
    using executor_type = Executor;
};

template <class T, class Executor, class F>
boost::asio::awaitable<T, Executor> traced_awaitable(std::string_view name, SpanAttributes attrs,
                                                     sdk::otel::TraceContext parent, F op) {
    // The frame owns the scope: it opens when the coroutine first runs, and destroying a suspended
    // frame ends the span too.
    SpanScope scope(name, attrs, parent);
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::invoke(op, scope.context());
        } else {
            co_return co_await std::invoke(op, scope.context());
        }
    } catch (...) {
        scope.fail(std::current_exception());
        throw;
    }
}

}  // namespace detail

// Runs `op` inside a new span `name`, child of `parent`, with the static attributes that are not
// none set in order, handing `op` the TraceContext of the new span.
//
// When `op(TraceContext)` returns boost::asio::awaitable<T>, the result is an awaitable<T> that
// opens the span when it first runs (an awaitable never run opens none) and keeps it open across
// every suspension. Otherwise `op` is called at once and its result returned.
// An exception from `op`, cancellation included, is recorded on the span with the error status and
// continues as the very same exception object. The span ends when the call ends, also when a
// suspended awaitable is destroyed.
//
// `name` and the attribute keys are not copied: pass SpanName and SpanAttr constants. `op` is moved
// into the awaitable, so the captures of a lambda coroutine live as long as the call.
template <class F>
decltype(auto) traced(std::string_view name, SpanAttributes attrs, sdk::otel::TraceContext parent, F&& op) {
    using Result = std::invoke_result_t<std::decay_t<F>&, sdk::otel::TraceContext>;
    if constexpr (detail::AwaitableTraits<Result>::value) {
        using Traits = detail::AwaitableTraits<Result>;
        return detail::traced_awaitable<typename Traits::value_type, typename Traits::executor_type,
                                        std::decay_t<F>>(name, std::move(attrs), std::move(parent),
                                                         std::forward<F>(op));
    } else {
        detail::SpanScope scope(name, attrs, parent);
        try {
            return std::invoke(std::forward<F>(op), scope.context());
        } catch (...) {
            scope.fail(std::current_exception());
            throw;
        }
    }
}

}  // namespace vemo_tools::code_interpreter
