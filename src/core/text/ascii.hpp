#pragma once
// ASCII helpers for protocol texts (header names, schemes, hex digits).

#include <cstddef>
#include <string_view>

namespace zarvex::core::text {

inline constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when compared without regard to ASCII letter case. Bytes that are equal as they
// stand, most of them, are not lowered.
inline constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The value of a hexadecimal digit, or -1.
inline constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace zarvex::core::text
