// The metrics registry and its page, read back by a strict text-exposition parser.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "gateway/telemetry/metrics.hpp"

namespace zarvex::gateway::telemetry {
namespace {

// A strict reader of the Prometheus text format 0.0.4: every sample belongs to the family
// whose TYPE line came last, each family has exactly one HELP and one TYPE line before its
// samples and appears in one group only, label values use only the three escapes, histogram
// buckets are cumulative and end in +Inf equal to _count.
struct Family {
    // Empty means that no HELP line has been read yet, and an empty type likewise means no TYPE
    // line. The order checks in parse_page rely on this.
    std::string help;
    std::string type;
    // series key (sorted labels without "le") -> suffix ("", _bucket, _sum, _count) -> samples
    std::map<std::string, std::vector<std::pair<std::map<std::string, std::string>, double>>> samples;
};

// The map finds a family by name but sorts the names, so order keeps the sequence of the HELP
// lines for tests that check the layout of the page.
struct Page {
    std::map<std::string, Family> families;
    std::vector<std::string> order;
};

// A digit is allowed anywhere but first. The casts are needed because isalpha and isdigit are
// undefined for negative char values.
bool valid_metric_name(std::string_view n) {
    if (n.empty()) return false;
    for (std::size_t i = 0; i < n.size(); ++i) {
        const char c = n[i];
        const bool ok = std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
                        (i > 0 && std::isdigit(static_cast<unsigned char>(c)));
        if (!ok) return false;
    }
    return true;
}

double parse_value(const std::string& t) {
    if (t == "+Inf") return INFINITY;
    if (t == "-Inf") return -INFINITY;
    if (t == "NaN") return NAN;
    std::size_t used = 0;
    double v = std::stod(t, &used);
    // stod stops at the first character it can't use, so "12x" would pass as 12. Comparing the
    // length used refuses such text, and also a timestamp after the value.
    if (used != t.size()) throw std::runtime_error("bad value " + t);
    return v;
}

// Reads the page line by line and throws at the first broken rule, which fails the calling test
// with the reason. The histogram checks need all samples of a series, so they run after the last
// line. An empty text gives an empty page.
Page parse_page(const std::string& text) {
    Page page;
    if (!text.empty() && text.back() != '\n') throw std::runtime_error("page must end with a line feed");
    std::string current;  // family of the last TYPE line
    std::set<std::string> closed;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The check for a final line feed guarantees that this search finds one for each line.
        const std::size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.empty()) throw std::runtime_error("empty line");
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            // Both prefixes are seven characters long and first differ at index 2, which is H or
            // T.
            const bool help = line[2] == 'H';
            const std::string rest = line.substr(7);
            const auto sp = rest.find(' ');
            if (sp == std::string::npos) throw std::runtime_error("bad comment: " + line);
            const std::string name = rest.substr(0, sp);
            if (!valid_metric_name(name)) throw std::runtime_error("bad name: " + name);
            if (closed.count(name)) throw std::runtime_error("family appears twice: " + name);
            // A family is closed as soon as another name begins, and the check above then refuses
            // its return. The TYPE line after a HELP line has the same name and so closes nothing.
            if (!current.empty() && current != name) closed.insert(current);
            Family& f = page.families[name];
            if (help) {
                if (!f.help.empty() || !f.type.empty()) throw std::runtime_error("HELP out of place: " + name);
                // Only \\ and \n escapes are allowed in help text.
                std::string h;
                const std::string raw = rest.substr(sp + 1);
                // The character after a backslash is consumed with it. Two backslashes and an n
                // therefore read as one backslash and the letter n, not as a line feed.
                for (std::size_t i = 0; i < raw.size(); ++i) {
                    if (raw[i] == '\\') {
                        if (i + 1 >= raw.size() || (raw[i + 1] != '\\' && raw[i + 1] != 'n'))
                            throw std::runtime_error("bad help escape");
                        h += raw[i + 1] == 'n' ? '\n' : '\\';
                        ++i;
                    } else {
                        h += raw[i];
                    }
                }
                // An empty help text is stored as one space, since an empty string already stands
                // for a missing HELP line.
                f.help = h.empty() ? std::string(" ") : h;
                page.order.push_back(name);
            } else {
                if (f.help.empty()) throw std::runtime_error("TYPE before HELP: " + name);
                if (!f.type.empty()) throw std::runtime_error("second TYPE: " + name);
                f.type = rest.substr(sp + 1);
                if (f.type != "counter" && f.type != "gauge" && f.type != "histogram")
                    throw std::runtime_error("bad type " + f.type);
            }
            // Set on HELP as well as on TYPE, so a family is current from its first line on.
            current = name;
            continue;
        }
        // The format itself permits free comments; this reader refuses them because the page has
        // no use for any.
        if (line[0] == '#') throw std::runtime_error("unexpected comment: " + line);
        // sample: name{labels} value
        std::size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        const std::string name = line.substr(0, i);
        if (!valid_metric_name(name)) throw std::runtime_error("bad sample name: " + name);
        std::map<std::string, std::string> labels;
        if (i < line.size() && line[i] == '{') {
            ++i;
            // The checked at() makes a line that ends too early throw instead of being read past
            // its end.
            while (line.at(i) != '}') {
                std::size_t eq = line.find('=', i);
                const std::string lname = line.substr(i, eq - i);
                if (!valid_metric_name(lname) || lname.find(':') != std::string::npos)
                    throw std::runtime_error("bad label name: " + lname);
                i = eq + 1;
                if (line.at(i) != '"') throw std::runtime_error("label value must be quoted");
                ++i;
                std::string value;
                // Only an unescaped quote ends the value, so commas, equals signs and braces
                // inside it are plain text. The proxy name "${CORP_PROXY}" in a later test depends
                // on this.
                for (;;) {
                    const char c = line.at(i);
                    if (c == '"') break;
                    if (c == '\\') {
                        const char e = line.at(i + 1);
                        if (e == '\\') value += '\\';
                        else if (e == '"') value += '"';
                        else if (e == 'n') value += '\n';
                        else throw std::runtime_error("bad label escape");
                        i += 2;
                    } else {
                        value += c;
                        ++i;
                    }
                }
                ++i;
                // emplace leaves an existing entry alone and reports it, which is how a repeated
                // label is noticed.
                if (!labels.emplace(lname, value).second) throw std::runtime_error("repeated label " + lname);
                // After a comma the outer loop looks for the closing brace again, so a trailing
                // comma, which the format allows, is accepted.
                if (line.at(i) == ',') ++i;
                else if (line.at(i) != '}') throw std::runtime_error("bad label list: " + line);
            }
            ++i;
        }
        if (line.at(i) != ' ') throw std::runtime_error("missing value: " + line);
        const double value = parse_value(line.substr(i + 1));
        // Find the family: the name itself or, for histograms, the name less its suffix.
        std::string family = name, suffix;
        // A declared family keeps its full name even if that ends in "_count"; only an unknown
        // name loses its suffix, as "x_ms_bucket" becomes "x_ms". Testing count() first also keeps
        // operator[] from adding an empty family to the page.
        if (!page.families.count(name) || page.families[name].type.empty()) {
            for (const char* s : {"_bucket", "_sum", "_count"}) {
                const std::string sv = s;
                // The strict size comparison ensures that something is left as the family name
                // once the suffix is cut off.
                if (name.size() > sv.size() && name.compare(name.size() - sv.size(), sv.size(), sv) == 0) {
                    family = name.substr(0, name.size() - sv.size());
                    suffix = sv;
                }
            }
        }
        // Since current always has an entry, passing this check also means that the lookup below
        // creates nothing.
        if (family != current) throw std::runtime_error("sample outside its family group: " + line);
        Family& f = page.families[family];
        if (f.type == "histogram" && suffix.empty()) throw std::runtime_error("histogram sample without suffix");
        if (f.type != "histogram" && !suffix.empty() && family != name) throw std::runtime_error("bad suffix");
        // Samples are filed by suffix and keep their full label set, including le, in page order.
        // value_of and the bucket checks both depend on that.
        f.samples[suffix].emplace_back(labels, value);
    }
    // Histogram checks: cumulative buckets ending in +Inf == _count.
    for (auto& [name, f] : page.families) {
        if (f.type != "histogram") continue;
        std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> per_series;
        for (auto& [labels, v] : f.samples["_bucket"]) {
            // The copy loses its le label and so becomes the key that all buckets of one series
            // share, while the stored sample stays as it was.
            auto key = labels;
            if (!key.count("le")) throw std::runtime_error("bucket without le");
            const double le = parse_value(key["le"]);
            key.erase("le");
            per_series[key].emplace_back(le, v);
        }
        std::map<std::map<std::string, std::string>, double> counts;
        for (auto& [labels, v] : f.samples["_count"]) counts[labels] = v;
        for (auto& [key, buckets] : per_series) {
            for (std::size_t i = 1; i < buckets.size(); ++i) {
                // Buckets are compared in page order, so this checks their sequence too. The
                // negated form also refuses NaN, for which every comparison is false.
                if (!(buckets[i].first > buckets[i - 1].first)) throw std::runtime_error("le not increasing");
                if (buckets[i].second < buckets[i - 1].second) throw std::runtime_error("buckets not cumulative");
            }
            // Each series here was created by adding a bucket, so back() has an element to return.
            if (!std::isinf(buckets.back().first)) throw std::runtime_error("no +Inf bucket");
            if (!counts.count(key) || counts[key] != buckets.back().second)
                throw std::runtime_error("+Inf bucket differs from _count");
        }
    }
    return page;
}

