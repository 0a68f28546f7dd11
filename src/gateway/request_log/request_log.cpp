#include "gateway/request_log/request_log.hpp"

#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/config/server_records.hpp"
#include "core/text/ascii.hpp"
#include "core/json/writer.hpp"
#include "core/text/utf8.hpp"
#include "gateway/request_log/redaction.hpp"

namespace zarvex::gateway::request_log {

namespace {

bool redact_value(nlohmann::json& v, const std::vector<std::string>& names) {
    bool changed = false;
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string& key = it.key();
            const bool hit = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return core::text::ascii_iequals(n, key); });
            if (hit) {
                it.value() = "[REDACTED]";
                changed = true;
            } else {
                changed |= redact_value(it.value(), names);
            }
        }
    } else if (v.is_array()) {
        for (auto& e : v) changed |= redact_value(e, names);
    }
    return changed;
}

// 64-bit FNV-1a: a fixed, well-spread hash so that the sampling decision is the same in
// every process and every release.
std::uint64_t fnv1a64(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

using core::json::TextWriter;

}  // namespace

const std::shared_ptr<const std::vector<std::string>>& default_payload_redact_fields() {
    // Never freed, and held without a use count: every row starts with this list, and a
    // copy that counts would cost two atomic operations per row.
    static const auto* fields = new std::vector<std::string>(core::config::default_redact_fields());
    static const std::shared_ptr<const std::vector<std::string>> shared(std::shared_ptr<void>(), fields);
    return shared;
}

RequestLogRow new_request_log_row() { return RequestLogRow{}; }

std::string capture_payload(std::string_view body, std::size_t max_bytes, const std::vector<std::string>& redact_fields) {
    std::string text;
    if (!redact_fields.empty()) {
        nlohmann::json v = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
        if (!v.is_discarded() && v.is_structured() && redact_value(v, redact_fields)) {
            text = core::json::to_text(v);
        }
    }
    if (text.empty()) text = core::text::to_utf8_lossy(body);
    const std::string_view kept = core::text::cut_at_char_boundary(text, max_bytes);
    if (kept.size() != text.size()) text.resize(kept.size());
    return text;
}

bool sample_request(std::string_view request_id, double rate) {
    if (!(rate > 0)) return false;  // also NaN
    if (rate >= 1) return true;
    // The top 53 bits as a fraction in [0, 1).
    const double f = static_cast<double>(fnv1a64(request_id) >> 11) * (1.0 / 9007199254740992.0);
    return f < rate;
}

void append_request_log_line(std::string& out, const RequestLogRow& r) {
    TextWriter w;
    w.begin_object();
    w.key("request_id").string(r.request_id);
    w.key("trace_id").string(r.trace_id);
    w.key("org_id").string(r.org_id);
    w.key("team_id").string(r.team_id);
    w.key("project_id").string(r.project_id);
    w.key("virtual_key_id").string(r.virtual_key_id);
    w.key("business_unit_id").string(r.business_unit_id);
    w.key("customer_id").string(r.customer_id);
    w.key("model").string(r.model);
    w.key("provider").string(r.provider);
    w.key("target").string(r.target);
    w.key("variant").string(r.variant);
    w.key("status").u64(r.status);
    w.key("stream").boolean(r.stream);
    w.key("cache_hit").boolean(r.cache_hit);
    w.key("cache_read_tokens").u64(r.cache_read_tokens);
    w.key("cache_write_tokens").u64(r.cache_write_tokens);
    w.key("prompt_tokens").u64(r.prompt_tokens);
    w.key("completion_tokens").u64(r.completion_tokens);
    w.key("total_tokens").u64(r.total_tokens);
    // The column is not nullable: a cost that is not a finite number is stored as 0.
    w.key("cost_usd").f64(std::isfinite(r.cost_usd) ? r.cost_usd : 0.0);
    w.key("unpriced").boolean(r.unpriced);
    w.key("latency_ms").u64(r.latency_ms);
    w.key("ttft_ms").u64(r.ttft_ms);
    w.key("error").string(r.error);
    w.end_object();
    out += w.text();
    out += '\n';
}

