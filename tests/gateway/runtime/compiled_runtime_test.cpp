// What the runtime tables offer beside the compilation: the targets' costs.

#include <gtest/gtest.h>

#include "gateway/runtime/compiled_runtime.hpp"

namespace zarvex::gateway::runtime {
namespace {

namespace config = core::config;

// A target's cost is the sum of its price entry's first two numbers; the 9.0 is not added.
TEST(CompileRuntime, TargetCosts) {
    std::unordered_map<std::string, config::ModelPriceConfig> prices;
    prices["route"] = config::ModelPriceConfig{"route", 1.0, 2.0, 9.0, "USD"};
    prices["up"] = config::ModelPriceConfig{"up", 10.0, 20.0, std::nullopt, "USD"};
    const std::vector<config::Target> targets = {
        {"a", std::string("up"), 1}, {"b", std::nullopt, 1}, {"c", std::string("unpriced"), 1}};
    // Target a finds "up" and costs 10 + 20 = 30. Target b names no model and c an unpriced one,
    // so both use the route's price, 1 + 2 = 3.
    EXPECT_EQ(build_target_costs(targets, "route", prices), (std::vector<double>{30.0, 3.0, 3.0}));
    EXPECT_EQ(build_target_costs(targets, "other", prices), (std::vector<double>{30.0, 0.0, 0.0}));
    EXPECT_EQ(build_target_costs(targets, "route", {}), (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_TRUE(build_target_costs({}, "route", prices).empty());
}

}  // namespace
}  // namespace zarvex::gateway::runtime
