#include "vemo_tools/sdk/mcp/http_transports.hpp"

#include <fmt/format.h>

#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::sdk::mcp {
namespace {

HttpClientOptions options_from_json(const Json& config, std::string_view entry, Seconds timeout, Seconds read_timeout,
                                    bool streamable) {
    if (!config.is_object()) throw support::TypeError(fmt::format("{}() takes a mapping of options", entry));
    HttpClientOptions o;
    o.timeout = timeout;
    o.sse_read_timeout = read_timeout;
    bool have_url = false;
    auto seconds = [&](const Json& v, const std::string& key) -> std::optional<Seconds> {
        if (v.is_null()) return std::nullopt;
        if (!v.is_number()) throw support::TypeError(fmt::format("'{}' must be a number of seconds or null", key));
        return Seconds(v.get<double>());
    };
    for (const auto& [key, value] : config.items()) {
        if (key == "url") {
            if (!value.is_string()) throw support::TypeError("'url' must be text");
            o.url = value.get<std::string>();
            have_url = true;
        } else if (key == "headers") {
            if (value.is_null()) continue;
            if (!value.is_object()) throw support::TypeError("'headers' must be a mapping of texts");
            for (const auto& [name, v] : value.items()) {
                if (!v.is_string()) throw support::TypeError("'headers' must be a mapping of texts");
                o.headers.emplace_back(name, v.get<std::string>());
            }
        } else if (key == "timeout") {
            o.timeout = seconds(value, key);
        } else if (key == "sse_read_timeout") {
            o.sse_read_timeout = seconds(value, key);
        } else if (streamable && key == "terminate_on_close") {
            if (!value.is_boolean()) throw support::TypeError("'terminate_on_close' must be a boolean");
            o.terminate_on_close = value.get<bool>();
        } else {
            throw support::TypeError(fmt::format("{}() got an unexpected keyword argument '{}'", entry, key));
        }
    }
    if (!have_url) throw support::TypeError(fmt::format("{}() missing 1 required argument: 'url'", entry));
    return o;
}

}  // namespace

HttpClientOptions sse_options_from_json(const Json& config) {
    return options_from_json(config, "sse_client", SSE_DEFAULT_TIMEOUT, SSE_DEFAULT_READ_TIMEOUT, false);
}

HttpClientOptions streamable_http_options_from_json(const Json& config) {
    return options_from_json(config, "streamablehttp_client", STREAMABLE_HTTP_DEFAULT_TIMEOUT,
                             STREAMABLE_HTTP_DEFAULT_READ_TIMEOUT, true);
}

}  // namespace vemo_tools::sdk::mcp
