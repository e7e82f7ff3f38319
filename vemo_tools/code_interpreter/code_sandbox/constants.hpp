#pragma once
// Values the sandbox core, the template builders and every backend share.

#include <array>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vemo_tools::code_interpreter::code_sandbox {

inline constexpr std::string_view DEFAULT_UPLOAD_DIR = "/files";
inline constexpr int DEFAULT_EXECUTION_TIMEOUT = 30;
inline constexpr int DEFAULT_INSTALL_TIMEOUT = 300;
inline constexpr int DEFAULT_SANDBOX_TIMEOUT = 600;
inline constexpr int DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS = 10;
inline constexpr int DEFAULT_DOWNLOAD_TIMEOUT = 30;  // a constant of its own, not the execution limit
inline constexpr std::string_view DOWNLOAD_TIMEOUT_MESSAGE = "Download of {} exceeded timeout of {} seconds";

// The base image of the default E2B template and the default OpenSandbox image: Python with pip,
// and the OpenSandbox code-interpreter start script and execd daemon.
inline constexpr std::string_view DEFAULT_SANDBOX_IMAGE = "opensandbox/code-interpreter:v1.0.2";
inline constexpr double DEFAULT_SANDBOX_CPU_CORES = 0.2;
inline constexpr int DEFAULT_SANDBOX_MEMORY_MB = 1024;

// What a sandbox asks for: CPU in millicores and memory in MiB. Its JSON form, the providers':
// {"cpu": "<millicores>m", "memory": "<MiB>Mi"}, in that order.
struct ResourceRequests {
    long long cpu_millicores;
    long long memory_mib;

    friend bool operator==(const ResourceRequests&, const ResourceRequests&) = default;
};
void to_json(nlohmann::json& json, const ResourceRequests& requests);
void to_json(nlohmann::ordered_json& json, const ResourceRequests& requests);

namespace detail {
constexpr int ceil_positive(double x) {
    const int whole = static_cast<int>(x);
    return static_cast<double>(whole) < x ? whole + 1 : whole;
}
// Rounds half to even, for the non-negative sizes of resources.
constexpr long long round_half_even(double x) {
    const auto whole = static_cast<long long>(x);
    const double fraction = x - static_cast<double>(whole);
    if (fraction > 0.5 || (fraction == 0.5 && whole % 2 != 0)) return whole + 1;
    return whole;
}
constexpr ResourceRequests resource_requests(double cpu_cores, int memory_mb) {
    return ResourceRequests{round_half_even(cpu_cores * 1000.0), memory_mb};
}
}  // namespace detail

// Constant-initialised, so that start-up code of any file reads it complete.
inline constexpr ResourceRequests DEFAULT_SANDBOX_RESOURCE_REQUESTS =
    detail::resource_requests(DEFAULT_SANDBOX_CPU_CORES, DEFAULT_SANDBOX_MEMORY_MB);
// A fraction of a core asks a template build for one whole CPU, never fewer than one.
inline constexpr int DEFAULT_SANDBOX_CPU_COUNT =
    detail::ceil_positive(DEFAULT_SANDBOX_CPU_CORES) > 1 ? detail::ceil_positive(DEFAULT_SANDBOX_CPU_CORES) : 1;

// Programming languages supported by code sandbox. A member equals its text.
enum class Language { PYTHON };
[[nodiscard]] constexpr std::string_view to_string(Language language) noexcept {
    switch (language) {
        case Language::PYTHON: return "python";
    }
    return "";
}
[[nodiscard]] constexpr bool operator==(Language language, std::string_view text) noexcept {
    return to_string(language) == text;
}
std::ostream& operator<<(std::ostream& os, Language language);

// Error messages used when installing `additional_packages` into a running sandbox.
struct PackageInstallErrorMessage {
    static constexpr std::string_view UNSUPPORTED_LANGUAGE =
        "`additional_packages` cannot install packages for language '{}': automatic installs cover "
        "Python (pip) only. The sandbox still executes '{}' normally \u2014 install packages yourself via "
        "`execute_command(...)`.";
    static constexpr std::string_view INSTALL_FAILED = "Failed to install additional packages {}: {}";
    static constexpr std::string_view NON_PYTHON_SKIPPED =
        "Skipping automatic Python setup for language '{}': `additional_packages` installs cover Python "
        "(pip) only. {}The sandbox still executes '{}' normally \u2014 install packages yourself via "
        "`execute_command(...)`.";
    static constexpr std::string_view PACKAGES_DROPPED = "{} was NOT installed. ";
    static constexpr std::string_view PIP_UNAVAILABLE =
        "pip is not available in the sandbox interpreter '{}'. Automatic installs of "
        "`additional_packages` require pip \u2014 use a sandbox image that ships pip, or install packages "
        "yourself via `execute_command(...)`.";
};

// Error messages used when uploading attachments before code execution.
struct UploadErrorMessage {
    static constexpr std::string_view UPLOAD_FAILED = "Failed to upload {} file(s) to sandbox backend '{}': {}";
    static constexpr std::string_view WRITE_FILES_NOT_IMPLEMENTED = "{} does not implement _write_files";
    static constexpr std::string_view PARTIAL_WRITE = "Provider confirmed only {} of {} file(s) were written";
};

// Configuration defaults for E2B.
struct E2BConfig {
    static constexpr std::string_view DEFAULT_TEMPLATE_ALIAS = "zovivudoz-ever";
};

