#pragma once
// Loading the configuration file into one GatewayConfig: the two tiers of providers and
// provider groups, the read-only models merged into `routes`, and the CA bundle check.

#include <string>
#include <string_view>
#include <vector>

#include "core/config/gateway_config.hpp"
#include "core/config/key_walk.hpp"
#include "core/result.hpp"

namespace zarvex::core::config {

// Reads the file (an Io error when it cannot be read or is not UTF-8), parses it and
// checks every CA bundle it names ("invalid CA bundle configuration: ...").
Result<GatewayConfig> load_config(const std::string& path);

// The whole configuration text to the record; the first failure ends the call.
Result<GatewayConfig> parse_config(std::string_view text);

// The keys of the configuration text that no reader looks at (the readers skip them without
// a word), in the order they are written; a syntax error as in `parse_config`.
Result<std::vector<UnknownKey>> unknown_config_keys(std::string_view text);

// The key of a provider or group: its slug as written, else the slug of its name.
std::string provider_key(const ProviderConfig& provider);
std::string provider_group_key(const ProviderGroupConfig& group);

}  // namespace zarvex::core::config
