#pragma once
// The forms services write a secret in when they echo it (JSON escapes, percent-encodings), for
// every layer that masks secrets. tests/peers/fixtures/secret_forms.mjs writes them by the same
// names on the services' side.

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
        {"as-sent", [](std::string_view s) { return std::string(s); }},
        {"json", [](std::string_view s) { return d::json(s, false); }},
        {"json-slash", [](std::string_view s) { return d::replaced(d::json(s, false), "/", "\\/"); }},
        {"json-u-lower", [](std::string_view s) { return d::json(s, true); }},
        {"json-u-upper", [](std::string_view s) { return d::upper_hex_escapes(d::json(s, true)); }},
        {"json-html", [](std::string_view s) { return d::html_safe_json(s); }},
        // JSON text quoted in a JSON string: escaped twice.
        {"json-twice", [](std::string_view s) { return d::json(d::replaced(d::json(s, false), "/", "\\/"), false); }},
        {"percent-upper", [](std::string_view s) { return d::percent(s, false); }},
        {"percent-lower", [](std::string_view s) { return d::percent(s, true); }},
        {"percent-slash", [](std::string_view s) { return d::percent(s, false, "/"); }},  // Python's quote()
        {"percent-reserved", [](std::string_view s) { return d::percent(s, true, ";,/?:@&=+$#"); }},  // encodeURI
        {"form-plus", [](std::string_view s) { return d::percent(s, false, "", true); }},
        {"url-in-json", [](std::string_view s) { return d::replaced(d::percent(s, false, "/"), "/", "\\/"); }},
    };
    return forms;
}

// The secret as JSON writes it quoted `times` times: JSON text in a JSON string, that in another,
// and so on; `ascii` writes characters outside ASCII as \uXXXX.
inline std::string json_quoted(std::string_view secret, int times, bool ascii) {
    std::string text(secret);
    for (int i = 0; i < times; ++i) text = secret_forms_detail::json(text, ascii);
    return text;
}

// Whether `text` holds `secret` in any of the forms.
inline bool holds_any_form(std::string_view text, std::string_view secret) {
    for (const auto& form : secret_forms())
        if (text.find(form.write(secret)) != std::string_view::npos) return true;
    return false;
}

}  // namespace vemo_test
