/*
 * Collects request metrics in relaxed atomics and writes them out as Prometheus text. The record
 * functions raise counters and histograms as requests finish or are routed; a snapshot later
 * copies the registry into plain samples, and the page renderer adds samples built from rows that
 * other owners supply. One text pass then groups everything by name, so producers need not agree
 * on an order. The GenAI recorder is a side path, fed after the histograms and only while one is
 * installed and recording is on.
 */
#include "gateway/telemetry/metrics.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

namespace zarvex::gateway::telemetry {

namespace {

struct NameHelp {
    std::string_view name;
    std::string_view help;
};

// Built from the same macro list as the Counter enum, so an enumerator's value is also its row
// here. The snapshot relies on that too, using one index for both the table and the atomics.
constexpr NameHelp kCounters[] = {
#define ZARVEX_X(member, name, help) {name, help},
    ZARVEX_TELEMETRY_COUNTERS(ZARVEX_X)
#undef ZARVEX_X
};

constexpr NameHelp kGauges[] = {
#define ZARVEX_X(member, name, help) {name, help},
    ZARVEX_TELEMETRY_GAUGES(ZARVEX_X)
#undef ZARVEX_X
};

// Builds a sample without labels; callers with labelled series assign them afterwards. The
// histogram fields keep their defaults, which append_series does not read for these kinds.
MetricSample scalar(MetricKind kind, std::string_view name, std::string_view help, double value) {
    MetricSample s;
    s.kind = kind;
    s.name = std::string(name);
    s.help = std::string(help);
    s.value = value;
    return s;
}

MetricSample histogram_sample(std::string_view name, std::string_view help, std::string_view model,
                              const LatencyHistogram& h) {
    MetricSample s;
    s.kind = MetricKind::histogram;
    s.name = std::string(name);
    s.help = std::string(help);
    s.labels.emplace_back("model", std::string(model));
    // Stored buckets are separate counts, while the sample needs running totals. Observations of
    // 3, 7 and 7 ms are stored as one under bound 5 and two under bound 10, and come out as 0, 0,
    // 1, 3 and then 3 for each larger bound.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kLatencyBucketsMs.size(); ++i) {
        cumulative += h.buckets[i].load(std::memory_order_relaxed);
        s.buckets.emplace_back(static_cast<double>(kLatencyBucketsMs[i]), cumulative);
    }
    s.sum = static_cast<double>(h.sum.load(std::memory_order_relaxed));
    s.count = h.count.load(std::memory_order_relaxed);
    // Reads of the parts are not one atomic step; keep the page self-consistent.
    if (s.count < cumulative) s.count = cumulative;
    return s;
}

// Help text runs unquoted to the end of its line, so a backslash and a newline need escaping but a
// double quote does not.
void append_help_text(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

// Label values stand between double quotes, so a quote must be escaped as well, or it would end
// the value early.
void append_label_value(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

// Label names must match [a-zA-Z_][a-zA-Z0-9_]*; anything else becomes '_'.
void append_label_name(std::string& out, std::string_view name) {
    // An empty name would leave a bare equals sign in the label list, so it becomes a single
    // underscore.
    if (name.empty()) {
        out += '_';
        return;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // A digit is accepted from the second position on: "9a-b" becomes "_a_b".
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        out += ok ? c : '_';
    }
}

// Writes nothing at all, not even braces, when there is no label. The extra label goes last and
// its name is written as given, so it must already be a valid label name; append_series passes
// "le".
void append_labels(std::string& out, const std::vector<std::pair<std::string, std::string>>& labels,
                   const char* extra_name = nullptr, std::string_view extra_value = {}) {
    if (labels.empty() && extra_name == nullptr) return;
    out += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
        if (!first) out += ',';
        first = false;
        append_label_name(out, k);
        out += "=\"";
        append_label_value(out, v);
        out += '"';
    }
    if (extra_name != nullptr) {
        if (!first) out += ',';
        out += extra_name;
        out += "=\"";
        append_label_value(out, extra_value);
        out += '"';
    }
    out += '}';
}

const char* kind_text(MetricKind k) {
    switch (k) {
        case MetricKind::counter: return "counter";
        case MetricKind::gauge: return "gauge";
        case MetricKind::histogram: return "histogram";
    }
    return "untyped";
}

void append_series(std::string& out, const MetricSample& s) {
    if (s.kind != MetricKind::histogram) {
        out += s.name;
        append_labels(out, s.labels);
        out += ' ';
        out += format_sample_value(s.value);
        out += '\n';
        return;
    }
    // The bucket counts are already cumulative from histogram_sample and are printed unchanged,
    // one line per bound.
    for (const auto& [bound, n] : s.buckets) {
        out += s.name;
        out += "_bucket";
        append_labels(out, s.labels, "le", format_sample_value(bound));
        out += ' ';
        out += std::to_string(n);
        out += '\n';
    }
    // The +Inf bucket must equal the total count. It is the one bucket line that includes
    // observations above the last bound, such as 12000 ms.
    out += s.name;
    out += "_bucket";
    append_labels(out, s.labels, "le", "+Inf");
    out += ' ';
    out += std::to_string(s.count);
    out += '\n';
    out += s.name;
    out += "_sum";
    append_labels(out, s.labels);
    out += ' ';
    out += format_sample_value(s.sum);
    out += '\n';
    out += s.name;
    out += "_count";
    append_labels(out, s.labels);
    out += ' ';
    out += std::to_string(s.count);
    out += '\n';
}

}  // namespace

// These four lookups index without a range check, so the argument must be a real member; count_
// would read one past the table.
std::string_view counter_name(Counter c) { return kCounters[static_cast<std::size_t>(c)].name; }
std::string_view counter_help(Counter c) { return kCounters[static_cast<std::size_t>(c)].help; }
std::string_view gauge_name(Gauge g) { return kGauges[static_cast<std::size_t>(g)].name; }
std::string_view gauge_help(Gauge g) { return kGauges[static_cast<std::size_t>(g)].help; }

void LatencyHistogram::observe(std::uint32_t ms) {
    for (std::size_t i = 0; i < kLatencyBucketsMs.size(); ++i) {
        // Bounds are inclusive and the first match takes the observation: 10 ms lands in bucket
        // 10, 11 ms in bucket 25, and 10001 ms in none.
        if (ms <= kLatencyBucketsMs[i]) {
            buckets[i].fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    // The three additions are separate relaxed steps, so a snapshot taken between them can see the
    // bucket raised but not yet the count. histogram_sample evens that out when it reads.
    sum.fetch_add(ms, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
}

bool MetricsRegistry::set_genai_recorder(std::shared_ptr<GenAiRecorder> recorder) {
    bool expected = false;
    // The null test comes first so that a null recorder does not use up the single claim. The
    // exchange then lets one caller through, which makes the plain write to genai_owner_ free of
    // competing writers.
    if (!recorder || !genai_claimed_.compare_exchange_strong(expected, true)) return false;
    genai_owner_ = std::move(recorder);
    // Published after the owner is set; the release store pairs with the acquire load in
    // genai_recorder(), so a reader that sees the pointer also sees a fully built recorder. The
    // owner is never replaced, so the raw pointer stays valid as long as the registry.
    genai_recorder_.store(genai_owner_.get(), std::memory_order_release);
    return true;
}

// Each value is loaded on its own while requests keep counting, so two related metrics may differ
// by requests that were in progress during the copy.
std::vector<MetricSample> MetricsRegistry::snapshot() const {
    std::vector<MetricSample> out;
    out.reserve(kCounterCount + kGaugeCount + 16);
    for (std::size_t i = 0; i < kCounterCount; ++i) {
        out.push_back(scalar(MetricKind::counter, kCounters[i].name, kCounters[i].help,
                             static_cast<double>(counters_[i].load(std::memory_order_relaxed))));
    }
    for (std::size_t i = 0; i < kGaugeCount; ++i) {
        out.push_back(scalar(MetricKind::gauge, kGauges[i].name, kGauges[i].help,
                             static_cast<double>(gauges_[i].load(std::memory_order_relaxed))));
    }
    for (const auto& [labels, v] : target_requests_.series()) {
        MetricSample s = scalar(MetricKind::counter, kTargetRequestsName, kTargetRequestsHelp,
                                static_cast<double>(v->load(std::memory_order_relaxed)));
        // Labels are matched by position, so this order must stay the one record_keyed_outcome
        // passes to get(). The two families below depend in the same way on record_variant_outcome
        // and record_route_decision.
        s.labels = {{"provider", labels[0]}, {"target", labels[1]}, {"outcome", labels[2]}};
        out.push_back(std::move(s));
    }
    for (const auto& [labels, v] : variant_requests_.series()) {
        MetricSample s = scalar(MetricKind::counter, kVariantRequestsName, kVariantRequestsHelp,
                                static_cast<double>(v->load(std::memory_order_relaxed)));
        s.labels = {{"model", labels[0]}, {"variant", labels[1]}, {"outcome", labels[2]}};
        out.push_back(std::move(s));
    }
    for (const auto& [labels, v] : complexity_routes_.series()) {
        MetricSample s = scalar(MetricKind::counter, kComplexityRouteName, kComplexityRouteHelp,
                                static_cast<double>(v->load(std::memory_order_relaxed)));
        s.labels = {{"model", labels[0]}, {"tier", labels[1]}, {"route", labels[2]}, {"outcome", labels[3]}};
        out.push_back(std::move(s));
    }
    // One series() result is walked twice, so all latency samples come before all
    // time-to-first-token samples instead of alternating by model.
    const auto models = model_histograms_.series();
    for (const auto& [labels, h] : models) out.push_back(histogram_sample(kLatencyName, kLatencyHelp, labels[0], h->latency));
    for (const auto& [labels, h] : models) out.push_back(histogram_sample(kTtftName, kTtftHelp, labels[0], h->ttft));
    return out;
}

void record_keyed_outcome(MetricsRegistry& m, std::string_view provider, std::string_view target, bool success) {
    m.target_requests().get({provider, target, success ? "ok" : "error"}).fetch_add(1, std::memory_order_relaxed);
}

void record_variant_outcome(MetricsRegistry& m, std::string_view model, std::string_view variant, bool success) {
    m.variant_requests().get({model, variant, success ? "ok" : "error"}).fetch_add(1, std::memory_order_relaxed);
}

void record_keyed_histograms(MetricsRegistry& m, std::string_view provider, std::string_view model,
                             std::uint32_t latency_ms, std::uint32_t ttft_ms, std::uint32_t output_tokens) {
    // The histograms are updated before the GenAI checks, so switching that recording off leaves
    // them complete.
    ModelHistograms& h = m.model_histograms().get({model});
    h.latency.observe(latency_ms);
    h.ttft.observe(ttft_ms);
    if (!m.otel_recording()) return;
    GenAiRecorder* rec = m.genai_recorder();
    if (rec == nullptr) return;
    std::optional<double> per_token;
    // The first token is covered by ttft_ms, so the remaining time is shared among the other
    // tokens: 1200 ms latency, 200 ms to first token and 11 tokens give 1.0 s / 10 = 0.1 s each.
    // With one token or none there is no interval to report.
    if (output_tokens > 1) {
        // The comparison keeps the unsigned subtraction from wrapping when the first-token time
        // exceeds the latency.
        const double decode_ms = latency_ms > ttft_ms ? static_cast<double>(latency_ms - ttft_ms) : 0.0;
        per_token = decode_ms / 1000.0 / static_cast<double>(output_tokens - 1);
    }
    rec->record(provider, model, latency_ms / 1000.0, ttft_ms / 1000.0, per_token);
}

void record_route_decision(MetricsRegistry& m, std::string_view model, std::string_view tier,
                           std::string_view route, std::string_view outcome) {
    m.complexity_routes().get({model, tier, route, outcome}).fetch_add(1, std::memory_order_relaxed);
}

std::string format_sample_value(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // The limit lies just under 2^63, about 9.22e18, so the cast to long long cannot overflow.
    // Thus 3.0 prints as "3", while 1e19 takes the path below.
    if (v == std::floor(v) && std::fabs(v) < 9.2e18) {
        return std::to_string(static_cast<long long>(v));
    }
    char buf[64];
    // Without a precision argument to_chars writes the shortest text that reads back as the same
    // double, which fits easily in 64 characters.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

void append_prometheus(std::string& out, const std::vector<MetricSample>& samples) {
    // Group by name, keeping the order in which names first appear.
    std::vector<std::vector<const MetricSample*>> groups;
    // The keys are views into the samples' own names, and the groups hold pointers to the samples,
    // so neither may outlive the input vector.
    std::unordered_map<std::string_view, std::size_t> index;
    for (const MetricSample& s : samples) {
        // The group's future position is offered as the value; for a known name emplace keeps the
        // earlier one. Names a, b, a give the groups {a, a} and {b}.
        auto [it, inserted] = index.emplace(s.name, groups.size());
        if (inserted) groups.emplace_back();
        groups[it->second].push_back(&s);
    }
    for (const auto& group : groups) {
        // HELP and TYPE are taken from the first sample, so samples sharing a name should agree on
        // both.
        const MetricSample& first = *group.front();
        out += "# HELP ";
        out += first.name;
        out += ' ';
        append_help_text(out, first.help);
        out += '\n';
        out += "# TYPE ";
        out += first.name;
        out += ' ';
        out += kind_text(first.kind);
        out += '\n';
        for (const MetricSample* s : group) append_series(out, *s);
    }
}

std::string render_prometheus(const std::vector<MetricSample>& samples) {
    std::string out;
    out.reserve(samples.size() * 96);
    append_prometheus(out, samples);
    return out;
}

std::vector<MetricSample> upstream_gauge_samples(const std::vector<EngineGaugeRow>& rows) {
    std::vector<MetricSample> out;
    if (rows.empty()) return out;
    auto gauge = [&](std::string_view name, std::string_view help, const EngineGaugeRow& r, double v) {
        MetricSample s = scalar(MetricKind::gauge, name, help, v);
        s.labels.emplace_back("provider", r.provider);
        out.push_back(std::move(s));
    };
    constexpr std::string_view kQueue = "zarvex_upstream_queue_depth";
    constexpr std::string_view kQueueHelp = "requests waiting to be scheduled on the upstream engine";
    constexpr std::string_view kRunning = "zarvex_upstream_running_requests";
    constexpr std::string_view kRunningHelp = "requests currently decoding on the upstream engine";
    constexpr std::string_view kKv = "zarvex_upstream_kv_cache_utilization";
    constexpr std::string_view kKvHelp = "fraction of the upstream engine KV cache in use (0-1)";
    constexpr std::string_view kTput = "zarvex_upstream_generation_throughput_tokens_per_second";
    constexpr std::string_view kTputHelp = "generation throughput reported by the upstream engine";
    constexpr std::string_view kUp = "zarvex_upstream_scrape_up";
    constexpr std::string_view kUpHelp = "1 when the last sweep reached this provider, 0 otherwise";
    // One loop per gauge, not per provider, keeps the samples of each name adjacent.
    for (const auto& r : rows) gauge(kQueue, kQueueHelp, r, r.queue_depth);
    for (const auto& r : rows) gauge(kRunning, kRunningHelp, r, r.running_requests);
    // A provider without this reading gets no series, which keeps "not reported" distinct from a
    // real 0.
    for (const auto& r : rows)
        if (r.kv_cache_utilization) gauge(kKv, kKvHelp, r, *r.kv_cache_utilization);
    for (const auto& r : rows)
        if (r.generation_throughput) gauge(kTput, kTputHelp, r, *r.generation_throughput);
    for (const auto& r : rows) gauge(kUp, kUpHelp, r, r.scrape_up ? 1.0 : 0.0);
    return out;
}

std::vector<MetricSample> egress_samples(const std::optional<UpstreamConnectionCounts>& connections,
                                         const std::vector<EgressProxyRow>& proxies) {
    std::vector<MetricSample> out;
    // No connection counts means no connection series, whereas counts of zero are still written as
    // 0.
    if (connections) {
        out.push_back(scalar(MetricKind::counter, "zarvex_upstream_connections_total", "upstream connections established",
                             static_cast<double>(connections->established)));
        out.push_back(scalar(MetricKind::counter, "zarvex_upstream_connect_errors_total",
                             "failed upstream connection attempts", static_cast<double>(connections->failed)));
    }
    constexpr std::string_view kRequests = "zarvex_egress_proxy_requests_total";
    constexpr std::string_view kRequestsHelp = "upstream requests sent through an egress proxy member, by outcome";
    for (const auto& p : proxies) {
        // Both outcomes are written even at zero, so each member has its two series from the
        // start.
        for (const auto& [outcome, n] : {std::pair<const char*, std::uint64_t>{"ok", p.successes}, {"error", p.failures}}) {
            MetricSample s = scalar(MetricKind::counter, kRequests, kRequestsHelp, static_cast<double>(n));
            s.labels = {{"proxy", p.label}, {"outcome", outcome}};
            out.push_back(std::move(s));
        }
    }
    for (const auto& p : proxies) {
        MetricSample s = scalar(MetricKind::gauge, "zarvex_egress_proxy_quarantined",
                                "1 while the egress proxy member is quarantined, 0 otherwise", p.quarantined ? 1.0 : 0.0);
        s.labels = {{"proxy", p.label}};
        out.push_back(std::move(s));
    }
    return out;
}

std::uint64_t telemetry_age_seconds(std::uint64_t now_ms, std::uint64_t stored_ms) {
    // The test guards against unsigned wrap when the stored time is later. Division truncates:
    // 5999 against 4000 is 1999 ms, reported as 1.
    return now_ms > stored_ms ? (now_ms - stored_ms) / 1000 : 0;
}

std::vector<MetricSample> cache_telemetry_samples(const std::vector<CacheTelemetryRow>& rows) {
    std::vector<MetricSample> out;
    for (const auto& r : rows) {
        MetricSample s = scalar(MetricKind::gauge, "zarvex_cache_telemetry_age_seconds",
                                "seconds since the last cache-telemetry signal per provider and source",
                                static_cast<double>(r.age_seconds));
        s.labels = {{"provider", r.provider}, {"source", r.source}};
        out.push_back(std::move(s));
    }
    return out;
}

std::string render_metrics_page(const MetricsRegistry& m, const MetricsPageBlocks& blocks) {
    std::vector<MetricSample> all = m.snapshot();
    auto append = [&all](std::vector<MetricSample> more) {
        for (auto& s : more) all.push_back(std::move(s));
    };
    append(upstream_gauge_samples(blocks.upstream_engines));
    append(egress_samples(blocks.upstream_connections, blocks.egress_proxies));
    append(cache_telemetry_samples(blocks.cache_telemetry));
    // The block is const, so its samples are copied into the by-value parameter and then moved
    // from there. Any that share a name with an earlier metric end up in that metric's group.
    append(blocks.adaptive_routing);
    return render_prometheus(all);
}

}  // namespace zarvex::gateway::telemetry