// The labels must match as a whole, not as a subset, so a bucket is found only if le is given too.
// An unknown family or suffix throws, and so does a label set with no sample.
double value_of(const Page& p, const std::string& family, const std::map<std::string, std::string>& labels = {},
                const std::string& suffix = "") {
    const auto& f = p.families.at(family);
    for (const auto& [l, v] : f.samples.at(suffix))
        if (l == labels) return v;
    throw std::runtime_error("no sample " + family + suffix);
}

// Writes one or more values of each kind into a registry and reads them back from the rendered
// page. Counters that were never touched must be on the page as well.
TEST(MetricsPage, EveryRegistryMetricParsesBackWithItsHelpAndValue) {
    MetricsRegistry m;
    m.inc(Counter::requests_total);
    m.add(Counter::pii_entities_redacted_total, 7);
    m.set(Gauge::config_version, 42);
    record_keyed_outcome(m, "openai", "gpt-4o", true);
    record_keyed_outcome(m, "openai", "gpt-4o", true);
    record_keyed_outcome(m, "openai", "gpt-4o", false);
    record_variant_outcome(m, "chat", "canary", true);
    record_route_decision(m, "auto", "small", "mini", "selected");
    // A label value with every character that needs escaping.
    record_keyed_outcome(m, "we\"ird\\prov\nider", "t", false);
    // Time to first token gets half of each latency, and no output tokens are given.
    for (std::uint32_t v : {0u, 1u, 2u, 3u, 10000u, 10001u, 70000u}) record_keyed_histograms(m, "openai", "gpt", v, v / 2, 0);

    const Page page = parse_page(render_metrics_page(m, {}));

    // The enumerators run from 0 to the count without gaps, so a counter added later is checked
    // here with no change to the test.
    for (std::size_t i = 0; i < kCounterCount; ++i) {
        const auto c = static_cast<Counter>(i);
        const std::string name(counter_name(c));
        ASSERT_TRUE(page.families.count(name)) << name;
        EXPECT_EQ(page.families.at(name).type, "counter");
        // The help text has been escaped and read back, so equality also proves that the escaping
        // can be reversed.
        EXPECT_EQ(page.families.at(name).help, std::string(counter_help(c)));
        EXPECT_EQ(name.rfind("zarvex_", 0), 0u);
        EXPECT_EQ(name.substr(name.size() - 6), "_total");
    }
    for (std::size_t i = 0; i < kGaugeCount; ++i) {
        const std::string name(gauge_name(static_cast<Gauge>(i)));
        ASSERT_TRUE(page.families.count(name)) << name;
        EXPECT_EQ(page.families.at(name).type, "gauge");
    }
    EXPECT_EQ(value_of(page, "zarvex_requests_total"), 1);
    EXPECT_EQ(value_of(page, "zarvex_pii_entities_redacted_total"), 7);
    EXPECT_EQ(value_of(page, "zarvex_config_version"), 42);
    EXPECT_EQ(page.families.at("zarvex_target_requests_total").help, "proxied requests per upstream target by outcome");
    // Two successes and one failure were recorded for this pair; each outcome is a series of its
    // own.
    EXPECT_EQ(value_of(page, "zarvex_target_requests_total", {{"provider", "openai"}, {"target", "gpt-4o"}, {"outcome", "ok"}}), 2);
    EXPECT_EQ(value_of(page, "zarvex_target_requests_total", {{"provider", "openai"}, {"target", "gpt-4o"}, {"outcome", "error"}}), 1);
    // The parser has undone the escapes, so the name is compared in its raw form with quote,
    // backslash and line feed.
    EXPECT_EQ(value_of(page, "zarvex_target_requests_total",
                       {{"provider", "we\"ird\\prov\nider"}, {"target", "t"}, {"outcome", "error"}}),
              1);
    EXPECT_EQ(value_of(page, "zarvex_complexity_route_requests_total",
                       {{"model", "auto"}, {"tier", "small"}, {"route", "mini"}, {"outcome", "selected"}}),
              1);
    EXPECT_EQ(value_of(page, "zarvex_variant_requests_total", {{"model", "chat"}, {"variant", "canary"}, {"outcome", "ok"}}), 1);

    // Latency buckets: 0 and 1 fall in le=1, 2 in le=2, 3 in le=5, 10000 in le=10000; the two
    // values above the last bound count only in _count and _sum.
    const auto& lat = page.families.at("zarvex_request_latency_ms");
    EXPECT_EQ(lat.type, "histogram");
    // The histogram carries only the model label, although the recorder was also given a provider.
    EXPECT_EQ(value_of(page, "zarvex_request_latency_ms", {{"model", "gpt"}, {"le", "1"}}, "_bucket"), 2);
    EXPECT_EQ(value_of(page, "zarvex_request_latency_ms", {{"model", "gpt"}, {"le", "2"}}, "_bucket"), 3);
    EXPECT_EQ(value_of(page, "zarvex_request_latency_ms", {{"model", "gpt"}, {"le", "5"}}, "_bucket"), 4);
    // Buckets are cumulative. No value lies above 3 and up to 5000, so the count stays at 4 until
    // the value 10000 raises it to 5.
    EXPECT_EQ(value_of(page, "zarvex_request_latency_ms", {{"model", "gpt"}, {"le", "5000"}}, "_bucket"), 4);
    EXPECT_EQ(value_of(page, "zarvex_request_latency_ms", {{"model", "gpt"}, {"le", "10000"}}, "_bucket"), 5);
    EXPECT_EQ(value_of(page, "zarvex_request_latency_ms", {{"model", "gpt"}, {"le", "+Inf"}}, "_bucket"), 7);
    // The sum is 90007: the two values above the last bound count in full and are not cut to
    // 10000.
    EXPECT_EQ(value_of(page, "zarvex_request_latency_ms", {{"model", "gpt"}}, "_sum"), 0 + 1 + 2 + 3 + 10000 + 10001 + 70000);
    EXPECT_EQ(value_of(page, "zarvex_request_ttft_ms", {{"model", "gpt"}}, "_count"), 7);
}

