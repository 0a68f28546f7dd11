#include "gateway/telemetry/random_ids.hpp"

#include <chrono>
#include <random>

#include <openssl/rand.h>

namespace zarvex::gateway::telemetry::detail {

void fill_random(std::uint8_t* out, std::size_t n) {
    if (n == 0) return;
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
    thread_local std::mt19937_64 gen{std::random_device{}() ^
                                     static_cast<std::uint64_t>(
                                         std::chrono::steady_clock::now().time_since_epoch().count())};
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(gen());
}

std::string random_uuid_v4() {
    std::uint8_t b[16];
    fill_random(b, sizeof b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

}  // namespace zarvex::gateway::telemetry::detail
