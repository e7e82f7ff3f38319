#pragma once
// Run-time deprecation warnings, sent to a process-wide handler that hosts and tests may replace.

#include <cstdint>
#include <functional>
#include <memory>
#include "vemo_tools/support/source_location.hpp"
#include <string>
#include <string_view>
#include <vector>

namespace vemo_tools::support {

struct DeprecationWarning {
    std::string message;
    std::string file;
    std::uint_least32_t line = 0;
    std::string function;
};

using DeprecationHandler = std::function<void(const DeprecationWarning&)>;

// Sends a warning located at `location`. A deprecated operation takes a defaulted
// SourceLocation parameter itself and passes it on, so the warning points at its caller.
void warn_deprecated(std::string_view text, SourceLocation location = SourceLocation::current());

// Installs `handler` and returns the one it replaces. An empty handler restores the default, which
// writes "file:line: DeprecationWarning: text" as one line to stderr. The handler may run on any
// thread and may be called concurrently.
DeprecationHandler set_deprecation_handler(DeprecationHandler handler);

// Records every warning while it lives, then puts the previous handler back. Scopes must end in
// reverse order of creation.
class ScopedDeprecationCapture {
public:
    ScopedDeprecationCapture();
    ~ScopedDeprecationCapture();
    ScopedDeprecationCapture(const ScopedDeprecationCapture&) = delete;
    ScopedDeprecationCapture& operator=(const ScopedDeprecationCapture&) = delete;

    // A copy of the warnings recorded so far, in order.
    [[nodiscard]] std::vector<DeprecationWarning> warnings() const;

private:
    struct Record;
    std::shared_ptr<Record> record_;  // shared with the installed handler
    std::shared_ptr<const DeprecationHandler> previous_;  // null: the default
};

}  // namespace vemo_tools::support
