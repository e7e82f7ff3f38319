/*
 * Provides the text forms, JSON conversions and validation of the template records. Enums map to
 * and from their lowercase names through tables indexed by the enum value. JSON input is read
 * through FieldReader, which records each problem under a dotted path in a shared
 * ValidationErrors, so that one throw_if_any reports every problem at once. Registry credentials
 * are chosen by their "type" tag. Stream output prints a repr-like form in which secret fields are
 * masked. GcpAuth can resolve its key either inline or from a file.
 */
#include "vemo_tools/code_interpreter/code_template/models.hpp"

#include "vemo_tools/support/deprecation.hpp"
#include "vemo_tools/support/text.hpp"
#include "vemo_tools/support/utf8.hpp"
#include "vemo_tools/support/validation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace vemo_tools::code_interpreter::code_template {
namespace {

using nlohmann::json;
using support::ValidationErrors;

// Indexed by the enum's underlying value in both directions, so the order here must follow the
// enum's declaration order.
constexpr std::string_view STATUS_TEXTS[] = {"success", "skipped", "unsupported", "failed"};
constexpr std::string_view PROVIDER_TEXTS[] = {"e2b", "opensandbox", "bedrock"};

// Every quoted value in messages and reprs goes through detail::quoted.
std::string repr(std::string_view text) { return detail::quoted(text); }

std::string repr_or_none(const std::optional<std::string>& text) { return text ? repr(*text) : "None"; }

// Empty prefix means top level: ("", "region") gives "region", and ("registry_auth", "region")
// gives "registry_auth.region".
std::string join_path(std::string_view prefix, std::string_view key) {
    if (prefix.empty()) return std::string(key);
    std::string out(prefix);
    out += '.';
    out += key;
    return out;
}

// "'a', 'b' or 'c'"
template <std::size_t N>
std::string expected_texts(const std::string_view (&texts)[N]) {
    // For N = 3, i = 1 adds ", " and i = 2 adds " or ", giving "'e2b', 'opensandbox' or 'bedrock'"
    // for PROVIDER_TEXTS. With N = 1 there is no separator.
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += i + 1 == N ? " or " : ", ";
        out += support::py_repr(texts[i]);
    }
    return out;
}

// Reads the fields of one JSON object, collecting every failure under its dotted path.
class FieldReader {
public:
    // Holds references to the JSON and to the error list; both must outlive the reader.
    FieldReader(const json& object, std::string prefix, ValidationErrors& errors)
        : object_(object), prefix_(std::move(prefix)), errors_(errors) {}

    [[nodiscard]] std::string path(std::string_view key) const { return join_path(prefix_, key); }

    // Null when the key is absent.
    [[nodiscard]] const json* find(std::string_view key) const {
        const auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    std::optional<std::string> required_string(std::string_view key) {
        const json* v = find(key);
        // The comma operator records "Field required" and then returns none.
        if (!v) return missing(key), std::nullopt;
        return string_value(*v, path(key));
    }

    // Absent and null both mean none.
    std::optional<std::string> optional_string(std::string_view key) {
        const json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return string_value(*v, path(key));
    }

    // Only JSON integers inside the int range are accepted. For example, 3000000000 gives "unable
    // to parse number as an integer", and 2.5, "2" or true give "Input should be a valid integer".
    std::optional<int> optional_int(std::string_view key) {
        const json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        const bool integral = v->is_number_integer() || v->is_number_unsigned();
        if (integral) {
            if (v->is_number_unsigned()) {
                const auto u = v->get<std::uint64_t>();
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(u);
            } else {
                const auto i = v->get<std::int64_t>();
                if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) {
                    return static_cast<int>(i);
                }
            }
            errors_.add(path(key), "Input should be a valid integer, unable to parse number as an integer");
        } else {
            errors_.add(path(key), "Input should be a valid integer");
        }
        return std::nullopt;
    }