TEST(MetricsPage, BlocksFollowTheRegistryOneGroupPerGauge) {
    MetricsRegistry m;
    MetricsPageBlocks blocks;
    // Each engine lacks one of the two optional readings, so each of those gauges should have a
    // sample for the other engine only.
    blocks.upstream_engines = {{"vllm-a", 3, 2, 0.5, std::nullopt, true}, {"vllm-b", 0, 0, std::nullopt, 12.5, false}};
    // Ages are whole seconds, rounded down: 10999 - 1000 = 9999 ms gives 9. In the second entry
    // the stamp is later than the current time, and the age is 0 instead of negative.
    blocks.cache_telemetry = {{"vllm-a", "vllm", telemetry_age_seconds(10'999, 1'000)},
                              {"lm", "lmcache", telemetry_age_seconds(1'000, 5'000)}};
    blocks.upstream_connections = UpstreamConnectionCounts{5, 1};
    blocks.egress_proxies = {{"proxy-0", 7, 2, false}, {"${CORP_PROXY}", 0, 3, true}};

    const std::string text = render_metrics_page(m, blocks);
    const Page page = parse_page(text);
    EXPECT_EQ(value_of(page, "zarvex_upstream_queue_depth", {{"provider", "vllm-a"}}), 3);
    EXPECT_EQ(value_of(page, "zarvex_upstream_kv_cache_utilization", {{"provider", "vllm-a"}}), 0.5);
    // A missing reading gives no sample at all, since a 0 would claim an empty cache.
    EXPECT_EQ(page.families.at("zarvex_upstream_kv_cache_utilization").samples.at("").size(), 1u);
    EXPECT_EQ(value_of(page, "zarvex_upstream_generation_throughput_tokens_per_second", {{"provider", "vllm-b"}}), 12.5);
    // A failed scrape is reported as 0 and not left out, so that it can be told apart from an
    // unknown engine.
    EXPECT_EQ(value_of(page, "zarvex_upstream_scrape_up", {{"provider", "vllm-b"}}), 0);
    EXPECT_EQ(value_of(page, "zarvex_cache_telemetry_age_seconds", {{"provider", "vllm-a"}, {"source", "vllm"}}), 9);
    EXPECT_EQ(value_of(page, "zarvex_cache_telemetry_age_seconds", {{"provider", "lm"}, {"source", "lmcache"}}), 0);
    EXPECT_EQ(value_of(page, "zarvex_upstream_connections_total"), 5);
    EXPECT_EQ(value_of(page, "zarvex_upstream_connect_errors_total"), 1);
    EXPECT_EQ(value_of(page, "zarvex_egress_proxy_requests_total", {{"proxy", "proxy-0"}, {"outcome", "ok"}}), 7);
    EXPECT_EQ(value_of(page, "zarvex_egress_proxy_requests_total", {{"proxy", "${CORP_PROXY}"}, {"outcome", "error"}}), 3);
    EXPECT_EQ(value_of(page, "zarvex_egress_proxy_quarantined", {{"proxy", "${CORP_PROXY}"}}), 1);
    // Order: the registry first, then the engine block, egress, cache telemetry.
    auto at = [&](const std::string& n) { return std::find(page.order.begin(), page.order.end(), n) - page.order.begin(); };
    // A name not on the page gets the index past the end, which fails on the left side but would
    // pass on the right. The names on the right are known to exist from the value checks above.
    EXPECT_LT(at("zarvex_usage_records_queued"), at("zarvex_upstream_queue_depth"));
    EXPECT_LT(at("zarvex_upstream_scrape_up"), at("zarvex_upstream_connections_total"));
    EXPECT_LT(at("zarvex_upstream_connections_total"), at("zarvex_cache_telemetry_age_seconds"));

    // No engines: none of the five gauges at all.
    const Page bare = parse_page(render_metrics_page(m, {}));
    // Without data the family is left out whole, HELP and TYPE lines included.
    EXPECT_FALSE(bare.families.count("zarvex_upstream_queue_depth"));
    EXPECT_FALSE(bare.families.count("zarvex_egress_proxy_quarantined"));
}

