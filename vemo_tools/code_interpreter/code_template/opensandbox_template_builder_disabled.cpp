// The OpenSandbox template builder of a build without OpenSandbox support
// (VEMO_TOOLS_WITH_OPENSANDBOX=OFF): the class links, and making one throws the install error.

#include "vemo_tools/code_interpreter/code_template/opensandbox_template_builder.hpp"

#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::code_interpreter::code_template {

namespace os = sdk::opensandbox;

namespace opensandbox_template_builder_disabled_detail {

// Being `[[noreturn]]` lets every stub below with a non-void return type compile without a return
// statement. The message names the CMake switch that enables support.
[[noreturn]] void unavailable() {
    throw support::ImportError(
        "opensandbox is required for OpenSandboxTemplateBuilder. Install it with: "
        "cmake -DVEMO_TOOLS_WITH_OPENSANDBOX=ON");
}

}  // namespace opensandbox_template_builder_disabled_detail

using opensandbox_template_builder_disabled_detail::unavailable;

// The options are moved into `o_` before the throw. The default constructor delegates here, so no
// builder object can be made in this configuration. The member stubs below exist so the class and
// its virtual table link.
OpenSandboxTemplateBuilder::OpenSandboxTemplateBuilder(Options options) : o_(std::move(options)) { unavailable(); }
bool OpenSandboxTemplateBuilder::is_usable(const std::string&) const { unavailable(); }
TemplateBuildResult OpenSandboxTemplateBuilder::build(const TemplateSpec&, const sdk::otel::TraceContext&) const {
    unavailable();
}
os::SandboxImageSpec OpenSandboxTemplateBuilder::_image_arg(const TemplateSpec&) const { unavailable(); }
RegistryLogin OpenSandboxTemplateBuilder::_to_basic_credentials(const RegistryAuth&) const { unavailable(); }
RegistryLogin OpenSandboxTemplateBuilder::_ecr_credentials(const AwsAuth&) const { unavailable(); }
std::optional<std::string> OpenSandboxTemplateBuilder::_resolve_ref(const std::string&) const { unavailable(); }
std::vector<os::SnapshotInfo> OpenSandboxTemplateBuilder::_snapshots_named(const std::string&, bool) const {
    unavailable();
}
bool OpenSandboxTemplateBuilder::_wait_until_ready(const std::string&) const { unavailable(); }
void OpenSandboxTemplateBuilder::_replace_older_snapshots(const std::string&, const os::SnapshotInfo&) const {
    unavailable();
}
std::string OpenSandboxTemplateBuilder::_install_packages(os::SandboxSync&, const std::vector<std::string>&) const {
    unavailable();
}
// `_execution_output` and `_dispose_build_sandbox` are static and can be called without an
// instance, so they also throw the same ImportError.
std::pair<std::string, std::string> OpenSandboxTemplateBuilder::_execution_output(const os::Execution&) {
    unavailable();
}
void OpenSandboxTemplateBuilder::_dispose_build_sandbox(const std::shared_ptr<os::SandboxSync>&) { unavailable(); }
os::ConnectionConfigSync OpenSandboxTemplateBuilder::_connection_config() const { unavailable(); }
std::shared_ptr<os::SandboxManagerSync> OpenSandboxTemplateBuilder::_manager() const { unavailable(); }
TemplateBuildResult OpenSandboxTemplateBuilder::_failed(std::string, std::string) const { unavailable(); }
TemplateBuildResult OpenSandboxTemplateBuilder::_build(const TemplateSpec&, const sdk::otel::TraceContext&) const {
    unavailable();
}
std::shared_ptr<os::ClientSync> OpenSandboxTemplateBuilder::client() const { unavailable(); }

}  // namespace vemo_tools::code_interpreter::code_template
