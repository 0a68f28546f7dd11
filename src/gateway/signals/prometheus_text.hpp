#pragma once
// The subset of the Prometheus text exposition format that the engine-metrics scraper
// reads: sample lines "name{labels} value [timestamp]", summed over label sets. Any text is
// accepted; lines that do not fit are passed over, never refused.

#include <optional>
#include <span>
#include <string_view>

namespace zarvex::gateway::signals {

// A sample value: an optional sign, then a decimal number (3, 3.5, .5, 5.) with an
// optional exponent, or "inf", "infinity" or "nan" in any letter case; nothing else.
std::optional<double> parse_sample_value(std::string_view token);

// The sum of the samples of the first name in `names` that has at least one readable
// sample line; nothing when that sum is not finite (later names are then not tried) or
// when no name has one.
std::optional<double> sum_metric_samples(std::string_view text, std::span<const std::string_view> names);

}  // namespace zarvex::gateway::signals
