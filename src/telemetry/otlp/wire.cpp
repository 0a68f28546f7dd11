/*
 * Translates span records, log items and metric samples into OTLP protobuf export requests. Each
 * encode function builds one request with a single resource entry and copies the batch into it;
 * spans and metrics share one fixed scope, while logs get a scope per target. The result is
 * returned as the base Message type, and the gRPC transport casts it back, so it must go to the
 * transport of the same signal. No state is kept between calls, and the inputs are only read. Data
 * that does not fit the format is clamped, converted or left out, and no error is reported.
 */
#include "telemetry/otlp/wire.hpp"

#include <cmath>
#include <map>

namespace zarvex::telemetry::otlp {

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace metrics = opentelemetry::proto::metrics::v1;

constexpr const char* kScopeName = "zarvex";

// A time before 1970 gives 0, because a negative count cast to unsigned would wrap to a date in
// the far future.
std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

void add_text(google::protobuf::RepeatedPtrField<common::KeyValue>* out, const std::string& key,
              const std::string& value) {
    auto* kv = out->Add();
    kv->set_key(key);
    kv->mutable_value()->set_string_value(value);
}

void fill_resource(opentelemetry::proto::resource::v1::Resource* r, const ResourceAttributes& attrs) {
    for (const auto& [k, v] : attrs) add_text(r->mutable_attributes(), k, v);
}

// An empty (monostate) value matches no branch and leaves v unset; encode_spans filters those out
// beforehand. A new alternative in FieldValue needs its own branch here, or it would be dropped
// silently.
void set_value(common::AnyValue* v, const FieldValue& f) {
    std::visit(
        [v](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                v->set_bool_value(x);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                v->set_int_value(x);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                // OTLP integers are signed; larger values go as text rather than wrap.
                if (x > static_cast<std::uint64_t>(INT64_MAX)) v->set_string_value(std::to_string(x));
                else v->set_int_value(static_cast<std::int64_t>(x));
            } else if constexpr (std::is_same_v<T, double>) {
                v->set_double_value(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                v->set_string_value(x);
            }
        },
        f);
}

// The first field of that name decides. If it holds something other than text the result is null,
// as if it were absent. The pointer refers into the record and is valid only as long as that field
// is.
const std::string* text_field(const SpanRecord& s, std::string_view name) {
    for (const auto& f : s.fields)
        if (f.name == name) return std::get_if<std::string>(&f.value);
    return nullptr;
}

// A field that is present but empty counts as having no value, so an "error.type" that was
// declared and never filled does not mark a span as failed.
bool has_value(const SpanRecord& s, std::string_view name) {
    for (const auto& f : s.fields)
        if (f.name == name) return !std::holds_alternative<std::monostate>(f.value);
    return false;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The span-kind and status conventions of `otel.*` fields; the server spans of both planes
// are server spans without saying so.
trace::Span::SpanKind span_kind(const SpanRecord& s) {
    // An explicit kind wins over the span's name. An unlisted one, such as "producer", falls
    // through to the name test below.
    if (const std::string* k = text_field(s, "otel.kind")) {
        const std::string v = lower(*k);
        if (v == "client") return trace::Span::SPAN_KIND_CLIENT;
        if (v == "server") return trace::Span::SPAN_KIND_SERVER;
        if (v == "internal") return trace::Span::SPAN_KIND_INTERNAL;
    }
    if (s.name == span_names::gateway_request || s.name == span_names::control_request)
        return trace::Span::SPAN_KIND_SERVER;
    return trace::Span::SPAN_KIND_INTERNAL;
}

// These fields steer the span's own name, kind and status, so encode_spans keeps them out of the
// attributes. A further convention field has to be added here too, or it would be sent twice.
bool is_convention_field(std::string_view name) {
    return name == "otel.name" || name == "otel.kind" || name == "otel.status_code" || name == "otel.status_message";
}

}  // namespace

std::unique_ptr<google::protobuf::Message> encode_spans(const ResourceAttributes& resource,
                                                        const std::vector<SpanRecord>& spans) {
    auto req = std::make_unique<pb_trace::ExportTraceServiceRequest>();
    auto* rs = req->add_resource_spans();
    fill_resource(rs->mutable_resource(), resource);
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name(kScopeName);
    for (const SpanRecord& s : spans) {
        auto* out = ss->add_spans();
        // Ids are passed as raw bytes with their length, not as hex text, so a zero byte inside
        // does not cut them short.
        out->set_trace_id(s.context.trace_id.data(), s.context.trace_id.size());
        out->set_span_id(s.context.span_id.data(), s.context.span_id.size());
        if (!s.context.trace_state.empty()) out->set_trace_state(s.context.trace_state);
        // A root span has no parent, and the field is then left unset.
        if (s.parent_span_id) out->set_parent_span_id(s.parent_span_id->data(), s.parent_span_id->size());
        const std::string* name = text_field(s, "otel.name");
        // "otel.name" replaces the recorded name only when it holds non-empty text.
        out->set_name(name && !name->empty() ? *name : s.name);
        out->set_kind(span_kind(s));
        out->set_start_time_unix_nano(unix_nanos(s.start_time));
        out->set_end_time_unix_nano(unix_nanos(s.end_time));
        for (const auto& f : s.fields) {
            if (std::holds_alternative<std::monostate>(f.value) || is_convention_field(f.name)) continue;
            auto* kv = out->add_attributes();
            kv->set_key(f.name);
            set_value(kv->mutable_value(), f.value);
        }
        const std::string* status = text_field(s, "otel.status_code");
        const std::string code = status ? lower(*status) : "";
        // An explicit status code takes precedence over the error type. With "error.type" set, a
        // missing code gives ERROR, "ok" gives OK, and an unrecognised code such as "unset" leaves
        // the status unset.
        if (code == "error" || (code.empty() && has_value(s, "error.type"))) {
            out->mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
            // The message is copied for errors only; with any other status it is dropped.
            if (const std::string* m = text_field(s, "otel.status_message")) out->mutable_status()->set_message(*m);
        } else if (code == "ok") {
            out->mutable_status()->set_code(trace::Status::STATUS_CODE_OK);
        }
    }
    return req;
}

std::unique_ptr<google::protobuf::Message> encode_logs(const ResourceAttributes& resource,
                                                       const std::vector<LogItem>& items) {
    auto req = std::make_unique<pb_logs::ExportLogsServiceRequest>();
    auto* rl = req->add_resource_logs();
    fill_resource(rl->mutable_resource(), resource);
    // One scope per target, in the order targets first appear.
    std::map<std::string, logs::ScopeLogs*, std::less<>> scopes;
    // Taken once, so every record of the batch carries the same observed time: that of encoding,
    // not of the event.
    const auto observed = unix_nanos(std::chrono::system_clock::now());
    for (const LogItem& item : items) {
        auto it = scopes.find(item.target);
        if (it == scopes.end()) {
            // The map may keep this pointer because a repeated message field does not move its
            // elements when more are added. The map only finds scopes by target; their order in
            // the request comes from these additions.
            auto* sl = rl->add_scope_logs();
            sl->mutable_scope()->set_name(item.target);
            it = scopes.emplace(item.target, sl).first;
        }
        auto* rec = it->second->add_log_records();
        rec->set_time_unix_nano(unix_nanos(item.time));
        rec->set_observed_time_unix_nano(observed);
        switch (item.level) {
            case core::LogLevel::Trace: rec->set_severity_number(logs::SEVERITY_NUMBER_TRACE); rec->set_severity_text("TRACE"); break;
            case core::LogLevel::Debug: rec->set_severity_number(logs::SEVERITY_NUMBER_DEBUG); rec->set_severity_text("DEBUG"); break;
            case core::LogLevel::Info: rec->set_severity_number(logs::SEVERITY_NUMBER_INFO); rec->set_severity_text("INFO"); break;
            case core::LogLevel::Warn: rec->set_severity_number(logs::SEVERITY_NUMBER_WARN); rec->set_severity_text("WARN"); break;
            // Off is a threshold and not a severity of its own, so an item carrying it is sent as
            // an error.
            case core::LogLevel::Error:
            case core::LogLevel::Off: rec->set_severity_number(logs::SEVERITY_NUMBER_ERROR); rec->set_severity_text("ERROR"); break;
        }
        rec->mutable_body()->set_string_value(item.message);
        for (const auto& [k, v] : item.fields) add_text(rec->mutable_attributes(), k, v);
    }
    return req;
}

std::unique_ptr<google::protobuf::Message> encode_metrics(const ResourceAttributes& resource,
                                                          const std::vector<MetricSample>& samples,
                                                          std::chrono::system_clock::time_point start,
                                                          std::chrono::system_clock::time_point now) {
    auto req = std::make_unique<pb_metrics::ExportMetricsServiceRequest>();
    auto* rm = req->add_resource_metrics();
    fill_resource(rm->mutable_resource(), resource);
    auto* sm = rm->add_scope_metrics();
    sm->mutable_scope()->set_name(kScopeName);
    // start is the moment the cumulative counts began and now the moment of reading. All points of
    // the request share them.
    const std::uint64_t start_ns = unix_nanos(start), now_ns = unix_nanos(now);
    std::map<std::string, metrics::Metric*, std::less<>> by_name;
    for (const MetricSample& s : samples) {
        auto it = by_name.find(s.name);
        if (it == by_name.end()) {
            auto* m = sm->add_metrics();
            m->set_name(s.name);
            // Help text, unit and kind come from the first sample of a name; later samples only
            // add data points.
            m->set_description(s.help);
            m->set_unit(s.unit);
            switch (s.kind) {
                case MetricKind::counter:
                    m->mutable_sum()->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
                    m->mutable_sum()->set_is_monotonic(true);
                    break;
                // Called for its effect: it selects the gauge member of the metric's oneof, which
                // the has_gauge test below relies on.
                case MetricKind::gauge: m->mutable_gauge(); break;
                case MetricKind::histogram:
                    m->mutable_histogram()->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
                    break;
            }
            it = by_name.emplace(s.name, m).first;
        }
        metrics::Metric* m = it->second;
        // Both sides are checked because calling mutable_histogram on a metric of another kind
        // would switch its oneof and discard the points already added.
        if (m->has_histogram() && s.kind == MetricKind::histogram) {
            auto* dp = m->mutable_histogram()->add_data_points();
            for (const auto& [k, v] : s.labels) add_text(dp->mutable_attributes(), k, v);
            dp->set_start_time_unix_nano(start_ns);
            dp->set_time_unix_nano(now_ns);
            dp->set_count(s.count);
            dp->set_sum(s.sum);
            // Samples carry cumulative bucket counts, while OTLP wants the count of each bucket
            // alone. Bounds 1, 5, 10 with cumulative 3, 7, 7 and a total of 9 give 3, 4, 0 and,
            // after the loop, 2. The buckets must come in ascending order of bound.
            std::uint64_t below = 0;
            for (const auto& [bound, cumulative] : s.buckets) {
                dp->add_explicit_bounds(bound);
                // If a cumulative count drops, the unsigned difference would wrap, so the bucket
                // gets 0 and below keeps its maximum: 3, 2, 6 gives 3, 0, 3.
                dp->add_bucket_counts(cumulative >= below ? cumulative - below : 0);
                below = std::max(below, cumulative);
            }
            // The bucket above the last bound, which makes one more count than there are bounds,
            // as the format requires. It is 0 if the total lags behind the buckets.
            dp->add_bucket_counts(s.count >= below ? s.count - below : 0);
            continue;
        }
        metrics::NumberDataPoint* dp = nullptr;
        if (m->has_sum() && s.kind == MetricKind::counter) dp = m->mutable_sum()->add_data_points();
        else if (m->has_gauge() && s.kind == MetricKind::gauge) dp = m->mutable_gauge()->add_data_points();
        else continue;  // a name reused with another kind: the first kind wins
        for (const auto& [k, v] : s.labels) add_text(dp->mutable_attributes(), k, v);
        // A gauge is a reading at one moment, so only counters get a start time here.
        if (s.kind == MetricKind::counter) dp->set_start_time_unix_nano(start_ns);
        dp->set_time_unix_nano(now_ns);
        // Whole numbers go as integers: 3.0 is sent as 3, 2.5 as a double. The limit lies just
        // under the largest signed 64-bit value, so the cast cannot overflow. NaN fails the first
        // test and infinity the second, so both stay doubles.
        if (s.value == std::floor(s.value) && std::fabs(s.value) < 9.2e18) dp->set_as_int(static_cast<std::int64_t>(s.value));
        else dp->set_as_double(s.value);
    }
    return req;
}

}  // namespace zarvex::telemetry::otlp
