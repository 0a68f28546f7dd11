#pragma once
// Making a configuration servable before it goes out in a snapshot, and the warnings for
// providers that opt out of their host pin.

#include <string>
#include <vector>

#include "core/config/gateway_config.hpp"

namespace zarvex::core::config {

// Removes every provider that fails `validate_providers`, then what referred to it (route
// and variant targets, variants left without targets, a semantic cache using it), then
// every route left without a known target of positive weight or a named variant with a
// known target. One text per removal: providers, then references, then routes. Empty:
// nothing changed.
std::vector<std::string> prune_unservable_providers(GatewayConfig& config);

// One text per provider that sets allow_custom_api_base, in provider order.
std::vector<std::string> custom_api_base_warnings(const GatewayConfig& config);

}  // namespace zarvex::core::config
