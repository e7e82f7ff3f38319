/*
 * Records spans in memory. start_span builds a SpanData, assigns ids under the shared state's
 * mutex, adds it to `started`, and returns a RecordingSpan. That span writes attributes, status
 * and exception events into the same SpanData under the same mutex until end() also adds it to
 * `finished`. spans() and finished_spans() return copies made under the lock, so callers get
 * snapshots. The recorder and each span share the RecorderState through shared_ptr, so a span
 * keeps working after the recorder is destroyed.
 */
#include "vemo_tools/sdk/otel/in_memory_span_recorder.hpp"

#include <atomic>
#include <mutex>
#include <random>

namespace vemo_tools::sdk::otel {

namespace detail {

struct RecorderState {
    mutable std::mutex mutex;
    std::mt19937_64 random{std::random_device{}()};
    std::vector<std::shared_ptr<SpanData>> started;
    std::vector<std::shared_ptr<SpanData>> finished;

    // Every byte takes the low 8 bits of one 64-bit draw; the whole id is redrawn until at least
    // one byte is nonzero.
    template <std::size_t N>
    std::array<std::uint8_t, N> new_id() {  // caller holds the mutex
        std::array<std::uint8_t, N> id{};
        bool nonzero = false;
        while (!nonzero) {
            for (auto& b : id) {
                b = static_cast<std::uint8_t>(random());
                nonzero = nonzero || b != 0;
            }
        }
        return id;
    }
};

}  // namespace detail

namespace {

class RecordingSpan final : public Span {
public:
    RecordingSpan(std::shared_ptr<detail::RecorderState> state, std::shared_ptr<SpanData> data,
                  SpanContext context)
        : state_(std::move(state)), data_(std::move(data)), context_(context) {}

    // Read without the mutex; the release store in end() pairs with this acquire.
    bool is_recording() const noexcept override { return !ended_.load(std::memory_order_acquire); }
    SpanContext context() const noexcept override { return context_; }

    void set_attribute(std::string_view key, AttributeValue value) override {
        std::lock_guard lock(state_->mutex);
        if (data_->ended) return;
        // An existing key keeps its position and gets the new value; a new key is appended. Every
        // change is ignored after end().
        for (auto& [k, v] : data_->attributes) {
            if (k == key) {
                v = std::move(value);
                return;
            }
        }
        data_->attributes.emplace_back(std::string(key), std::move(value));
    }

    void set_status(Status status, std::string_view description) override {
        std::lock_guard lock(state_->mutex);
        if (data_->ended) return;
        data_->status = status;
        // The description is kept only for an error status and cleared otherwise.
        data_->status_description = status == Status::error ? std::string(description) : std::string();
    }

    // Repeated calls do nothing. Because end() is noexcept, a failed push_back is swallowed rather
    // than thrown.
    void end() noexcept override {
        std::lock_guard lock(state_->mutex);
        if (data_->ended) return;
        data_->ended = true;
        ended_.store(true, std::memory_order_release);
        try {
            state_->finished.push_back(data_);
        } catch (...) {  // out of memory: the span stays ended, only the list misses it
        }
    }

protected:
    void add_exception_event(std::string_view type, std::string_view message) override {
        std::lock_guard lock(state_->mutex);
        if (data_->ended) return;
        data_->events.push_back({std::string(type), std::string(message)});
    }

private:
    std::shared_ptr<detail::RecorderState> state_;
    std::shared_ptr<SpanData> data_;
    SpanContext context_;
    std::atomic<bool> ended_{false};
};

std::vector<SpanData> copy_all(const std::vector<std::shared_ptr<SpanData>>& from) {
    std::vector<SpanData> out;
    out.reserve(from.size());
    // Each SpanData is copied, so later span changes do not show in the result.
    for (const auto& d : from) out.push_back(*d);
    return out;
}

}  // namespace

// Linear search in insertion order; the pointer refers into this SpanData and is null when the key
// is absent.
const AttributeValue* SpanData::attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes) {
        if (k == key) return &v;
    }
    return nullptr;
}

InMemorySpanRecorder::InMemorySpanRecorder() : state_(std::make_shared<detail::RecorderState>()) {}

std::shared_ptr<Span> InMemorySpanRecorder::start_span(std::string_view tracer_name,
                                                       std::string_view span_name,
                                                       const SpanContext& parent) {
    auto data = std::make_shared<SpanData>();
    // Filled outside the lock because `data` is not yet shared with anyone.
    data->name = span_name;
    data->tracer_name = tracer_name;
    std::lock_guard lock(state_->mutex);
    // A child keeps its parent's trace id and records the parent's span id. A root gets a fresh
    // 16-byte trace id; every span gets a fresh 8-byte span id, with no check against ids already
    // issued.
    if (parent.is_valid()) {
        data->context.trace_id = parent.trace_id;
        data->parent_span_id = parent.span_id;
    } else {
        data->context.trace_id = state_->new_id<16>();
    }
    data->context.span_id = state_->new_id<8>();
    state_->started.push_back(data);
    return std::make_shared<RecordingSpan>(state_, data, data->context);
}

std::vector<SpanData> InMemorySpanRecorder::spans() const {
    std::lock_guard lock(state_->mutex);
    return copy_all(state_->started);
}

std::vector<SpanData> InMemorySpanRecorder::finished_spans() const {
    std::lock_guard lock(state_->mutex);
    return copy_all(state_->finished);
}

}  // namespace vemo_tools::sdk::otel
