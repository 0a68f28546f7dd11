// The registry of collectors and its page, read back by a strict text-exposition parser.

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <thread>

#include "support/prometheus_page.hpp"
#include "telemetry/metrics.hpp"

namespace zarvex::telemetry {
namespace {

using test::Page;
using test::parse_page;
using test::value_of;

TEST(MetricsPage, SamplesOfOneNameGivenApartShareOneGroup) {
    MetricSample a;
    a.kind = MetricKind::gauge;
    a.name = "zarvex_x";
    a.help = "line one\nback\\slash";
    a.labels = {{"k", "1"}};
    MetricSample b = a;
    b.name = "zarvex_y";
    MetricSample c = a;
    c.labels = {{"k", "2"}};
    c.value = NAN;
    const Page page = parse_page(render_prometheus({a, b, c}));
    EXPECT_EQ(page.families.at("zarvex_x").samples.at("").size(), 2u);
    EXPECT_EQ(page.families.at("zarvex_x").help, "line one\nback\\slash");
    EXPECT_EQ(format_sample_value(INFINITY), "+Inf");
    EXPECT_EQ(format_sample_value(0.25), "0.25");
}



enum class Probe : std::size_t { hits, misses };
constexpr std::array<MetricInfo, 2> kProbeRows = {{{"zarvex_probe_hits_total", "probe hits"},
                                                  {"zarvex_probe_misses_total", "probe misses"}}};

TEST(MetricsRegistry, CollectorsAppearInRegistrationOrder) {
    MetricsRegistry registry;
    auto table = std::make_shared<ScalarTable<Probe, 2>>(MetricKind::counter, kProbeRows);
    table->add(Probe::misses, 3);
    registry.add(make_collector([](std::vector<MetricSample>& out) {
        MetricSample s = scalar_sample(MetricKind::gauge, "zarvex_first", "registered first", 0.5);
        s.labels = {{"k", "v"}};
        out.push_back(std::move(s));
    }));
    registry.add(table);
    registry.add(nullptr);
    registry.add(make_collector([](std::vector<MetricSample>&) {}));
    table->inc(Probe::hits);
    EXPECT_EQ(render_metrics_page(registry),
              "# HELP zarvex_first registered first\n"
              "# TYPE zarvex_first gauge\n"
              "zarvex_first{k=\"v\"} 0.5\n"
              "# HELP zarvex_probe_hits_total probe hits\n"
              "# TYPE zarvex_probe_hits_total counter\n"
              "zarvex_probe_hits_total 1\n"
              "# HELP zarvex_probe_misses_total probe misses\n"
              "# TYPE zarvex_probe_misses_total counter\n"
              "zarvex_probe_misses_total 3\n");
    EXPECT_EQ(render_metrics_page(MetricsRegistry{}), "");
}

TEST(MetricsRegistry, CounterFamilySeriesSortedAndConcurrentIncrementsAllCounted) {
    LabelledFamily<std::atomic<std::uint64_t>, 2> family;
    constexpr int kThreads = 4, kPer = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPer; ++i) {
                const std::string k = "t" + std::to_string((i + t) % 3);
                family.get({k, "x"}).fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<MetricSample> out;
    collect_counter_family(out, MetricInfo{"zarvex_f_total", "f"}, {"key", "other"}, family);
    ASSERT_EQ(out.size(), 3u);
    double total = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].labels[0], (std::pair<std::string, std::string>{"key", "t" + std::to_string(i)}));
        total += out[i].value;
    }
    EXPECT_EQ(total, double{kThreads * kPer});
}

// Each thread remembers the last series it used: a family made where another was destroyed
// must not find the old one's, and more series than are remembered are all still counted.
TEST(MetricsRegistry, FamilySeriesFoundAgainAcrossFamiliesAndManyLabels) {
    using Family = LabelledFamily<std::atomic<std::uint64_t>, 1>;
    alignas(Family) unsigned char place[sizeof(Family)];
    auto* first = new (place) Family();
    first->get({"a"}).fetch_add(5);
    first->~Family();
    auto* second = new (place) Family();
    EXPECT_EQ(second->get({"a"}).load(), 0u) << "a new family starts empty";
    for (int i = 0; i < 90; ++i) second->get({"k" + std::to_string(i % 9)}).fetch_add(1);
    EXPECT_EQ(second->size(), 10u);
    for (const auto& [labels, value] : second->series())
        EXPECT_EQ(value->load(), labels[0] == "a" ? 0u : 10u) << labels[0];
    second->~Family();
}

// A series is found again by comparing its labels in place: labels of every length up to
// past the longest compared in pieces, equal but for one byte anywhere, are each a series
// of their own, and each is found again.
TEST(MetricsRegistry, LabelsDifferingInOneByteAreDifferentSeries) {
    LabelledFamily<std::atomic<std::uint64_t>, 2> family;
    for (std::size_t n = 0; n <= 20; ++n) {
        const std::string base(n, 'a');
        family.get({base, "x"}).fetch_add(1);
        for (std::size_t at = 0; at < n; ++at) {
            std::string other = base;
            other[at] = 'b';
            family.get({other, "x"}).fetch_add(2);
            EXPECT_EQ(family.get({other, "x"}).load(), 2u) << n << " " << at;
            EXPECT_EQ(family.get({base, "x"}).load(), 1u) << n << " " << at;
        }
    }
    EXPECT_EQ(family.size(), 21u + 210u);
}

// The same bytes split between the labels at another place, or one label longer, make
// another series; so do labels whose bytes are those of another series' key from a shifted
// place (here the zero byte of a length and the next label).
TEST(MetricsRegistry, LabelsSplitElsewhereAreDifferentSeries) {
    LabelledFamily<std::atomic<std::uint64_t>, 3> family;
    using namespace std::string_view_literals;
    const std::array<std::string_view, 3> cases[] = {
        {"ab", "c", "d"}, {"a", "\0c"sv, "d"}, {"a", "bc", "d"}, {"a", "b", "cd"}, {"abc", "", "d"},
        {"", "abc", "d"}, {"ab", "c", "de"},     {"ab", "c", ""},  {"ab", "cd", "d"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) family.get(cases[i]).fetch_add(i + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(family.get(cases[i]).load(), i + 1) << cases[i][0] << "|" << cases[i][1] << "|" << cases[i][2];
    EXPECT_EQ(family.size(), std::size(cases));
}

}  // namespace
}  // namespace zarvex::telemetry
