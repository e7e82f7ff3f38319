/*
 * Holds the shared flow of every template builder. `ensure` first asks `_resolve_ref` for a
 * reusable handle and builds only when there is none or a rebuild is forced. After a failed build
 * it asks once more, since another builder may have finished the same template meanwhile. The
 * provider hooks have bodies here that only throw NotImplementedError, so concrete builders must
 * override them. `_resolve_ref` defaults to a check through `is_usable`. Every exception caught in
 * `ensure` ends as a FAILED result, logged with its stage as `error_code`.
 */
#include "vemo_tools/code_interpreter/code_template/template_builder.hpp"

#include "vemo_core/logging.hpp"
#include "vemo_tools/support/errors.hpp"

#include <exception>

namespace vemo_tools::code_interpreter::code_template {
namespace {

const vemo_core::Logger& logger() {
    static const vemo_core::Logger instance =
        vemo_core::LoggerManager().get_logger("vemo_tools.code_interpreter.code_template.template_builder");
    return instance;
}

constexpr std::string_view ALREADY_USABLE = "already usable";
constexpr std::string_view USABLE_AFTER_FAILED_BUILD = "usable after failed build (concurrent build?)";

}  // namespace

// These are bodies for pure virtual hooks, so they run only on an explicit qualified call such as
// `BaseTemplateBuilder::provider()`; virtual dispatch always picks the derived override.
SandboxProvider BaseTemplateBuilder::provider() const { throw support::NotImplementedError(); }
bool BaseTemplateBuilder::supports_build() const { throw support::NotImplementedError(); }
bool BaseTemplateBuilder::is_usable(const std::string&) const { throw support::NotImplementedError(); }
TemplateBuildResult BaseTemplateBuilder::build(const TemplateSpec&, const sdk::otel::TraceContext&) const {
    throw support::NotImplementedError();
}

TemplateBuildResult BaseTemplateBuilder::ensure(const TemplateSpec& spec,
                                                const sdk::otel::TraceContext& parent) const {
    std::exception_ptr error;
    // Stays TEMPLATE_BUILD unless the caught error is a CodeInterpreterError, whose own stage then
    // replaces it.
    Stage stage = Stage::TEMPLATE_BUILD;
    try {
        if (!spec.force_rebuild()) {
            if (auto ref = _resolve_ref(spec.template_id())) return _skipped(std::move(*ref), std::string(ALREADY_USABLE));
        }
        TemplateBuildResult result = build(spec, parent);
        // A forced rebuild that fails reports FAILED rather than quietly falling back to an
        // existing template.
        if (result.status == TemplateBuildStatus::FAILED && !spec.force_rebuild()) {
            if (auto ref = _resolve_ref(spec.template_id())) {
                return _skipped(std::move(*ref), std::string(USABLE_AFTER_FAILED_BUILD));
            }
        }
        return result;
    } catch (...) {
        error = std::current_exception();
    }
    // The error is handled after the catch block through the stored exception_ptr, which is also
    // handed to the logger so the record keeps the original exception.
    const std::exception& e = support::ordinary_error(error);
    if (const auto* attributed = dynamic_cast<const CodeInterpreterError*>(&e)) stage = attributed->stage;
    const std::string detail = e.what();
    logger().warning("ensure failed for template " + detail::quoted(spec.template_id()) + ": " + detail,
                     {{"error_code", to_string(stage)}}, error);
    // The result has no template_ref. For example, a TemplateBuildError raised at PACKAGE_INSTALL
    // gives stage PACKAGE_INSTALL, logged as error_code "package_install", with detail equal to
    // its message.
    return TemplateBuildResult{.status = TemplateBuildStatus::FAILED, .detail = detail, .stage = stage};
}

// An override may map the id to a different handle; `ensure` passes whatever comes back to
// `_make_ref` unchanged.
std::optional<std::string> BaseTemplateBuilder::_resolve_ref(const std::string& template_id) const {
    if (is_usable(template_id)) return template_id;
    return std::nullopt;
}

// `provider()` is virtual, so the reference is stamped with the concrete builder's provider.
TemplateRef BaseTemplateBuilder::_make_ref(std::string value) const {
    return TemplateRef{.provider = provider(), .value = std::move(value)};
}

TemplateBuildResult BaseTemplateBuilder::_skipped(std::string value, std::string detail) const {
    return TemplateBuildResult{
        .status = TemplateBuildStatus::SKIPPED, .template_ref = _make_ref(std::move(value)), .detail = std::move(detail)};
}

}  // namespace vemo_tools::code_interpreter::code_template
