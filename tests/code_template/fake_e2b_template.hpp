/*
 * Implements sdk::e2b::TemplateClient and TemplateBuilder in memory for the builder tests. Every
 * call passes through FakeTemplateClient::record, which appends it to one mutex-guarded log and
 * then rethrows any scripted failure, so a failing call still shows up in calls(). Each definition
 * made by new_template keeps a shared_ptr to its client and records its steps there. build reads
 * the steps held by the definition it receives, runs the on_build hook, records itself, feeds
 * build_logs to the callback and registers the alias with a "default" tag. The client must be
 * owned by a shared_ptr, because new_template and default_build_logger call shared_from_this.
 */
#pragma once
// An in-process stand-in for the E2B template service: records every call with its arguments
// (secrets revealed, as the service would receive them), keeps aliases with their build tags, and
// can make any call throw.

#include "vemo_tools/sdk/e2b/template.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vemo_tools::testing {

class FakeTemplateClient final : public sdk::e2b::TemplateClient,
                                 public std::enable_shared_from_this<FakeTemplateClient> {
public:
    // One recorded call, with its arguments built as JSON in the same key order the tests compare
    // against.
    struct Call {
        std::string name;  // "new_template", "from_image", ..., "build", "exists", "get_tags"
        nlohmann::ordered_json args;
    };

    // Every later call named `name` throws `error`.
    void fail(const std::string& name, std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        // A later fail for the same name replaces the earlier error.
        failures_[name] = std::move(error);
    }
    // An alias with the given tags; no tags means it exists without a build.
    void add_alias(const std::string& alias, std::vector<std::string> tags) {
        const std::lock_guard lock(mutex_);
        std::vector<sdk::e2b::TemplateTag> entries;
        // Every tag gets the build id "b-" plus the alias. An empty list still creates the alias,
        // and get_tags then returns nothing.
        for (auto& t : tags) entries.push_back({.tag = std::move(t), .build_id = "b-" + alias, .created_at = ""});
        aliases_[alias] = std::move(entries);
    }
    // Runs inside `build` before its outcome (a failure scripted with `fail` included).
    void on_build(std::function<void()> hook) {
        const std::lock_guard lock(mutex_);
        // Only one hook is kept, and setting another replaces it.
        on_build_ = std::move(hook);
    }
    // When set, each definition step leaves its object as it was and returns a successor (owned by
    // it) holding one more step, as a builder of immutable definitions does.
    bool steps_return_successors = false;
    // Log entries each build hands to its callback.
    std::vector<sdk::e2b::BuildLogEntry> build_logs = {{.timestamp = "2026-01-01T00:00:00Z",
                                                        .level = "info",
                                                        .message = "building",
                                                        .step = std::nullopt}};
    // Entries the default build logger received.
    std::vector<sdk::e2b::BuildLogEntry> logged() const {
        const std::lock_guard lock(mutex_);
        return logged_;
    }

    std::vector<Call> calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> call_names() const {
        std::vector<std::string> names;
        for (const auto& c : calls()) names.push_back(c.name);
        return names;
    }
    // The calls made on definitions (the steps), in order.
    std::vector<Call> steps() const {
        std::vector<Call> out;
        for (const auto& c : calls()) {
            // The step calls are every from_* call plus run_cmd and set_start_cmd. wait_for_port
            // and the other client calls are left out.
            if (c.name.starts_with("from_") || c.name == "run_cmd" || c.name == "set_start_cmd") out.push_back(c);
        }
        return out;
    }
    // The arguments of the first call named `name`; null when there was none.
    nlohmann::ordered_json args_of(const std::string& name) const {
        for (const auto& c : calls()) {
            if (c.name == name) return c.args;
        }
        // A default-constructed JSON null, which tests detect with is_null().
        return nullptr;
    }

    // The call is logged before any failure is thrown. The error is copied under the lock and
    // rethrown only after the lock is released, so a throwing call never leaves the mutex held.
    void record(const std::string& name, nlohmann::ordered_json args) {
        std::exception_ptr failure;
        {
            const std::lock_guard lock(mutex_);
            calls_.push_back({name, std::move(args)});
            if (const auto it = failures_.find(name); it != failures_.end()) failure = it->second;
        }
        if (failure) std::rethrow_exception(failure);
    }

    std::unique_ptr<sdk::e2b::TemplateBuilder> new_template() override;

    std::string wait_for_port(int port) override {
        record("wait_for_port", {{"port", port}});
        // For port 49999 this returns "ready-check:49999", which the builder passes on as
        // ready_cmd.
        return "ready-check:" + std::to_string(port);
    }

    sdk::e2b::BuildLogCallback default_build_logger() override {
        record("default_build_logger", nlohmann::ordered_json::object());
        // The callback holds a shared_ptr to the client, which keeps the client alive for as long
        // as the callback exists, and it appends entries under the lock.
        return [self = shared_from_this()](const sdk::e2b::BuildLogEntry& entry) {
            const std::lock_guard lock(self->mutex_);
            self->logged_.push_back(entry);
        };
    }

    sdk::e2b::BuildInfo build(const sdk::e2b::TemplateBuilder& definition,
                              const sdk::e2b::BuildOptions& options) override;

    bool exists(const std::string& alias, const sdk::e2b::ApiOptions& options) override {
        // The call is recorded first, so a scripted failure throws before the alias lookup
        // happens.
        record("exists", with_api({{"alias", alias}}, options));
        const std::lock_guard lock(mutex_);
        return aliases_.contains(alias);
    }

    std::vector<sdk::e2b::TemplateTag> get_tags(const std::string& alias,
                                                const sdk::e2b::ApiOptions& options) override {
        record("get_tags", with_api({{"alias", alias}}, options));
        const std::lock_guard lock(mutex_);
        const auto it = aliases_.find(alias);
        // An unknown alias yields an empty list, the same as an alias that exists without tags.
        return it == aliases_.end() ? std::vector<sdk::e2b::TemplateTag>{} : it->second;
    }

    // Adds api_key, revealed, and domain only when each one is set, after the keys already
    // present. For example, {"alias":"a"} becomes {"alias":"a","api_key":"k"} when only the key is
    // set.
    static nlohmann::ordered_json with_api(nlohmann::ordered_json args, const sdk::e2b::ApiOptions& options) {
        if (options.api_key) args["api_key"] = options.api_key->reveal();
        if (options.domain) args["domain"] = *options.domain;
        return args;
    }

private:
    // Marked mutable so that const accessors such as calls() and logged() can lock it.
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, std::exception_ptr> failures_;
    std::map<std::string, std::vector<sdk::e2b::TemplateTag>> aliases_;
    std::function<void()> on_build_;
    std::vector<sdk::e2b::BuildLogEntry> logged_;
};

