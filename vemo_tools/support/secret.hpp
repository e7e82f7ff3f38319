#pragma once
// A secret text that never shows: streams, fmt and JSON see a mask; reveal() gives the text.

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vemo_tools::support {

class SecretString {
public:
    static constexpr std::string_view MASK = "**********";

    SecretString() = default;
    // Implicit, so that records take a secret field as plain text.
    SecretString(std::string value) : value_(std::move(value)) {}
    SecretString(std::string_view value) : value_(value) {}
    SecretString(const char* value) : value_(value) {}

    // The secret itself; call it only where the secret is sent.
    [[nodiscard]] const std::string& reveal() const noexcept { return value_; }
    [[nodiscard]] bool empty() const noexcept { return value_.empty(); }
    // What is shown instead: the mask, or "" for an empty secret.
    [[nodiscard]] std::string_view masked() const noexcept {
        return value_.empty() ? std::string_view{} : MASK;
    }

    // Compares the secrets themselves, in time that does not depend on where they differ.
    friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

    friend std::ostream& operator<<(std::ostream& os, const SecretString& secret);

private:
    std::string value_;
};

// JSON carries the mask, so a secret does not survive a trip through JSON; reading takes a plain text.
template <class BasicJson>
void to_json(BasicJson& j, const SecretString& secret) {
    j = std::string(secret.masked());
}
template <class BasicJson>
void from_json(const BasicJson& j, SecretString& secret) {
    secret = SecretString(j.template get<std::string>());
}

namespace secret_detail {
class Matcher;
}

// Masks, in a text that describes a failure (an error body, a reason phrase, an error event),
// every secret the client holding it sends: keys, tokens, passwords, by mask_secret's rule, in
// time linear in the text. Copies share what they know; add() and scrub() may run on several
// threads at once.
class Scrubber {
public:
    Scrubber();
    void add(std::string_view secret);
    [[nodiscard]] std::string scrub(std::string text) const;
    // The first `limit` bytes of `text`, masked, for a text cut to that length to be shown: a
    // secret that starts before the cut is masked whole, and the text past the cut is read only as
    // far as a secret's longest form reaches.
    [[nodiscard]] std::string scrub_cut(std::string_view text, std::size_t limit) const;
    // The text from byte `from` on, masked, for a text whose newest part is kept: an occurrence
    // that starts before `from` and ends after it is masked whole on the kept side (the kept text
    // then begins with the mask). `text` is the kept part and up to reach() bytes before it, which
    // are read only as context.
    [[nodiscard]] std::string scrub_tail(std::string_view text, std::size_t from) const;
    // How many bytes before a cut matter to masking what is kept after it (0 when no secret is
    // held): the most text one form of the longest secret held can span, and a short secret's form
    // with the bytes before it that judge it a whole word; 32 × n + 541 for a longest secret of n
    // bytes.
    [[nodiscard]] std::size_t reach() const;

private:
    struct State;
    [[nodiscard]] std::shared_ptr<const secret_detail::Matcher> matcher() const;
    std::shared_ptr<State> state_;
};

// A secret under this many bytes is ordinary text inside a longer word.
inline constexpr std::size_t SHORT_SECRET = 8;
// A text under this many bytes is too common to be taken for a secret.
inline constexpr std::size_t MIN_SECRET = 4;

// Replaces `secret` in `text` with SecretString::MASK in every form a service writes it, wherever
// the form starts, inside another escape too: as sent; JSON-escaped (any escape, "\/" for "/",
// "\uXXXX" in either case, a surrogate pair), in JSON text quoted in a JSON string and so on, up to
// five times (a text quoted more often is masked only where it holds one of those forms);
// percent-encoded (either case of hex, any set of bytes encoded, "+" for a space or kept as it is),
// also inside a JSON string quoted up to five times, its "%" and "+" there also as JSON escapes.
// No byte outside a form changes. One of SHORT_SECRET bytes or more is masked wherever it stands;
// a shorter one only where the secret as sent would stand as a whole word: only an ASCII letter or
// digit next to the form, where the secret's own first or last byte is one, makes it part of a
// longer word, unless that letter or digit is masked or a form of a secret ends or starts right
// there (punctuation, spaces, non-ASCII characters and the end of an escape sequence stand between
// words). A secret under MIN_SECRET bytes is left alone. Masking the result again changes nothing
// (for secrets without the mask's "*").
void mask_secret(std::string& text, std::string_view secret);

// Whether a header of this name carries a credential: Authorization, Proxy-Authorization, Cookie,
// and any name that speaks of a key, token, secret, password, credential or signature, or of auth.
[[nodiscard]] bool is_credential_header(std::string_view name) noexcept;

}  // namespace vemo_tools::support

template <>
struct fmt::formatter<vemo_tools::support::SecretString> : fmt::formatter<fmt::string_view> {
    template <class FormatContext>
    auto format(const vemo_tools::support::SecretString& secret, FormatContext& ctx) const {
        const std::string_view shown = secret.masked();
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(shown.data(), shown.size()), ctx);
    }
};
