#pragma once
// FNV-1a, 64-bit: a fast, stable, non-cryptographic hash.

#include <cstdint>
#include <string_view>

namespace zarvex::core::hash {

inline constexpr std::uint64_t kFnv1a64Offset = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv1a64Prime = 0x100000001b3ULL;

// Continues a hash `state` over `data`; start from kFnv1a64Offset.
constexpr std::uint64_t fnv1a64_update(std::uint64_t state, std::string_view data) {
    for (char c : data) {
        state ^= static_cast<unsigned char>(c);
        state *= kFnv1a64Prime;
    }
    return state;
}

constexpr std::uint64_t fnv1a64(std::string_view data) { return fnv1a64_update(kFnv1a64Offset, data); }

}  // namespace zarvex::core::hash
