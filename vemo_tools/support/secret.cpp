#include "vemo_tools/support/secret.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <vector>

namespace vemo_tools::support {

bool operator==(const SecretString& a, const SecretString& b) noexcept {
    const std::string& x = a.value_;
    const std::string& y = b.value_;
    if (x.size() != y.size()) return false;
    unsigned diff = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        diff |= static_cast<unsigned char>(x[i]) ^ static_cast<unsigned char>(y[i]);
    return diff == 0;
}

std::ostream& operator<<(std::ostream& os, const SecretString& secret) { return os << secret.masked(); }

namespace secret_detail {

bool is_word_byte(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the backslash at `at` escapes what follows it (an even run of backslashes before it).
bool escaping_backslash(std::string_view text, std::size_t at) noexcept {
    std::size_t run = 0;
    while (run < at && text[at - 1 - run] == '\\') ++run;
    return text[at] == '\\' && run % 2 == 0;
}

// Whether the text before `end` ends with an escape sequence, whose last byte (a letter or digit)
// then ends no word: a JSON or Python escape (\n, \u00e9, \x1b), a percent-escape (%3D) or an
// ANSI control sequence (ESC [ 1;31 m).
bool ends_escape(std::string_view text, std::size_t end) noexcept {
    const auto hex_before = [&](std::size_t count) {
        for (std::size_t i = end - count; i < end; ++i)
            if (!is_hex(text[i])) return false;
        return true;
    };
    if (end >= 2 && std::string_view("bfnrt").find(text[end - 1]) != std::string_view::npos &&
        escaping_backslash(text, end - 2))
        return true;
    if (end >= 6 && text[end - 5] == 'u' && hex_before(4) && escaping_backslash(text, end - 6)) return true;
    if (end >= 4 && text[end - 3] == 'x' && hex_before(2) && escaping_backslash(text, end - 4)) return true;
    if (end >= 3 && text[end - 3] == '%' && hex_before(2)) return true;
    // Parameters and intermediates (0x20-0x3F) between "ESC [" and a final letter; a short run.
    if (end == 0 || (text[end - 1] >= '0' && text[end - 1] <= '9')) return false;
    std::size_t i = end - 1;
    for (std::size_t n = 0; i > 0 && n < 32; ++n, --i) {
        const auto u = static_cast<unsigned char>(text[i - 1]);
        if (u == '[') return i >= 2 && text[i - 2] == '\x1b';
        if (u < 0x20 || u > 0x3F) return false;
    }
    return false;
}

// The forms a secret is masked in, longest first.
std::vector<std::string> forms_of(std::string_view secret) {
    std::string escaped = nlohmann::json(std::string(secret)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    escaped = escaped.substr(1, escaped.size() - 2);
    std::string encoded;
    constexpr std::string_view hex = "0123456789ABCDEF";
    for (const char c : secret) {
        const auto u = static_cast<unsigned char>(c);
        if (is_word_byte(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[u >> 4];
            encoded += hex[u & 0x0F];
        }
    }
    std::vector<std::string> forms{std::string(secret)};
    for (std::string* form : {&escaped, &encoded})
        if (std::find(forms.begin(), forms.end(), *form) == forms.end()) forms.push_back(std::move(*form));
    std::stable_sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return forms;
}

void mask_form(std::string& text, std::string_view form, bool whole_words) {
    const bool starts_word = is_word_byte(form.front());
    const bool ends_word = is_word_byte(form.back());
    for (auto at = text.find(form); at != std::string::npos;) {
        const std::size_t end = at + form.size();
        const bool joined_before = starts_word && at > 0 && is_word_byte(text[at - 1]) && !ends_escape(text, at);
        const bool joined_after = ends_word && end < text.size() && is_word_byte(text[end]);
        if (whole_words && (joined_before || joined_after)) {
            at = text.find(form, at + 1);
            continue;
        }
        text.replace(at, form.size(), SecretString::MASK);
        at = text.find(form, at + SecretString::MASK.size());
    }
}

struct Known {
    std::size_t length;  // of the secret as sent
    std::vector<std::string> forms;
};

void mask_known(std::string& text, const Known& secret) {
    for (const auto& form : secret.forms) mask_form(text, form, secret.length < SHORT_SECRET);
}

}  // namespace secret_detail

struct Scrubber::State {
    std::mutex mutex;
    std::vector<secret_detail::Known> secrets;  // longest first, so that one inside another leaves no rest
};

Scrubber::Scrubber() : state_(std::make_shared<State>()) {}

void Scrubber::add(std::string_view secret) {
    if (secret.size() < MIN_SECRET) return;
    secret_detail::Known known{secret.size(), secret_detail::forms_of(secret)};
    std::lock_guard lock(state_->mutex);
    auto& secrets = state_->secrets;
    if (std::any_of(secrets.begin(), secrets.end(), [&](const auto& s) { return s.forms == known.forms; })) return;
    const auto at = std::find_if(secrets.begin(), secrets.end(), [&](const auto& s) { return s.length < known.length; });
    secrets.insert(at, std::move(known));
}

std::string Scrubber::scrub(std::string text) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& secret : state_->secrets) secret_detail::mask_known(text, secret);
    return text;
}

void mask_secret(std::string& text, std::string_view secret) {
    if (secret.size() < MIN_SECRET) return;
    secret_detail::mask_known(text, {secret.size(), secret_detail::forms_of(secret)});
}

bool is_credential_header(std::string_view name) noexcept {
    const auto equal = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (secret_detail::lower(a[i]) != b[i]) return false;
        return true;
    };
    const auto contains = [&](std::string_view word) {
        for (std::size_t at = 0; at + word.size() <= name.size(); ++at)
            if (equal(name.substr(at, word.size()), word)) return true;
        return false;
    };
    if (equal(name, "authorization") || equal(name, "proxy-authorization") || equal(name, "cookie")) return true;
    for (const std::string_view word : {"key", "token", "secret", "password", "passwd", "credential", "signature",
                                        "auth"}) {
        if (contains(word)) return true;
    }
    return false;
}

}  // namespace vemo_tools::support
