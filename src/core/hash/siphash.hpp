#pragma once
// SipHash with C compression and D finalization rounds, 64-bit output. The system uses
// SipHash-1-3; SipHash-2-4 is the published reference parameterisation.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarvex::core::hash {

// Streaming SipHash-C-D under the 128-bit key (k0, k1), each half read little-endian.
template <int C, int D>
class SipHasher {
public:
    explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    SipHasher& write(const void* data, std::size_t len) {
        const auto* p = static_cast<const unsigned char*>(data);
        length_ += len;
        for (std::size_t i = 0; i < len; ++i) {
            tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * ntail_);
            if (++ntail_ == 8) {
                compress(tail_);
                tail_ = 0;
                ntail_ = 0;
            }
        }
        return *this;
    }
    SipHasher& write(std::string_view data) { return write(data.data(), data.size()); }
    SipHasher& write_u32_le(std::uint32_t v) {
        unsigned char b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
        return write(b, 4);
    }
    SipHasher& write_u64_le(std::uint64_t v) {
        if (ntail_ == 0) {  // on a word boundary: one compression, no byte loop
            length_ += 8;
            compress(v);
            return *this;
        }
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
        return write(b, 8);
    }

    // The hash of everything written so far; the hasher stays usable.
    std::uint64_t finish() const {
        SipHasher s = *this;
        const std::uint64_t b = (length_ << 56) | tail_;
        s.compress(b);
        s.v2_ ^= 0xff;
        for (int i = 0; i < D; ++i) s.round();
        return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
    }

private:
    static constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

    void round() {
        v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
        v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
        v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
        v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
    }
    void compress(std::uint64_t m) {
        v3_ ^= m;
        for (int i = 0; i < C; ++i) round();
        v0_ ^= m;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;    // pending bytes, little-endian
    std::size_t ntail_ = 0;     // number of pending bytes (0..7)
    std::uint64_t length_ = 0;  // total bytes written
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

inline std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
    return SipHasher13(k0, k1).write(data).finish();
}

}  // namespace zarvex::core::hash
