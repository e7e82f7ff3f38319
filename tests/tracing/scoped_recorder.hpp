#pragma once

#include "vemo_tools/sdk/otel/in_memory_span_recorder.hpp"

#include <memory>

namespace vemo_tools::testing {

// Installs a fresh in-memory recorder as the tracer provider and restores the previous one.
class ScopedRecorder {
public:
    ScopedRecorder() : previous_(sdk::otel::get_tracer_provider()) {
        sdk::otel::set_tracer_provider(recorder_);
    }
    ~ScopedRecorder() { sdk::otel::set_tracer_provider(previous_); }
    ScopedRecorder(const ScopedRecorder&) = delete;
    ScopedRecorder& operator=(const ScopedRecorder&) = delete;

    sdk::otel::InMemorySpanRecorder* operator->() const { return recorder_.get(); }

private:
    std::shared_ptr<sdk::otel::TracerProvider> previous_;
    std::shared_ptr<sdk::otel::InMemorySpanRecorder> recorder_ =
        std::make_shared<sdk::otel::InMemorySpanRecorder>();
};

}  // namespace vemo_tools::testing
