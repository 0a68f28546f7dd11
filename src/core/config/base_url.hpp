#pragma once
// Upstream URLs from a provider's base URL: request URLs and the liveness probe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/provider_kind.hpp"

namespace zarvex::core::config {

struct ProbeEndpoint {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    bool operator==(const ProbeEndpoint&) const = default;
};

// Kinds whose base URL carries the API version, so a leading "/v1" of the path is dropped.
bool base_url_carries_version(ProviderKind kind);

// The base without its trailing "/"s, then the path (less a leading "/v1" for the kinds
// above). No separator is added.
std::string join_base_url(ProviderKind kind, std::string_view api_base, std::string_view path);

// The probe URL: base + path, or for the path "/" the kind's model list or health page.
ProbeEndpoint provider_probe_endpoint(ProviderKind kind, std::string_view api_base, std::string_view path);

}  // namespace zarvex::core::config
