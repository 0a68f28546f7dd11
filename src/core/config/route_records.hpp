#pragma once
// Records of the routing sections: routes (`routes` and the tiers of `models`) with their
// targets, variants, parameter policy, advanced model settings (usage pricing, limits,
// visibility, guardrail switches) and cache opt-in.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/access_records.hpp"
#include "core/config/balancing_strategy.hpp"
#include "core/config/codec.hpp"
#include "core/config/guardrail_records.hpp"
#include "core/config/server_records.hpp"
#include "core/config/value_codecs.hpp"

namespace zarvex::core::config {

// --- targets and variants ----------------------------------------------------------------

struct Target {
    std::string provider;  // required
    std::optional<std::string> model;
    std::uint32_t weight = 1;

    static const RecordDesc<Target>& describe();
    bool operator==(const Target&) const = default;
};

struct Variant {
    std::string name;  // required
    std::uint32_t weight = 1;
    std::vector<Target> targets;  // required
    JsonMap params;               // laid over the route's params

    static const RecordDesc<Variant>& describe();
    bool operator==(const Variant&) const = default;
};

// --- parameter policy --------------------------------------------------------------------

enum class ParamPolicyMode { allow, deny };
template <>
struct EnumTraits<ParamPolicyMode> {
    static constexpr std::array<std::string_view, 2> texts{"allow", "deny"};
};

struct ParamPolicy {
    ParamPolicyMode mode = ParamPolicyMode::allow;
    std::vector<std::string> allow;  // mode deny: defaults a caller may still override
    std::vector<std::string> deny;   // mode allow: defaults a caller may not override

    // Whether a caller's value may replace the route's default of `param`.
    bool allows_override(std::string_view param) const;

    static const RecordDesc<ParamPolicy>& describe();
    bool operator==(const ParamPolicy&) const = default;
};

// --- usage pricing and limits ------------------------------------------------------------

// Only the set prices are written; a price that is not finite is written as null.
struct ModelUsagePricing {
    std::optional<double> cache_write_per_mtok;
    std::optional<double> image_per_unit;
    std::optional<double> audio_input_per_minute;
    std::optional<double> audio_output_per_minute;

    static const RecordDesc<ModelUsagePricing>& describe();
    bool operator==(const ModelUsagePricing&) const = default;
};

// Only the set limits are written.
struct ModelLimits {
    std::optional<std::uint32_t> rpm;
    std::optional<std::uint32_t> tpm;
    std::optional<std::uint32_t> concurrency;
    std::optional<std::uint32_t> timeout_secs;
    std::optional<std::uint32_t> retries;
    std::optional<std::uint32_t> context_window;
    std::optional<std::uint32_t> output_tokens;  // enforced by the request pipeline

    static const RecordDesc<ModelLimits>& describe();
    bool operator==(const ModelLimits&) const = default;
};

// --- advanced model settings -------------------------------------------------------------

using HeaderMap = std::map<std::string, std::string>;

struct AdvancedModelConfig {
    std::optional<std::string> model_type;   // left out when none
    std::vector<std::string> capabilities;
    std::optional<std::string> description;  // left out when none
    std::optional<std::string> base_url;     // left out when none
    std::optional<ModelUsagePricing> pricing;  // left out when none
    ModelLimits limits;
    bool insecure_tls = false;
    JsonMap additional_fields;
    HeaderMap headers;
    std::vector<std::string> locked_headers;
    ModelVisibility visibility;
    RouteGuardrails guardrails;

    static const RecordDesc<AdvancedModelConfig>& describe();
    bool operator==(const AdvancedModelConfig&) const = default;
};

// --- routes ------------------------------------------------------------------------------

struct ModelRoute {
    std::string model;  // required
    BalancingStrategy strategy = BalancingStrategy::round_robin;
    std::vector<Target> targets;
    JsonMap params;  // default request parameters
    ParamPolicy param_policy;
    AdvancedModelConfig advanced;
    std::vector<Variant> variants;  // used instead of targets and strategy when not empty
    std::optional<RouteCache> cache;

    static const RecordDesc<ModelRoute>& describe();
    bool operator==(const ModelRoute&) const = default;
};

// --- model tiers -------------------------------------------------------------------------

struct ModelTiersConfig {
    std::vector<ModelRoute> readonly;  // owned by the configuration file
    std::vector<ModelRoute> default_;  // key `default`: editable presets

    static const RecordDesc<ModelTiersConfig>& describe();
    bool operator==(const ModelTiersConfig&) const = default;
};

}  // namespace zarvex::core::config
