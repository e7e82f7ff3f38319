#pragma once
// The E2B template builder: templates are server-side aliases, usable once a build backs them
// (the alias exists and carries a tag). `ensure_default` keeps the library's shared default alias
// usable, building it from the default sandbox image on first use.
//
// Every call blocks on the E2B service (a build takes minutes); asynchronous callers run them on
// the worker pool and pass their TraceContext so the build span nests under theirs. Without E2B
// support compiled in (VEMO_TOOLS_WITH_E2B=OFF) the constructor throws support::ImportError.

#include "vemo_tools/code_interpreter/code_template/code_template.hpp"
#include "vemo_tools/sdk/e2b/template.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vemo_tools::code_interpreter::code_template {

class E2BTemplateBuilder final : public BaseTemplateBuilder {
public:
    // The start command of an alias built from an image when the TemplateSpec names none, and the port its
    // default ready check waits for.
    static constexpr std::string_view DEFAULT_CI_START_CMD = "sudo /root/.jupyter/start-up.sh";
    static constexpr int DEFAULT_CI_PORT = 49999;

    struct Options {
        // None lets the client find the key itself (the environment).
        std::optional<support::SecretString> api_key = std::nullopt;
        // None keeps the client's default domain.
        std::optional<std::string> domain = std::nullopt;
        // None uses sdk::e2b::default_template_client(), looked up at each call.
        std::shared_ptr<sdk::e2b::TemplateClient> client = nullptr;
    };

    // Stores the options; contacts no service and validates nothing.
    explicit E2BTemplateBuilder(Options options);
    E2BTemplateBuilder() : E2BTemplateBuilder(Options{}) {}

    [[nodiscard]] SandboxProvider provider() const override { return SandboxProvider::E2B; }
    [[nodiscard]] bool supports_build() const override { return true; }
    // The alias exists and at least one build tag backs it. A failed check is logged and answers
    // false; it never throws an ordinary error.
    [[nodiscard]] bool is_usable(const std::string& template_id) const override;
    // Builds the alias `spec.template_id()` inside the span "qz_sandbox.template.build" (backend
    // "e2b"). Failures of the definition or of the provider build come back as FAILED results.
    [[nodiscard]] TemplateBuildResult build(const TemplateSpec& spec,
                                            const sdk::otel::TraceContext& parent = {}) const override;
    // The alias to create sandboxes from ("zovivudoz-ever"), built if needed; none, after a
    // warning, when it cannot be made usable: the caller then uses E2B's own default template.
    [[nodiscard]] std::optional<std::string> ensure_default(const sdk::otel::TraceContext& parent = {}) const;

private:
    [[nodiscard]] bool _alias_exists(const std::string& template_id) const;
    [[nodiscard]] TemplateBuildResult _build(const TemplateSpec& spec, const sdk::otel::TraceContext& span) const;
    // A definition: the object the client made, which owns whatever its steps returned, and the
    // definition the last step returned, which is the one to build.
    struct Definition {
        std::unique_ptr<sdk::e2b::TemplateBuilder> root;
        sdk::e2b::TemplateBuilder* current;
    };
    [[nodiscard]] Definition _create_template(const TemplateSpec& spec) const;
    [[nodiscard]] sdk::e2b::TemplateBuilder& _from_registry(sdk::e2b::TemplateBuilder& root, const std::string& image,
                                                            const std::optional<RegistryAuth>& auth) const;
    [[nodiscard]] sdk::e2b::ApiOptions _api_opts() const;
    [[nodiscard]] TemplateBuildResult _failed(std::string detail) const;
    [[nodiscard]] std::shared_ptr<sdk::e2b::TemplateClient> client() const;

    std::optional<support::SecretString> _api_key;
    std::optional<std::string> _domain;
    std::shared_ptr<sdk::e2b::TemplateClient> client_;
};

}  // namespace vemo_tools::code_interpreter::code_template
