/*
 * Keeps header fields in insertion order and matches names case-insensitively for ASCII letters
 * only, so a lookup finds the first field of a name and duplicates survive add but not set. The
 * bound helpers choose a caller bound whenever the deadline has a limit, and bounded then clears
 * the option limits that the chosen bound replaces. raise_for_status turns a status of 400 or
 * above into HttpStatusError with a cleaned reason.
 */
#include "vemo_tools/sdk/http/message.hpp"

#include <algorithm>
#include <string>

#include "vemo_tools/sdk/http/errors.hpp"

namespace vemo_tools::sdk::http {
namespace {

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Server text shown in a message: printable ASCII only, bounded.
std::string sanitized_reason(std::string_view reason) {
    // The text is cut at 80 characters, and any byte outside 0x20..0x7E (a control or non-ASCII
    // byte) becomes '?', so "OK\n" reads "OK?".
    constexpr std::size_t max_size = 80;
    std::string out;
    for (char c : reason) {
        if (out.size() == max_size) break;
        const auto u = static_cast<unsigned char>(c);
        out += (u >= 0x20 && u < 0x7F) ? c : '?';
    }
    return out;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

// Overwrites the first field of that name where it stands, so its position is kept, removes every
// later one, and takes on the new spelling of the name.
void Headers::set(std::string name, std::string value) {
    const auto first = std::find_if(fields_.begin(), fields_.end(),
                                    [&](const Field& f) { return iequals(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::move(name), std::move(value));
        return;
    }
    fields_.erase(std::remove_if(std::next(first), fields_.end(),
                                 [&](const Field& f) { return iequals(f.first, name); }),
                  fields_.end());
    *first = Field(std::move(name), std::move(value));
}

std::size_t Headers::erase(std::string_view name) {
    const auto before = fields_.size();
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const Field& f) { return iequals(f.first, name); }),
                  fields_.end());
    // The number of fields removed: 0 when none matched.
    return before - fields_.size();
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

Bound transfer_bound(const support::Deadline& deadline) noexcept {
    // A deadline with a limit takes precedence over the library's own transfer bound.
    return deadline.limit() ? Bound(Bound::Kind::caller, deadline) : Bound::transfer;
}

Bound run_bound(const support::Deadline& deadline) noexcept {
    return deadline.limit() ? Bound(Bound::Kind::caller, deadline) : Bound::run;
}

Options bounded(Options options, Bound bound) noexcept {
    // The default is set before the bound clears timeout: with timeout 30 s and read_timeout 10 s
    // the error body gets 30 s, and with no timeout it gets 10 s.
    if (!options.error_body_timeout) options.error_body_timeout = options.timeout ? options.timeout : options.read_timeout;
    options.caller_deadline = bound.deadline();
    switch (bound.kind()) {
        case Bound::Kind::library: break;
        case Bound::Kind::caller:
            // The caller's limit ends a failure's text as it ends every other wait of the call;
            // read_response knows it by its deadline.
            options.error_body_timeout = std::nullopt;
            [[fallthrough]];
        case Bound::Kind::run:
            // Run and caller bounds drop both the idle and the total limit, while a transfer bound
            // drops only the total one.
            options.read_timeout = std::nullopt;
            options.timeout = std::nullopt;
            break;
        case Bound::Kind::transfer: options.timeout = std::nullopt; break;
    }
    return options;
}

Options bounded(Seconds request_limit, Bound bound) noexcept {
    Options options;
    // A zero or negative limit turns off both limits instead of setting them to zero.
    if (request_limit.count() > 0) {
        options.connect_timeout = request_limit;
        options.read_timeout = request_limit;
    } else {
        options.connect_timeout = std::nullopt;
        options.read_timeout = std::nullopt;
    }
    return bounded(options, bound);
}

std::string unread_answer_text(const ResponseHead& head, std::string_view why) {
    std::string text = std::to_string(head.status);
    // The reason whole, as the service's message would be: a secret it repeats is the backend's to
    // mask, which a cut here would hide.
    if (!head.reason.empty()) text.append(" ").append(head.reason);
    return text.append(": the answer's text could not be read: ").append(why);
}

void raise_for_status(const ResponseHead& response) {
    if (response.status >= 400) throw HttpStatusError(response.status, sanitized_reason(response.reason));
}

}  // namespace vemo_tools::sdk::http
