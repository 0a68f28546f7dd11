/*
 * Resolves the pepper at call time; a configured text, even empty, keeps the environment from
 * being read.
 */
#include "core/config/key_pepper.hpp"

#include "core/env.hpp"

namespace zarvex::core::config {

std::string key_pepper_from_env(const ServerConfig& server) {
    if (server.key_pepper) return *server.key_pepper;
    return env_var(kKeyPepperEnv).value_or(std::string());
}

}  // namespace zarvex::core::config