    // Unlike the string and int readers, null is not accepted here: only an absent key means none,
    // and null is reported as not a boolean.
    std::optional<bool> optional_bool(std::string_view key) {
        const json* v = find(key);
        if (!v) return std::nullopt;
        if (v->is_boolean()) return v->get<bool>();
        errors_.add(path(key), "Input should be a valid boolean");
        return std::nullopt;
    }

    void missing(std::string_view key) { errors_.add(path(key), "Field required"); }

    // Takes the path explicitly so that it can also check list items such as "packages.0".
    std::optional<std::string> string_value(const json& v, const std::string& at) {
        if (v.is_string()) return v.get<std::string>();
        errors_.add(at, "Input should be a valid string");
        return std::nullopt;
    }

    ValidationErrors& errors() { return errors_; }

private:
    const json& object_;
    std::string prefix_;
    ValidationErrors& errors_;
};

// Records the error at `at` and returns false, so that callers stop before looking up fields in a
// non-object.
bool require_object(const json& value, const std::string& at, ValidationErrors& errors) {
    if (value.is_object()) return true;
    errors.add(at, "Input should be a valid dictionary or instance");
    return false;
}

// The kind's own tag may be left out; any other value fails.
void check_tag(FieldReader& r, std::string_view tag) {
    const json* v = r.find("type");
    if (!v) return;
    if (v->is_string() && v->get<std::string>() == tag) return;
    r.errors().add(r.path("type"), "Input should be " + support::py_repr(tag));
}

// The tag decides the kind alone; in plain data it is mandatory.
std::optional<RegistryAuth> parse_auth(const json& value, const std::string& at, ValidationErrors& errors) {
    if (!require_object(value, at, errors)) return std::nullopt;
    const auto tag_it = value.find("type");
    std::string tag;
    if (tag_it != value.end() && tag_it->is_string()) {
        tag = tag_it->get<std::string>();
    } else {
        if (tag_it == value.end()) {
            errors.add(at, "Unable to extract tag using discriminator 'type'");
        } else {
            errors.add(at, "Input tag " + repr(tag_it->dump()) +
                               " found using 'type' does not match any of the expected tags: 'basic', 'aws', 'gcp'");
        }
        return std::nullopt;
    }
    FieldReader r(value, at, errors);
    if (tag == BasicAuth::type) {
        check_tag(r, BasicAuth::type);
        auto username = r.required_string("username");
        auto password = r.required_string("password");
        if (!username || !password || !errors.empty()) return std::nullopt;
        return BasicAuth(std::move(*username), std::move(*password));
    }
    if (tag == AwsAuth::type) {
        check_tag(r, AwsAuth::type);
        auto key_id = r.required_string("access_key_id");
        auto secret = r.required_string("secret_access_key");
        auto region = r.required_string("region");
        if (!key_id || !secret || !region || !errors.empty()) return std::nullopt;
        return AwsAuth(std::move(*key_id), std::move(*secret), std::move(*region));
    }
    if (tag == GcpAuth::type) {
        check_tag(r, GcpAuth::type);
        auto key = r.required_string("service_account_json");
        if (!key || !errors.empty()) return std::nullopt;
        return GcpAuth(std::move(*key));
    }
    errors.add(at, "Input tag " + repr(tag) +
                       " found using 'type' does not match any of the expected tags: 'basic', 'aws', 'gcp'");
    return std::nullopt;
}

// The bounds are cpu_count ≥ 1 and memory_mb ≥ 128; unset values are not checked.
void check_bounds(const TemplateSpec::Options& o, ValidationErrors& errors) {
    if (o.cpu_count && *o.cpu_count < 1) errors.add("cpu_count", "Input should be greater than or equal to 1");
    if (o.memory_mb && *o.memory_mb < 128) {
        errors.add("memory_mb", "Input should be greater than or equal to 128");
    }
}

template <class Json>
Json ref_json(const TemplateRef& ref) {
    return Json{{"provider", to_string(ref.provider)}, {"value", ref.value}};
}

