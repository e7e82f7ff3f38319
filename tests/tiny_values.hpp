#pragma once
// JSON text of tiny values: the shapes of a line under the event bound that a tree of parsed values
// takes the most memory for, for the tests and the bench of one run event's memory.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace vemo_test {

// An array of `0`s, of `""`s, of `[]`s, of `{}`s; an object of members with distinct short keys;
// arrays that hold one array, 990 deep, one after another (the most nlohmann::json makes of a
// byte: 64 bytes for each two).
inline constexpr std::array<std::string_view, 6> TINY_SHAPES = {"zeros", "strings", "arrays", "objects", "members",
                                                                "nested"};

// A JSON array (an object for "members") of tiny values of `shape` in at most `size` bytes, within
// a few bytes of it (for "nested", within 2 KiB); none for another shape.
inline std::string tiny_values(std::string_view shape, std::size_t size) {
    const bool members = shape == "members";
    std::string unit = shape == "zeros" ? "0" : shape == "strings" ? "\"\"" : shape == "arrays" ? "[]" : "{}";
    if (shape == "nested") unit = std::string(990, '[') + std::string(990, ']');
    if (unit == "{}" && shape != "objects" && !members) return {};
    std::string values(1, members ? '{' : '[');
    values.reserve(size);
    const std::size_t most = members ? 16 : unit.size() + 1;  // what one more value may take
    for (std::size_t i = 0; values.size() + most <= size; ++i) {
        if (!members) {
            values += unit;
            values += ',';
            continue;
        }
        static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        values += '"';
        for (std::size_t n = i;; n = n / 62 - 1) {
            values += digits[n % 62];
            if (n < 62) break;
        }
        values += "\":0,";
    }
    values.back() = members ? '}' : ']';
    return values;
}

}  // namespace vemo_test
