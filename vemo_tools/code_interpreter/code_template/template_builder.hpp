#pragma once
// The provider-neutral template builder contract and its idempotent `ensure`.
//
// Builders are synchronous and may block for as long as a provider build takes (minutes);
// asynchronous callers run them on the worker pool. A builder's traced build opens its span under
// the TraceContext it is given, so work sent to the pool keeps the caller's span as its parent.

#include "vemo_tools/code_interpreter/code_template/models.hpp"
#include "vemo_tools/sdk/otel/trace.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vemo_tools::code_interpreter::code_template {

class BaseTemplateBuilder {
public:
    virtual ~BaseTemplateBuilder() = default;

    // The provider stamped into every TemplateRef this builder makes.
    [[nodiscard]] virtual SandboxProvider provider() const = 0;
    // Whether `build` produces a reusable reference; callers branch on it before building.
    [[nodiscard]] virtual bool supports_build() const = 0;
    // Whether a template that can back a sandbox exists now under `template_id`.
    [[nodiscard]] virtual bool is_usable(const std::string& template_id) const = 0;
    // Produces or refreshes the template; a provider that cannot build answers UNSUPPORTED.
    [[nodiscard]] virtual TemplateBuildResult build(const TemplateSpec& spec,
                                                    const sdk::otel::TraceContext& parent = {}) const = 0;

    // Reuses a usable template (unless `force_rebuild`), else builds it; a build that fails while
    // the template became usable meanwhile (a concurrent build) counts as skipped. Every ordinary
    // error becomes a FAILED result carrying its stage (TEMPLATE_BUILD when it has none) and is
    // logged with its trace; cancellation passes through.
    [[nodiscard]] TemplateBuildResult ensure(const TemplateSpec& spec,
                                             const sdk::otel::TraceContext& parent = {}) const;

protected:
    BaseTemplateBuilder() = default;
    BaseTemplateBuilder(const BaseTemplateBuilder&) = default;
    BaseTemplateBuilder& operator=(const BaseTemplateBuilder&) = default;

    // The stable handle to reuse for `template_id`, or none. By default the id itself when
    // `is_usable` says so; errors of `is_usable` reach the caller.
    [[nodiscard]] virtual std::optional<std::string> _resolve_ref(const std::string& template_id) const;
    [[nodiscard]] TemplateRef _make_ref(std::string value) const;
    [[nodiscard]] TemplateBuildResult _skipped(std::string value, std::string detail) const;
};

}  // namespace vemo_tools::code_interpreter::code_template
