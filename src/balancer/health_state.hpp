#pragma once
// Per-provider health flags written by the active prober and read by target exclusion,
// with the rate-limit backoff that makes the prober skip a provider for some rounds.
// A copy of a HealthState is another handle to the same state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zarvex::balancer {

enum class ProbeClass { Ok = 0, RateLimited = 1, Failure = 2 };
enum class HealthTransition { MarkedUnhealthy = 0, MarkedHealthy = 1, Unchanged = 2 };

struct ProviderHealth {
    std::uint32_t consecutive_failures = 0;
    std::uint32_t consecutive_successes = 0;
    std::uint32_t skip_rounds = 0;
    std::uint32_t backoff_level = 0;  // 0..3
    bool healthy = true;
    bool operator==(const ProviderHealth&) const = default;
};

class HealthState {
public:
    HealthState();

    // True when the provider has no entry or its flag is set; creates nothing.
    bool lookup_provider_health(std::string_view provider) const;
    // Finds or creates the entry; false (and one round fewer to skip) while rounds remain.
    bool should_probe(std::string_view provider);
    HealthTransition record_probe_outcome(std::string_view provider, ProbeClass cls, std::uint32_t failure_threshold,
                                          std::uint32_t recovery_threshold);
    // Every provider counts as healthy again.
    void clear_health_state();
    // A copy of the provider's entry, if it has one.
    std::optional<ProviderHealth> entry(std::string_view provider) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace zarvex::balancer
