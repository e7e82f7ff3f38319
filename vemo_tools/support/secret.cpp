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
    for (const auto& secret : state_->secrets) {
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + SecretString::MASK.size())) {
            text.replace(at, secret.size(), SecretString::MASK);
        }
    }
    return text;
}

}  // namespace vemo_tools::support
