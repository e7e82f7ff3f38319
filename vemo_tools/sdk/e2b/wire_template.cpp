/*
 * Turns a template definition into requests to the E2B template service and drives one build until
 * it finishes. The definition is a base (an image with optional registry credentials, a
 * Dockerfile, or an existing template alias) plus run steps and start/ready commands.
 * WireTemplateBuilder collects the definition, and start_body renders it as JSON. parse_dockerfile
 * joins continued lines and passes each instruction to add_instruction, which uses
 * dockerfile_words and unquote. WireTemplateClient::build checks that the builder came from
 * new_template and blocks on build_on_wire, which creates the template, triggers the build, then
 * polls its status with a growing log offset until it reaches "ready" or "error".
 */
#include "vemo_tools/sdk/e2b/wire_detail.hpp"

#include "vemo_core/logging.hpp"
#include "vemo_tools/support/async.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

namespace vemo_tools::sdk::e2b {

namespace wire_detail_template {

namespace asio = boost::asio;
using wire_detail::Config;
using wire_detail::Json;

// Credentials for pulling the base image. The type decides which fields start_body sends: username
// and password for "registry"; key id, secret and region for "aws"; the service account JSON for
// "gcp". Fields that belong to other types stay empty.
struct Registry {
    std::string type = {};  // "registry", "aws" or "gcp"
    std::string username = {};
    support::SecretString password = {};
    std::string access_key_id = {};
    support::SecretString secret_access_key = {};
    std::string region = {};
    support::SecretString service_account_json = {};
};

using Step = wire_detail::TemplateStep;

// The result is a view into s, so s must outlive it. An empty or all-blank input gives an empty
// view.
std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// The words of an instruction, split at blanks outside quotes; quotes and escapes stay in them.
std::vector<std::string> dockerfile_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Outside a quote, a blank ends the current word; inside a quote it is kept as part of the
        // word.
        if (quote == 0 && (c == ' ' || c == '\t')) {
            if (in_word) words.push_back(std::exchange(word, {}));
            in_word = false;
            continue;
        }
        in_word = true;
        word += c;
        if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
        } else if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (c == quote) {
            quote = 0;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

// Docker's quote removal: single quotes keep their text as it stands; in double quotes a backslash
// escapes only '"' and itself; outside quotes it escapes any character. "\$" stays as written, so
// that a variable reference and an escaped one reach the service apart.
std::string unquote(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        // Single-quoted text is copied raw: a backslash inside it is kept as written.
        if (c == '\'') {
            const auto close = word.find('\'', i + 1);
            if (close == std::string_view::npos) throw std::invalid_argument("the Dockerfile has an unterminated quote");
            out.append(word.substr(i + 1, close - i - 1));
            i = close;
        } else if (c == '"') {
            // The loop stops on the closing quote; the outer loop's ++i then steps past it.
            // Example: "a\"b" gives a"b.
            for (++i; i < word.size() && word[i] != '"'; ++i) {
                if (word[i] == '\\' && i + 1 < word.size() && (word[i + 1] == '"' || word[i + 1] == '\\')) ++i;
                out += word[i];
            }
            // Reaching the end of the word means no closing quote was found.
            if (i >= word.size()) throw std::invalid_argument("the Dockerfile has an unterminated quote");
        } else if (c == '\\') {
            // A lone backslash at the end of the word is dropped.
            if (i + 1 == word.size()) break;
            // Example: \$HOME stays \$HOME, while \x becomes x.
            if (word[i + 1] == '$') out += c;
            out += word[++i];
        } else {
            out += c;
        }
    }
    return out;
}

// ENV in both forms: "name=value ..." (each value unquoted), or "name value" where the value is
// the rest of the instruction.
std::vector<std::string> env_args(std::string_view rest) {
    // The output alternates name, value, name, value and so on.
    const std::vector<std::string> words = dockerfile_words(rest);
    if (words.empty()) throw std::invalid_argument("the Dockerfile has an ENV instruction without a variable");
    std::vector<std::string> args;
    if (words.front().find('=') == std::string::npos) {
        // Because rest is trimmed and words keep their quotes, the first word's size equals its
        // span at the start of rest. Example: ENV X "a" b gives the name X and the value a b.
        const std::string_view value = trimmed(rest.substr(words.front().size()));
        if (value.empty()) {
            throw std::invalid_argument(fmt::format("the Dockerfile's ENV {} has no value", unquote(words.front())));
        }
        args.push_back(unquote(words.front()));
        args.push_back(unquote(value));
        return args;
    }
    for (const auto& word : words) {
        const auto eq = word.find('=');
        // An empty name such as =1 is refused here. Example: A=1 B="x y" gives A, 1, B and x y.
        if (eq == std::string::npos || eq == 0) {
            throw std::invalid_argument("the Dockerfile's ENV mixes name=value pairs with other words");
        }
        args.push_back(unquote(std::string_view(word).substr(0, eq)));
        args.push_back(unquote(std::string_view(word).substr(eq + 1)));
    }
    return args;
}

// One logical line (continuations joined) of a Dockerfile, added to the definition.
void add_instruction(std::string_view text, wire_detail::DockerfileDefinition& out, bool& has_from, bool& user_set,
                     bool& workdir_set) {
    // Instruction keywords are matched case-insensitively by uppercasing them; rest is empty when
    // the line has no blank.
    text = trimmed(text);
    const auto blank = text.find_first_of(" \t");
    std::string instruction(text.substr(0, blank));
    for (char& c : instruction) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string_view rest = blank == std::string_view::npos ? std::string_view() : trimmed(text.substr(blank));
    const auto require_argument = [&] {
        if (rest.empty()) throw std::invalid_argument(fmt::format("the Dockerfile's {} has no argument", instruction));
    };
    if (instruction == "FROM") {
        // A second FROM is refused, so only one image can ever be set.
        if (has_from) throw std::invalid_argument("multi-stage Dockerfiles are not supported");
        for (const auto& word : dockerfile_words(rest)) {
            // Only the first non-flag word is used as the image; later words, such as an AS name,
            // are ignored.
            if (word.rfind("--", 0) == 0) continue;  // --platform and other flags
            out.image = unquote(word);
            break;
        }
        // A FROM that carries only flags leaves the image empty and is refused here.
        if (out.image.empty()) throw std::invalid_argument("the Dockerfile's FROM names no image");
        has_from = true;
    } else if (instruction == "RUN") {
        require_argument();
        // RUN keeps its text raw, quotes and escapes included, so the shell receives it exactly as
        // written.
        out.steps.push_back({"RUN", {std::string(rest)}});
    } else if (instruction == "WORKDIR" || instruction == "USER") {
        require_argument();
        // WORKDIR and USER are unquoted as a whole, and the flag set on the next line stops
        // parse_dockerfile from appending its default for that instruction.
        out.steps.push_back({instruction, {unquote(rest)}});
        (instruction == "USER" ? user_set : workdir_set) = true;
    } else if (instruction == "ENV") {
        // ENV skips require_argument because env_args refuses an empty argument itself.
        out.steps.push_back({"ENV", env_args(rest)});
    } else if (instruction != "LABEL" && instruction != "EXPOSE") {
        throw std::invalid_argument(
            fmt::format("the Dockerfile instruction {} is not supported by the E2B wire client", instruction));
    }
}

// Every from_* call replaces the base through base(), which also drops any earlier registry login.
// Steps and start/ready commands accumulate across calls and are never cleared.
class WireTemplateBuilder final : public TemplateBuilder {
public:
    // Without a login, registry_ stays empty after base(), so no credentials are sent.
    TemplateBuilder& from_image(const std::string& image, const std::optional<ImageRegistryLogin>& login) override {
        base(image, std::nullopt);
        if (login) {
            registry_ = Registry{.type = "registry", .username = login->username, .password = login->password};
        }
        return *this;
    }

