#pragma once
// SHA-256 digests.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarvex::core::hash {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// Incremental form, for data that arrives in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    Sha256& update(std::string_view data);
    Sha256Digest finish();
    std::string finish_hex();

private:
    void* ctx_;  // EVP_MD_CTX
};

// Lower-case hexadecimal form of arbitrary bytes.
std::string to_hex(std::string_view bytes);
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

}  // namespace zarvex::core::hash
