#include "core/random.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "core/hash/sha256.hpp"

namespace zarvex::core {

void random_bytes(void* out, std::size_t len) {
    auto* p = static_cast<unsigned char*>(out);
    while (len > 0) {
        const int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
        if (RAND_bytes(p, chunk) != 1) {
            std::fputs("fatal: the secure random generator failed\n", stderr);
            std::abort();
        }
        p += chunk;
        len -= static_cast<std::size_t>(chunk);
    }
}

std::string random_bytes(std::size_t len) {
    std::string out(len, '\0');
    random_bytes(out.data(), len);
    return out;
}

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    random_bytes(&v, sizeof v);
    return v;
}

std::string random_hex(std::size_t bytes) { return hash::to_hex(random_bytes(bytes)); }

std::string uuid_v4() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10xx
    const std::string hex = hash::to_hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
    std::string out;
    out.reserve(36);
    out.append(hex, 0, 8).push_back('-');
    out.append(hex, 8, 4).push_back('-');
    out.append(hex, 12, 4).push_back('-');
    out.append(hex, 16, 4).push_back('-');
    out.append(hex, 20, 12);
    return out;
}

}  // namespace zarvex::core
