#pragma once
// Shared pieces of the fuzz targets: how an input is cut into the pieces a reader receives, and
// which exceptions count as a reader's answer to bad input rather than a fault.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vemo_tools/support/secret.hpp"

namespace vemo_fuzz {

// The first byte of an input picks the size of the pieces (1 to 64 bytes) the rest arrives in.
struct Pieces {
    std::string_view data;
    std::size_t size = 1;

    Pieces(const std::uint8_t* bytes, std::size_t n) {
        if (n == 0) return;
        size = bytes[0] % 64 + 1;
        data = std::string_view(reinterpret_cast<const char*>(bytes) + 1, n - 1);
    }

    [[nodiscard]] std::vector<std::string_view> split() const {
        std::vector<std::string_view> out;
        for (std::size_t at = 0; at < data.size(); at += size) out.push_back(data.substr(at, size));
        return out;
    }
};

inline std::string_view text(const std::uint8_t* bytes, std::size_t n) {
    return {reinterpret_cast<const char*>(bytes), n};
}

// Runs `f`. A reader answers bad input with an exception of its own kinds; running out of memory,
// a length error or a JSON library exception (a value used as a type it is not) is a fault and
// escapes, which ends the run with a report.
template <class F>
void reading(F&& f) {
    try {
        f();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::length_error&) {
        throw;
    } catch (const nlohmann::json::exception&) {
        throw;
    } catch (const std::exception&) {
    }
}

// What `f` returns, or none when it throws what a reader may throw (see reading).
template <class F>
auto outcome(F&& f) -> std::optional<decltype(f())> {
    std::optional<decltype(f())> out;
    reading([&] { out.emplace(f()); });
    return out;
}

// A secret a reader of failure texts holds, to be masked wherever it shows, and a scrubber that
// holds it.
inline constexpr std::string_view SECRET = "SECRET/KEY+1 x";
inline const vemo_tools::support::Scrubber& secret_scrubber() {
    static const vemo_tools::support::Scrubber held = [] {
        vemo_tools::support::Scrubber s;
        s.add(SECRET);
        return s;
    }();
    return held;
}

// A check that holds for every input; a failure aborts with `what`.
inline void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

}  // namespace vemo_fuzz
