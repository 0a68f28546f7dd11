#pragma once
// Secure random values from the operating system's generator (OpenSSL's DRBG).

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarvex::core {

// Fills `out` with `len` cryptographically secure random bytes. Aborts the process if the
// generator fails: no caller can do anything sensible with predictable "random" bytes.
void random_bytes(void* out, std::size_t len);
std::string random_bytes(std::size_t len);
std::uint64_t random_u64();

// A fast generator (xoshiro256**) for values that must be well spread but need not be
// secret, its state filled from the secure source when it is made. Not for keys or tokens.
class FastRandom {
public:
    FastRandom() {
        do random_bytes(s_, sizeof s_);
        while ((s_[0] | s_[1] | s_[2] | s_[3]) == 0);
    }
    std::uint64_t next() {
        const std::uint64_t out = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return out;
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

// `bytes` random bytes as 2 * `bytes` lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes);

// A random (version 4, RFC 4122 variant) UUID in its lower-case 8-4-4-4-12 text form, for
// ids that must be unique but need not be secret: drawn from a per-thread generator that the
// secure source seeded, not from the secure source itself.
std::string uuid_v4();
// The same written at `out`, which has room for its `kUuidTextSize` characters.
inline constexpr std::size_t kUuidTextSize = 36;
void write_uuid_v4(char* out);

}  // namespace zarvex::core
