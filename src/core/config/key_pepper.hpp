#pragma once
// The pepper of virtual-key hashes: from the configuration or the environment.

#include <string>

#include "core/config/server_records.hpp"

namespace zarvex::core::config {

inline constexpr const char* kKeyPepperEnv = "ZARVEX_KEY_PEPPER";

// The server section's key_pepper when set (an empty text included), else
// ZARVEX_KEY_PEPPER when set, else the empty text.
std::string key_pepper_from_env(const ServerConfig& server);

}  // namespace zarvex::core::config
