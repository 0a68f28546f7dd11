#pragma once
// Texts joined by a one-byte separator, written into room the caller has made.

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

// Writes `parts` joined by `separator` at `out`, which has room for `joined_size(parts)`
// bytes; the end of what it wrote. Short parts (key parts, mostly) are copied without a call.
inline char* join_into(char* out, char separator, std::span<const std::string_view> parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) *out++ = separator;
        const std::size_t n = parts[i].size();
        const char* from = parts[i].data();
        if (n >= 8 && n <= 16) {
            // Two words that overlap in the middle.
            std::uint64_t head;
            std::uint64_t tail;
            std::memcpy(&head, from, 8);
            std::memcpy(&tail, from + n - 8, 8);
            std::memcpy(out, &head, 8);
            std::memcpy(out + n - 8, &tail, 8);
        } else if (n < 8) {
            for (std::size_t k = 0; k < n; ++k) out[k] = from[k];
        } else {
            std::memcpy(out, from, n);
        }
        out += n;
    }
    return out;
}

}  // namespace zarvex::core::text