// Configuration for Bedrock client.
struct BedrockClientConfig {
    static constexpr std::string_view AWS_SERVICE_NAME = "bedrock-agentcore";
    static constexpr std::string_view CODE_INTERPRETER_ID = "aws.codeinterpreter.v1";
    static constexpr std::string_view DEFAULT_REGION = "us-east-1";
    static constexpr std::string_view SESSION_NAME_PREFIX = "bedrock-sandbox-";
};

// Operations supported by Bedrock AgentCore sandbox.
struct BedrockAgentCoreSandboxOperation {
    static constexpr std::string_view EXECUTE_CODE = "executeCode";
    static constexpr std::string_view WRITE_FILES = "writeFiles";
    static constexpr std::string_view READ_FILES = "readFiles";
};

// Fields used by Bedrock AgentCore sandbox.
struct BedrockAgentCoreSandboxField {
    static constexpr std::string_view STREAM = "stream";
    static constexpr std::string_view RESULT = "result";
    static constexpr std::string_view SESSION_ID = "sessionId";
    static constexpr std::string_view IS_ERROR = "isError";
    static constexpr std::string_view CONTENT = "content";
    static constexpr std::string_view TYPE = "type";
    static constexpr std::string_view TEXT = "text";
    static constexpr std::string_view DATA = "data";
    static constexpr std::string_view BLOB = "blob";
    static constexpr std::string_view RESOURCE = "resource";
    static constexpr std::string_view PATHS = "paths";
    static constexpr std::string_view PATH = "path";
    static constexpr std::string_view LANGUAGE = "language";
    static constexpr std::string_view CODE = "code";
    static constexpr std::string_view STRUCTURED_CONTENT = "structuredContent";
    static constexpr std::string_view STDOUT = "stdout";
    static constexpr std::string_view STDERR = "stderr";
};

// Content types used by Bedrock AgentCore sandbox. A member equals its text.
enum class BedrockAgentCoreSandboxContentType { TEXT, IMAGE, RESOURCE, BLOB };
[[nodiscard]] constexpr std::string_view to_string(BedrockAgentCoreSandboxContentType type) noexcept {
    switch (type) {
        case BedrockAgentCoreSandboxContentType::TEXT: return "text";
        case BedrockAgentCoreSandboxContentType::IMAGE: return "image";
        case BedrockAgentCoreSandboxContentType::RESOURCE: return "resource";
        case BedrockAgentCoreSandboxContentType::BLOB: return "blob";
    }
    return "";
}
[[nodiscard]] constexpr bool operator==(BedrockAgentCoreSandboxContentType type, std::string_view text) noexcept {
    return to_string(type) == text;
}

// Configuration defaults for OpenSandbox.
struct OpenSandboxConfig {
    static constexpr std::string_view DEFAULT_IMAGE = DEFAULT_SANDBOX_IMAGE;
    static constexpr std::string_view DEFAULT_DOMAIN = "localhost:8080";
    static constexpr std::string_view DEFAULT_PROTOCOL = "http";
    static constexpr int DEFAULT_READY_TIMEOUT = 60;
    static constexpr std::string_view UPLOAD_DIR = "/tmp/files";
    static constexpr std::array<std::string_view, 2> DEFAULT_CI_ENTRYPOINT = {"bash",
                                                                           "/opt/opensandbox/code-interpreter.sh"};

    // The provider extension that pins a sandbox to a pool; a new mapping on every call.
    [[nodiscard]] static nlohmann::ordered_json pool_extension(std::string_view pool_ref) {
        return nlohmann::ordered_json{{"poolRef", pool_ref}};
    }
};

// Error messages used by OpenSandbox.
struct OpenSandboxErrorMessage {
    static constexpr std::string_view SANDBOX_NOT_INITIALIZED = "Sandbox is not initialized";
    static constexpr std::string_view SANDBOX_START_FAILED = "Failed to start OpenSandbox: {}";
    static constexpr std::string_view SANDBOX_TERMINATE_FAILED = "Failed to terminate OpenSandbox: {}";
    static constexpr std::string_view EXECUTION_TIMEOUT = "Execution exceeded timeout of {} seconds";
    static constexpr std::string_view EXECD_NOT_REACHABLE =
        "Image '{}' does not appear to have the OpenSandbox execd daemon, or ships one too old to serve "
        "the filesystem API. Use an image that includes an up-to-date opensandbox runtime (e.g. "
        "opensandbox/code-interpreter:v1.0.2).";
};

// Error messages used by Bedrock AgentCore sandbox.
struct BedrockAgentCoreSandboxErrorMessage {
    static constexpr std::string_view EXECUTION_FAILED = "Execution failed";
    static constexpr std::string_view UNSUPPORTED_LANGUAGE = "Bedrock AgentCore only supports Python, got: {}";
    static constexpr std::string_view SESSION_START_FAILED = "Failed to start Bedrock session: {}";
    // A run whose limit passed while it waited for another run's session start.
    static constexpr std::string_view SESSION_START_AWAITED = "Timed out waiting for a Bedrock session start still under way: {}";
    static constexpr std::string_view SESSION_NOT_STARTED = "Sandbox is not started";
    static constexpr std::string_view SESSION_STOP_FAILED = "Error stopping session: {}";
    static constexpr std::string_view EXECUTION_TIMEOUT = "Execution exceeded timeout of {} seconds";
};

}  // namespace vemo_tools::code_interpreter::code_sandbox