    TemplateBuilder& from_aws_registry(const std::string& image, const AwsRegistryCredentials& credentials) override {
        base(image, std::nullopt);
        // Registry is set after base(), because base() clears it.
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
        // An argument without a newline is tried as a file path. If that file cannot be opened,
        // the text itself is parsed as a one-line Dockerfile.
        std::string content = dockerfile;
        if (dockerfile.find('\n') == std::string::npos) {
            std::ifstream file(dockerfile);
            if (file) {
                std::stringstream read;
                read << file.rdbuf();
                content = read.str();
            }
        }
        // Parsing throws before the builder is touched, so a rejected Dockerfile leaves the
        // builder's base and steps unchanged.
        auto parsed = wire_detail::parse_dockerfile(content);
        base(std::move(parsed.image), std::nullopt);
        // The parsed steps, including parse_dockerfile's USER and WORKDIR steps, are appended
        // after any steps already recorded.
        for (auto& step : parsed.steps) steps_.push_back(std::move(step));
        return *this;
    }

    TemplateBuilder& from_template(const std::string& alias) override {
        // Choosing a template alias clears the image, and with it any registry login.
        base(std::nullopt, alias);
        return *this;
    }

    TemplateBuilder& run_cmd(const std::string& command) override {
        steps_.push_back({"RUN", {command}});
        return *this;
    }

