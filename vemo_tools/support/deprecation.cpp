/*
 * Routes deprecation warnings to one process-wide handler kept in a mutex-guarded slot, and writes
 * them to stderr while none is installed. The slot holds the handler through a shared pointer:
 * warn_deprecated copies it under the lock and calls it afterwards, so a replaced handler stays
 * alive until calls already running finish. ScopedDeprecationCapture installs a recording handler
 * and later restores whatever handler it displaced.
 */
#include "vemo_tools/support/deprecation.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace vemo_tools::support {
namespace {

void write_to_stderr(const DeprecationWarning& w) {
    std::string line = w.file;
    line += ':';
    line += std::to_string(w.line);
    line += ": DeprecationWarning: ";
    line += w.message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);  // one write keeps concurrent lines whole
}

struct HandlerSlot {
    std::mutex mutex;
    std::shared_ptr<const DeprecationHandler> handler;  // null: the default
};

HandlerSlot& slot() {
    // A function-local static, created on first use with thread-safe initialisation.
    static HandlerSlot s;
    return s;
}

std::shared_ptr<const DeprecationHandler> exchange_handler(std::shared_ptr<const DeprecationHandler> next) {
    std::lock_guard lock(slot().mutex);
    return std::exchange(slot().handler, std::move(next));
}

}  // namespace

void warn_deprecated(std::string_view text, SourceLocation location) {
    std::shared_ptr<const DeprecationHandler> handler;
    {
        std::lock_guard lock(slot().mutex);
        handler = slot().handler;
    }
    const DeprecationWarning warning{std::string(text), location.file_name(), location.line(),
                                     location.function_name()};
    // Called outside the lock, so a handler may warn or swap handlers itself.
    if (handler) {
        (*handler)(warning);
    } else {
        write_to_stderr(warning);
    }
}

DeprecationHandler set_deprecation_handler(DeprecationHandler handler) {
    // An empty handler is stored as null, so the default has a single representation.
    auto next = handler ? std::make_shared<const DeprecationHandler>(std::move(handler)) : nullptr;
    const auto previous = exchange_handler(std::move(next));
    // Installing the returned write_to_stderr again gives the same output as the default.
    if (!previous) return write_to_stderr;
    return *previous;
}

struct ScopedDeprecationCapture::Record {
    mutable std::mutex mutex;
    std::vector<DeprecationWarning> warnings;
};

ScopedDeprecationCapture::ScopedDeprecationCapture() : record_(std::make_shared<Record>()) {
    // The lambda shares the record, so a warning still running after the scope ends writes into a
    // live record.
    auto capture = [record = record_](const DeprecationWarning& w) {
        std::lock_guard lock(record->mutex);
        record->warnings.push_back(w);
    };
    previous_ = exchange_handler(std::make_shared<const DeprecationHandler>(std::move(capture)));
}

// Restores previous_, which may be null, meaning the default.
ScopedDeprecationCapture::~ScopedDeprecationCapture() { exchange_handler(std::move(previous_)); }

std::vector<DeprecationWarning> ScopedDeprecationCapture::warnings() const {
    std::lock_guard lock(record_->mutex);
    return record_->warnings;
}

}  // namespace vemo_tools::support
