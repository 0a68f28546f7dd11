#pragma once
// The gateway's cache-signal sources for the balancer: each holds the provider names of
// one target list (in target order) and a handle to the gateway's `CacheTelemetry`, and
// answers the balancer's `KvOverlapSource` / `LmCacheSource` interface from it. The
// latency view (`InFlightTracker`) and the predictor arrays (`PredictorArray`) live in
// gateway/routing/in_flight.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "balancer/signals.hpp"
#include "gateway/state/live_tables.hpp"

namespace zarvex::gateway {

// Cached-prefix overlap of each target's provider. None while no target's provider has a
// value, which is what a gateway without a KV-event feed answers.
class TelemetryKvOverlapSource final : public balancer::KvOverlapSource {
public:
    TelemetryKvOverlapSource(std::vector<std::string> providers, std::shared_ptr<const CacheTelemetry> telemetry)
        : providers_(std::move(providers)), telemetry_(std::move(telemetry)) {}
    const std::vector<std::string>& providers() const { return providers_; }
    std::optional<std::vector<float>> lookup_kv_overlap(std::span<const std::uint32_t> token_ids) const override;

private:
    std::vector<std::string> providers_;
    std::shared_ptr<const CacheTelemetry> telemetry_;
};

// LMCache score of each target's provider; none while no target's provider has one.
class TelemetryLmCacheSource final : public balancer::LmCacheSource {
public:
    TelemetryLmCacheSource(std::vector<std::string> providers, std::shared_ptr<const CacheTelemetry> telemetry)
        : providers_(std::move(providers)), telemetry_(std::move(telemetry)) {}
    const std::vector<std::string>& providers() const { return providers_; }
    std::optional<std::vector<float>> lookup_lmcache_score() const override;

private:
    std::vector<std::string> providers_;
    std::shared_ptr<const CacheTelemetry> telemetry_;
};

}  // namespace zarvex::gateway