    // Both commands are stored as given and sent even if empty; a later call overwrites them.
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
        // Each step is sent with force false, in the order it was added.
        for (const auto& step : steps_) steps.push_back({{"type", step.type}, {"args", step.args}, {"force", false}});
        body["steps"] = std::move(steps);
        body["force"] = false;
        if (from_template_) {
            body["fromTemplate"] = *from_template_;
        } else {
            // If no from_* call was made, the build starts from e2bdev/base.
            body["fromImage"] = from_image_.value_or("e2bdev/base");
        }
        // Credentials are sent only with an image base; an alias base never carries any.
        if (registry_ && from_image_) {
            const Registry& r = *registry_;
            // Any type other than "registry" or "aws" is sent as gcp.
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
    // Each from_* method calls this first, then sets registry_ if needed. That order keeps a login
    // from an earlier base off a new image.
    void base(std::optional<std::string> image, std::optional<std::string> alias) {
        from_image_ = std::move(image);
        from_template_ = std::move(alias);
        registry_.reset();
    }

    std::optional<std::string> from_image_;
    std::optional<std::string> from_template_;
    std::optional<Registry> registry_;
    std::vector<Step> steps_;
    std::optional<std::string> start_cmd_;
    std::optional<std::string> ready_cmd_;
};

// Gives nullopt for a non-object, a missing name or a non-string value, so callers fill in
// defaults with value_or.
std::optional<std::string> text_field(const Json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool is_success(const http::Response& response) { return response.status >= 200 && response.status < 300; }

// 401, 429 and 503 go through the shared error mapping with the sandbox surface. Every other
// status becomes a SandboxException with the text "status: message", scrubbed of secrets.
[[noreturn]] void raise_template_error(const http::Response& response, const Config& config) {
    if (response.status == 401 || response.status == 429 || response.status == 503) {
        wire_detail::raise_api_error(response, wire_detail::Surface::sandbox, config);
    }
    throw SandboxException(
        fmt::format("{}: {}", response.status, wire_detail::scrub(wire_detail::reply_message(response), config)));
}

// Parameters are taken by value because the coroutine outlives the caller's arguments; config is
// also modified locally through its scrubber.
asio::awaitable<BuildInfo> build_on_wire(Config config, Json create_body, Json start_body, std::string alias,
                                         BuildLogCallback on_logs) {
    // The registry's secrets go out in the build trigger: the service may repeat them anywhere.
    if (const auto registry = start_body.find("fromImageRegistry"); registry != start_body.end()) {
        // Each registry secret is registered with the scrubber before any request, so error texts
        // and log messages from this build have it removed.
        for (const char* key : {"password", "awsSecretAccessKey", "serviceAccountJson"}) {
            if (const auto secret = text_field(*registry, key)) config.scrubber.add(*secret);
        }
    }
    // First request: create the template and receive the ids of the template and the build.
    wire_detail::ApiCall create{.method = "POST", .path = "/v3/templates", .body = std::move(create_body)};
    const http::Response created = co_await wire_detail::api_request(config, std::move(create));
    if (!is_success(created)) wire_detail::raise_api_error(created, wire_detail::Surface::template_, config);
    if (created.body.empty()) throw BuildException("Failed to request build");
    const Json request = wire_detail::parse_reply(created.body, "build request");
    BuildInfo info;
    info.alias = alias;
    // A missing id is treated as a protocol error, since neither of the later paths can be formed
    // without it.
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
    // Both ids are path-encoded. Under /v2 this path triggers the build; without the prefix, with
    // /status appended, it polls the build.
    const std::string build_path = "/templates/" + http::encode_path_segment(info.template_id) + "/builds/" +
                                   http::encode_path_segment(info.build_id);

    wire_detail::ApiCall start{.method = "POST", .path = "/v2" + build_path, .body = std::move(start_body)};
    const http::Response started = co_await wire_detail::api_request(config, std::move(start));
    if (!is_success(started)) wire_detail::raise_api_error(started, wire_detail::Surface::template_, config);

    // Counts every log entry received so far, so each poll asks only for entries it has not yet
    // seen.
    std::size_t offset = 0;
    for (;;) {
        wire_detail::ApiCall poll{.method = "GET", .path = build_path + "/status?logsOffset=" + std::to_string(offset)};
        const http::Response polled = co_await wire_detail::api_request(config, std::move(poll));
        if (!is_success(polled)) wire_detail::raise_api_error(polled, wire_detail::Surface::template_, config);
        const Json status = wire_detail::parse_reply(polled.body, "build status");
        const auto entries = status.find("logEntries");
        // Entries are counted even without a callback, so the offset still advances.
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
        // The build counts as finished only on a poll that brings no new entries. Example: a
        // "ready" reply with 3 entries moves the offset to 3 and polls again at once; the next
        // "ready" reply with 0 entries returns info.
        if ((state == "ready" || state == "error") && received == 0) {
            if (state == "ready") co_return info;
            std::string reason;
            if (const auto found = status.find("reason"); found != status.end()) {
                // The failure text comes from reason.message; it is scrubbed, or replaced by
                // "Unknown error" when missing or empty.
                reason = text_field(*found, "message").value_or("");
            }
            throw BuildException(reason.empty() ? "Unknown error" : wire_detail::scrub(std::move(reason), config));
        }
        // Checked after the terminal states, so any status outside the four known ones stops the
        // loop instead of polling forever.
        if (state != "building" && state != "waiting" && state != "ready" && state != "error") {
            throw http::RemoteProtocolError("the build status reply has no known status");
        }
        // The loop waits one poll_interval only when nothing new arrived; after new log entries it
        // polls again at once.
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
    // A 403 reply is counted as existing, not as an error.
    if (is_success(response) || response.status == 403) co_return true;
    if (response.status == 404) co_return false;
    // Any other status throws through raise_template_error, which never returns.
    raise_template_error(response, config);
}

asio::awaitable<std::vector<TemplateTag>> tags_on_wire(Config config, std::string alias) {
    wire_detail::ApiCall call{.method = "GET", .path = "/templates/" + http::encode_path_segment(alias) + "/tags"};
    const http::Response response = co_await wire_detail::api_request(config, std::move(call));
    if (!is_success(response)) raise_template_error(response, config);
    const Json reply = wire_detail::parse_reply(response.body, "template tags");
    if (!reply.is_array()) throw http::RemoteProtocolError("the template tags reply is not a list");
    std::vector<TemplateTag> tags;
    // Missing fields become empty strings, so an item that is not an object yields a tag whose
    // fields are all empty.
    for (const auto& item : reply) {
        tags.push_back({.tag = text_field(item, "tag").value_or(""),
                        .build_id = text_field(item, "buildID").value_or(""),
                        .created_at = text_field(item, "createdAt").value_or("")});
    }
    co_return tags;
}

// Each call resolves a fresh Config from the stored options and the call's ApiOptions, then blocks
// the caller until the coroutine completes.
class WireTemplateClient final : public TemplateClient {
public:
    explicit WireTemplateClient(WireOptions options) : options_(std::move(options)) {}

    [[nodiscard]] std::unique_ptr<TemplateBuilder> new_template() override {
        return std::make_unique<WireTemplateBuilder>();
    }

    // Gives a shell test that succeeds when ss lists a listening TCP or UDP socket on that port.
    // Example: port 8080 gives [ -n "$(ss -Htuln sport = :8080)" ].
    [[nodiscard]] std::string wait_for_port(int port) override {
        return fmt::format("[ -n \"$(ss -Htuln sport = :{})\" ]", port);
    }

    [[nodiscard]] BuildLogCallback default_build_logger() override {
        // The service's log lines go to the host's logging, at their own level.
        static const vemo_core::Logger logger = vemo_core::LoggerManager().get_logger("vemo_tools.sdk.e2b.template");
        return [](const BuildLogEntry& entry) {
            const std::string text = fmt::format("{} {}", entry.timestamp, entry.message);
            // Levels other than error, warn and debug, an empty level included, are logged as
            // info.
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
        // Only builders from new_template() can be built, because start_body is specific to
        // WireTemplateBuilder.
        if (wire == nullptr) throw std::invalid_argument("the definition was not made by this client's new_template()");
        Json create = {{"name", options.alias}};
        // A zero or negative CPU count or memory size is left out of the request.
        if (options.cpu_count > 0) create["cpuCount"] = options.cpu_count;
        if (options.memory_mb > 0) create["memoryMB"] = options.memory_mb;
        Json start = wire->start_body();
        // Both bodies are test-serialized before any request, so a bad definition fails without
        // reaching the service.
        if (!wire_detail::try_dump(create) || !wire_detail::try_dump(start)) {
            throw BuildException("the template definition is not valid UTF-8");
        }
        return support::block_on(
            build_on_wire(config(options.api), std::move(create), std::move(start), options.alias, options.on_build_logs));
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

wire_detail::DockerfileDefinition wire_detail::parse_dockerfile(std::string_view content) {
    DockerfileDefinition out;
    // These two steps come first, so the Dockerfile's own steps run as root starting from /.
    out.steps.push_back({"USER", {"root"}});
    out.steps.push_back({"WORKDIR", {"/"}});
    bool has_from = false;
    bool user_set = false;
    bool workdir_set = false;
    std::string logical;
    std::size_t at = 0;
    while (at < content.size()) {
        const auto end = content.find('\n', at);
        std::string_view line = content.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? content.size() : end + 1;
        // Blank and comment lines are skipped, inside a continued instruction too.
        const std::string_view bare = wire_detail_template::trimmed(line);
        // A comment is a line whose first non-blank character is #, so indented comments are
        // skipped as well.
        if (bare.empty() || bare.front() == '#') continue;
        // A trailing CR is stripped, so CRLF files are handled like LF files.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto last = line.find_last_not_of(" \t");
        if (last != std::string_view::npos && line[last] == '\\') {
            logical.append(line.substr(0, last));  // joined as Docker joins: no blank added
            continue;
        }
        logical.append(line);
        wire_detail_template::add_instruction(logical, out, has_from, user_set, workdir_set);
        logical.clear();
    }
    // A file that ends inside a continued instruction still yields that last instruction.
    if (!wire_detail_template::trimmed(logical).empty()) {
        wire_detail_template::add_instruction(logical, out, has_from, user_set, workdir_set);
    }
    if (!has_from) throw std::invalid_argument("the Dockerfile has no FROM instruction");
    // The defaults are appended only when the Dockerfile never set a user or working directory
    // itself.
    if (!user_set) out.steps.push_back({"USER", {"user"}});
    if (!workdir_set) out.steps.push_back({"WORKDIR", {"/home/user"}});
    return out;
}

std::shared_ptr<TemplateClient> make_wire_template_client(WireOptions options) {
    return std::make_shared<wire_detail_template::WireTemplateClient>(std::move(options));
}

}  // namespace vemo_tools::sdk::e2b