// A definition: records each step on its client and keeps the steps it holds.
class FakeTemplateBuilder final : public sdk::e2b::TemplateBuilder {
public:
    explicit FakeTemplateBuilder(std::shared_ptr<FakeTemplateClient> client) : client_(std::move(client)) {}

    TemplateBuilder& from_image(const std::string& image,
                                const std::optional<sdk::e2b::ImageRegistryLogin>& login) override {
        // A login adds the username and the revealed password next to the image; without a login
        // only the image is recorded.
        nlohmann::ordered_json args{{"image", image}};
        if (login) {
            args["username"] = login->username;
            args["password"] = login->password.reveal();
        }
        return step("from_image", std::move(args));
    }
    TemplateBuilder& from_aws_registry(const std::string& image,
                                       const sdk::e2b::AwsRegistryCredentials& c) override {
        return step("from_aws_registry", {{"image", image},
                                          {"access_key_id", c.access_key_id},
                                          {"secret_access_key", c.secret_access_key.reveal()},
                                          {"region", c.region}});
    }
    TemplateBuilder& from_gcp_registry(const std::string& image, const support::SecretString& json) override {
        return step("from_gcp_registry", {{"image", image}, {"service_account_json", json.reveal()}});
    }
    TemplateBuilder& from_dockerfile(const std::string& dockerfile) override {
        return step("from_dockerfile", {{"dockerfile", dockerfile}});
    }
    TemplateBuilder& from_template(const std::string& alias) override {
        return step("from_template", {{"alias", alias}});
    }
    TemplateBuilder& run_cmd(const std::string& command) override { return step("run_cmd", {{"command", command}}); }
    TemplateBuilder& set_start_cmd(const std::string& start_cmd, const std::string& ready_cmd) override {
        return step("set_start_cmd", {{"start_cmd", start_cmd}, {"ready_cmd", ready_cmd}});
    }

