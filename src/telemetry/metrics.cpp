/*
 * Gathers metric samples from registered collectors and writes them as Prometheus text. A scrape
 * enters at render_metrics_page, which has the registry run its collectors into one flat vector
 * and then renders that vector grouped by name. The registry's mutex guards just the collector
 * list, so collectors run outside it and must themselves cope with concurrent scrapes. Latency
 * histograms count each observation in a single bucket through relaxed atomics, and the running
 * totals that the text format wants are made when a sample is taken.
 */
#include "telemetry/metrics.hpp"

#include <charconv>
#include <cmath>
#include <unordered_map>

namespace zarvex::telemetry {

namespace {

class FunctionCollector : public MetricsCollector {
public:
    explicit FunctionCollector(std::function<void(std::vector<MetricSample>&)> fn) : fn_(std::move(fn)) {}
    // Runs on the thread that takes the snapshot. An empty function is not caught when the
    // collector is made; it throws std::bad_function_call here.
    void collect(std::vector<MetricSample>& out) const override { fn_(out); }

private:
    std::function<void(std::vector<MetricSample>&)> fn_;
};

// A raw newline would end the HELP line early, and a backslash is doubled so that a literal
// backslash followed by n stays distinct from an escaped newline.
void append_help_text(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

// Unlike help text, the value stands between double quotes, so a quote must be escaped too or it
// would close the value.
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
    if (name.empty()) {
        out += '_';
        return;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // A digit is allowed except in first place: "http.route" becomes "http_route", and "2xx"
        // becomes "_xx".
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        out += ok ? c : '_';
    }
}

// The extra label goes last and serves the histogram's "le" bound; its name is written as it
// stands, its value escaped. With label a="x" and bound 5 the result is {a="x",le="5"}. With no
// labels at all the braces are left out.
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
    // The counts are printed as they come, so the sample must already hold cumulative ones in
    // ascending order of bound.
    for (const auto& [bound, n] : s.buckets) {
        out += s.name;
        out += "_bucket";
        append_labels(out, s.labels, "le", format_sample_value(bound));
        out += ' ';
        out += std::to_string(n);
        out += '\n';
    }
    // The +Inf bucket covers every observation, so it is written from the total count and equals
    // the _count line below.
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

MetricSample scalar_sample(MetricKind kind, std::string_view name, std::string_view help, double value) {
    MetricSample s;
    s.kind = kind;
    s.name = std::string(name);
    s.help = std::string(help);
    s.value = value;
    return s;
}

std::shared_ptr<const MetricsCollector> make_collector(std::function<void(std::vector<MetricSample>&)> collect) {
    return std::make_shared<FunctionCollector>(std::move(collect));
}

void MetricsRegistry::add(std::shared_ptr<const MetricsCollector> collector) {
    if (!collector) return;
    std::lock_guard lock(mu_);
    collectors_.push_back(std::move(collector));
}

std::vector<MetricSample> MetricsRegistry::snapshot() const {
    std::vector<std::shared_ptr<const MetricsCollector>> collectors;
    {
        std::lock_guard lock(mu_);
        // Copying the pointers keeps the collectors alive after the lock is released, and lets a
        // slow collector run without blocking add. A collector added meanwhile appears in the next
        // snapshot.
        collectors = collectors_;
    }
    std::vector<MetricSample> out;
    out.reserve(128);
    for (const auto& c : collectors) c->collect(out);
    return out;
}

std::string render_metrics_page(const MetricsRegistry& registry) { return render_prometheus(registry.snapshot()); }

void LatencyHistogram::observe(std::uint32_t ms) {
    for (std::size_t i = 0; i < kLatencyBucketsMs.size(); ++i) {
        // The bounds ascend, so the first match is the tightest: 30 ms raises the bucket of 50 and
        // no other.
        if (ms <= kLatencyBucketsMs[i]) {
            buckets[i].fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    sum.fetch_add(ms, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
}

MetricSample latency_histogram_sample(const MetricInfo& info, std::string_view label_name, std::string_view label_value,
                                      const LatencyHistogram& h) {
    MetricSample s;
    s.kind = MetricKind::histogram;
    s.name = std::string(info.name);
    s.help = std::string(info.help);
    s.labels.emplace_back(std::string(label_name), std::string(label_value));
    // Turns per-bucket counts into running totals: observations of 3 and 30 ms give 0 at bounds 1
    // and 2, 1 from 5 to 25, and 2 from 50 upward.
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

std::string format_sample_value(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // The limit lies just under the largest long long, about 9.22e18, because casting a larger
    // double would be undefined. So 250.0 prints as "250", while 0.5 and 1e19 go on to to_chars.
    if (v == std::floor(v) && std::fabs(v) < 9.2e18) {
        return std::to_string(static_cast<long long>(v));
    }
    // The shortest form of a double takes far fewer than 64 characters, so the conversion cannot
    // run out of room.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

void append_prometheus(std::string& out, const std::vector<MetricSample>& samples) {
    // Group by name, keeping the order in which names first appear.
    std::vector<std::vector<const MetricSample*>> groups;
    // The keys and the grouped pointers borrow from the samples, which must stay unchanged until
    // the page is written.
    std::unordered_map<std::string_view, std::size_t> index;
    for (const MetricSample& s : samples) {
        // The index offered is that of the group about to be added; a known name keeps its old
        // one. Names a, b, a give the groups a, a and b.
        auto [it, inserted] = index.emplace(s.name, groups.size());
        if (inserted) groups.emplace_back();
        groups[it->second].push_back(&s);
    }
    for (const auto& group : groups) {
        // Help and type come from the first sample of the name; the help of later ones is not
        // printed.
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
    // A rough size per sample to limit regrowth, not a cap; a histogram sample spans many lines
    // and can take more.
    out.reserve(samples.size() * 96);
    append_prometheus(out, samples);
    return out;
}

}  // namespace zarvex::telemetry
