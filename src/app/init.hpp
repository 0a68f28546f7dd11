#pragma once
// `zarvex init`: writes a starter configuration file and an environment file that holds
// freshly generated secrets. The configuration never holds a secret: the first virtual key
// appears in it only as its peppered digest, and the pepper, the key and the two tokens
// live in the environment file, which is created readable by its owner only.

#include <cstdio>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "app/options.hpp"
#include "core/result.hpp"

namespace zarvex::app {

// Names of the variables that `init` writes into the environment file.
inline constexpr std::string_view kAdminTokenVar = "ZARVEX_ADMIN_TOKEN";
inline constexpr std::string_view kInternalTokenVar = "ZARVEX_INTERNAL_TOKEN";
inline constexpr std::string_view kKeyPepperVar = "ZARVEX_KEY_PEPPER";
inline constexpr std::string_view kVirtualKeyVar = "ZARVEX_VIRTUAL_KEY";

// The identifier of the first virtual key in the starter configuration.
inline constexpr std::string_view kFirstKeyId = "first-key";

// The secrets of a new deployment, drawn from the secure random source.
struct InitSecrets {
    std::string admin_token;     // 64 hex digits
    std::string internal_token;  // 64 hex digits
    std::string key_pepper;      // 64 hex digits
    std::string virtual_key;     // "zvk_" and 48 hex digits
};
InitSecrets generate_init_secrets();

// The digest under which the gateway knows a virtual key: lower-case hex SHA-256 of the
// pepper, one 0x1F byte and the key.
std::string virtual_key_digest(std::string_view pepper, std::string_view key);

// The starter configuration: the server on loopback demanding a virtual key, and the first
// key by its digest only. `env_file` is named in the comments.
std::string starter_config_text(std::string_view key_hash, std::string_view env_file);
// The environment file: one `NAME=value` line per secret, with comments.
std::string env_file_text(const InitSecrets& secrets);

// Writes `text` to `path` as a new file created with `mode` (before the umask). Refuses,
// without touching it, a path that already exists. Any failure after the file was created
// removes it again.
core::Result<void> write_new_file(const std::string& path, std::string_view text, mode_t mode);
// Writes `text` to a new file created with `mode` beside `path` and renames it over `path`,
// so the result always has the new mode and readers never see a partial file.
core::Result<void> replace_file(const std::string& path, std::string_view text, mode_t mode);

// Runs `init`: refuses when either file exists (unless `force`), writes both files and
// prints to `out` where it wrote what (variable names only, never a value) and how to start.
core::Result<void> run_init(const InitArgs& args, std::FILE* out);

// A shell word for `text`: unchanged when it holds only safe characters, else single-quoted.
std::string shell_quote(std::string_view text);

}  // namespace zarvex::app
