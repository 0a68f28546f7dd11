#pragma once
// Complexity tiers: a route's policy (params key `_zarvex_complexity`) that sends requests
// to another route by the size of their body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/codec.hpp"
#include "core/config/value_codecs.hpp"
#include "core/result.hpp"

namespace zarvex::balancer {

inline constexpr std::string_view kComplexityParamKey = "_zarvex_complexity";
inline constexpr std::size_t kMaxComplexityTiers = 16;

struct ComplexityTier {
    std::string name;
    std::optional<std::uint64_t> max_input_bytes;  // none: no bound
    std::string route;

    static const core::config::RecordDesc<ComplexityTier>& describe();
    bool operator==(const ComplexityTier&) const = default;
};

struct ComplexityPolicy {
    std::vector<ComplexityTier> tiers;

    static const core::config::RecordDesc<ComplexityPolicy>& describe();
    bool operator==(const ComplexityPolicy&) const = default;
};

// Success or the first rule's message.
core::Result<void, std::string> validate_complexity_policy(const ComplexityPolicy& policy);

// None when the params have no policy; the valid policy; or the error text.
core::Result<std::optional<ComplexityPolicy>, std::string> parse_complexity_policy(
    const core::config::JsonMap& params);

// The first tier whose bound is absent or at least the body's byte length; none when every
// bound is below it.
const ComplexityTier* select_complexity_tier(const ComplexityPolicy& policy, std::uint64_t body_bytes);

}  // namespace zarvex::balancer
