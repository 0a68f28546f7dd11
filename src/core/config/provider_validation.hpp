#pragma once
// Checks of one provider entry: base URL form, key source, the openrouter host pin,
// egress-proxy entries, KV-event and LMCache endpoints, and the egress address policy
// applied to the base URL and every proxy entry.

#include <string>
#include <string_view>
#include <vector>

#include "core/config/gateway_config.hpp"
#include "core/config/record_checks.hpp"

namespace zarvex::core::config {

// The openrouter base URL a provider is pinned to unless it sets allow_custom_api_base.
inline constexpr std::string_view kOpenrouterPinnedBase = "https://openrouter.ai/api/v1";

// The provider's problem texts in check order; empty when it passes. Only the
// configuration's `egress` section is read.
std::vector<std::string> validate_providers(const GatewayConfig& config, const ProviderConfig& provider);

// "http://" or "https://" followed by at least one character that is not "/".
bool is_http_base_url(std::string_view url);

// Kinds whose key must come from `api_key_env`.
bool is_env_keyed_kind(ProviderKind kind);

}  // namespace zarvex::core::config