bool has_payload(const RequestLogRow& r) {
    return r.capture_payloads && (r.request_payload.has_value() || r.response_payload.has_value());
}

void append_request_payload_line(std::string& out, const RequestLogRow& r) {
    TextWriter w;
    w.begin_object();
    w.key("request_id").string(r.request_id);
    w.key("request_payload").string(r.request_payload.value_or(std::string()));
    w.key("response_payload").string(r.response_payload.value_or(std::string()));
    w.end_object();
    out += w.text();
    out += '\n';
}

std::optional<PassiveHealthObservation> passive_health_observation(const RequestLogRow& row) {
    if (row.provider.empty() || row.target.empty()) return std::nullopt;
    // A client that went away tells nothing about the provider's health.
    if (row.status == kClientDisconnectStatus) return std::nullopt;
    PassiveHealthObservation o;
    o.target_id = row.target;
    o.provider = row.provider;
    if (row.status != 0) o.status_code = row.status;
    o.latency_ms = row.latency_ms;
    if (row.status >= 200 && row.status <= 299) {
        o.outcome = "ok";
    } else if (row.error_kind == RequestErrorKind::timeout) {
        o.outcome = "timeout";
        o.error_kind = "timeout";
    } else {
        o.outcome = "error";
        if (row.status == 429) o.error_kind = "rate_limited";
        else if (row.status >= 500) o.error_kind = "upstream_error";
        else if (row.status >= 1) o.error_kind = "error";
        else o.error_kind = "connect_error";
    }
    return o;
}

RequestLogSink RequestLogSink::disabled(std::shared_ptr<metrics::GatewayMetrics> metrics) {
    return RequestLogSink(std::move(metrics), nullptr);
}

bool RequestLogSink::enqueue(RequestLogRow&& row) const {
    if (!sender_) return false;
    if (sender_->try_send(std::move(row))) return true;
    if (metrics_) metrics_->inc(metrics::Counter::logs_dropped_total);
    return false;
}

void record_request_outcome(const RequestLogSink& sink, RequestLogRow&& row) {
    if (metrics::GatewayMetrics* m = sink.metrics().get()) {
        metrics::record_keyed_histograms(*m, row.provider, row.model, row.latency_ms, row.ttft_ms, row.completion_tokens);
        const bool success = row.status >= 200 && row.status <= 299;
        if (!row.provider.empty() && !row.target.empty()) metrics::record_keyed_outcome(*m, row.provider, row.target, success);
        if (!row.variant.empty()) metrics::record_variant_outcome(*m, row.model, row.variant, success);
    }
    if (sink.health_publisher()) {
        if (auto obs = passive_health_observation(row)) sink.health_publisher()(*obs);
    }
    if (!sink.enabled() || !sample_request(row.request_id, row.sample_rate)) return;
    // Error texts can quote URLs with credentials in them; none reaches storage.
    row.error = redact_credentials(row.error);
    sink.enqueue(std::move(row));
}

void log_on_disconnect(const RequestLogSink& sink, RequestLogRow row, std::chrono::steady_clock::time_point start) {
    row.status = kClientDisconnectStatus;
    if (row.error.empty()) row.error = std::string(kClientDisconnected);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    row.latency_ms = ms <= 0 ? 0 : ms > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
    if (sink.metrics()) sink.metrics()->inc(metrics::Counter::client_disconnects_total);
    record_request_outcome(sink, std::move(row));
}

RequestLogGuard::~RequestLogGuard() {
    if (row_ && sink_) {
        try {
            log_on_disconnect(*sink_, *row_, start_);
        } catch (...) {
            // A destructor must not throw; losing one row is the lesser harm.
        }
    }
}

}  // namespace zarvex::gateway::request_log
