/*
 * Builds an OpenSandbox template by starting a build sandbox from the spec's image, optionally
 * pip-installing packages into it, snapshotting it under the template_id, and waiting for that
 * snapshot to become ready. The snapshot name is the template handle, so lookup (is_usable) and
 * cleanup both work by listing snapshots with that name rather than by id. build wraps _build in a
 * trace span; _build runs create, install, snapshot and wait inside one try, then always disposes
 * of the sandbox before it reports a result or lets a cancellation through. Once a snapshot is
 * ready, older finished snapshots with the same name are deleted on a best-effort basis. Lookup,
 * polling and cleanup errors are logged and turned into empty or false results rather than thrown.
 */
#include "vemo_tools/code_interpreter/code_template/opensandbox_template_builder.hpp"

#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/opensandbox_snapshots.hpp"
#include "vemo_tools/code_interpreter/observability.hpp"
#include "vemo_tools/sdk/aws/ecr.hpp"
#include "vemo_tools/sdk/opensandbox/sync.hpp"
#include "vemo_tools/sdk/opensandbox/wire_client.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/clock.hpp"
#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/shell.hpp"
#include "vemo_tools/support/utf8.hpp"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <variant>

namespace vemo_tools::code_interpreter::code_template {

namespace os = sdk::opensandbox;
using code_sandbox::OpenSandboxConfig;
using code_sandbox::SNAPSHOT_FAILED_STATE;
using code_sandbox::SNAPSHOT_READY_STATE;

namespace opensandbox_template_builder_detail {

// The logger is a function-local static, so it is created once, on first use.
const vemo_core::Logger& logger() {
    static const vemo_core::Logger instance = vemo_core::LoggerManager().get_logger(
        "vemo_tools.code_interpreter.code_template.opensandbox_template_builder");
    return instance;
}

// An absent value and an empty one both count as not given.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// A snapshot without a status gives the empty text, which matches neither the ready nor the failed
// state, so polling goes on.
std::string state_of(const os::SnapshotInfo& info) { return info.status ? info.status->state : std::string(); }

// The text form of a run's error: "name: value", or whichever of the two is there.
std::string error_text(const os::ExecutionError& error) {
    // For example, name "ValueError" and value "bad" give "ValueError: bad".
    if (error.name.empty()) return error.value;
    if (error.value.empty()) return error.name;
    return error.name + ": " + error.value;
}

}  // namespace opensandbox_template_builder_detail

using opensandbox_template_builder_detail::given;
using opensandbox_template_builder_detail::logger;

OpenSandboxTemplateBuilder::OpenSandboxTemplateBuilder(Options options) : o_(std::move(options)) {
    // A negative pause would poll the service without one.
    if (!(o_.snapshot_poll_interval.count() >= 0))
        throw std::invalid_argument(fmt::format("snapshot_poll_interval must not be negative, got {}",
                                                o_.snapshot_poll_interval.count()));
}

// An injected client is always preferred; otherwise a new wire client is made on every call, and
// nothing is cached between calls.
std::shared_ptr<os::ClientSync> OpenSandboxTemplateBuilder::client() const {
    return o_.client ? o_.client : os::make_wire_client_sync();
}

// The per-request timeout reuses ready_timeout; there is no separate setting for it.
os::ConnectionConfigSync OpenSandboxTemplateBuilder::_connection_config() const {
    os::ConnectionConfigSync config;
    config.domain = o_.domain;
    config.protocol = o_.protocol;
    config.api_key = o_.api_key;
    config.request_timeout = o_.ready_timeout;
    config.use_server_proxy = o_.use_server_proxy;
    return config;
}

// Each call makes a new manager from a fresh client and configuration.
std::shared_ptr<os::SandboxManagerSync> OpenSandboxTemplateBuilder::_manager() const {
    return client()->create_manager(_connection_config());
}

// A failure built here never carries a template_ref or a stage.
TemplateBuildResult OpenSandboxTemplateBuilder::_failed(std::string detail, std::string logs) const {
    return TemplateBuildResult{.status = TemplateBuildStatus::FAILED, .detail = std::move(detail), .logs = std::move(logs)};
}

// ---- Lookup -------------------------------------------------------------------------------------------

std::vector<os::SnapshotInfo> OpenSandboxTemplateBuilder::_snapshots_named(const std::string& name,
                                                                          bool ready_only) const {
    // Ordinary errors give an empty list, so a service outage looks like "no snapshot": is_usable
    // returns false and cleanup finds nothing to delete. ordinary_error lets a cancellation go on
    // outward.
    try {
        const auto manager = _manager();
        return code_sandbox::list_snapshots_named(*manager, name, {.ready_only = ready_only});
    } catch (...) {
        const std::exception& e = support::ordinary_error(std::current_exception());
        logger().warning("OpenSandbox snapshot lookup failed for " + detail::quoted(name) + ": " + e.what());
        return {};
    }
}

// Only ready snapshots count, and the result is the name itself, never a snapshot id.
std::optional<std::string> OpenSandboxTemplateBuilder::_resolve_ref(const std::string& template_id) const {
    if (_snapshots_named(template_id, true).empty()) return std::nullopt;
    return template_id;
}

bool OpenSandboxTemplateBuilder::is_usable(const std::string& template_id) const {
    return _resolve_ref(template_id).has_value();
}

// ---- Image and registry credentials -------------------------------------------------------------------

os::SandboxImageSpec OpenSandboxTemplateBuilder::_image_arg(const TemplateSpec& spec) const {
    // The source is picked in order: a non-empty image, then a non-empty base_template (reading it
    // logs a deprecation warning), then the default image. For example, image "" with
    // base_template "py:3" uses "py:3".
    os::SandboxImageSpec image;
    if (given(spec.image())) {
        image.image = *spec.image();
    } else if (spec.has_base_template()) {
        image.image = *spec.base_template();
    } else {
        image.image = std::string(OpenSandboxConfig::DEFAULT_IMAGE);
    }
    // Credentials authenticate the image they were given with, never a fallback source.
    if (spec.registry_auth() && given(spec.image())) {
        // Credentials are converted here, so an AWS login calls ECR and a GCP login may read a
        // file; either can throw out of _image_arg.
        RegistryLogin login = _to_basic_credentials(*spec.registry_auth());
        image.auth = os::SandboxImageAuth{.username = std::move(login.username), .password = std::move(login.password)};
    }
    return image;
}

RegistryLogin OpenSandboxTemplateBuilder::_to_basic_credentials(const RegistryAuth& auth) const {
    // The static_assert makes the visit fail to compile if RegistryAuth gains a kind that is not
    // handled here.
    return std::visit(
        [this](const auto& credentials) -> RegistryLogin {
            using Kind = std::remove_cvref_t<decltype(credentials)>;
            if constexpr (std::is_same_v<Kind, BasicAuth>) {
                return RegistryLogin{.username = credentials.username, .password = credentials.password};
            } else if constexpr (std::is_same_v<Kind, AwsAuth>) {
                return _ecr_credentials(credentials);
            } else {
                static_assert(std::is_same_v<Kind, GcpAuth>);
                // A GCP key is sent as basic authentication with the fixed user name "_json_key"
                // and the key's JSON as the password, resolved afresh from a file path when the
                // value names one.
                return RegistryLogin{.username = "_json_key",
                                     .password = support::SecretString(credentials.resolved_service_account_json())};
            }
        },
        auth);
}

// The ECR client comes from the injected factory when one is set. The asynchronous token call is
// waited on synchronously, and only the first authorization is used.
RegistryLogin OpenSandboxTemplateBuilder::_ecr_credentials(const AwsAuth& auth) const {
    sdk::aws::ClientConfig config;
    config.region = auth.region;
    config.credentials = sdk::aws::Credentials{.access_key_id = auth.access_key_id,
                                               .secret_access_key = auth.secret_access_key};
    const std::shared_ptr<sdk::aws::EcrClient> ecr =
        o_.ecr_client ? o_.ecr_client(config) : sdk::aws::make_ecr_client(config);
    std::vector<sdk::aws::EcrAuthorization> authorizations = support::block_on(ecr->get_authorization_token());
    // An empty reply throws instead of yielding an empty login.
    if (authorizations.empty()) throw std::out_of_range("the ECR reply holds no authorization data");
    sdk::aws::EcrAuthorization& first = authorizations.front();
    if (!support::is_valid_utf8(first.username) || !support::is_valid_utf8(first.password.reveal()))
        throw std::invalid_argument("the ECR authorization token is not UTF-8 text");
    return RegistryLogin{.username = std::move(first.username), .password = std::move(first.password)};
}

// ---- Snapshot readiness and replacement ----------------------------------------------------------------

bool OpenSandboxTemplateBuilder::_wait_until_ready(const std::string& snapshot_id) const {
    // Polls until ready, failed, a lookup error, or the deadline. A zero timeout never polls. With
    // a 300 s timeout and a 5 s interval, there are about 60 polls.
    const auto manager = _manager();
    const auto deadline = support::deadline_after(o_.snapshot_ready_timeout);
    while (support::SteadyClock::now() < deadline) {
        os::SnapshotInfo info;
        try {
            // A single lookup error ends the wait at once with false; it is not retried.
            info = manager->get_snapshot(snapshot_id);
        } catch (...) {
            const std::exception& e = support::ordinary_error(std::current_exception());
            logger().warning("OpenSandbox get_snapshot failed for " + snapshot_id + ": " + e.what());
            return false;
        }
        const std::string state = opensandbox_template_builder_detail::state_of(info);
        if (state == SNAPSHOT_READY_STATE) return true;
        if (state == SNAPSHOT_FAILED_STATE) {
            logger().warning("OpenSandbox snapshot " + snapshot_id +
                             " failed: " + info.status->message.value_or(std::string()));
            return false;
        }
        // The sleep is capped at the deadline, so the last pause never runs past it. A zero
        // interval polls without pausing.
        std::this_thread::sleep_until(std::min(deadline, support::deadline_after(o_.snapshot_poll_interval)));
    }
    logger().warning(fmt::format("OpenSandbox snapshot {} not Ready within {}s", snapshot_id,
                                 o_.snapshot_ready_timeout.count()));
    return false;
}

// Deletes only other snapshots with this name that are strictly older than the kept one and
// already ready or failed. Pending snapshots and ones with an equal timestamp are left alone.
void OpenSandboxTemplateBuilder::_replace_older_snapshots(const std::string& name, const os::SnapshotInfo& keep) const {
    using opensandbox_template_builder_detail::state_of;
    try {
        const auto manager = _manager();
        // The listing includes every state, not just ready ones, so failed leftovers are cleaned
        // too.
        const std::vector<os::SnapshotInfo> listed = _snapshots_named(name, false);
        // The service's own time of the new snapshot, when the listing has it.
        os::TimePoint kept_at = keep.created_at;
        // When the kept snapshot is missing from the listing, its own created_at is used.
        for (const auto& s : listed)
            if (s.id == keep.id) kept_at = s.created_at;
        for (const auto& s : listed) {
            if (s.id == keep.id) continue;
            const std::string state = state_of(s);
            const bool finished = state == SNAPSHOT_READY_STATE || state == SNAPSHOT_FAILED_STATE;
            if (!(s.created_at < kept_at) || !finished) continue;
            // A failed deletion is logged, and the loop goes on to the remaining snapshots.
            try {
                manager->delete_snapshot(s.id);
                logger().info("Deleted old OpenSandbox snapshot " + s.id + " (name=" + name + ")");
            } catch (...) {
                const std::exception& e = support::ordinary_error(std::current_exception());
                logger().warning("Failed to delete old snapshot " + s.id + ": " + e.what());
            }
        }
    } catch (...) {
        // Catches failures from making the manager; cleanup never fails the build.
        const std::exception& e = support::ordinary_error(std::current_exception());
        logger().warning("OpenSandbox snapshot cleanup failed for " + detail::quoted(name) + ": " + e.what());
    }
}

// ---- Build sandbox: install and disposal -----------------------------------------------------------------

std::pair<std::string, std::string> OpenSandboxTemplateBuilder::_execution_output(const os::Execution& execution) {
    return {os::joined_lines(execution.logs.stdout), os::joined_lines(execution.logs.stderr)};
}

std::string OpenSandboxTemplateBuilder::_install_packages(os::SandboxSync& sandbox,
                                                          const std::vector<std::string>& packages) const {
    // All packages go into one pip command, joined as shell words.
    const std::string package_text = support::shell_join(packages);
    logger().info("Installing packages into OpenSandbox build sandbox: " + package_text);
    const os::Execution execution = sandbox.commands()->run("pip install -q " + package_text, os::RunCommandOptions{});
    auto [out, err] = _execution_output(execution);
    // Any one of these counts as failure: an execution error, a nonzero exit code, or success()
    // being false.
    const bool failed = execution.error.has_value() || (execution.exit_code && *execution.exit_code != 0) ||
                        !execution.success();
    if (failed) {
        // The reason prefers stderr, then the execution error's text, then stdout. For example,
        // exit 1 with stderr "No matching distribution" gives "pip install failed: No matching
        // distribution".
        std::string reason = !err.empty()          ? err
                             : execution.error     ? opensandbox_template_builder_detail::error_text(*execution.error)
                                                   : out;
        throw std::runtime_error("pip install failed: " + reason);
    }
    // The returned logs are stdout and stderr joined by a newline, with an empty side dropped.
    if (out.empty()) return err;
    if (err.empty()) return out;
    return out + "\n" + err;
}

void OpenSandboxTemplateBuilder::_dispose_build_sandbox(const std::shared_ptr<os::SandboxSync>& sandbox) {
    // A null sandbox means creation never succeeded, so there is nothing to kill or close.
    if (!sandbox) return;
    // Each step runs whatever the other did; a cancellation goes on outward once both have run.
    std::exception_ptr passing;
    const auto best_effort = [&passing](const auto& step, std::string_view what) {
        try {
            step();
        } catch (...) {
            try {
                const std::exception& e = support::ordinary_error(std::current_exception());
                logger().warning(std::string(what) + e.what());
            } catch (...) {
                // Only the first non-ordinary exception is kept; it is rethrown after both steps.
                if (!passing) passing = std::current_exception();
            }
        }
    };
    best_effort([&sandbox] { sandbox->kill(); }, "Error killing build sandbox: ");
    best_effort([&sandbox] { sandbox->close(); }, "Error closing build sandbox: ");
    if (passing) std::rethrow_exception(passing);
}

// ---- Build --------------------------------------------------------------------------------------------

TemplateBuildResult OpenSandboxTemplateBuilder::build(const TemplateSpec& spec,
                                                      const sdk::otel::TraceContext& parent) const {
    // Every build runs inside a TEMPLATE_BUILD span tagged with the opensandbox backend.
    return traced(SpanName::TEMPLATE_BUILD, {{SpanAttr::BACKEND, "opensandbox"}}, parent,
                  [&](const sdk::otel::TraceContext& span) { return _build(spec, span); });
}

TemplateBuildResult OpenSandboxTemplateBuilder::_build(const TemplateSpec& spec,
                                                       const sdk::otel::TraceContext& span) const {
    const std::string& template_id = spec.template_id();
    // The id is recorded on the span before validation, so even the empty-id error carries it.
    set_current_span_attributes(span, {{SpanAttr::TEMPLATE_ID, template_id}});
    // An empty name would make an unnamed snapshot that no lookup ever finds.
    if (template_id.empty()) throw std::invalid_argument("template_id must not be empty");
    // has_dockerfile is tested first, so the deprecation warning that reading dockerfile() issues
    // appears only when one is set.
    if (spec.has_dockerfile() && given(spec.dockerfile()))
        logger().info("OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages");
    // This runs outside the try, so credential errors (ECR, GCP key) propagate from build instead
    // of becoming a FAILED result, and no sandbox exists yet to dispose of.
    const os::SandboxImageSpec image = _image_arg(spec);

    std::shared_ptr<os::SandboxSync> sandbox;
    std::string install_logs;
    os::SnapshotInfo snapshot;
    bool ready = false;
    std::exception_ptr failure;
    try {
        os::SandboxCreateOptions create;
        create.connection_config = _connection_config();
        create.image = image;
        create.ready_timeout = o_.ready_timeout;
        create.skip_health_check = true;
        // A non-empty start_cmd is split into words as a shell would; otherwise the default
        // entrypoint is copied in.
        if (spec.start_cmd() && !spec.start_cmd()->empty()) {
            create.entrypoint = support::shell_split(*spec.start_cmd());
        } else {
            create.entrypoint.assign(OpenSandboxConfig::DEFAULT_CI_ENTRYPOINT.begin(),
                                     OpenSandboxConfig::DEFAULT_CI_ENTRYPOINT.end());
        }
        if (given(o_.pool_ref)) create.extensions = OpenSandboxConfig::pool_extension(*o_.pool_ref);
        sandbox = client()->create_sandbox(create);
        if (const auto& packages = spec.packages(); packages && !packages->empty())
            install_logs = _install_packages(*sandbox, *packages);
        // The snapshot takes template_id as its name; this is what _resolve_ref and
        // _replace_older_snapshots later look up.
        snapshot = sandbox->create_snapshot(template_id);
        ready = _wait_until_ready(snapshot.id);
    } catch (...) {
        // Every exception is captured here so that disposal happens on every path before anything
        // is returned or rethrown.
        failure = std::current_exception();
    }

    if (failure) {
        std::optional<TemplateBuildResult> result;
        try {
            const std::exception& e = support::ordinary_error(failure);
            logger().warning("OpenSandbox snapshot build failed for " + detail::quoted(template_id) + ": " + e.what());
            // If pip failed, install_logs is still empty, because the throw came before the
            // assignment; pip's reason is in the detail instead.
            result = _failed(std::string("snapshot build failed: ") + e.what(), install_logs);
        } catch (...) {
            // Not an ordinary error (a cancellation): dispose, then let it go on.
            _dispose_build_sandbox(sandbox);
            throw;
        }
        // If disposal rethrows a cancellation, it takes the place of this result.
        _dispose_build_sandbox(sandbox);
        return std::move(*result);
    }
    // On success the sandbox is disposed of before readiness is checked; the snapshot no longer
    // needs it.
    _dispose_build_sandbox(sandbox);

    // An unready snapshot is neither deleted nor replaces the older ones, so previous ready
    // snapshots stay usable.
    if (!ready) {
        return _failed(fmt::format("snapshot {} did not reach '{}' state", snapshot.id, SNAPSHOT_READY_STATE),
                       install_logs);
    }
    // Cleanup runs only after the new snapshot is ready, so a usable snapshot with this name
    // always remains.
    _replace_older_snapshots(template_id, snapshot);
    logger().info("OpenSandbox snapshot built: name=" + template_id + " id=" + snapshot.id);
    return TemplateBuildResult{
        .status = TemplateBuildStatus::SUCCESS, .template_ref = _make_ref(template_id), .logs = std::move(install_logs)};
}

}  // namespace vemo_tools::code_interpreter::code_template
