/*
 * Turns environment variables into the OTLP exporters' settings, and holds the header and endpoint
 * parsers that go with them. otlp_settings_from_env reads the batching and the metric interval
 * first and then, only when telemetry is enabled, builds the settings of each signal, whose own
 * variables win over the common ones. Apart from headers, values pass through non_empty or
 * env_number, so a blank variable or a malformed number falls back to the next source or the
 * default and raises no error. The functions keep no state, and the environment comes in as a
 * lookup.
 */
#include "telemetry/otlp/settings.hpp"

#include <charconv>

#include "core/text/whitespace.hpp"
#include "net/http_client/url.hpp"

namespace zarvex::telemetry::otlp {

namespace {

using core::text::trim;
using net::percent_decode;

// A variable holding only white space counts as unset, so a blank signal variable still lets the
// common one apply.
std::optional<std::string> non_empty(const core::EnvLookup& env, const std::string& name) {
    auto v = env(name);
    if (!v) return std::nullopt;
    std::string t(trim(*v));
    if (t.empty()) return std::nullopt;
    return t;
}

std::string upper_name(Signal s) {
    switch (s) {
        case Signal::traces: return "TRACES";
        case Signal::logs: return "LOGS";
        case Signal::metrics: return "METRICS";
    }
    return "";
}

// A whole non-negative number of milliseconds; none when absent or malformed.
std::optional<std::uint64_t> env_number(const core::EnvLookup& env, const std::string& name) {
    auto v = non_empty(env, name);
    if (!v) return std::nullopt;
    std::uint64_t out = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    // The whole text must be one number: "10s" stops before the end, "-5" does not parse as
    // unsigned, and a value past 64 bits is out of range, so each gives none.
    if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
    return out;
}

std::optional<SignalSettings> signal_settings(const core::EnvLookup& env, Signal signal) {
    const std::string up = upper_name(signal);
    const std::string prefix = "OTEL_EXPORTER_OTLP_";
    auto own_endpoint = non_empty(env, prefix + up + "_ENDPOINT");
    auto common_endpoint = non_empty(env, prefix + "ENDPOINT");
    if (!own_endpoint && !common_endpoint) return std::nullopt;

    SignalSettings s;
    s.signal = signal;
    auto proto = non_empty(env, prefix + up + "_PROTOCOL");
    if (!proto) proto = non_empty(env, prefix + "PROTOCOL");
    s.protocol = proto && proto->rfind("http", 0) == 0 ? Protocol::http_protobuf : Protocol::grpc;

    if (own_endpoint) {
        s.endpoint = *own_endpoint;
    } else {
        s.endpoint = *common_endpoint;
        if (s.protocol == Protocol::http_protobuf) {
            while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
            s.endpoint += "/v1/";
            s.endpoint += signal_name(signal);
        }
    }
    if (auto h = env(prefix + "HEADERS")) s.headers = parse_otlp_headers(*h);
    // The signal's headers are merged over the common ones: common "a=1,b=2" with signal "b=3,c=4"
    // gives a=1, b=3, c=4. Keys are compared exactly as written.
    if (auto h = env(prefix + up + "_HEADERS")) {
        for (auto& [k, v] : parse_otlp_headers(*h)) {
            bool replaced = false;
            for (auto& [k0, v0] : s.headers) {
                if (k0 == k) { v0 = v; replaced = true; }
            }
            if (!replaced) s.headers.emplace_back(std::move(k), std::move(v));
        }
    }
    // A malformed signal timeout falls back to the common one. A signal timeout of 0 does parse,
    // so the common one is not read and the default stays.
    auto timeout = env_number(env, prefix + up + "_TIMEOUT");
    if (!timeout) timeout = env_number(env, prefix + "TIMEOUT");
    if (timeout && *timeout > 0) s.timeout = std::chrono::milliseconds(*timeout);
    return s;
}

void batch_from_env(const core::EnvLookup& env, const std::string& prefix, BatchSettings& b) {
    if (auto v = env_number(env, prefix + "SCHEDULE_DELAY"); v && *v > 0) b.delay = std::chrono::milliseconds(*v);
    if (auto v = env_number(env, prefix + "MAX_QUEUE_SIZE"); v && *v > 0) b.max_queue = *v;
    if (auto v = env_number(env, prefix + "MAX_EXPORT_BATCH_SIZE"); v && *v > 0) b.max_batch = *v;
    // A batch larger than the queue could never fill: a queue of 100 with the default batch of 512
    // gives a batch of 100.
    if (b.max_batch > b.max_queue) b.max_batch = b.max_queue;
}

}  // namespace

std::string_view signal_name(Signal s) {
    switch (s) {
        case Signal::traces: return "traces";
        case Signal::logs: return "logs";
        case Signal::metrics: return "metrics";
    }
    return "";
}

std::vector<std::pair<std::string, std::string>> parse_otlp_headers(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        // Trimming comes before percent-decoding, so an encoded space or comma in a value
        // survives.
        std::string_view entry = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // Only the first '=' splits, so a value may itself contain or end in '='.
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = percent_decode(trim(entry.substr(0, eq)));
        if (key.empty()) continue;
        out.emplace_back(std::move(key), percent_decode(trim(entry.substr(eq + 1))));
    }
    return out;
}

std::pair<std::string, bool> grpc_target(std::string_view endpoint) {
    bool tls = false;
    if (endpoint.rfind("https://", 0) == 0) {
        tls = true;
        endpoint.remove_prefix(8);
    } else if (endpoint.rfind("http://", 0) == 0) {
        endpoint.remove_prefix(7);
    }
    if (auto slash = endpoint.find('/'); slash != std::string_view::npos) endpoint = endpoint.substr(0, slash);
    return {std::string(endpoint), tls};
}

std::string display_endpoint(std::string_view endpoint) {
    const auto scheme = endpoint.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto end = endpoint.find_first_of("/?#", start);
    const auto at = endpoint.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(endpoint);
    return std::string(endpoint.substr(0, start)) + "***" + std::string(endpoint.substr(start + at));
}

OtlpSettings otlp_settings_from_env(const core::EnvLookup& env) {
    OtlpSettings s;
    // Read before the enabled check, so these values are filled in even when no signal is.
    batch_from_env(env, "OTEL_BSP_", s.span_batch);
    batch_from_env(env, "OTEL_BLRP_", s.log_batch);
    if (auto v = env_number(env, "OTEL_METRIC_EXPORT_INTERVAL"); v && *v > 0)
        s.metric_interval = std::chrono::milliseconds(*v);
    if (!telemetry_enabled(env)) return s;
    s.traces = signal_settings(env, Signal::traces);
    s.logs = signal_settings(env, Signal::logs);
    s.metrics = signal_settings(env, Signal::metrics);
    return s;
}

}  // namespace zarvex::telemetry::otlp
