// Target choice per attempt over real cooldown, health and breaker tables, the streaming
// trial order, and the loads a strategy reads.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "gateway/routing/select_target.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::routing;
namespace balancer = zarvex::balancer;
namespace config = zarvex::core::config;
namespace admission = zarvex::gateway::admission;

namespace {

// A strategy whose pick the test sets; counts how often it is asked.
class FixedPick final : public balancer::RoutingStrategy {
public:
    // The pick is stored unchecked, so a test can hand out an index past the targets or no index
    // at all and see how the caller copes.
    explicit FixedPick(std::optional<std::size_t> pick) : pick_(pick) {}
    std::string_view name() const override { return "fixed"; }
    std::optional<std::size_t> select(const balancer::SelectionKey&, balancer::Loads) const override {
        ++asked;
        return pick_;
    }
    // Mutable because select is const in the strategy interface, yet the count has to change on
    // each call.
    mutable std::atomic<int> asked{0};

private:
    std::optional<std::size_t> pick_;
};

// Provider names carry their index, because cooldowns and breakers are addressed by target index
// but health by provider name. Marking p1 unhealthy thus hits target 1.
std::vector<config::Target> three_targets() {
    std::vector<config::Target> t(3);
    t[0].provider = "p0";
    t[1].provider = "p1";
    t[2].provider = "p2";
    return t;
}

auth::KeyIdentity key_for(std::vector<std::string> providers) {
    auth::KeyIdentity k;
    k.providers = std::move(providers);
    return k;
}

}  // namespace

