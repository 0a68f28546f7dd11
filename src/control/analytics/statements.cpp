/*
 * Builds the SQL behind the analytics and uptime routes. Each row of kRoutes ties a path to its
 * query fields and a builder; serve_analytics calls that builder with the parsed values and gets
 * back a statement or a refusal message. Builders splice in fragments chosen from the tables here,
 * and with_window puts the shared time condition between a head and a tail. Free text from the
 * request goes into named parameters, which windowed starts with since and until. There is no
 * mutable state, so builders can run concurrently.
 */
#include "control/analytics/statements.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/number_text.hpp"

namespace zarvex::control {

namespace http = net::http;
using http::QueryField;
using http::QueryKind;
using http::QueryValues;

namespace {

// ---------------------------------------------------------------- query records

constexpr std::array<QueryField, 3> kAnalyticsQuery = {{
    {"since", QueryKind::String},
    {"until", QueryKind::String},
    {"bucket", QueryKind::String},
}};
constexpr std::array<QueryField, 4> kUptimeQuery = {{
    {"since", QueryKind::String},
    {"until", QueryKind::String},
    {"bucket", QueryKind::String},
    {"sla", QueryKind::Float},
}};
constexpr std::array<QueryField, 4> kAttributionQuery = {{
    {"since", QueryKind::String},
    {"until", QueryKind::String},
    {"dimension", QueryKind::String},
    {"include_unattributed", QueryKind::Boolean},
}};
constexpr std::array<QueryField, 7> kInvocationsQuery = {{
    {"since", QueryKind::String},
    {"until", QueryKind::String},
    {"model", QueryKind::String},
    {"key", QueryKind::String},
    {"status", QueryKind::String},
    {"limit", QueryKind::Unsigned},
    {"offset", QueryKind::Unsigned},
}};
// These two fill the {limit:UInt32} and {offset:UInt32} placeholders, so a larger value has to be
// refused before the builder runs.
constexpr std::array<std::string_view, 2> kInvocationsU32 = {"limit", "offset"};

// ---------------------------------------------------------------- fixed choices

struct Choice {
    // What the request writes, as opposed to `text`, the SQL fragment pasted into the statement.
    std::string_view value;
    std::string_view text;
};

// The text chosen by `value`; `fallback` when the parameter is absent; none for any other
// value (matched byte for byte).
template <std::size_t N>
std::optional<std::string_view> choose(const std::array<Choice, N>& table, std::optional<std::string_view> value,
                                       std::string_view fallback) {
    // The fallback is returned without a lookup, so callers pass SQL text such as "toStartOfDay",
    // not the key "day". A present but empty value is looked up like any other and finds no row.
    if (!value) return fallback;
    for (const auto& c : table)
        if (c.value == *value) return c.text;
    return std::nullopt;
}

// Each text is a bare function name, since the builders append "(ts)" to it. A new bucket also has
// to be added to kBucketMessage.
constexpr std::array<Choice, 4> kBuckets = {{
    {"hour", "toStartOfHour"},
    {"day", "toStartOfDay"},
    {"week", "toStartOfWeek"},
    {"month", "toStartOfMonth"},
}};
constexpr std::string_view kBucketMessage = "bucket must be one of hour|day|week|month";

constexpr std::array<Choice, 2> kDimensions = {{
    {"business_unit", "business_unit_id"},
    {"customer", "customer_id"},
}};

// "all" maps to the always-true condition 1, so the "and" before it still has an operand. Status
// 399 counts as success and 400 as error; a row with status 0 appears only under "all".
constexpr std::array<Choice, 3> kOutcomes = {{
    {"all", "1"},
    {"success", "status > 0 and status < 400"},
    {"error", "status >= 400"},
}};

// Pairs the SQL with the two parameters that WINDOW_PREDICATE refers to; a statement sent without
// them would have unfilled placeholders.
AnalyticsStatement windowed(const QueryValues& q, std::string sql) {
    return {std::move(sql), window_params(q.string("since"), q.string("until"))};
}

// Nothing is inserted between the pieces: the head must end in "where " and the tail must start
// with a space. The predicate is a bare "a and b", so a tail that adds a top-level "or" would let
// rows from outside the window in.
std::string with_window(std::string_view head, std::string_view tail) {
    std::string sql(head);
    sql += WINDOW_PREDICATE;
    sql += tail;
    return sql;
}

// ---------------------------------------------------------------- usage and cost

StatementOrRefusal summary_statement(const QueryValues& q) {
    // Without a group by, the whole window is aggregated into one row. uniqIf counts the distinct
    // models among unpriced requests, while countIf counts the requests themselves.
    return windowed(q, with_window("select count() as requests, sum(total_tokens) as tokens, sum(prompt_tokens) as "
                                   "prompt_tokens, sum(completion_tokens) as completion_tokens, round(sum(cost_usd), "
                                   "6) as cost_usd, countIf(unpriced = 1) as unpriced_requests, uniqIf(model, "
                                   "unpriced = 1) as unpriced_models, countIf(status >= 400) as errors, "
                                   "round(avg(latency_ms), 1) as avg_latency_ms from request_logs where ",
                                   " format JSON"));
}

StatementOrRefusal timeseries_statement(const QueryValues& q) {
    auto fn = choose(kBuckets, q.string("bucket"), "toStartOfDay");
    if (!fn) return std::string(kBucketMessage);
    std::string head = "select ";
    head += *fn;
    // With bucket=hour this becomes "toStartOfHour(ts) as bucket". Periods without requests yield
    // no row, so a reader of the series must fill the gaps.
    head += "(ts) as bucket, count() as requests, sum(total_tokens) as tokens, round(sum(cost_usd), 6) as cost_usd "
            "from request_logs where ";
    return windowed(q, with_window(head, " group by bucket order by bucket format JSON"));
}

StatementOrRefusal by_model_statement(const QueryValues& q) {
    return windowed(q, with_window("select model, count() as requests, sum(total_tokens) as tokens, "
                                   "round(sum(cost_usd), 6) as cost_usd, countIf(unpriced = 1) as unpriced_requests, "
                                   "countIf(status >= 400) as errors, round(quantile(0.5)(latency_ms), 1) as "
                                   "p50_latency_ms, round(quantile(0.95)(latency_ms), 1) as p95_latency_ms from "
                                   "request_logs where ",
                                   " group by model order by cost_usd desc format JSON"));
}

StatementOrRefusal by_attribution_statement(const QueryValues& q) {
    auto column = choose(kDimensions, q.string("dimension"), "business_unit_id");
    if (!column) return std::string("dimension must be one of business_unit|customer");
    std::string head = "select ";
    head += *column;
    head += " as id, count() as requests, sum(total_tokens) as tokens, sum(prompt_tokens) as prompt_tokens, "
            "sum(completion_tokens) as completion_tokens, round(sum(cost_usd), 6) as cost_usd, countIf(status >= 400) "
            "as errors from request_logs where ";
    std::string tail = " group by id having ";
    // The having clause is always written and only its condition varies: 1 keeps every group,
    // notEmpty(id) drops the one that collects requests without an id.
    tail += q.boolean("include_unattributed").value_or(false) ? "1" : "notEmpty(id)";
    tail += " order by cost_usd desc format JSON";
    return windowed(q, with_window(head, tail));
}

// ---------------------------------------------------------------- invocations

StatementOrRefusal invocations_statement(const QueryValues& q) {
    auto outcome = choose(kOutcomes, q.string("status"), "1");
    if (!outcome) return std::string("status must be one of all|error|success");
    std::uint64_t limit = 50;
    // The page size is forced into 1 to 200: absent gives 50, 0 gives 1 and 500 gives 200.
    if (auto l = q.unsigned_integer("limit")) limit = *l == 0 ? 1 : std::min<std::uint64_t>(*l, 200);
    const std::uint64_t offset = q.unsigned_integer("offset").value_or(0);

    // The subquery reduces request_payloads to one row per request_id, taking the payloads with
    // the latest ts, so the join cannot multiply log rows. The left join keeps requests that have
    // no payload. The model and key conditions accept every row when their parameter is empty.
    std::string sql = with_window(
        "select ts, request_id, trace_id, org_id, team_id, project_id, virtual_key_id, business_unit_id, "
        "customer_id, model, provider, target, variant, status, stream, cache_hit, cache_read_tokens, "
        "cache_write_tokens, prompt_tokens, completion_tokens, total_tokens, cost_usd, latency_ms, ttft_ms, error, "
        "payload.request_payload, payload.response_payload from request_logs left join ( select request_id, "
        "argMax(request_payload, ts) as request_payload, argMax(response_payload, ts) as response_payload from "
        "request_payloads group by request_id ) as payload using (request_id) where ",
        " and ({model:String} = '' or model = {model:String}) and ({key:String} = '' or virtual_key_id = "
        "{key:String}) and ");
    // The tail above ends in "and ", so a condition must follow here. The text comes from
    // kOutcomes or the fallback, not from the request.
    sql += *outcome;
    sql += " order by ts desc limit {limit:UInt32} offset {offset:UInt32} format JSON";

    AnalyticsStatement st = windowed(q, std::move(sql));
    // Each name is a placeholder's name with "param_" in front: param_model fills {model:String}.
    // Model and key are sent even when absent, as empty strings, because the statement always
    // refers to them.
    st.params.emplace_back("param_model", std::string(q.string("model").value_or("")));
    st.params.emplace_back("param_key", std::string(q.string("key").value_or("")));
    st.params.emplace_back("param_limit", std::to_string(limit));
    st.params.emplace_back("param_offset", std::to_string(offset));
    return st;
}

// ---------------------------------------------------------------- provider uptime

StatementOrRefusal uptime_statement(const QueryValues& q) {
    auto objective = uptime_objective(q.number("sla"));
    if (!objective) return std::string("sla must be a finite number");
    // The objective is written into the SQL itself, which is possible because only a finite,
    // clamped number gets this far.
    const std::string sla = core::format_display_f64(*objective);
    std::string head =
        "select provider, target_id, count() as events, countIf(outcome = 'ok') as ok, countIf(outcome = 'error') as "
        "errors, countIf(outcome = 'timeout') as timeouts, round(countIf(outcome = 'ok') / count(), 6) as uptime, "
        "round(1 - countIf(outcome = 'ok') / count(), 6) as failure_rate, round((1 - countIf(outcome = 'ok') / "
        "count()) / (1 - ";
    // Burn is the observed failure rate divided by the allowed one. With an objective of 0.99 and
    // 980 of 1000 events ok, it is 0.02 / 0.01 = 2, and sla_breached is true because 0.02 > 0.01.
    head += sla;
    head += "), 6) as error_budget_burn, (1 - countIf(outcome = 'ok') / count()) > (1 - ";
    head += sla;
    head += ") as sla_breached, max(ts) as last_event from provider_health_events where ";
    return windowed(q, with_window(head, " group by provider, target_id order by uptime asc format JSON"));
}

StatementOrRefusal mttr_statement(const QueryValues& q) {
    // good_before counts the earlier ok events of the same target, so a run of failures and the ok
    // that ends it share one number. For ok, error, timeout, ok the counts are 0, 1, 1, 1: group 1
    // is the incident, timed from its first failure to the ok. The having clause drops groups
    // without a failure, incidents not yet recovered and those with a zero duration. The time
    // window applies before the counting, so an incident already running at its start is timed
    // from the first failure inside it.
    return windowed(
        q, with_window(
               "select provider, target_id, round(avg(mttr_seconds), 1) as mttr_seconds, count() as incidents from ( "
               "select provider, target_id, good_before, dateDiff('second', minIf(ts, outcome != 'ok'), minIf(ts, "
               "outcome = 'ok')) as mttr_seconds, countIf(outcome != 'ok') as bad_n, countIf(outcome = 'ok') as good_n "
               "from ( select provider, target_id, ts, outcome, sum(outcome = 'ok') over ( partition by provider, "
               "target_id order by ts rows between unbounded preceding and 1 preceding ) as good_before from "
               "provider_health_events where ",
               " ) group by provider, target_id, good_before having bad_n > 0 and good_n > 0 and mttr_seconds > 0 ) "
               "group by provider, target_id order by mttr_seconds desc format JSON"));
}

StatementOrRefusal timeline_statement(const QueryValues& q) {
    // The default here is the hour, while the usage time series defaults to the day.
    auto fn = choose(kBuckets, q.string("bucket"), "toStartOfHour");
    if (!fn) return std::string(kBucketMessage);
    std::string head = "select ";
    head += *fn;
    head += "(ts) as bucket, provider, target_id, count() as events, countIf(outcome = 'ok') as ok, "
            "countIf(outcome = 'error') as errors, countIf(outcome = 'timeout') as timeouts from "
            "provider_health_events where ";
    return windowed(q, with_window(head, " group by bucket, provider, target_id order by bucket format JSON"));
}

// A row holds the path, the accepted fields, the members limited to 32 bits and the builder. The
// spans point at the constant arrays above, which live as long as the program.
const std::array<AnalyticsRoute, 8> kRoutes = {{
    {"/api/v1/analytics/summary", {kAnalyticsQuery, {}, &summary_statement}},
    {"/api/v1/analytics/timeseries", {kAnalyticsQuery, {}, &timeseries_statement}},
    {"/api/v1/analytics/by-model", {kAnalyticsQuery, {}, &by_model_statement}},
    {"/api/v1/analytics/by-attribution", {kAttributionQuery, {}, &by_attribution_statement}},
    {"/api/v1/analytics/invocations", {kInvocationsQuery, kInvocationsU32, &invocations_statement}},
    {"/api/v1/health/uptime", {kUptimeQuery, {}, &uptime_statement}},
    {"/api/v1/health/mttr", {kAnalyticsQuery, {}, &mttr_statement}},
    {"/api/v1/health/timeline", {kAnalyticsQuery, {}, &timeline_statement}},
}};

}  // namespace

std::optional<double> uptime_objective(std::optional<double> sla) {
    const double v = sla.value_or(0.99);
    // This must come before the clamp, which would turn infinity into a bound and let NaN through
    // unchanged.
    if (!std::isfinite(v)) return std::nullopt;
    // The value is a fraction, not a percentage: 99.9 becomes 1 and 0 becomes 0.0001.
    return std::clamp(v, 0.0001, 1.0);
}

std::span<const AnalyticsRoute> analytics_routes() { return kRoutes; }

}  // namespace zarvex::control
