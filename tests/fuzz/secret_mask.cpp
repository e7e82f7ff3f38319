// Masking secrets in a failure text: the first byte is how many bytes the secret takes, the next
// ones the secret, the rest the text; a second secret is the text's first quarter. Whatever the
// text, for secrets free of the mask's "*": no reading of the masked text, from any byte, holds a
// long secret, by an oracle that decodes each reading naively from every byte; the masked text
// masked again is unchanged; a text cut at its head is the start of the whole text masked, and one
// kept from a byte on the end of it when no secret is short (the judgement of a short one as a
// whole word reads no further than reach() before the cut); a kept tail is the same given only
// reach() bytes before the cut; a secret alone and a Scrubber holding it mask alike.
#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/support/secret.hpp"

#include <algorithm>
#include <bit>
#include <string>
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

std::size_t backslashes(std::string_view t, std::size_t at) {
    std::size_t n = 0;
    while (at + n < t.size() && t[at + n] == '\\') ++n;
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
// depth); depth 0 is every depth at once where no backslash stands for itself. Appends what it
// stands for and returns where it ends.
std::size_t json_escape(std::string_view t, std::size_t at, int depth, std::string& out) {
    const std::size_t run = backslashes(t, at);
    const std::size_t full = depth > 0 ? std::size_t{1} << depth : 32;
    const auto plain = [&] {
        out += '\\';
        return at + 1;
    };
    if (run >= full) {
        if (depth == 0) return plain();
        out += '\\';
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

// One token of `reading` at `at`: appends what it stands for, returns where it ends.
std::size_t token(std::string_view t, std::size_t at, int reading, std::string& out) {
    const char c = t[at];
    if (reading >= 6) {
        if (c == '+') {
            out += ' ';
            return at + 1;
        }
        if (c == '%' && at + 2 < t.size() && hex(t[at + 1]) && hex(t[at + 2])) {
            out += static_cast<char>(value(t[at + 1]) * 16 + value(t[at + 2]));
            return at + 3;
        }
        if (reading == 7 && c == '\\') return json_escape(t, at, 0, out);
    } else if (reading >= 1 && c == '\\') {
        return json_escape(t, at, reading, out);
    }
    out += c;
    return at + 1;
}

// Whether some reading of `text`, from some byte, begins with `secret` (at a byte of its first
// token); a percent reading also takes the secret's "+" as a "+" it reads as a space.
bool holds(std::string_view text, const std::string& secret) {
    std::string spaced = secret;
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    for (int r = 0; r < READINGS; ++r) {
        for (std::size_t q = 0; q < text.size(); ++q) {
            std::string decoded;
            std::size_t at = token(text, q, r, decoded);
            const std::size_t first = decoded.size();
            bool may = false;
            for (std::size_t j = 0; j < first; ++j) may = may || decoded[j] == secret[0] || decoded[j] == spaced[0];
            if (!may) continue;
            while (at < text.size() && decoded.size() < secret.size() + first) at = token(text, at, r, decoded);
            for (std::size_t j = 0; j < first; ++j) {
                if (decoded.compare(j, secret.size(), secret) == 0) return true;
                if (r >= 6 && decoded.compare(j, spaced.size(), spaced) == 0) return true;
            }
        }
    }
    return false;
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
    return 0;
}