template <class Json>
Json result_json(const TemplateBuildResult& r) {
    Json j;
    j["status"] = to_string(r.status);
    j["template_ref"] = r.template_ref ? ref_json<Json>(*r.template_ref) : Json(nullptr);
    j["detail"] = r.detail;
    j["stage"] = r.stage ? Json(to_string(*r.stage)) : Json(nullptr);
    j["logs"] = r.logs;
    return j;
}

// Both the provider and the value are checked before returning, so a single call reports both
// problems. An unknown provider name is caught and reported with the list of valid names.
std::optional<TemplateRef> parse_ref(const json& value, const std::string& at, ValidationErrors& errors) {
    if (!require_object(value, at, errors)) return std::nullopt;
    FieldReader r(value, at, errors);
    std::optional<SandboxProvider> provider;
    if (const json* v = r.find("provider")) {
        if (v->is_string()) {
            try {
                provider = sandbox_provider_from_string(v->get<std::string>());
            } catch (const std::invalid_argument&) {
            }
        }
        if (!provider) errors.add(r.path("provider"), "Input should be " + expected_texts(PROVIDER_TEXTS));
    } else {
        r.missing("provider");
    }
    auto ref_value = r.required_string("value");
    if (!provider || !ref_value) return std::nullopt;
    return TemplateRef{.provider = *provider, .value = std::move(*ref_value)};
}

// Reads a whole file; false on any OS error.
bool read_regular_file(const std::string& path, std::string& out) {
    // O_NONBLOCK keeps open from waiting on a FIFO, and the S_ISREG check on the open descriptor
    // then rejects anything that is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[16384];
    // A read interrupted by a signal (EINTR) is retried; any other read error fails the whole
    // read, and `out` may then hold a partial content.
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}

// Both "\r\n" and a lone "\r" become "\n"; for example "a\r\nb\rc" becomes "a\nb\nc".
std::string universal_newlines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

}  // namespace

// The text goes through support::to_valid_utf8 before support::py_repr, so ids with arbitrary
// bytes can still be put into messages.
std::string detail::quoted(std::string_view text) { return support::py_repr(support::to_valid_utf8(text)); }

std::string_view to_string(TemplateBuildStatus status) noexcept {
    const auto i = static_cast<std::size_t>(status);
    // A value outside the table yields an empty view rather than reading past the end.
    return i < std::size(STATUS_TEXTS) ? STATUS_TEXTS[i] : std::string_view{};
}

TemplateBuildStatus template_build_status_from_string(std::string_view text) {
    for (std::size_t i = 0; i < std::size(STATUS_TEXTS); ++i) {
        if (STATUS_TEXTS[i] == text) return static_cast<TemplateBuildStatus>(i);
    }
    throw std::invalid_argument(repr(text) + " is not a valid TemplateBuildStatus");
}

std::ostream& operator<<(std::ostream& os, TemplateBuildStatus status) { return os << to_string(status); }

std::string_view to_string(SandboxProvider provider) noexcept {
    const auto i = static_cast<std::size_t>(provider);
    return i < std::size(PROVIDER_TEXTS) ? PROVIDER_TEXTS[i] : std::string_view{};
}

SandboxProvider sandbox_provider_from_string(std::string_view text) {
    for (std::size_t i = 0; i < std::size(PROVIDER_TEXTS); ++i) {
        if (PROVIDER_TEXTS[i] == text) return static_cast<SandboxProvider>(i);
    }
    throw std::invalid_argument(repr(text) + " is not a valid SandboxProvider");
}

std::ostream& operator<<(std::ostream& os, SandboxProvider provider) { return os << to_string(provider); }

