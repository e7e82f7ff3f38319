/*
 * Implements the tracing helpers declared in the header: a tracer built once, attribute setting
 * that skips none values, and SpanScope. SpanScope opens a child span in its constructor and ends
 * it in its destructor. traced builds a SpanScope, hands its context to the operation, and calls
 * fail when the operation throws.
 */
#include "vemo_tools/code_interpreter/observability.hpp"

#include "vemo_tools/support/errors.hpp"

#include <string>

namespace vemo_tools::code_interpreter {

namespace otel = sdk::otel;

const otel::Tracer& tracer() {
    // A function-local static is initialized once, on the first call, and the language makes that
    // initialization thread-safe; every later call returns the same tracer.
    static const otel::Tracer instance = otel::get_tracer(TRACER_NAME);
    return instance;
}

void apply_attrs(otel::Span& span, std::span<const SpanAttribute> attrs) {
    for (const auto& [key, value] : attrs) {
        // A none value makes no call at all, so nothing already set under that key is cleared.
        if (value) span.set_attribute(key, *value);
    }
}

void set_current_span_attributes(const otel::TraceContext& current, std::span<const SpanAttribute> attrs) {
    otel::Span* span = current.span();
    // Returning early on a span that does not record keeps attribute work off spans that would
    // discard it.
    if (span == nullptr || !span->is_recording()) return;
    apply_attrs(*span, attrs);
}

void set_current_span_attributes(const otel::TraceContext& current,
                                 std::initializer_list<SpanAttribute> attrs) {
    // The span views the initializer list's backing array, which lives until the end of the
    // caller's full-expression, so it stays valid for the whole call.
    set_current_span_attributes(current, std::span<const SpanAttribute>(attrs.begin(), attrs.size()));
}

namespace detail {

SpanScope::SpanScope(std::string_view name, std::span<const SpanAttribute> attrs,
                     const otel::TraceContext& parent)
    : context_(tracer().start_span(name, parent)) {
    // Tracing off: no attribute is touched.
    if (!context_.is_recording()) return;
    // Set after the start, like the operation's own; a failure here ends the span, recorded like a
    // failure of the operation.
    try {
        apply_attrs(*context_.span(), attrs);
    } catch (...) {
        // The exception is captured as a pointer because fail takes one.
        const auto error = std::current_exception();
        try {
            // Any exception from fail itself is swallowed, so the rethrow below passes on the
            // attribute error and not a tracing error.
            fail(error);
        } catch (...) {
        }
        // A destructor never runs for a constructor that throws, so the span must be ended here or
        // it would stay open.
        context_.span()->end();
        // A bare throw rethrows the exception held by the outer catch, which is the attribute
        // error.
        throw;
    }
}

// Each scope that finished constructing ends its span here, both on normal exit and during stack
// unwinding.
SpanScope::~SpanScope() { context_.span()->end(); }

void SpanScope::fail(const std::exception_ptr& error) {
    otel::Span& span = *context_.span();
    if (!span.is_recording()) return;
    span.record_exception(error);
    const std::exception* e = support::exception_object(error);
    // The description is support's short type name, a colon and what(); an exception not derived
    // from std::exception gives "unknown".
    span.set_status(otel::Status::error,
                    e != nullptr ? support::short_type_name(*e) + ": " + e->what() : std::string("unknown"));
}

}  // namespace detail
}  // namespace vemo_tools::code_interpreter
