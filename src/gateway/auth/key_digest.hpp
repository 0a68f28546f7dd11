#pragma once
// The one digest of virtual keys: the runtime's key table is keyed by it and every
// presented key is looked up by it. No plaintext key is kept anywhere.

#include <string>
#include <string_view>

namespace zarvex::gateway::auth {

// Lowercase hexadecimal SHA-256 of the pepper, the byte 0x1F and the key.
std::string compute_key_digest(std::string_view pepper, std::string_view key);

}  // namespace zarvex::gateway::auth
