#pragma once
// Compatibility settings applied when requests cross between wire formats.

#include <cstdint>
#include <string>

namespace zarvex::core::config {

template <class R>
struct RecordDesc;

struct CompatibilityConfig {
    // The anthropic-version header sent when the client sends none.
    std::string anthropic_version = "2023-06-01";
    // "max_tokens" inserted into converted requests for an Anthropic Messages upstream.
    std::uint32_t default_max_tokens = 1024;

    // Field table of the record codec (model_settings_records.cpp).
    static const RecordDesc<CompatibilityConfig>& describe();
    bool operator==(const CompatibilityConfig&) const = default;
};

inline CompatibilityConfig default_compatibility_config() { return {}; }

}  // namespace zarvex::core::config
