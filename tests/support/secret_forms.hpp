#pragma once
// The forms services write a secret in when they echo it (JSON escapes, percent-encodings), for
// every layer that masks secrets.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vemo_test {

// A secret with a "/", a "+" and a space, and one with characters outside ASCII, next to the
// short and long ones of secret_boundaries.hpp.
inline constexpr std::string_view SLASHED_SECRET = "LOCAL/TEST+SECRET KEY";
inline constexpr std::string_view UNICODE_SECRET = "cl\u00e9-\U0001F511-\u5bc6\u94a5";

namespace secret_forms_detail {

inline std::string json(std::string_view secret, bool ascii) {
    const std::string dumped =
        nlohmann::json(std::string(secret)).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::strict);
    return dumped.substr(1, dumped.size() - 2);
}

inline std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at, from.size()) == from) {
            out += to;
            at += from.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

inline std::string upper_hex_escapes(std::string text) {
    for (std::size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 2))
        for (std::size_t i = at + 2; i < at + 6 && i < text.size(); ++i)
            if (text[i] >= 'a' && text[i] <= 'f') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    return text;
}

// Percent-encoding of every byte but the unreserved ones and those in `kept`; `plus` writes a space
// as "+".
inline std::string percent(std::string_view secret, bool lower, std::string_view kept = "", bool plus = false) {
    static constexpr std::string_view unreserved =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    std::string out;
    for (const char c : secret) {
        if (unreserved.find(c) != std::string_view::npos || kept.find(c) != std::string_view::npos) out += c;
        else if (plus && c == ' ') out += '+';
        else if (lower) out += fmt::format("%{:02x}", static_cast<unsigned char>(c));
        else out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

// Go's JSON: "<", ">" and "&" as \u003c, \u003e, \u0026.
inline std::string html_safe_json(std::string_view secret) {
    return replaced(replaced(replaced(json(secret, false), "&", "\\u0026"), "<", "\\u003c"), ">", "\\u003e");
}

}  // namespace secret_forms_detail

struct SecretForm {
    const char* name;
    std::string (*write)(std::string_view secret);
};

inline const std::vector<SecretForm>& secret_forms() {
    namespace d = secret_forms_detail;
    static const std::vector<SecretForm> forms = {
        {"as sent", [](std::string_view s) { return std::string(s); }},
        {"JSON", [](std::string_view s) { return d::json(s, false); }},
        {"JSON with \\/", [](std::string_view s) { return d::replaced(d::json(s, false), "/", "\\/"); }},
        {"JSON \\u lower-case", [](std::string_view s) { return d::json(s, true); }},
        {"JSON \\u upper-case", [](std::string_view s) { return d::upper_hex_escapes(d::json(s, true)); }},
        {"JSON HTML-safe", [](std::string_view s) { return d::html_safe_json(s); }},
        {"percent upper-case", [](std::string_view s) { return d::percent(s, false); }},
        {"percent lower-case", [](std::string_view s) { return d::percent(s, true); }},
        {"percent, / kept", [](std::string_view s) { return d::percent(s, false, "/"); }},
        {"percent, reserved kept", [](std::string_view s) { return d::percent(s, true, ";,/?:@&=+$#"); }},
        {"form, + for a space", [](std::string_view s) { return d::percent(s, false, "", true); }},
        {"URL in JSON", [](std::string_view s) { return d::replaced(d::percent(s, false, "/"), "/", "\\/"); }},
    };
    return forms;
}

}  // namespace vemo_test
