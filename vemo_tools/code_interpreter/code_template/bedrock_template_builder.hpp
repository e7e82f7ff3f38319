#pragma once
// The template builder of Bedrock AgentCore, which has no template mechanism: it cannot build, no
// template is ever usable, and every build answers UNSUPPORTED. Extra packages reach Bedrock per
// session through the sandbox's command execution.

#include "vemo_tools/code_interpreter/code_template/code_template.hpp"

#include <string_view>

namespace vemo_tools::code_interpreter::code_template {

class BedrockTemplateBuilder final : public BaseTemplateBuilder {
public:
    static constexpr std::string_view UNSUPPORTED_DETAIL =
        "Bedrock AgentCore has no template mechanism; install packages per session via "
        "BedrockAgentCoreSandbox.execute_command('pip install ...').";

    BedrockTemplateBuilder() = default;

    [[nodiscard]] SandboxProvider provider() const override { return SandboxProvider::BEDROCK; }
    [[nodiscard]] bool supports_build() const override { return false; }
    [[nodiscard]] bool is_usable(const std::string&) const override { return false; }
    [[nodiscard]] TemplateBuildResult build(const TemplateSpec&, const sdk::otel::TraceContext& = {}) const override {
        return TemplateBuildResult{.status = TemplateBuildStatus::UNSUPPORTED, .detail = std::string(UNSUPPORTED_DETAIL)};
    }
};

}  // namespace vemo_tools::code_interpreter::code_template
