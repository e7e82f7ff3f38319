#include "vemo_tools/sdk/e2b/wire_detail.hpp"

#include "vemo_core/logging.hpp"
#include "vemo_tools/support/async.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace vemo_tools::sdk::e2b {

namespace wire_detail_template {

namespace asio = boost::asio;
using wire_detail::Config;
using wire_detail::Json;

struct Registry {
    std::string type = {};  // "registry", "aws" or "gcp"
    std::string username = {};
    support::SecretString password = {};
    std::string access_key_id = {};
    support::SecretString secret_access_key = {};
    std::string region = {};
    support::SecretString service_account_json = {};
};

struct Step {
    std::string type;
    std::vector<std::string> args;
};

std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

class WireTemplateBuilder final : public TemplateBuilder {
public:
    TemplateBuilder& from_image(const std::string& image, const std::optional<ImageRegistryLogin>& login) override {
        base(image, std::nullopt);
        if (login) {
            registry_ = Registry{.type = "registry", .username = login->username, .password = login->password};
        }
        return *this;
    }

    TemplateBuilder& from_aws_registry(const std::string& image, const AwsRegistryCredentials& credentials) override {
        base(image, std::nullopt);
        registry_ = Registry{.type = "aws",
                             .access_key_id = credentials.access_key_id,
                             .secret_access_key = credentials.secret_access_key,
                             .region = credentials.region};
        return *this;
    }

    TemplateBuilder& from_gcp_registry(const std::string& image,
                                       const support::SecretString& service_account_json) override {
        base(image, std::nullopt);
        registry_ = Registry{.type = "gcp", .service_account_json = service_account_json};
        return *this;
    }

    // The instructions FROM, RUN, ENV, WORKDIR and USER become the definition; LABEL and EXPOSE
    // change nothing in a sandbox; any other instruction is refused rather than dropped.
    TemplateBuilder& from_dockerfile(const std::string& dockerfile) override {
        std::string content = dockerfile;
        if (dockerfile.find('\n') == std::string::npos) {
            std::ifstream file(dockerfile);
            if (file) {
                std::stringstream read;
                read << file.rdbuf();
                content = read.str();
            }
        }
        std::string logical;
        std::istringstream lines(content);
        std::string line;
        bool has_from = false;
        const auto flush = [&] {
            const std::string text = trimmed(logical);
            logical.clear();
            if (text.empty() || text.front() == '#') return;
            const auto space = text.find_first_of(" \t");
            std::string instruction = text.substr(0, space);
            for (char& c : instruction) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const std::string rest = space == std::string::npos ? std::string() : trimmed(text.substr(space));
            if (instruction == "FROM") {
                std::string image = rest.substr(0, rest.find_first_of(" \t"));
                base(image, std::nullopt);
                has_from = true;
            } else if (instruction == "RUN") {
                steps_.push_back({"RUN", {rest}});
            } else if (instruction == "WORKDIR") {
                steps_.push_back({"WORKDIR", {rest}});
            } else if (instruction == "USER") {
                steps_.push_back({"USER", {rest}});
            } else if (instruction == "ENV") {
                steps_.push_back({"ENV", env_args(rest)});
            } else if (instruction != "LABEL" && instruction != "EXPOSE") {
                throw std::invalid_argument(
                    fmt::format("the Dockerfile instruction {} is not supported by the E2B wire client", instruction));
            }
        };
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line.back() == '\\') {
                logical.append(line, 0, line.size() - 1).append(" ");
                continue;
            }
            logical.append(line);
            flush();
        }
        flush();
        if (!has_from) throw std::invalid_argument("the Dockerfile has no FROM instruction");
        return *this;
    }

    TemplateBuilder& from_template(const std::string& alias) override {
        base(std::nullopt, alias);
        return *this;
    }

    TemplateBuilder& run_cmd(const std::string& command) override {
        steps_.push_back({"RUN", {command}});
        return *this;
    }

    TemplateBuilder& set_start_cmd(const std::string& start_cmd, const std::string& ready_cmd) override {
        start_cmd_ = start_cmd;
        ready_cmd_ = ready_cmd;
        return *this;
    }

    // The body of the build trigger; the only place the registry secrets are revealed.
    [[nodiscard]] Json start_body() const {
        Json body = Json::object();
        if (start_cmd_) body["startCmd"] = *start_cmd_;
        if (ready_cmd_) body["readyCmd"] = *ready_cmd_;
        Json steps = Json::array();
        for (const auto& step : steps_) steps.push_back({{"type", step.type}, {"args", step.args}, {"force", false}});
        body["steps"] = std::move(steps);
        body["force"] = false;
        if (from_template_) {
            body["fromTemplate"] = *from_template_;
        } else {
            body["fromImage"] = from_image_.value_or("e2bdev/base");
        }
        if (registry_ && from_image_) {
            const Registry& r = *registry_;
            if (r.type == "registry") {
                body["fromImageRegistry"] = {{"type", "registry"}, {"username", r.username}, {"password", r.password.reveal()}};
            } else if (r.type == "aws") {
                body["fromImageRegistry"] = {{"type", "aws"},
                                             {"awsAccessKeyId", r.access_key_id},
                                             {"awsSecretAccessKey", r.secret_access_key.reveal()},
                                             {"awsRegion", r.region}};
            } else {
                body["fromImageRegistry"] = {{"type", "gcp"}, {"serviceAccountJson", r.service_account_json.reveal()}};
            }
        }
        return body;
    }

