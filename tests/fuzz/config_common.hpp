#pragma once
// Shared by the configuration fuzz targets: validation without touching the file system
// (CA bundle paths named by the input are dropped, the bundle variable unset).

#include <cstdlib>

#include "core/config/ca_bundles.hpp"
#include "core/config/gateway_config.hpp"
#include "core/config/validation.hpp"

namespace zarvex::fuzz {

inline void validate_without_files(core::config::GatewayConfig config) {
    ::unsetenv(core::config::kCaBundleEnv);
    config.tls.ca_bundles.clear();
    for (auto& p : config.providers) p.ca_bundles.reset();
    for (auto& p : config.provider_defaults) p.ca_bundles.reset();
    (void)core::config::validate_config(config);
    (void)core::config::gateway_config_to_value(config);
}

}  // namespace zarvex::fuzz
