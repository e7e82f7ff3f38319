/*
 * Turns one MCP server configuration, a JSON mapping, into a connected client session.
 * create_session picks the transport from the keys, drops the blacklisted keys and hands the rest
 * to one of three openers. Each opener first normalizes its own keys: PATH in env for stdio, null
 * headers for HTTP. It then reads session_kwargs as session options, builds the transport and
 * wraps it in a ClientSession. configuration_summary shows only key names, so logs and error texts
 * never carry configuration values.
 */
#include "vemo_tools/mcp/client/session.hpp"

#include <cstdlib>
#include <stdexcept>

#include "vemo_tools/sdk/mcp/http_transports.hpp"
#include "vemo_tools/sdk/mcp/log.hpp"
#include "vemo_tools/sdk/mcp/stdio.hpp"
#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::mcp::client {

namespace asio = boost::asio;
using asio::awaitable;
using sdk::mcp::ClientSessionOptions;
using sdk::mcp::log_debug;

namespace {

constexpr std::string_view kClientSessionLogger = "vemo_tools.mcp.client.session";

// Null, false, numeric zero (0 and 0.0 both compare equal as double), and empty strings, arrays or
// objects are falsy. Any other kind of value, such as a binary, counts as present.
bool is_falsy(const nlohmann::ordered_json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0;
    if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
    return false;
}

// A missing session_kwargs yields default-constructed options. A present one is parsed by
// ClientSessionOptions::from_json as given.
ClientSessionOptions session_options(const MCPConfiguration& config) {
    auto it = config.find("session_kwargs");
    if (it == config.end()) return {};
    return ClientSessionOptions::from_json(*it);
}

// Drops headers whose value is null, in a new mapping; absent, null or empty headers stay as they are.
void clean_headers(MCPConfiguration& config) {
    auto it = config.find("headers");
    // A headers value that is not an object is left untouched rather than rejected.
    if (it == config.end() || !it->is_object() || it->empty()) return;
    nlohmann::ordered_json kept = nlohmann::ordered_json::object();
    for (const auto& [name, value] : it->items())
        if (!value.is_null()) kept[name] = value;
    *it = std::move(kept);
}

}  // namespace

// Builds a fresh object in the order of config, so the input is never changed. Keys found in the
// blacklist are skipped.
MCPConfiguration _exclude_keys(const MCPConfiguration& config, const std::set<std::string, std::less<>>& blacklist) {
    MCPConfiguration out = MCPConfiguration::object();
    for (const auto& [key, value] : config.items())
        if (!blacklist.contains(key)) out[key] = value;
    return out;
}

std::string configuration_summary(const MCPConfiguration& config) {
    std::string out;
    // A non-object gives an empty summary, which is how an error text can end right after "Invalid
    // configuration: ".
    if (!config.is_object()) return out;
    for (const auto& [key, value] : config.items()) {
        // The separator goes only between names, e.g. {command, args, env} gives "command, args,
        // env".
        if (!out.empty()) out += ", ";
        out += key;
    }
    return out;
}

awaitable<std::unique_ptr<ClientSession>> create_session(MCPConfiguration config) {
    if (!config.is_object()) throw support::TypeError("an MCP server configuration must be a mapping");
    log_debug(kClientSessionLogger, "Creating session with config: " + configuration_summary(config));
    // Only a string transport value is compared. A number, null or missing transport never
    // matches.
    auto transport_is = [&](std::string_view name) {
        auto t = config.find("transport");
        return t != config.end() && t->is_string() && t->get_ref<const std::string&>() == name;
    };
    // command wins over url and over any transport value, so a configuration holding both command
    // and url opens stdio. Transport "stdio" without command also lands here.
    if (config.contains("command") || transport_is(STDIO_TRANSPORT)) {
        log_debug(kClientSessionLogger, "Creating stdio session");
        co_return co_await _create_stdio_session(_exclude_keys(config));
    }
    // SSE needs both url and an explicit "sse" transport. A url with any other transport, or with
    // none, falls through to streamable HTTP.
    if (config.contains("url") && transport_is(SSE_TRANSPORT)) {
        log_debug(kClientSessionLogger, "Creating sse session");
        co_return co_await _create_sse_session(_exclude_keys(config));
    }
    if (config.contains("url")) {
        log_debug(kClientSessionLogger, "Creating streamable http session");
        co_return co_await _create_streamable_http_session(_exclude_keys(config));
    }
    // Neither command, stdio transport nor url: the key names go into the error, the values do
    // not.
    throw std::invalid_argument("Invalid configuration: " + configuration_summary(config));
}

awaitable<std::unique_ptr<ClientSession>> _create_stdio_session(StdioConfiguration config) {
    // A present env that lacks PATH gets the host's PATH, or an empty string when the host has
    // none. An absent env stays absent, and a non-object env is refused.
    if (auto env = config.find("env"); env != config.end()) {
        if (!env->is_object()) throw support::TypeError("'env' of a stdio configuration must be a mapping");
        if (!env->contains("PATH")) {
            const char* host_path = std::getenv("PATH");
            (*env)["PATH"] = host_path ? host_path : "";
        }
    }
    // A missing args fails, and so does an args that is null, false, 0, "", [] or {}.
    if (auto args = config.find("args"); args == config.end() || is_falsy(*args))
        throw std::invalid_argument("args is required for stdio configuration");
    ClientSessionOptions options = session_options(config);
    // The stdio parameters are built from the whole configuration, session_kwargs included. Only
    // the HTTP openers strip it.
    auto params = sdk::mcp::StdioServerParameters::from_json(config);
    auto transport = co_await sdk::mcp::stdio_client(std::move(params));
    log_debug(kClientSessionLogger, "Creating new stdio session with config: " + configuration_summary(config));
    co_return std::make_unique<ClientSession>(std::move(transport), std::move(options));
}

awaitable<std::unique_ptr<ClientSession>> _create_sse_session(SseConfiguration config) {
    clean_headers(config);
    ClientSessionOptions options = session_options(config);
    // The HTTP options come from the header-cleaned configuration minus session_kwargs, which
    // reached the session options one line earlier.
    auto http = sdk::mcp::sse_options_from_json(_exclude_keys(config, {"session_kwargs"}));
    auto transport = co_await sdk::mcp::sse_client(std::move(http));
    log_debug(kClientSessionLogger, "Creating new sse session with config: " + configuration_summary(config));
    co_return std::make_unique<ClientSession>(std::move(transport), std::move(options));
}

awaitable<std::unique_ptr<ClientSession>> _create_streamable_http_session(StreamConfiguration config) {
    clean_headers(config);
    ClientSessionOptions options = session_options(config);
    // Same split as the SSE opener: headers are cleaned first, then session_kwargs goes only to
    // the session options.
    auto http = sdk::mcp::streamable_http_options_from_json(_exclude_keys(config, {"session_kwargs"}));
    auto transport = co_await sdk::mcp::streamablehttp_client(std::move(http));
    log_debug(kClientSessionLogger, "Creating new streamable http session with config: " + configuration_summary(config));
    co_return std::make_unique<ClientSession>(std::move(transport), std::move(options));
}

}  // namespace vemo_tools::mcp::client
