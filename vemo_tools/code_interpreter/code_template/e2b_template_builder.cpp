/*
 * Builds E2B templates and checks whether they are usable, turning every ordinary failure into a
 * logged warning or a FAILED result rather than an exception. `build` opens a trace span and hands
 * off to `_build`. `_build` gets a chain of definition steps from `_create_template` and passes
 * the last step to the client's build, along with the alias, the resources and the API options.
 * `is_usable` checks that the alias exists and then that it has build tags. `ensure_default` runs
 * the base class's `ensure` on the default alias and image. The client is resolved again on each
 * call.
 */
#include "vemo_tools/code_interpreter/code_template/e2b_template_builder.hpp"

#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/constants.hpp"
#include "vemo_tools/code_interpreter/observability.hpp"
#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/shell.hpp"

#include <exception>
#include <stdexcept>
#include <type_traits>
#include <variant>

#ifndef VEMO_TOOLS_WITH_E2B
// When the build defines nothing, E2B support counts as compiled in.
#define VEMO_TOOLS_WITH_E2B 1
#endif

namespace vemo_tools::code_interpreter::code_template {
namespace {

namespace constants = code_sandbox;

// A function-local static, so it is created once on first use and its initialisation is
// thread-safe under C++11.
const vemo_core::Logger& logger() {
    static const vemo_core::Logger instance =
        vemo_core::LoggerManager().get_logger("vemo_tools.code_interpreter.code_template.e2b_template_builder");
    return instance;
}

}  // namespace

E2BTemplateBuilder::E2BTemplateBuilder(Options options)
    : _api_key(std::move(options.api_key)), _domain(std::move(options.domain)), client_(std::move(options.client)) {
    // Checked at compile time: with E2B compiled out, construction always throws, even when a
    // client was injected.
    if constexpr (!VEMO_TOOLS_WITH_E2B) {
        throw support::ImportError(
            "The 'e2b' package is required for E2BTemplateBuilder. Install it with: "
            "cmake -DVEMO_TOOLS_WITH_E2B=ON");
    }
}

// An injected client always wins. Otherwise the default client is looked up on every call and
// never cached.
std::shared_ptr<sdk::e2b::TemplateClient> E2BTemplateBuilder::client() const {
#if VEMO_TOOLS_WITH_E2B
    return client_ ? client_ : sdk::e2b::default_template_client();
#else
    if (client_) return client_;
    throw support::ImportError("E2B support is not built (VEMO_TOOLS_WITH_E2B=OFF)");
#endif
}

// Built fresh for each request from the stored key and domain; none for either leaves the choice
// to the client.
sdk::e2b::ApiOptions E2BTemplateBuilder::_api_opts() const {
    return sdk::e2b::ApiOptions{.api_key = _api_key, .domain = _domain};
}

TemplateBuildResult E2BTemplateBuilder::_failed(std::string detail) const {
    return TemplateBuildResult{.status = TemplateBuildStatus::FAILED, .detail = std::move(detail)};
}

// Any caught exception is resolved through support::ordinary_error, logged, and answered as "does
// not exist", so callers only ever see a boolean.
bool E2BTemplateBuilder::_alias_exists(const std::string& template_id) const {
    try {
        return client()->exists(template_id, _api_opts());
    } catch (...) {
        const std::exception& e = support::ordinary_error(std::current_exception());
        logger().warning("E2B template exists check failed for " + detail::quoted(template_id) + ": " + e.what());
        return false;
    }
}

// Short-circuits: the tag lookup runs only when the alias exists. An alias that exists but has an
// empty tag list is reported as not usable.
bool E2BTemplateBuilder::is_usable(const std::string& template_id) const {
    if (!_alias_exists(template_id)) return false;
    try {
        return !client()->get_tags(template_id, _api_opts()).empty();
    } catch (...) {
        const std::exception& e = support::ordinary_error(std::current_exception());
        logger().warning("E2B template tag check failed for " + detail::quoted(template_id) + ": " + e.what());
        return false;
    }
}

// The span name and the "e2b" backend attribute are fixed here; `_build` runs inside the span and
// gets the span's context.
TemplateBuildResult E2BTemplateBuilder::build(const TemplateSpec& spec, const sdk::otel::TraceContext& parent) const {
    return traced(SpanName::TEMPLATE_BUILD, {{SpanAttr::BACKEND, "e2b"}}, parent,
                  [&](const sdk::otel::TraceContext& span) { return _build(spec, span); });
}

// The template id is put on the span first, so even a build that fails early can be traced back to
// its alias.
TemplateBuildResult E2BTemplateBuilder::_build(const TemplateSpec& spec, const sdk::otel::TraceContext& span) const {
    const std::string& template_id = spec.template_id();
    set_current_span_attributes(span, {{SpanAttr::TEMPLATE_ID, template_id}});

    // Must stay alive until the provider build returns, because `current` points at a step that
    // `root` owns.
    Definition definition;
    try {
        definition = _create_template(spec);
    } catch (...) {
        const std::exception& e = support::ordinary_error(std::current_exception());
        logger().warning("E2B template creation failed for " + detail::quoted(template_id) + ": " + e.what());
        // A bad spec, such as one with no image, Dockerfile or base, is reported here as FAILED,
        // not thrown.
        return _failed(std::string("template creation failed: ") + e.what());
    }

    try {
        const auto sdk = client();
        // Resources left unset in the spec fall back to the sandbox defaults from code_sandbox
        // constants.
        sdk::e2b::BuildOptions options{
            .alias = template_id,
            .cpu_count = spec.cpu_count().value_or(constants::DEFAULT_SANDBOX_CPU_COUNT),
            .memory_mb = spec.memory_mb().value_or(constants::DEFAULT_SANDBOX_MEMORY_MB),
            .on_build_logs = sdk->default_build_logger(),
            .api = _api_opts(),
        };
        (void)sdk->build(*definition.current, options);
    } catch (...) {
        const std::exception& e = support::ordinary_error(std::current_exception());
        logger().warning("E2B template build failed for " + detail::quoted(template_id) + ": " + e.what());
        return _failed(std::string("build failed: ") + e.what());
    }

    logger().info("E2B template built: " + template_id);
    // SUCCESS carries the reference produced by `_make_ref` for this alias; `detail` stays empty.
    return TemplateBuildResult{.status = TemplateBuildStatus::SUCCESS, .template_ref = _make_ref(template_id)};
}

// The source is chosen in the order image, then Dockerfile, then base template, and the first
// given one wins. For example, image "" and dockerfile "Dockerfile" take the Dockerfile branch,
// because an empty text counts as not given. The Dockerfile and base accessors are only reached
// when no image is given, so only then do they emit their deprecation warnings.
E2BTemplateBuilder::Definition E2BTemplateBuilder::_create_template(const TemplateSpec& spec) const {
    // A text counts as given when it is neither none nor empty.
    const auto given = [](const std::optional<std::string>& text) { return text && !text->empty(); };

    // Each step goes on with the definition the previous one returned.
    Definition definition{client()->new_template(), nullptr};
    // Every source step is called on the root; later steps chain from whatever the previous step
    // returned.
    sdk::e2b::TemplateBuilder& root = *definition.root;
    const bool from_image = given(spec.image());
    if (from_image) {
        logger().info("Creating E2B template from image registry: " + *spec.image());
        definition.current = &_from_registry(root, *spec.image(), spec.registry_auth());
    } else if (const auto& dockerfile = spec.dockerfile(); given(dockerfile)) {
        logger().info("Creating E2B template from Dockerfile: " + *dockerfile);
        definition.current = &root.from_dockerfile(*dockerfile);
    } else if (const auto& base = spec.base_template(); given(base)) {
        logger().info("Creating E2B template from base: " + *base);
        definition.current = &root.from_template(*base);
    } else {
        throw std::invalid_argument("E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')");
    }

    // An empty package list adds no step at all.
    if (const auto& packages = spec.packages(); packages && !packages->empty()) {
        const std::string package_text = support::shell_join(*packages);
        logger().info("Baking packages into template: " + package_text);
        // The package names are joined with support::shell_join and installed with pip during the
        // build, so sandboxes made from this alias start with them.
        definition.current = &definition.current->run_cmd("pip install -q " + package_text);
    }

    // A start command is set when the spec gives one, or always for an image source. For an image
    // with no start_cmd, DEFAULT_CI_START_CMD is used with a ready check that waits on
    // DEFAULT_CI_PORT. A Dockerfile or base source without start_cmd gets no start step, and a
    // lone ready_cmd is then ignored.
    if (given(spec.start_cmd()) || from_image) {
        const std::string start_cmd =
            given(spec.start_cmd()) ? *spec.start_cmd() : std::string(DEFAULT_CI_START_CMD);
        const std::string ready_cmd =
            given(spec.ready_cmd()) ? *spec.ready_cmd() : client()->wait_for_port(DEFAULT_CI_PORT);
        logger().info("Setting E2B start command: " + start_cmd);
        definition.current = &definition.current->set_start_cmd(start_cmd, ready_cmd);
    }
    return definition;
}

// Without credentials the image is pulled anonymously; otherwise the credential kind picks the
// registry call.
sdk::e2b::TemplateBuilder& E2BTemplateBuilder::_from_registry(sdk::e2b::TemplateBuilder& root, const std::string& image,
                                                              const std::optional<RegistryAuth>& auth) const {
    if (!auth) return root.from_image(image);
    return std::visit(
        [&](const auto& credentials) -> sdk::e2b::TemplateBuilder& {
            using Kind = std::remove_cvref_t<decltype(credentials)>;
            if constexpr (std::is_same_v<Kind, BasicAuth>) {
                return root.from_image(image, sdk::e2b::ImageRegistryLogin{.username = credentials.username,
                                                                           .password = credentials.password});
            } else if constexpr (std::is_same_v<Kind, AwsAuth>) {
                return root.from_aws_registry(image,
                                              sdk::e2b::AwsRegistryCredentials{
                                                  .access_key_id = credentials.access_key_id,
                                                  .secret_access_key = credentials.secret_access_key,
                                                  .region = credentials.region,
                                              });
            } else {
                // Fails to compile if RegistryAuth gains a kind that no branch handles.
                static_assert(std::is_same_v<Kind, GcpAuth>);
                // The GCP key is resolved (the file's content if it names a regular file,
                // otherwise the text itself) and wrapped again as a SecretString for the client.
                return root.from_gcp_registry(image,
                                              support::SecretString(credentials.resolved_service_account_json()));
            }
        },
        *auth);
}

// Only SUCCESS or SKIPPED with a reference yields the alias value. Any other outcome is logged and
// answered with none, and never thrown.
std::optional<std::string> E2BTemplateBuilder::ensure_default(const sdk::otel::TraceContext& parent) const {
    const std::string alias(constants::E2BConfig::DEFAULT_TEMPLATE_ALIAS);
    const TemplateSpec spec(alias, {.image = std::string(constants::DEFAULT_SANDBOX_IMAGE)});
    const TemplateBuildResult result = ensure(spec, parent);
    if ((result.status == TemplateBuildStatus::SUCCESS || result.status == TemplateBuildStatus::SKIPPED) &&
        result.template_ref) {
        return result.template_ref->value;
    }
    logger().warning("Could not ensure default E2B template " + detail::quoted(alias) + " (" +
                     std::string(to_string(result.status)) + ": " + result.detail +
                     "); falling back to E2B's default template");
    return std::nullopt;
}

}  // namespace vemo_tools::code_interpreter::code_template
