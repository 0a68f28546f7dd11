/*
 * Supplies random bytes, numbers, hex text and version 4 UUIDs. Bytes, numbers and hex text come
 * from OpenSSL through the pointer form of random_bytes, which ends the process on failure, so
 * callers have no error to check. UUIDs are drawn from a per-thread generator instead, and must
 * not serve where a value has to be hard to guess.
 */
#include "core/random.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <openssl/rand.h>

#include "core/hash/sha256.hpp"

namespace zarvex::core {

void random_bytes(void* out, std::size_t len) {
    auto* p = static_cast<unsigned char*>(out);
    while (len > 0) {
        // RAND_bytes takes its length as an int, so a larger request is filled in chunks. A length
        // of zero never enters the loop.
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
    std::string out(kUuidTextSize, '-');
    write_uuid_v4(out.data());
    return out;
}

// Writes exactly 36 characters and no terminator; `p` must have room for them.
void write_uuid_v4(char* p) {
    // Request ids need to be unique, not secret.
    thread_local FastRandom words;
    unsigned char b[16];
    const std::uint64_t w[2] = {words.next(), words.next()};
    std::memcpy(b, w, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10xx
    // The 32 hex digits, high nibble first.
    char hex[32];
#if defined(__SSE2__)
    // All sixteen bytes at once: the nibbles side by side, each turned into its digit.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i low4 = _mm_set1_epi8(0x0F);
    // SSE2 has no shift for single bytes. The 16-bit shift drags in bits from the neighbouring
    // byte, and the mask removes them.
    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
    const __m128i low = _mm_and_si128(v, low4);
    const auto digits = [](__m128i n) {
        // The comparison gives all ones for nibbles above 9, so only those get the extra 39: 11
        // becomes 11 + 48 + 39 = 98, 'b'.
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
        return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letter);
    };
    // Interleaving puts each byte's high digit before its low one; the first store covers bytes 0
    // to 7, the second 8 to 15.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hex), digits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hex + 16), digits(_mm_unpackhi_epi8(high, low)));
#else
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 16; ++i) {
        hex[2 * i] = kHex[b[i] >> 4];
        hex[2 * i + 1] = kHex[b[i] & 0x0F];
    }
#endif
    // Groups of 8, 4, 4, 4 and 12 digits with the dashes between them.
    p[8] = p[13] = p[18] = p[23] = '-';
    std::memcpy(p, hex, 8);
    std::memcpy(p + 9, hex + 8, 4);
    std::memcpy(p + 14, hex + 12, 4);
    std::memcpy(p + 19, hex + 16, 4);
    std::memcpy(p + 24, hex + 20, 12);
}

}  // namespace zarvex::core