// The samples are passed as x, y, x. Written in that order, the second x would make the parser
// throw "family appears twice", so a page that parses proves that they were grouped.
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
    // NaN is never equal to itself, so the test counts the samples and doesn't look this one up by
    // value.
    c.value = NAN;
    const Page page = parse_page(render_prometheus({a, b, c}));
    EXPECT_EQ(page.families.at("zarvex_x").samples.at("").size(), 2u);
    // The line feed and the backslash are the two characters that help text has to escape, and
    // both must come back.
    EXPECT_EQ(page.families.at("zarvex_x").help, "line one\nback\\slash");
    EXPECT_EQ(format_sample_value(INFINITY), "+Inf");
    EXPECT_EQ(format_sample_value(0.25), "0.25");
}

TEST(MetricsRegistry, ConcurrentIncrementsAreAllCounted) {
    MetricsRegistry m;
    constexpr int kThreads = 4, kPer = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPer; ++i) {
                m.inc(Counter::requests_total);
                // i % 3 gives three targets and the parity gives two outcomes. All threads use the
                // same six label sets, so they compete both to create a series and to increment
                // it.
                record_keyed_outcome(m, "p", "t" + std::to_string(i % 3), (i + t) % 2 == 0);
            }
        });
    }
    // The totals are exact only when no thread is still counting, so all of them are joined first.
    for (auto& th : threads) th.join();
    EXPECT_EQ(m.get(Counter::requests_total), std::uint64_t{kThreads * kPer});
    std::uint64_t total = 0;
    for (const auto& [labels, v] : m.target_requests().series()) total += v->load();
    EXPECT_EQ(total, std::uint64_t{kThreads * kPer});
    // Three targets times two outcomes make six series; more would mean that two threads had each
    // created the same one.
    EXPECT_EQ(m.target_requests().size(), 6u);
}

