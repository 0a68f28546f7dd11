#pragma once
// Records of the model settings sections: request defaults (`model_defaults`), protocol
// compatibility values (`compatibility`) and the adaptive-routing weights
// (`adaptive_routing`). An absent section reads like an empty table.

#include <cstdint>
#include <optional>
#include <string>

#include "core/config/codec.hpp"
#include "core/config/compatibility.hpp"

namespace zarvex::core::config {

struct ModelDefaultsConfig {
    bool enabled = false;
    std::optional<std::string> default_model;
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<std::uint32_t> max_tokens;

    static const RecordDesc<ModelDefaultsConfig>& describe();
    bool operator==(const ModelDefaultsConfig&) const = default;
};

struct AdaptiveRoutingConfig {
    bool enabled = false;
    float latency_weight = 1.0f;
    float cost_weight = 0.5f;
    float load_weight = 0.25f;
    float exploration_ratio = 0.05f;
    std::uint32_t min_samples = 50;

    static const RecordDesc<AdaptiveRoutingConfig>& describe();
    bool operator==(const AdaptiveRoutingConfig&) const = default;
};

}  // namespace zarvex::core::config