private:
    void base(std::optional<std::string> image, std::optional<std::string> alias) {
        from_image_ = std::move(image);
        from_template_ = std::move(alias);
        registry_.reset();
    }

    static std::vector<std::string> env_args(const std::string& rest) {
        std::vector<std::string> args;
        if (rest.find('=') == std::string::npos || rest.find_first_of(" \t") < rest.find('=')) {
            const auto space = rest.find_first_of(" \t");
            args.push_back(rest.substr(0, space));
            args.push_back(space == std::string::npos ? std::string() : trimmed(rest.substr(space)));
            return args;
        }
        std::istringstream pairs(rest);
        std::string pair;
        while (pairs >> pair) {
            const auto eq = pair.find('=');
            std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            args.push_back(pair.substr(0, eq));
            args.push_back(std::move(value));
        }
        return args;
    }

    std::optional<std::string> from_image_;
    std::optional<std::string> from_template_;
    std::optional<Registry> registry_;
    std::vector<Step> steps_;
    std::optional<std::string> start_cmd_;
    std::optional<std::string> ready_cmd_;
};

std::optional<std::string> text_field(const Json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool is_success(const http::Response& response) { return response.status >= 200 && response.status < 300; }

[[noreturn]] void raise_template_error(const http::Response& response, const Config& config) {
    if (response.status == 401 || response.status == 429 || response.status == 503) {
        wire_detail::raise_api_error(response, wire_detail::Surface::sandbox, config);
    }
    throw SandboxException(
        fmt::format("{}: {}", response.status, wire_detail::scrub(wire_detail::reply_message(response), config)));
}

asio::awaitable<BuildInfo> build_on_wire(Config config, Json create_body, Json start_body, std::string alias,
                                         BuildLogCallback on_logs) {
    // The registry's secrets go out in the build trigger: the service may repeat them anywhere.
    if (const auto registry = start_body.find("fromImageRegistry"); registry != start_body.end()) {
        for (const char* key : {"password", "awsSecretAccessKey", "serviceAccountJson"}) {
            if (const auto secret = text_field(*registry, key)) config.scrubber.add(*secret);
        }
    }
    wire_detail::ApiCall create{.method = "POST", .path = "/v3/templates", .body = std::move(create_body)};
    const http::Response created = co_await wire_detail::api_request(config, std::move(create));
    if (!is_success(created)) wire_detail::raise_api_error(created, wire_detail::Surface::template_, config);
    if (created.body.empty()) throw BuildException("Failed to request build");
    const Json request = wire_detail::parse_reply(created.body, "build request");
    BuildInfo info;
    info.alias = alias;
    info.template_id = text_field(request, "templateID").value_or("");
    info.build_id = text_field(request, "buildID").value_or("");
    if (info.template_id.empty() || info.build_id.empty()) {
        throw http::RemoteProtocolError("the build request reply has no templateID or buildID");
    }
    if (const auto tags = request.find("tags"); tags != request.end() && tags->is_array()) {
        for (const auto& tag : *tags) {
            if (tag.is_string()) info.tags.push_back(tag.get<std::string>());
        }
    }
    const std::string build_path = "/templates/" + http::encode_path_segment(info.template_id) + "/builds/" +
                                   http::encode_path_segment(info.build_id);

    wire_detail::ApiCall start{.method = "POST", .path = "/v2" + build_path, .body = std::move(start_body)};
    const http::Response started = co_await wire_detail::api_request(config, std::move(start));
    if (!is_success(started)) wire_detail::raise_api_error(started, wire_detail::Surface::template_, config);

    std::size_t offset = 0;
    for (;;) {
        wire_detail::ApiCall poll{.method = "GET", .path = build_path + "/status?logsOffset=" + std::to_string(offset)};
        const http::Response polled = co_await wire_detail::api_request(config, std::move(poll));
        if (!is_success(polled)) wire_detail::raise_api_error(polled, wire_detail::Surface::template_, config);
        const Json status = wire_detail::parse_reply(polled.body, "build status");
        const auto entries = status.find("logEntries");
        std::size_t received = 0;
        if (entries != status.end() && entries->is_array()) {
            for (const auto& entry : *entries) {
                ++received;
                if (!on_logs) continue;
                BuildLogEntry log{.timestamp = text_field(entry, "timestamp").value_or(""),
                                  .level = text_field(entry, "level").value_or("info"),
                                  .message = config.scrubber.scrub(text_field(entry, "message").value_or("")),
                                  .step = text_field(entry, "step")};
                on_logs(log);
            }
        }
        offset += received;
        const std::string state = text_field(status, "status").value_or("");
        if ((state == "ready" || state == "error") && received == 0) {
            if (state == "ready") co_return info;
            std::string reason;
            if (const auto found = status.find("reason"); found != status.end()) {
                reason = text_field(*found, "message").value_or("");
            }
            throw BuildException(reason.empty() ? "Unknown error" : wire_detail::scrub(std::move(reason), config));
        }
        if (state != "building" && state != "waiting" && state != "ready" && state != "error") {
            throw http::RemoteProtocolError("the build status reply has no known status");
        }
        if (received == 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(config.poll_interval));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

asio::awaitable<bool> exists_on_wire(Config config, std::string alias) {
    wire_detail::ApiCall call{.method = "GET", .path = "/templates/aliases/" + http::encode_path_segment(alias)};
    const http::Response response = co_await wire_detail::api_request(config, std::move(call));
    if (is_success(response) || response.status == 403) co_return true;
    if (response.status == 404) co_return false;
    raise_template_error(response, config);
}

asio::awaitable<std::vector<TemplateTag>> tags_on_wire(Config config, std::string alias) {
    wire_detail::ApiCall call{.method = "GET", .path = "/templates/" + http::encode_path_segment(alias) + "/tags"};
    const http::Response response = co_await wire_detail::api_request(config, std::move(call));
    if (!is_success(response)) raise_template_error(response, config);
    const Json reply = wire_detail::parse_reply(response.body, "template tags");
    if (!reply.is_array()) throw http::RemoteProtocolError("the template tags reply is not a list");
    std::vector<TemplateTag> tags;
    for (const auto& item : reply) {
        tags.push_back({.tag = text_field(item, "tag").value_or(""),
                        .build_id = text_field(item, "buildID").value_or(""),
                        .created_at = text_field(item, "createdAt").value_or("")});
    }
    co_return tags;
}

class WireTemplateClient final : public TemplateClient {
public:
    explicit WireTemplateClient(WireOptions options) : options_(std::move(options)) {}

    [[nodiscard]] std::unique_ptr<TemplateBuilder> new_template() override {
        return std::make_unique<WireTemplateBuilder>();
    }

    [[nodiscard]] std::string wait_for_port(int port) override {
        return fmt::format("[ -n \"$(ss -Htuln sport = :{})\" ]", port);
    }

    [[nodiscard]] BuildLogCallback default_build_logger() override {
        // The service's log lines go to the host's logging, at their own level.
        static const vemo_core::Logger logger = vemo_core::LoggerManager().get_logger("vemo_tools.sdk.e2b.template");
        return [](const BuildLogEntry& entry) {
            const std::string text = fmt::format("{} {}", entry.timestamp, entry.message);
            if (entry.level == "error") {
                logger.error(text);
            } else if (entry.level == "warn") {
                logger.warning(text);
            } else if (entry.level == "debug") {
                logger.debug(text);
            } else {
                logger.info(text);
            }
        };
    }

    BuildInfo build(const TemplateBuilder& definition, const BuildOptions& options) override {
        const auto* wire = dynamic_cast<const WireTemplateBuilder*>(&definition);
        if (wire == nullptr) throw std::invalid_argument("the definition was not made by this client's new_template()");
        Json create = {{"name", options.alias}};
        if (options.cpu_count > 0) create["cpuCount"] = options.cpu_count;
        if (options.memory_mb > 0) create["memoryMB"] = options.memory_mb;
        return support::block_on(
            build_on_wire(config(options.api), std::move(create), wire->start_body(), options.alias, options.on_build_logs));
    }

    [[nodiscard]] bool exists(const std::string& alias, const ApiOptions& options) override {
        return support::block_on(exists_on_wire(config(options), alias));
    }

    [[nodiscard]] std::vector<TemplateTag> get_tags(const std::string& alias, const ApiOptions& options) override {
        return support::block_on(tags_on_wire(config(options), alias));
    }

private:
    [[nodiscard]] Config config(const ApiOptions& api) const {
        return wire_detail::resolve(options_, {.api_key = api.api_key, .domain = api.domain});
    }

    WireOptions options_;
};

}  // namespace wire_detail_template

std::shared_ptr<TemplateClient> make_wire_template_client(WireOptions options) {
    return std::make_shared<wire_detail_template::WireTemplateClient>(std::move(options));
}

}  // namespace vemo_tools::sdk::e2b
