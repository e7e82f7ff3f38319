#pragma once
// A small trace API standing in for OpenTelemetry's. The library only emits spans; the host
// application decides where they go by installing a TracerProvider. Without one, tracing is off:
// every span handed out is a shared non-recording span, and starting one allocates nothing.
//
// There is no thread-local "current span": a TraceContext is passed explicitly to nested steps and
// captured by work sent to other threads, so that their spans open under the caller's.

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vemo_tools::sdk::otel {

namespace detail {
template <class T>
concept NonBoolIntegral = std::integral<T> && !std::same_as<T, bool>;
}

// bool, integer, floating point or text. Every integral type converts to int64 and every floating
// point type to double, so sizes and counts need no cast; string literals stay text.
struct AttributeValue : std::variant<bool, std::int64_t, double, std::string> {
    using Base = std::variant<bool, std::int64_t, double, std::string>;

    AttributeValue(bool v) : Base(std::in_place_type<bool>, v) {}
    template <detail::NonBoolIntegral T>
    AttributeValue(T v) : Base(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v)) {}
    template <std::floating_point T>
    AttributeValue(T v) : Base(std::in_place_type<double>, static_cast<double>(v)) {}
    AttributeValue(std::string v) : Base(std::in_place_type<std::string>, std::move(v)) {}
    AttributeValue(std::string_view v) : Base(std::in_place_type<std::string>, v) {}
    AttributeValue(const char* v) : Base(std::in_place_type<std::string>, v) {}

    [[nodiscard]] const Base& variant() const noexcept { return *this; }
    friend bool operator==(const AttributeValue& a, const AttributeValue& b) {
        return a.variant() == b.variant();
    }
};
std::ostream& operator<<(std::ostream& out, const AttributeValue& value);

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// The identity of a span, what a child needs to name its parent. All zeros means "no span".
struct SpanContext {
    TraceId trace_id{};
    SpanId span_id{};

    [[nodiscard]] bool is_valid() const noexcept;
    friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

enum class Status { unset, ok, error };

class Span {
public:
    virtual ~Span() = default;

    // False for the spans of tracing-off, and for every span once it has ended.
    [[nodiscard]] virtual bool is_recording() const noexcept = 0;
    [[nodiscard]] virtual SpanContext context() const noexcept = 0;
    // Setting a key again replaces its value and keeps its place.
    virtual void set_attribute(std::string_view key, AttributeValue value) = 0;
    virtual void set_status(Status status, std::string_view description = {}) = 0;
    // Idempotent; later changes to the span are ignored.
    virtual void end() noexcept = 0;

    // Adds an exception event (demangled type and what()). Does nothing on a non-recording span.
    void record_exception(const std::exception& error);
    // A pointer to something other than a std::exception records the type "unknown".
    void record_exception(const std::exception_ptr& error);

protected:
    Span() = default;
    Span(const Span&) = default;
    Span& operator=(const Span&) = default;

    virtual void add_exception_event(std::string_view type, std::string_view message) = 0;
};

// The span that is current for a flow of work, passed by value. Empty means no span is current.
// Copies share the span, so work that outlives its caller keeps what it parents under alive.
class TraceContext {
public:
    TraceContext() noexcept = default;
    explicit TraceContext(std::shared_ptr<Span> span) noexcept : span_(std::move(span)) {}

    // Null when no span is current.
    [[nodiscard]] Span* span() const noexcept { return span_.get(); }
    // Invalid (all zeros) when no span is current.
    [[nodiscard]] SpanContext span_context() const noexcept;
    [[nodiscard]] bool is_recording() const noexcept { return span_ && span_->is_recording(); }

private:
    std::shared_ptr<Span> span_;
};

// What the host installs to receive spans. Called from any thread, concurrently.
class TracerProvider {
public:
    virtual ~TracerProvider() = default;

    // `parent` is invalid for a root span. Returning null counts as "not recorded".
    [[nodiscard]] virtual std::shared_ptr<Span> start_span(std::string_view tracer_name,
                                                           std::string_view span_name,
                                                           const SpanContext& parent) = 0;
};

// Installs `provider` for every span started from now on, through tracers obtained before or after;
// null switches tracing off. Thread-safe; spans already started stay with their provider.
void set_tracer_provider(std::shared_ptr<TracerProvider> provider);
[[nodiscard]] std::shared_ptr<TracerProvider> get_tracer_provider();

// A named source of spans. It asks for the installed provider at every span it starts.
class Tracer {
public:
    explicit Tracer(std::string name) : name_(std::move(name)) {}

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    // Never null. Without a provider: the shared non-recording span, with no allocation.
    [[nodiscard]] std::shared_ptr<Span> start_span(std::string_view span_name,
                                                   const TraceContext& parent = {}) const;

private:
    std::string name_;
};

[[nodiscard]] Tracer get_tracer(std::string_view name);

}  // namespace vemo_tools::sdk::otel
