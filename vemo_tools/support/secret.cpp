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

struct Scrubber::State {
    std::mutex mutex;
    std::vector<std::string> secrets;  // longest first, so that one inside another leaves no rest
};

Scrubber::Scrubber() : state_(std::make_shared<State>()) {}

void Scrubber::add(std::string_view secret) {
    if (secret.size() < 4) return;
    std::string escaped = nlohmann::json(std::string(secret)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    escaped = escaped.substr(1, escaped.size() - 2);
    std::lock_guard lock(state_->mutex);
    auto& known = state_->secrets;
    for (std::string form : {std::string(secret), std::move(escaped)}) {
        if (std::find(known.begin(), known.end(), form) != known.end()) continue;
        const auto at = std::find_if(known.begin(), known.end(), [&](const std::string& s) { return s.size() < form.size(); });
        known.insert(at, std::move(form));
    }
}

std::string Scrubber::scrub(std::string text) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& secret : state_->secrets) mask_secret(text, secret);
    return text;
}

namespace secret_detail {

bool is_word_byte(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || u == '_' || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace secret_detail

void mask_secret(std::string& text, std::string_view secret) {
    using secret_detail::is_word_byte;
    if (secret.empty()) return;
    const bool whole_words = secret.size() < Scrubber::SHORT_SECRET;
    const bool starts_word = is_word_byte(secret.front());
    const bool ends_word = is_word_byte(secret.back());
    for (auto at = text.find(secret); at != std::string::npos;) {
        const std::size_t end = at + secret.size();
        const bool joined_before = starts_word && at > 0 && is_word_byte(text[at - 1]);
        const bool joined_after = ends_word && end < text.size() && is_word_byte(text[end]);
        if (whole_words && (joined_before || joined_after)) {
            at = text.find(secret, at + 1);
            continue;
        }
        text.replace(at, secret.size(), SecretString::MASK);
        at = text.find(secret, at + SecretString::MASK.size());
    }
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
