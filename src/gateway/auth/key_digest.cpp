/*
 * Hashes pepper and key with a separator between them, so "ab" + "c" and "a" + "bc" give different
 * digests.
 */
#include "gateway/auth/key_digest.hpp"

#include "core/hash/sha256.hpp"

namespace zarvex::gateway::auth {

std::string compute_key_digest(std::string_view pepper, std::string_view key) {
    core::hash::Sha256 h;
    h.update(pepper);
    h.update(std::string_view("\x1f", 1));
    h.update(key);
    return h.finish_hex();
}

}  // namespace zarvex::gateway::auth
