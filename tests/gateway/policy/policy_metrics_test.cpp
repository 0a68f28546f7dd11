// The content policies' counts on the metrics page: in the rows of the gateway's counter
// table, which keeps its order and one series per name.

#include "gateway/policy/policy_metrics.hpp"

#include <gtest/gtest.h>

#include "gateway/metrics/gateway_metrics.hpp"
#include "support/prometheus_page.hpp"

namespace zarvex::gateway::policy {
namespace {

struct Page {
    telemetry::MetricsRegistry registry;
    std::shared_ptr<metrics::GatewayMetrics> metrics = metrics::register_gateway_metrics(registry);
    std::shared_ptr<PolicyCounters> counters = std::make_shared<PolicyCounters>();
};

TEST(PolicyMetrics, CountsShowInTheTableRowsOfTheirNames) {
    Page bare;
    Page with_block;
    register_policy_metrics(with_block.registry, with_block.counters);
    // Nothing counted: the block changes nothing on the page.
    EXPECT_EQ(render_metrics_page(with_block.registry), render_metrics_page(bare.registry));

    PolicyCounters::add(with_block.counters->guardrail_blocks, 2);
    PolicyCounters::inc(with_block.counters->plugin_too_large);
    with_block.metrics->inc(metrics::Counter::guardrail_blocks_total);
    with_block.metrics->inc(metrics::Counter::requests_total);
    const std::string text = render_metrics_page(with_block.registry);
    const test::Page page = test::parse_page(text);  // one group per name
    EXPECT_EQ(test::value_of(page, "zarvex_guardrail_blocks_total"), 3);
    EXPECT_EQ(test::value_of(page, "zarvex_plugin_too_large_total"), 1);
    EXPECT_EQ(test::value_of(page, "zarvex_requests_total"), 1);
    EXPECT_EQ(test::value_of(page, "zarvex_pii_restorations_total"), 0);
    EXPECT_EQ(page.order, test::parse_page(render_metrics_page(bare.registry)).order);
}

}  // namespace
}  // namespace zarvex::gateway::policy
