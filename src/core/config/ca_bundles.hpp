#pragma once
// Extra CA bundle files: which apply to each provider, and proof that every named file
// is readable and holds at least one PEM certificate. No certificate is kept; the
// upstream TLS client reads the files again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/gateway_config.hpp"
#include "core/result.hpp"

namespace zarvex::core::config {

inline constexpr const char* kCaBundleEnv = "ZARVEX_CA_BUNDLE";

// The provider's own list when it has one (an empty list included), else the value of
// ZARVEX_CA_BUNDLE as one path when it is set, else `tls.ca_bundles`.
std::vector<std::string> ca_bundle_from_env(const GatewayConfig& config, const ProviderConfig& provider);

// Every distinct path named by a read-only provider's effective list, then by the global
// list, checked once at its first occurrence; none when all are usable.
std::optional<std::vector<std::string>> resolve_ca_bundles(const GatewayConfig& config);

// One file: none when it reads and holds a CERTIFICATE section, else one problem text.
std::optional<std::string> load_ca_bundle_file(const std::string& path);

// Largest configuration file and CA bundle read; a larger file is refused unread.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxCaBundleBytes = std::size_t{16} << 20;

// The whole file; an I/O error, an I/O error (EFBIG) for a file over `max_bytes`, or an
// I/O error for content that is not valid UTF-8 when `require_utf8` is set.
Result<std::string> read_whole_file(const std::string& path, bool require_utf8, std::size_t max_bytes);

}  // namespace zarvex::core::config
