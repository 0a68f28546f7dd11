#pragma once
// The strategies that are not built from scorers: round_robin, random, power_of_two,
// weighted (smooth weighted round robin), consistent_hash and cache_aware.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "balancer/random_source.hpp"
#include "balancer/strategy.hpp"

namespace zarvex::balancer {

std::unique_ptr<RoutingStrategy> build_round_robin(std::size_t n);
std::unique_ptr<RoutingStrategy> build_random(std::size_t n, std::shared_ptr<RandomSource> random);
std::unique_ptr<RoutingStrategy> build_power_of_two(std::size_t n, std::shared_ptr<RandomSource> random);
std::unique_ptr<RoutingStrategy> build_weighted(std::span<const std::uint32_t> weights);
std::unique_ptr<RoutingStrategy> build_consistent_hash(std::size_t n);
std::unique_ptr<RoutingStrategy> build_cache_aware(std::size_t n);

// The ring of consistent_hash: 100 points per target, sorted by hash.
struct HashRing {
    static constexpr std::size_t kPointsPerTarget = 100;
    std::vector<std::pair<std::uint64_t, std::size_t>> points;  // (hash, target)
    std::size_t n = 0;
};
HashRing build_hash_ring(std::size_t n);
// The target of the first point at or after the text's hash (wrapping); `ring.n` > 0.
std::size_t lookup_hash_ring(const HashRing& ring, std::string_view text);
// The ring's fixed hash: the same on every process and across restarts.
std::uint64_t ring_hash(std::string_view bytes);

}  // namespace zarvex::balancer
