/*
 * Derives one cost per target, in target order, from the price table; 0.0 remains where no price
 * is found.
 */
#include "gateway/runtime/compiled_runtime.hpp"

namespace zarvex::gateway::runtime {

std::vector<double> build_target_costs(const std::vector<cfg::Target>& targets, const std::string& route_model,
                                       const std::unordered_map<std::string, cfg::ModelPriceConfig>& prices) {
    std::vector<double> costs(targets.size(), 0.0);
    if (prices.empty()) return costs;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string& model = targets[i].model ? *targets[i].model : route_model;
        auto it = prices.find(model);
        // For a target without its own model this repeats the same lookup and misses again.
        if (it == prices.end()) it = prices.find(route_model);
        if (it != prices.end()) costs[i] = it->second.input_per_mtok + it->second.output_per_mtok;
    }
    return costs;
}

}  // namespace zarvex::gateway::runtime
