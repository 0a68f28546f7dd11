/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or piece by piece through
 * an object that owns a digest context. Both ways share one algorithm handle, and the hexadecimal
 * forms are built from the raw digest.
 */
#include "core/hash/sha256.hpp"

#include <new>
#include <stdexcept>

#include <openssl/evp.h>

namespace zarvex::core::hash {

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // High half first: byte 0xAF becomes "af".
        out[2 * i] = kDigits[b >> 4];
        out[2 * i + 1] = kDigits[b & 0x0F];
    }
    return out;
}

namespace {

// The algorithm fetched once for the process: `EVP_sha256()` makes every digest look the
// implementation up in the provider tables again, which costs more than hashing a key.
const EVP_MD* sha256_md() {
    // Initialised on first use, once even when threads race for it. The fetched handle is kept
    // until the process ends, so nothing frees it.
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context has to be freed
        // here.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw std::runtime_error("SHA-256 is unavailable");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256& Sha256::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
    return *this;
}

// Finalising ends the context's use: no `update` or second `finish` may follow on the same object.
Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
    return out;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

Sha256Digest sha256(std::string_view data) {
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr);
    return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

}  // namespace zarvex::core::hash