// A value containing a NUL byte cannot be a file path, so it is returned as inline text.
// Otherwise, if it names a readable regular file, the file's content is returned after
// support::validate_utf8, with its newlines normalised to "\n". In every other case the original
// text is returned, including when stat or the read fails.
std::string GcpAuth::resolved_service_account_json() const {
    const std::string& value = service_account_json.reveal();
    if (value.find('\0') != std::string::npos) return value;
    struct stat st {};
    if (::stat(value.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return value;
    std::string content;
    if (!read_regular_file(value, content)) return value;
    support::validate_utf8(content);
    return universal_newlines(content);
}

std::string_view registry_auth_type(const RegistryAuth& auth) noexcept {
    // Each alternative's static `type` gives the tag: "basic", "aws" or "gcp".
    return std::visit([](const auto& a) { return std::remove_cvref_t<decltype(a)>::type; }, auth);
}

std::ostream& operator<<(std::ostream& os, const BasicAuth& auth) {
    // The secret part is printed only through masked(); the username and region appear in clear.
    return os << "BasicAuth(type='basic', username=" << repr(auth.username)
              << ", password=" << support::py_repr(auth.password.masked()) << ')';
}

std::ostream& operator<<(std::ostream& os, const AwsAuth& auth) {
    return os << "AwsAuth(type='aws', access_key_id=" << repr(auth.access_key_id)
              << ", secret_access_key=" << support::py_repr(auth.secret_access_key.masked())
              << ", region=" << repr(auth.region) << ')';
}

std::ostream& operator<<(std::ostream& os, const GcpAuth& auth) {
    return os << "GcpAuth(type='gcp', service_account_json="
              << support::py_repr(auth.service_account_json.masked()) << ')';
}

std::ostream& operator<<(std::ostream& os, const RegistryAuth& auth) {
    std::visit([&os](const auto& a) { os << a; }, auth);
    return os;
}

// The bounds are checked and thrown on first. Only then is the image rule checked, so a spec with
// both problems reports only the bounds. An empty image counts as no image.
TemplateSpec::TemplateSpec(std::string template_id, Options options)
    : template_id_(std::move(template_id)), o_(std::move(options)) {
    ValidationErrors errors;
    check_bounds(o_, errors);
    errors.throw_if_any("TemplateSpec");
    // Credentials only authenticate an image pull, so they need an image to pull.
    if (o_.registry_auth && (!o_.image || o_.image->empty())) {
        errors.add("", std::string(REGISTRY_AUTH_REQUIRES_IMAGE));
        errors.throw_if_any("TemplateSpec");
    }
}

// All field problems are collected before a single throw. The JSON is not dereferenced further if
// it is not an object, because throw_if_any has already thrown. Credentials are parsed into their
// own error list, so earlier failures here cannot hide a valid auth; their errors are then copied
// over with their "registry_auth." paths. Non-string package items are reported as "packages.N"
// and left out. force_rebuild keeps the Options default unless a boolean is given. The constructor
// then checks the bounds again and the image rule.
TemplateSpec TemplateSpec::from_json(const json& value) {
    ValidationErrors errors;
    if (!require_object(value, "", errors)) errors.throw_if_any("TemplateSpec");
    FieldReader r(value, "", errors);
    auto template_id = r.required_string("template_id");
    Options o;
    o.image = r.optional_string("image");
    if (const json* v = r.find("registry_auth"); v && !v->is_null()) {
        ValidationErrors auth_errors;
        o.registry_auth = parse_auth(*v, "registry_auth", auth_errors);
        for (const auto& e : auth_errors.errors()) errors.add(e.field, e.message);
    }
    if (const json* v = r.find("packages"); v && !v->is_null()) {
        if (v->is_array()) {
            std::vector<std::string> packages;
            for (std::size_t i = 0; i < v->size(); ++i) {
                auto s = r.string_value((*v)[i], "packages." + std::to_string(i));
                if (s) packages.push_back(std::move(*s));
            }
            o.packages = std::move(packages);
        } else {
            errors.add("packages", "Input should be a valid list");
        }
    }
    o.start_cmd = r.optional_string("start_cmd");
    o.ready_cmd = r.optional_string("ready_cmd");
    o.cpu_count = r.optional_int("cpu_count");
    o.memory_mb = r.optional_int("memory_mb");
    o.base_template = r.optional_string("base_template");
    o.dockerfile = r.optional_string("dockerfile");
    if (auto force = r.optional_bool("force_rebuild")) o.force_rebuild = *force;
    check_bounds(o, errors);
    errors.throw_if_any("TemplateSpec");
    return TemplateSpec(std::move(*template_id), std::move(o));
}

// Each read warns at the caller's source location, including reads made internally by the E2B
// builder.
const std::optional<std::string>& TemplateSpec::base_template(support::SourceLocation location) const {
    support::warn_deprecated(BASE_TEMPLATE_DEPRECATION, location);
    return o_.base_template;
}

const std::optional<std::string>& TemplateSpec::dockerfile(support::SourceLocation location) const {
    support::warn_deprecated(DOCKERFILE_DEPRECATION, location);
    return o_.dockerfile;
}

bool operator==(const TemplateSpec& a, const TemplateSpec& b) {
    // Compares every option field; the Options type supplies the comparison.
    return a.template_id_ == b.template_id_ && a.o_ == b.o_;
}

std::ostream& operator<<(std::ostream& os, const TemplateSpec& spec) {
    const auto& o = spec.o_;
    os << "TemplateSpec(template_id=" << repr(spec.template_id_) << ", image=" << repr_or_none(o.image)
       << ", registry_auth=";
    if (o.registry_auth) os << *o.registry_auth;
    else os << "None";
    os << ", packages=";
    if (o.packages) {
        os << '[';
        for (std::size_t i = 0; i < o.packages->size(); ++i) os << (i ? ", " : "") << repr((*o.packages)[i]);
        os << ']';
    } else {
        os << "None";
    }
    const auto number = [](const std::optional<int>& n) { return n ? std::to_string(*n) : std::string("None"); };
    return os << ", start_cmd=" << repr_or_none(o.start_cmd) << ", ready_cmd=" << repr_or_none(o.ready_cmd)
              << ", cpu_count=" << number(o.cpu_count) << ", memory_mb=" << number(o.memory_mb)
              << ", base_template=" << repr_or_none(o.base_template) << ", dockerfile=" << repr_or_none(o.dockerfile)
              << ", force_rebuild=" << (o.force_rebuild ? "True" : "False") << ')';
}

std::ostream& operator<<(std::ostream& os, const TemplateRef& ref) {
    return os << "TemplateRef(provider=" << support::py_repr(to_string(ref.provider))
              << ", value=" << repr(ref.value) << ')';
}

std::ostream& operator<<(std::ostream& os, const TemplateBuildResult& result) {
    os << "TemplateBuildResult(status=" << support::py_repr(to_string(result.status)) << ", template_ref=";
    if (result.template_ref) os << *result.template_ref;
    else os << "None";
    os << ", detail=" << repr(result.detail) << ", stage=";
    if (result.stage) os << support::py_repr(to_string(*result.stage));
    else os << "None";
    return os << ", logs=" << repr(result.logs) << ')';
}

void to_json(json& j, const TemplateRef& ref) { j = ref_json<json>(ref); }
void to_json(nlohmann::ordered_json& j, const TemplateRef& ref) { j = ref_json<nlohmann::ordered_json>(ref); }

// parse_ref records every problem and throw_if_any throws before `parsed` is dereferenced, so
// `parsed` always holds a value here.
void from_json(const json& j, TemplateRef& ref) {
    ValidationErrors errors;
    auto parsed = parse_ref(j, "", errors);
    errors.throw_if_any("TemplateRef");
    ref = std::move(*parsed);
}

void to_json(json& j, const TemplateBuildResult& r) { j = result_json<json>(r); }
void to_json(nlohmann::ordered_json& j, const TemplateBuildResult& r) { j = result_json<nlohmann::ordered_json>(r); }

// Only status is required. An absent detail or logs defaults to "", but an explicit null for
// either is reported as not a string. A null template_ref or stage means none. The list of
// accepted stages is built from ALL_STAGES in the same "a, b or c" form.
void from_json(const json& j, TemplateBuildResult& result) {
    ValidationErrors errors;
    if (!require_object(j, "", errors)) errors.throw_if_any("TemplateBuildResult");
    FieldReader r(j, "", errors);
    std::optional<TemplateBuildStatus> status;
    if (const json* v = r.find("status")) {
        if (v->is_string()) {
            try {
                status = template_build_status_from_string(v->get<std::string>());
            } catch (const std::invalid_argument&) {
            }
        }
        if (!status) errors.add("status", "Input should be " + expected_texts(STATUS_TEXTS));
    } else {
        r.missing("status");
    }
    std::optional<TemplateRef> ref;
    if (const json* v = r.find("template_ref"); v && !v->is_null()) {
        ref = parse_ref(*v, "template_ref", errors);
    }
    std::string detail;
    if (const json* v = r.find("detail")) {
        if (auto s = r.string_value(*v, "detail")) detail = std::move(*s);
    }
    std::optional<Stage> stage;
    if (const json* v = r.find("stage"); v && !v->is_null()) {
        bool parsed = false;
        if (v->is_string()) {
            try {
                stage = stage_from_string(v->get<std::string>());
                parsed = true;
            } catch (const std::invalid_argument&) {
            }
        }
        if (!parsed) {
            std::string expected;
            for (std::size_t i = 0; i < std::size(ALL_STAGES); ++i) {
                if (i > 0) expected += i + 1 == std::size(ALL_STAGES) ? " or " : ", ";
                expected += support::py_repr(to_string(ALL_STAGES[i]));
            }
            errors.add("stage", "Input should be " + expected);
        }
    }
    std::string logs;
    if (const json* v = r.find("logs")) {
        if (auto s = r.string_value(*v, "logs")) logs = std::move(*s);
    }
    // Throws when any field failed, which is also the only way `status` can still be empty, so the
    // dereference below is reached only with a status.
    errors.throw_if_any("TemplateBuildResult");
    result = TemplateBuildResult{.status = *status,
                                 .template_ref = std::move(ref),
                                 .detail = std::move(detail),
                                 .stage = stage,
                                 .logs = std::move(logs)};
}

namespace {
template <class Json>
Json auth_json(const BasicAuth& a) {
    // The secret fields are written through SecretString's own JSON conversion, and the tag always
    // comes first.
    return Json{{"type", BasicAuth::type}, {"username", a.username}, {"password", a.password}};
}
template <class Json>
Json auth_json(const AwsAuth& a) {
    return Json{{"type", AwsAuth::type},
                {"access_key_id", a.access_key_id},
                {"secret_access_key", a.secret_access_key},
                {"region", a.region}};
}
template <class Json>
Json auth_json(const GcpAuth& a) {
    return Json{{"type", GcpAuth::type}, {"service_account_json", a.service_account_json}};
}
}  // namespace

void to_json(json& j, const BasicAuth& a) { j = auth_json<json>(a); }
void to_json(nlohmann::ordered_json& j, const BasicAuth& a) { j = auth_json<nlohmann::ordered_json>(a); }
void to_json(json& j, const AwsAuth& a) { j = auth_json<json>(a); }
void to_json(nlohmann::ordered_json& j, const AwsAuth& a) { j = auth_json<nlohmann::ordered_json>(a); }
void to_json(json& j, const GcpAuth& a) { j = auth_json<json>(a); }
void to_json(nlohmann::ordered_json& j, const GcpAuth& a) { j = auth_json<nlohmann::ordered_json>(a); }

// Plain data must carry the "type" tag; errors are reported under the name "RegistryAuth".
RegistryAuth registry_auth_from_json(const json& value) {
    ValidationErrors errors;
    auto auth = parse_auth(value, "", errors);
    errors.throw_if_any("RegistryAuth");
    return std::move(*auth);
}

}  // namespace vemo_tools::code_interpreter::code_template
