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

namespace {

// Secure bytes drawn from the generator a block at a time: one request id per request
// would otherwise take the generator's lock each time.
class RandomBlock {
public:
    void take(unsigned char* out, std::size_t n) {
        if (left_ < n) {
            random_bytes(block_, sizeof block_);
            left_ = sizeof block_;
        }
        const unsigned char* from = block_ + (sizeof block_ - left_);
        for (std::size_t i = 0; i < n; ++i) out[i] = from[i];
        // Bytes handed out are not kept.
        for (std::size_t i = 0; i < n; ++i) block_[sizeof block_ - left_ + i] = 0;
        left_ -= n;
    }

private:
    unsigned char block_[512] = {};
    std::size_t left_ = 0;
};

}  // namespace

std::string uuid_v4() {
    thread_local RandomBlock block;
    unsigned char b[16];
    block.take(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10xx
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(36, '-');
    char* p = out.data();
    const auto group = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            *p++ = kHex[b[i] >> 4];
            *p++ = kHex[b[i] & 0x0F];
        }
    };
    // Groups of 4, 2, 2, 2 and 6 bytes; the dashes between them are already in place.
    group(0, 4);
    ++p;
    group(4, 6);
    ++p;
    group(6, 8);
    ++p;
    group(8, 10);
    ++p;
    group(10, 16);
    return out;
}

}  // namespace zarvex::core
