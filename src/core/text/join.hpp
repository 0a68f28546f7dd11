#pragma once
// Texts copied and joined by a one-byte separator, written into room the caller has made.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace zarvex::core::text {

// The size of `parts` joined by a one-byte separator.
inline std::size_t joined_size(std::span<const std::string_view> parts) {
    std::size_t size = parts.empty() ? 0 : parts.size() - 1;
    for (std::string_view p : parts) size += p.size();
    return size;
}

// Copies `n` bytes, `W` <= n <= 2W, as two W-byte pieces that overlap in the middle.
template <std::size_t W>
inline void copy_overlapping(char* out, const char* from, std::size_t n) {
    struct Piece {
        char bytes[W];
    };
    Piece head;
    Piece tail;
    std::memcpy(&head, from, W);
    std::memcpy(&tail, from + n - W, W);
    std::memcpy(out, &head, W);
    std::memcpy(out + n - W, &tail, W);
}

// Copies `n` bytes from `from` to `out` (apart); up to 32 bytes, as most names and values
// are, without a call.
[[gnu::always_inline]] inline void copy_bytes(char* out, const char* from, std::size_t n) {
    if (n >= 16) {
        if (n <= 32) return copy_overlapping<16>(out, from, n);
        std::memcpy(out, from, n);
    } else if (n >= 8) {
        copy_overlapping<8>(out, from, n);
    } else if (n >= 4) {
        copy_overlapping<4>(out, from, n);
    } else if (n >= 2) {
        copy_overlapping<2>(out, from, n);
    } else if (n == 1) {
        *out = *from;
    }
}

// Copies `v` to `out`; the end of what it wrote. Inline everywhere: a head is written piece by
// piece with it, and a piece of known size then costs a move or two.
[[gnu::always_inline]] inline char* put_bytes(char* out, std::string_view v) {
    copy_bytes(out, v.data(), v.size());
    return out + v.size();
}

// Writes `parts` joined by `separator` at `out`, which has room for `joined_size(parts)`
// bytes; the end of what it wrote. Short parts (key parts, mostly) are copied without a call.
inline char* join_into(char* out, char separator, std::span<const std::string_view> parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) *out++ = separator;
        copy_bytes(out, parts[i].data(), parts[i].size());
        out += parts[i].size();
    }
    return out;
}

}  // namespace zarvex::core::text
