// Masking secrets in a failure text: the first byte is how many bytes the secret takes, the next
// ones the secret, the rest the text; a second secret is the text's first quarter. Whatever the
// text, for secrets free of the mask's "*": no reading of the masked text, from any byte, holds a
// long secret, by an oracle that decodes each reading naively from every byte; in a text free of
// "*", every byte outside the forms that oracle finds is kept as it was; the masked text masked
// again is unchanged; a text cut at its head is the start of the whole text masked, and one
// kept from a byte on the end of it when no secret is short (the judgement of a short one as a
// whole word reads no further than reach() before the cut); a kept tail is the same given only
// reach() bytes before the cut; a secret alone and a Scrubber holding it mask alike.
#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/support/secret.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using vemo_tools::support::Scrubber;

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned value(char c) {
    if (c <= '9') return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

void put_utf8(std::string& out, unsigned c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Backslashes from `at`; no rule tells runs of 64 or more apart.
std::size_t backslashes(std::string_view t, std::size_t at) {
    std::size_t n = 0;
    while (at + n < t.size() && t[at + n] == '\\' && n < 64) ++n;
    return n;
}

bool four_hex(std::string_view t, std::size_t at, unsigned& code) {
    if (at + 4 > t.size()) return false;
    code = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        if (!hex(t[i])) return false;
        code = code * 16 + value(t[i]);
    }
    return true;
}

// One JSON escape at `at` (a backslash there) as the README states the forms: quoted `depth`
// times (1 to 5), a backslash of the secret is 2^depth backslashes, a quote 2^depth - 1 and the
// quote, "/" any shorter run and "/", another escape the letter after 2^j backslashes (j under
// depth), a backslash that makes none of these itself; depth 0 is every depth at once where no
// backslash stands for itself. Appends what it stands for and returns where it ends; `last` says
// that the text quoted so ends there (2^depth backslashes, then a rest of the run that makes no
// escape: the start of other text).
std::size_t json_escape(std::string_view t, std::size_t at, int depth, std::string& out, bool& last) {
    const std::size_t run = backslashes(t, at);
    const std::size_t full = depth > 0 ? std::size_t{1} << depth : 32;
    last = false;
    const auto plain = [&] {
        out += '\\';
        return at + 1;
    };
    if (run >= full) {
        if (depth == 0) return plain();
        out += '\\';
        if (run > full && run < 2 * full) {
            std::string rest;
            bool ignored = false;
            last = json_escape(t, at + full, depth, rest, ignored) == at + full + 1;
        }
        return at + full;
    }
    const std::size_t letter = at + run;
    if (letter >= t.size()) return plain();
    const char c = t[letter];
    const bool quote_run = depth > 0 ? run == full - 1 : std::has_single_bit(run + 1);
    const bool letter_run = std::has_single_bit(run) && run <= full / 2;
    if (c == '"') {
        if (!quote_run) return plain();
        out += '"';
        return letter + 1;
    }
    if (c == '/') {
        out += '/';
        return letter + 1;
    }
    if (!letter_run) return plain();
    const std::string_view letters = "bfnrt";
    const std::string_view bytes = "\b\f\n\r\t";
    if (const auto i = letters.find(c); i != std::string_view::npos) {
        out += bytes[i];
        return letter + 1;
    }
    unsigned code = 0;
    if (c != 'u' || !four_hex(t, letter + 1, code)) return plain();
    std::size_t end = letter + 5;
    if (code >= 0xD800 && code < 0xDC00) {
        const std::size_t run2 = backslashes(t, end);
        unsigned low = 0;
        if (std::has_single_bit(run2) && run2 <= full / 2 && end + run2 < t.size() && t[end + run2] == 'u' &&
            four_hex(t, end + run2 + 1, low) && low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            end += run2 + 5;
        }
    }
    put_utf8(out, code);
    return end;
}

constexpr int READINGS = 8;  // as sent; JSON quoted 1 to 5 times; percent; percent in JSON

// One token of `reading` at `at`: appends what it stands for, returns where it ends; `last` says
// that nothing after it continues a form.
std::size_t token(std::string_view t, std::size_t at, int reading, std::string& out, bool& last) {
    const char c = t[at];
    last = false;
    if (reading >= 6) {
        // A "%" or "+" of a URL in a JSON string may be a JSON escape itself, its hex digits not.
        std::string first(1, c);
        std::size_t end = at + 1;
        if (reading == 7 && c == '\\') {
            first.clear();
            end = json_escape(t, at, 0, first, last);
        }
        if (first == "+") {
            out += ' ';
            return end;
        }
        if (first == "%" && end + 1 < t.size() && hex(t[end]) && hex(t[end + 1])) {
            out += static_cast<char>(value(t[end]) * 16 + value(t[end + 1]));
            return end + 2;
        }
        out += first;
        return end;
    }
    if (reading >= 1 && c == '\\') return json_escape(t, at, reading, out, last);
    out += c;
    return at + 1;
}

// A secret, and as a percent reading also finds it: its "+" as a "+" read as a space.
struct Sought {
    std::string secret;
    std::string spaced;

    explicit Sought(std::string s) : secret(std::move(s)), spaced(secret) {
        std::replace(spaced.begin(), spaced.end(), '+', ' ');
    }
};

// Where the form of a secret that reading `r` of `text` finds from byte `q` (at a byte of its
// first token) ends, or 0 where it finds none.
std::size_t form_end(std::string_view text, std::size_t q, int r, const Sought& sought) {
    const std::string& secret = sought.secret;
    const std::string& spaced = sought.spaced;
    std::string decoded;
    bool last = false;
    std::size_t at = token(text, q, r, decoded, last);
    const std::size_t first = decoded.size();  // 4 at most
    bool may = false;
    for (std::size_t j = 0; j < first; ++j) may = may || decoded[j] == secret[0] || decoded[j] == spaced[0];
    if (!may) return 0;
    // Where the token ends that holds the secret's last byte, for a secret from the jth byte.
    std::array<std::size_t, 4> ends{};
    const auto note = [&] {
        for (std::size_t j = 0; j < first; ++j)
            if (ends[j] == 0 && decoded.size() >= j + secret.size()) ends[j] = at;
    };
    decoded.reserve(secret.size() + 8);
    note();
    while (!last && at < text.size() && decoded.size() < secret.size() + first) {
        at = token(text, at, r, decoded, last);
        note();
    }
    std::size_t end = 0;
    for (std::size_t j = 0; j < first; ++j)
        if (decoded.compare(j, secret.size(), secret) == 0 || (r >= 6 && decoded.compare(j, spaced.size(), spaced) == 0))
            end = std::max(end, ends[j]);
    return end;
}

// Whether some reading of `text`, from some byte, holds `secret`.
bool holds(std::string_view text, const std::string& secret) {
    const Sought sought(secret);
    for (int r = 0; r < READINGS; ++r)
        for (std::size_t q = 0; q < text.size(); ++q)
            if (form_end(text, q, r, sought) != 0) return true;
    return false;
}

// Which bytes of `text` lie in a form of one of `secrets` (those of MIN_SECRET bytes or more,
// short ones wherever they stand): found in the text, or in the text cut where the nearest form
// after its start starts (the text as it reads once that form is masked).
std::vector<bool> in_forms(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<Sought> sought;
    for (const auto& secret : secrets)
        if (secret.size() >= vemo_tools::support::MIN_SECRET) sought.emplace_back(secret);
    std::vector<std::size_t> ends(text.size(), 0);
    std::size_t cut = text.size();
    for (std::size_t q = text.size(); q-- > 0;) {
        for (const auto& one : sought) {
            for (int r = 0; r < READINGS; ++r) {
                ends[q] = std::max(ends[q], form_end(text, q, r, one));
                if (cut < text.size()) ends[q] = std::max(ends[q], form_end(text.substr(0, cut), q, r, one));
            }
        }
        if (ends[q] != 0) cut = q;
    }
    std::vector<bool> in(text.size(), false);
    std::size_t until = 0;
    for (std::size_t q = 0; q < text.size(); ++q) {
        until = std::max(until, ends[q]);
        in[q] = q < until;
    }
    return in;
}

// Whether `masked` is `text` (free of "*") with runs of bytes in forms, each shown as the mask,
// and every other byte as it was.
bool kept_outside_forms(std::string_view text, std::string_view masked, const std::vector<bool>& in) {
    const std::string_view mask = vemo_tools::support::SecretString::MASK;
    std::vector<std::size_t> at{0};  // where in `text` the part of `masked` read so far may end
    std::vector<bool> seen(text.size() + 1, false);
    for (std::size_t m = 0; m < masked.size() && !at.empty();) {
        std::vector<std::size_t> next;
        const bool is_mask = masked.substr(m, mask.size()) == mask;
        for (const std::size_t i : at) {
            if (!is_mask) {
                if (i < text.size() && text[i] == masked[m]) next.push_back(i + 1);
                continue;
            }
            for (std::size_t j = i; j < text.size() && in[j] && !seen[j + 1]; ++j) {
                seen[j + 1] = true;
                next.push_back(j + 1);
            }
        }
        for (const std::size_t j : next) seen[j] = false;
        m += is_mask ? mask.size() : 1;
        at = std::move(next);
    }
    return std::find(at.begin(), at.end(), text.size()) != at.end();
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vemo_tools::support;
    if (size == 0) return 0;
    const auto input = vemo_fuzz::text(data + 1, size - 1);
    const std::size_t length = std::min<std::size_t>(data[0] % 64, input.size());
    const std::string secret(input.substr(0, length));
    const std::string text(input.substr(length));
    const bool starless = secret.find('*') == std::string::npos;
    const bool long_one = secret.size() >= SHORT_SECRET && starless;

    Scrubber scrubber;
    scrubber.add(secret);
    const std::string masked = scrubber.scrub(text);
    std::string alone = text;
    mask_secret(alone, secret);
    vemo_fuzz::check(alone == masked, "mask_secret masks as a Scrubber holding the secret does");
    if (long_one) vemo_fuzz::check(!holds(masked, secret), "no reading of the masked text holds the secret");
    const bool starless_text = text.find('*') == std::string::npos;
    if (starless_text)
        vemo_fuzz::check(kept_outside_forms(text, masked, in_forms(text, {secret})),
                         "masking changes no byte outside a form of the secret");
    if (starless) vemo_fuzz::check(scrubber.scrub(masked) == masked, "the masked text masked again is unchanged");

    const bool exact_context = secret.size() < MIN_SECRET || secret.size() >= SHORT_SECRET;
    for (const std::size_t at : {text.size() / 3, text.size() / 2}) {
        const std::string head = scrubber.scrub_cut(text, at);
        vemo_fuzz::check(masked.compare(0, head.size(), head) == 0, "a cut text masks as the start of the whole");
        const std::string tail = scrubber.scrub_tail(text, at);
        if (exact_context) vemo_fuzz::check(ends_with(masked, tail), "a kept tail masks as the end of the whole");
        if (long_one) vemo_fuzz::check(!holds(tail, secret), "no reading of a kept tail holds the secret");
        if (const std::size_t context = std::min(at, scrubber.reach()); context < at) {
            const std::string kept = scrubber.scrub_tail(std::string_view(text).substr(at - context), context);
            vemo_fuzz::check(kept == tail, "no more than reach() bytes before a cut are read");
            if (long_one) vemo_fuzz::check(!holds(kept, secret), "no reading of a kept tail holds the secret");
        }
    }

    // A second secret, the text's first bytes, masked in the same pass.
    Scrubber both = scrubber;
    const std::string second = text.substr(0, text.size() / 4);
    both.add(second);
    const std::string twice = both.scrub(text);
    if (long_one) vemo_fuzz::check(!holds(twice, secret), "a secret never survives next to another");
    if (second.size() >= SHORT_SECRET && second.find('*') == std::string::npos)
        vemo_fuzz::check(!holds(twice, second), "the second secret never survives");
    if (starless && second.find('*') == std::string::npos)
        vemo_fuzz::check(both.scrub(twice) == twice, "masked for two secrets, masked again, is unchanged");
    if (starless_text)
        vemo_fuzz::check(kept_outside_forms(text, twice, in_forms(text, {secret, second})),
                         "masking changes no byte outside a form of either secret");
    return 0;
}