// The strategy's pick stands if it is untried and eligible; otherwise the lowest untried eligible
// index is taken. If none is eligible, selection fails open to the lowest untried target, but
// still within the key's providers.
TEST(SelectTarget, PickTriedAndExclusionTable) {
    const auto targets = three_targets();
    const auth::KeyIdentity only_p2 = key_for({"p2"});
    const auth::KeyIdentity p1_p2 = key_for({"p1", "p2"});
    const auth::KeyIdentity elsewhere = key_for({"other"});
    struct Case {
        const char* what;
        std::optional<std::size_t> pick;
        std::vector<std::size_t> tried;
        std::vector<std::size_t> cooling;
        std::vector<std::string> unhealthy;
        std::vector<std::size_t> open;  // breaker open
        bool cooldowns_on;
        const auth::KeyIdentity* who;
        std::optional<std::size_t> expected;
    };
    // In the row where each target is refused another way, 0 is cooling, 1 is unhealthy and 2 has
    // an open breaker, so the lowest untried one, 0, is returned. With the key limited to p1 and
    // p2 and both cooling, the answer is 1: target 0 is not cooling, but failing open does not
    // widen the key's list.
    const std::vector<Case> cases = {
        {"eligible pick", 1, {}, {}, {}, {}, true, nullptr, 1},
        {"tried pick: lowest untried eligible", 1, {1}, {}, {}, {}, true, nullptr, 0},
        {"tried pick skips tried ones too", 0, {0, 1}, {}, {}, {}, true, nullptr, 2},
        {"cooling pick", 2, {}, {2}, {}, {}, true, nullptr, 0},
        {"cooldowns off: cooling ignored", 2, {}, {0, 1, 2}, {}, {}, false, nullptr, 2},
        {"unhealthy provider", 0, {}, {}, {"p0"}, {}, true, nullptr, 1},
        {"open breaker", 0, {}, {}, {}, {0, 1}, true, nullptr, 2},
        {"each untried target refused another way: fail open", 0, {}, {0}, {"p1"}, {2}, true, nullptr, 0},
        {"everything refused: fail open to lowest untried", 2, {0}, {0, 1}, {"p2"}, {}, true, nullptr, 1},
        {"key provider list: pick outside it", 0, {}, {}, {}, {}, true, &only_p2, 2},
        {"fail open keeps the key's providers", 0, {}, {1, 2}, {}, {}, true, &p1_p2, 1},
        {"fail open: key lists no provider of the route", 0, {}, {}, {}, {}, true, &elsewhere, std::nullopt},
        {"no pick", std::nullopt, {}, {0}, {}, {}, true, nullptr, 1},
        {"pick beyond the targets", 7, {}, {}, {}, {}, true, nullptr, 0},
        {"all tried", 0, {0, 1, 2}, {}, {}, {}, true, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each row gets new tables, so cooldowns, probe results and failures of one row cannot
        // reach the next.
        admission::Cooldowns cooldowns;
        for (auto i : c.cooling) cooldowns.park("m", i, 60);
        balancer::HealthState health;
        for (const auto& p : c.unhealthy)
            health.record_probe_outcome(p, balancer::ProbeClass::Failure, 1, 1);
        admission::CircuitBreaker breaker(true, 1, 60);
        // With the breaker built as above, one recorded failure is enough to open it for that
        // target.
        for (auto i : c.open) breaker.record_failure("m", i);
        // Cooldowns and failures were recorded under "m", so the context must carry the same name
        // to find them.
        const ExclusionContext ctx{c.who, c.cooldowns_on, &cooldowns, "m", &health, &breaker};
        FixedPick strategy(c.pick);
        const auto got = select_target(&strategy, targets, {}, c.tried, {}, ctx);
        EXPECT_EQ(got, c.expected) << c.what;
        // The strategy is asked exactly once, even when its pick is rejected or all targets have
        // been tried. Asking again after a rejection would move a rotating strategy on by more
        // than one step per attempt.
        EXPECT_EQ(strategy.asked.load(), 1) << c.what;
    }
}

TEST(SelectTarget, WithoutTablesEverythingIsEligible) {
    const auto targets = three_targets();
    // Cooldowns are switched on but their table is null, which counts as nothing parked; null
    // health and breaker tables likewise refuse nobody.
    const ExclusionContext ctx{nullptr, true, nullptr, "m", nullptr, nullptr};
    EXPECT_EQ(select_target(nullptr, targets, {}, {}, {}, ctx), 0u);
    FixedPick pick2(2);
    EXPECT_EQ(select_target(&pick2, targets, {}, {}, {}, ctx), 2u);
    EXPECT_TRUE(lookup_provider_health(nullptr, "p0"));
    balancer::HealthState never_probed;
    // A provider without any probe result counts as healthy, so new providers get traffic before
    // their first probe.
    EXPECT_TRUE(lookup_provider_health(&never_probed, "p0"));
}

// The pick moves to the front and the others follow in index order, so each target appears once. A
// missing or out-of-range pick, or a null strategy, leaves plain index order.
TEST(SelectTarget, StreamingOrder) {
    FixedPick pick2(2), none(std::nullopt), beyond(5);
    EXPECT_EQ(streaming_target_order(&pick2, {}, 3, {}), (std::vector<std::size_t>{2, 0, 1}));
    EXPECT_EQ(streaming_target_order(&none, {}, 3, {}), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(streaming_target_order(&beyond, {}, 3, {}), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(streaming_target_order(nullptr, {}, 2, {}), (std::vector<std::size_t>{0, 1}));
}

TEST(SelectTarget, VariantOrderAsksThatVariantsStrategy) {
    runtime::CompiledRoute route;
    route.variant_balancers.push_back(std::make_unique<FixedPick>(1));
    // Variant 1 has an entry but no strategy, and index 5 below lies past the vector's end. Both
    // fall back to index order.
    route.variant_balancers.push_back(nullptr);
    EXPECT_EQ(order_variant_targets(route, {}, 0, 3, {}), (std::vector<std::size_t>{1, 0, 2}));
    EXPECT_EQ(order_variant_targets(route, {}, 1, 3, {}), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(order_variant_targets(route, {}, 5, 2, {}), (std::vector<std::size_t>{0, 1}));
}

TEST(SelectTarget, LoadsAddEngineQueueDepthSaturating) {
    auto tracker = std::make_shared<InFlightTracker>();
    const auto targets = three_targets();
    // The guards need names that live to the end of the test, since a destroyed guard gives its
    // slot back and the counts would read zero.
    InFlightGuard a = acquire_inflight(tracker, "m", 0);
    InFlightGuard b = acquire_inflight(tracker, "m", 2);
    EXPECT_EQ(target_loads(*tracker, "m", targets, nullptr), (std::vector<std::uint64_t>{1, 0, 1}));

    runtime::EngineMetricsMap map;
    map["p0"].queue_depth = 4;
    map["p2"].queue_depth = std::numeric_limits<std::uint64_t>::max();  // the sum saturates
    runtime::EngineSignalsCell cell(map);
    // Target 0 has 1 in flight plus 4 queued, giving 5. Target 2 would wrap to 0 when 1 is added
    // to the maximum, making the busiest target look idle.
    EXPECT_EQ(target_loads(*tracker, "m", targets, &cell),
              (std::vector<std::uint64_t>{5, 0, std::numeric_limits<std::uint64_t>::max()}));
    EXPECT_EQ(engine_load_for_provider(&cell, "never-reported"), 0u);
    EXPECT_EQ(engine_load_for_provider(nullptr, "p0"), 0u);
    EXPECT_EQ(engine_load_for_provider(&cell, "p0"), 4u);
}
