/*
 * Implements the runtime side of the trace API: a process-wide provider slot behind an atomic
 * flag, one shared non-recording span handed out whenever tracing is off, exception recording on
 * spans and printing of attribute values. set_tracer_provider writes the slot and then the flag
 * under a mutex. Tracer::start_span reads the flag first and the slot only when the flag is set,
 * so with no provider a span costs one atomic load and no allocation. Any missing provider or span
 * falls back to the non-recording span.
 */
#include "vemo_tools/sdk/otel/trace.hpp"

#include "vemo_tools/support/errors.hpp"

#include <atomic>
#include <mutex>
#include <ostream>

namespace vemo_tools::sdk::otel {
namespace {

class NonRecordingSpan final : public Span {
public:
    bool is_recording() const noexcept override { return false; }
    SpanContext context() const noexcept override { return {}; }
    void set_attribute(std::string_view, AttributeValue) override {}
    void set_status(Status, std::string_view) override {}
    void end() noexcept override {}

protected:
    void add_exception_event(std::string_view, std::string_view) override {}
};

// A pointer to one process-wide span without a control block: copying it touches no counter.
const std::shared_ptr<Span>& non_recording_span() {
    static NonRecordingSpan span;
    // Aliasing constructor with an empty owner: there is no deleter, so the static span is never
    // freed through any copy of this pointer.
    static const std::shared_ptr<Span> pointer(std::shared_ptr<Span>(), &span);
    return pointer;
}

// The flag answers "is any provider installed" with one load; the pointer is read only when it is.
std::atomic<bool> provider_installed{false};
std::atomic<std::shared_ptr<TracerProvider>>& provider_slot() {
    static std::atomic<std::shared_ptr<TracerProvider>> slot;
    return slot;
}
std::mutex& provider_write_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const AttributeValue& value) {
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // Bools print as true/false rather than 1/0, and text is quoted, so the string "1" and
            // the integer 1 print differently.
            if constexpr (std::is_same_v<V, bool>)
                out << (v ? "true" : "false");
            else if constexpr (std::is_same_v<V, std::string>)
                out << '"' << v << '"';
            else
                out << v;
        },
        value.variant());
    return out;
}

bool SpanContext::is_valid() const noexcept {
    const auto nonzero = [](const auto& bytes) {
        for (auto b : bytes) {
            if (b != 0) return true;
        }
        return false;
    };
    // Both ids need at least one nonzero byte: a context with a nonzero trace id but an all-zero
    // span id is still invalid.
    return nonzero(trace_id) && nonzero(span_id);
}

void Span::record_exception(const std::exception& error) {
    if (!is_recording()) return;
    add_exception_event(support::type_name(error), error.what());
}

void Span::record_exception(const std::exception_ptr& error) {
    // A null pointer records nothing, and the recording check runs before the exception object is
    // looked up, so a non-recording span skips that work.
    if (!error || !is_recording()) return;
    if (const auto* e = support::exception_object(error)) {
        record_exception(*e);
    } else {
        add_exception_event("unknown", "");
    }
}

SpanContext TraceContext::span_context() const noexcept { return span_ ? span_->context() : SpanContext{}; }

void set_tracer_provider(std::shared_ptr<TracerProvider> provider) {
    // Serialised so that the flag and the pointer never disagree once the setters are done.
    std::lock_guard lock(provider_write_mutex());
    const bool installed = provider != nullptr;
    // The slot is stored before the flag, so a reader that loads the flag as true finds the
    // provider stored with it, or a later one.
    provider_slot().store(std::move(provider), std::memory_order_release);
    provider_installed.store(installed, std::memory_order_release);
}

std::shared_ptr<TracerProvider> get_tracer_provider() {
    // A false flag answers "no provider" without loading the atomic shared_ptr at all.
    if (!provider_installed.load(std::memory_order_acquire)) return nullptr;
    return provider_slot().load(std::memory_order_acquire);
}

std::shared_ptr<Span> Tracer::start_span(std::string_view span_name, const TraceContext& parent) const {
    if (!provider_installed.load(std::memory_order_acquire)) return non_recording_span();
    const auto provider = provider_slot().load(std::memory_order_acquire);
    // The flag and the slot are separate loads: a concurrent switch-off can leave the flag still
    // true while the slot is already null.
    if (!provider) return non_recording_span();
    auto span = provider->start_span(name_, span_name, parent.span_context());
    // A provider may return null to mean "not recorded"; callers still never receive null.
    return span ? span : non_recording_span();
}

Tracer get_tracer(std::string_view name) { return Tracer(std::string(name)); }

}  // namespace vemo_tools::sdk::otel
