#pragma once
// A tracer provider that keeps every span in memory, for tests.

#include "vemo_tools/sdk/otel/trace.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo_tools::sdk::otel {
namespace detail {
struct RecorderState;
}

struct ExceptionEvent {
    std::string type;     // demangled C++ type, "unknown" for a non-std exception
    std::string message;  // what()
    friend bool operator==(const ExceptionEvent&, const ExceptionEvent&) = default;
};

struct SpanData {
    std::string name;
    std::string tracer_name;
    SpanContext context;
    std::optional<SpanId> parent_span_id;                            // none for a root span
    std::vector<std::pair<std::string, AttributeValue>> attributes;  // in the order first set
    std::vector<ExceptionEvent> events;
    Status status = Status::unset;
    std::string status_description;
    bool ended = false;

    // The value set under `key`, or null.
    [[nodiscard]] const AttributeValue* attribute(std::string_view key) const;
};

class InMemorySpanRecorder final : public TracerProvider {
public:
    InMemorySpanRecorder();

    std::shared_ptr<Span> start_span(std::string_view tracer_name, std::string_view span_name,
                                     const SpanContext& parent) override;

    // Every span started here, in start order, as it is now (`ended` tells the finished ones).
    [[nodiscard]] std::vector<SpanData> spans() const;
    // The ended spans, in the order they ended.
    [[nodiscard]] std::vector<SpanData> finished_spans() const;

private:
    std::shared_ptr<detail::RecorderState> state_;  // shared with the spans, which may outlive the recorder
};

}  // namespace vemo_tools::sdk::otel