TEST(MetricsRegistry, GenAiRecorderIsSetOnceAndGetsSeconds) {
    // Keeps the values of the last call only, and counts the calls to show when the recorder was
    // not reached.
    struct Rec : GenAiRecorder {
        int calls = 0;
        double latency = 0, ttft = 0;
        std::optional<double> tpot;
        void record(std::string_view, std::string_view, double l, double t, std::optional<double> p) override {
            ++calls;
            latency = l;
            ttft = t;
            tpot = p;
        }
    };
    MetricsRegistry m;
    auto rec = std::make_shared<Rec>();
    EXPECT_TRUE(m.set_genai_recorder(rec));
    // The second recorder is refused and the first stays in place, as its call count confirms
    // below.
    EXPECT_FALSE(m.set_genai_recorder(std::make_shared<Rec>()));
    // The times go in as milliseconds and reach the recorder as seconds. Time per output token
    // leaves out the first token: (1500 - 500) / (11 - 1) = 100 ms, or 0.1 s.
    record_keyed_histograms(m, "p", "m", 1500, 500, 11);
    EXPECT_EQ(rec->calls, 1);
    EXPECT_DOUBLE_EQ(rec->latency, 1.5);
    EXPECT_DOUBLE_EQ(rec->ttft, 0.5);
    ASSERT_TRUE(rec->tpot);
    EXPECT_DOUBLE_EQ(*rec->tpot, 0.1);
    record_keyed_histograms(m, "p", "m", 10, 5, 1);
    // With one output token there is no gap between tokens, and the divisor would be 0, so the
    // value is left empty. The call itself still counts.
    EXPECT_FALSE(rec->tpot);
    m.set_otel_recording(false);
    record_keyed_histograms(m, "p", "m", 10, 5, 1);
    // The two calls made while recording was on are counted; the third, made after it was switched
    // off, never reached the recorder.
    EXPECT_EQ(rec->calls, 2);
}

}  // namespace
}  // namespace zarvex::gateway::telemetry