    // An array of {"step", "args"} objects in the order the steps were applied.
    [[nodiscard]] const nlohmann::ordered_json& held_steps() const noexcept { return steps_; }

private:
    // The step is recorded on the client first, so a scripted failure throws before the step is
    // kept. Without successors, the step is appended here and this object is returned. With
    // successors, a copy that holds one more step is returned and is owned by this object, so it
    // lives only as long as this object does, and a second step on the same object replaces it.
    TemplateBuilder& step(const std::string& name, nlohmann::ordered_json args) {
        client_->record(name, args);
        if (!client_->steps_return_successors) {
            steps_.push_back({{"step", name}, {"args", std::move(args)}});
            return *this;
        }
        successor_ = std::make_unique<FakeTemplateBuilder>(client_);
        successor_->steps_ = steps_;
        successor_->steps_.push_back({{"step", name}, {"args", std::move(args)}});
        return *successor_;
    }

    std::shared_ptr<FakeTemplateClient> client_;
    nlohmann::ordered_json steps_ = nlohmann::ordered_json::array();
    std::unique_ptr<FakeTemplateBuilder> successor_;
};

inline std::unique_ptr<sdk::e2b::TemplateBuilder> FakeTemplateClient::new_template() {
    record("new_template", nlohmann::ordered_json::object());
    // The definition shares ownership of the client, so it can record steps even if the test drops
    // its own handle.
    return std::make_unique<FakeTemplateBuilder>(shared_from_this());
}

inline sdk::e2b::BuildInfo FakeTemplateClient::build(const sdk::e2b::TemplateBuilder& definition,
                                                     const sdk::e2b::BuildOptions& options) {
    // A definition not made by this fake gives null steps instead of failing the cast.
    const auto* fake = dynamic_cast<const FakeTemplateBuilder*>(&definition);
    nlohmann::ordered_json args{{"alias", options.alias},
                                {"cpu_count", options.cpu_count},
                                {"memory_mb", options.memory_mb},
                                {"on_build_logs", static_cast<bool>(options.on_build_logs)},
                                {"steps", fake ? fake->held_steps() : nlohmann::ordered_json(nullptr)}};
    args = with_api(std::move(args), options.api);
    std::function<void()> hook;
    {
        const std::lock_guard lock(mutex_);
        // The hook is copied under the lock and run without it, because hooks such as add_alias
        // take the same non-recursive mutex.
        hook = on_build_;
    }
    // The hook runs before record, so a scripted build failure is thrown only after the hook has
    // taken effect.
    if (hook) hook();
    record("build", std::move(args));
    for (const auto& entry : build_logs) {
        if (options.on_build_logs) options.on_build_logs(entry);
    }
    const std::lock_guard lock(mutex_);
    // A successful build leaves the alias with a "default" tag, so later exists and get_tags calls
    // report it as usable.
    aliases_[options.alias] = {{.tag = "default", .build_id = "b-" + options.alias, .created_at = ""}};
    return {.alias = options.alias, .template_id = "t-" + options.alias, .build_id = "b-" + options.alias, .tags = {"default"}};
}

}  // namespace vemo_tools::testing
