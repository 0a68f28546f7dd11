// The analytics and uptime endpoints against a ClickHouse scripted as a real HTTP server:
// the exact statement and parameters each query record produces, the refusals and the order
// in which they come, ClickHouse's replies and errors mapped to the endpoints' replies, and
// parameter values that reach ClickHouse intact whatever they hold.

#include <gtest/gtest.h>

#include "control/analytics/statements.hpp"
#include "control/control_fixture.hpp"
#include "control/scripted_clickhouse.hpp"
#include "core/hash/base64.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace zarvex;
using test::loopback_args;
using test::raw_request;
using test::RunningControl;
using test::ScriptedClickHouse;

constexpr const char* kWindow =
    "ts >= if({since:String} = '', now64(3) - interval 7 day, parseDateTime64BestEffort({since:String})) and ts < "
    "if({until:String} = '', now64(3), parseDateTime64BestEffort({until:String}))";

std::string summary_sql() {
    return std::string(
               "select count() as requests, sum(total_tokens) as tokens, sum(prompt_tokens) as prompt_tokens, "
               "sum(completion_tokens) as completion_tokens, round(sum(cost_usd), 6) as cost_usd, countIf(unpriced = "
               "1) as unpriced_requests, uniqIf(model, unpriced = 1) as unpriced_models, countIf(status >= 400) as "
               "errors, round(avg(latency_ms), 1) as avg_latency_ms from request_logs where ") +
           kWindow + " format JSON";
}
std::string timeseries_sql(const std::string& fn) {
    return "select " + fn +
           "(ts) as bucket, count() as requests, sum(total_tokens) as tokens, round(sum(cost_usd), 6) as cost_usd "
           "from request_logs where " +
           kWindow + " group by bucket order by bucket format JSON";
}
std::string by_model_sql() {
    return std::string(
               "select model, count() as requests, sum(total_tokens) as tokens, round(sum(cost_usd), 6) as cost_usd, "
               "countIf(unpriced = 1) as unpriced_requests, countIf(status >= 400) as errors, "
               "round(quantile(0.5)(latency_ms), 1) as p50_latency_ms, round(quantile(0.95)(latency_ms), 1) as "
               "p95_latency_ms from request_logs where ") +
           kWindow + " group by model order by cost_usd desc format JSON";
}
std::string attribution_sql(const std::string& column, const std::string& having) {
    return "select " + column +
           " as id, count() as requests, sum(total_tokens) as tokens, sum(prompt_tokens) as prompt_tokens, "
           "sum(completion_tokens) as completion_tokens, round(sum(cost_usd), 6) as cost_usd, countIf(status >= 400) "
           "as errors from request_logs where " +
           kWindow + " group by id having " + having + " order by cost_usd desc format JSON";
}
std::string invocations_sql(const std::string& outcome) {
    return std::string(
               "select ts, request_id, trace_id, org_id, team_id, project_id, virtual_key_id, business_unit_id, "
               "customer_id, model, provider, target, variant, status, stream, cache_hit, cache_read_tokens, "
               "cache_write_tokens, prompt_tokens, completion_tokens, total_tokens, cost_usd, latency_ms, ttft_ms, "
               "error, payload.request_payload, payload.response_payload from request_logs left join ( select "
               "request_id, argMax(request_payload, ts) as request_payload, argMax(response_payload, ts) as "
               "response_payload from request_payloads group by request_id ) as payload using (request_id) where ") +
           kWindow +
           " and ({model:String} = '' or model = {model:String}) and ({key:String} = '' or virtual_key_id = "
           "{key:String}) and " +
           outcome + " order by ts desc limit {limit:UInt32} offset {offset:UInt32} format JSON";
}
std::string uptime_sql(const std::string& sla) {
    return "select provider, target_id, count() as events, countIf(outcome = 'ok') as ok, countIf(outcome = "
           "'error') as errors, countIf(outcome = 'timeout') as timeouts, round(countIf(outcome = 'ok') / count(), 6) "
           "as uptime, round(1 - countIf(outcome = 'ok') / count(), 6) as failure_rate, round((1 - countIf(outcome = "
           "'ok') / count()) / (1 - " +
           sla + "), 6) as error_budget_burn, (1 - countIf(outcome = 'ok') / count()) > (1 - " + sla +
           ") as sla_breached, max(ts) as last_event from provider_health_events where " + kWindow +
           " group by provider, target_id order by uptime asc format JSON";
}
std::string mttr_sql() {
    return std::string(
               "select provider, target_id, round(avg(mttr_seconds), 1) as mttr_seconds, count() as incidents from ( "
               "select provider, target_id, good_before, dateDiff('second', minIf(ts, outcome != 'ok'), minIf(ts, "
               "outcome = 'ok')) as mttr_seconds, countIf(outcome != 'ok') as bad_n, countIf(outcome = 'ok') as good_n "
               "from ( select provider, target_id, ts, outcome, sum(outcome = 'ok') over ( partition by provider, "
               "target_id order by ts rows between unbounded preceding and 1 preceding ) as good_before from "
               "provider_health_events where ") +
           kWindow +
           " ) group by provider, target_id, good_before having bad_n > 0 and good_n > 0 and mttr_seconds > 0 ) "
           "group by provider, target_id order by mttr_seconds desc format JSON";
}
std::string timeline_sql(const std::string& fn) {
    return "select " + fn +
           "(ts) as bucket, provider, target_id, count() as events, countIf(outcome = 'ok') as ok, countIf(outcome = "
           "'error') as errors, countIf(outcome = 'timeout') as timeouts from provider_health_events where " +
           kWindow + " group by bucket, provider, target_id order by bucket format JSON";
}

constexpr const char* kEmptyWindow = "/?default_format=JSON&param_since=&param_until=";

class Analytics : public ::testing::Test {
protected:
    void SetUp() override {
        auto args = loopback_args();
        args.clickhouse_url = clickhouse.url("///");
        control = std::make_unique<RunningControl>(args);
        ASSERT_TRUE(control->ok()) << control->error();
    }
    test::RawReply get(const std::string& target) { return raw_request(control->port(), "GET", target); }

    ScriptedClickHouse clickhouse;
    std::unique_ptr<RunningControl> control;
};

TEST_F(Analytics, EachQueryRecordGivesItsStatementAndParameters) {
    struct Case {
        std::string request;
        std::string sql;
        std::string target;  // what ClickHouse receives after the host
    };
    const std::string page = "&param_model=&param_key=&param_limit=";
    const std::vector<Case> cases = {
        {"/api/v1/analytics/summary", summary_sql(), kEmptyWindow},
        {"/api/v1/analytics/summary?since=&bucket=quarter&limit=3", summary_sql(), kEmptyWindow},
        {"/api/v1/analytics/summary?since=2025-01-01%2000:00:00&until=2025-02-01",
         summary_sql(), "/?default_format=JSON&param_since=2025-01-01+00%3A00%3A00&param_until=2025-02-01"},
        {"/api/v1/analytics/timeseries", timeseries_sql("toStartOfDay"), kEmptyWindow},
        {"/api/v1/analytics/timeseries?bucket=hour", timeseries_sql("toStartOfHour"), kEmptyWindow},
        {"/api/v1/analytics/timeseries?bucket=week", timeseries_sql("toStartOfWeek"), kEmptyWindow},
        {"/api/v1/analytics/timeseries?bucket=month", timeseries_sql("toStartOfMonth"), kEmptyWindow},
        {"/api/v1/analytics/by-model?bucket=anything", by_model_sql(), kEmptyWindow},
        {"/api/v1/analytics/by-attribution", attribution_sql("business_unit_id", "notEmpty(id)"), kEmptyWindow},
        {"/api/v1/analytics/by-attribution?dimension=customer&include_unattributed=true",
         attribution_sql("customer_id", "1"), kEmptyWindow},
        {"/api/v1/analytics/by-attribution?dimension=business_unit&include_unattributed=false",
         attribution_sql("business_unit_id", "notEmpty(id)"), kEmptyWindow},
        {"/api/v1/analytics/invocations", invocations_sql("1"), kEmptyWindow + page + "50&param_offset=0"},
        {"/api/v1/analytics/invocations?status=success&limit=0&offset=4294967295&model=&key=",
         invocations_sql("status > 0 and status < 400"), kEmptyWindow + page + "1&param_offset=4294967295"},
        {"/api/v1/analytics/invocations?status=error&limit=1000&model=gpt-4o&key=vk+1",
         invocations_sql("status >= 400"),
         std::string(kEmptyWindow) + "&param_model=gpt-4o&param_key=vk+1&param_limit=200&param_offset=0"},
        {"/api/v1/analytics/invocations?status=all&limit=7", invocations_sql("1"), kEmptyWindow + page + "7&param_offset=0"},
        {"/api/v1/health/uptime", uptime_sql("0.99"), kEmptyWindow},
        {"/api/v1/health/uptime?sla=0.999&bucket=x", uptime_sql("0.999"), kEmptyWindow},
        {"/api/v1/health/uptime?sla=0", uptime_sql("0.0001"), kEmptyWindow},
        {"/api/v1/health/uptime?sla=-3", uptime_sql("0.0001"), kEmptyWindow},
        {"/api/v1/health/uptime?sla=0.99999", uptime_sql("0.99999"), kEmptyWindow},
        // A 100 % objective stays 100 %: the burn's divisor is zero and ClickHouse says what that gives.
        {"/api/v1/health/uptime?sla=1", uptime_sql("1"), kEmptyWindow},
        {"/api/v1/health/uptime?sla=5", uptime_sql("1"), kEmptyWindow},
        {"/api/v1/health/uptime?sla=0.9999995", uptime_sql("0.9999995"), kEmptyWindow},
        {"/api/v1/health/mttr?bucket=Day", mttr_sql(), kEmptyWindow},
        {"/api/v1/health/timeline", timeline_sql("toStartOfHour"), kEmptyWindow},
        {"/api/v1/health/timeline?bucket=day", timeline_sql("toStartOfDay"), kEmptyWindow},
        {"/api/v1/health/timeline?bucket=week", timeline_sql("toStartOfWeek"), kEmptyWindow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        clickhouse.clear();
        auto r = get(c.request);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"data":[]})");
        EXPECT_EQ(r.header("content-type"), "application/json");
        auto seen = clickhouse.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].sql, c.sql);
        EXPECT_EQ(seen[0].target, c.target);
        EXPECT_EQ(seen[0].authorization, "");
    }
}

TEST_F(Analytics, RefusalsComeInOrderAndSendNothing) {
    struct Case {
        std::string request;
        int status;
        std::string body;  // a prefix for the plain-text query refusal
    };
    const std::vector<Case> cases = {
        {"/api/v1/analytics/timeseries?bucket=", 400, R"({"error":{"message":"bucket must be one of hour|day|week|month"}})"},
        {"/api/v1/analytics/timeseries?bucket=Day", 400, R"({"error":{"message":"bucket must be one of hour|day|week|month"}})"},
        {"/api/v1/analytics/timeseries?bucket=quarter", 400, R"({"error":{"message":"bucket must be one of hour|day|week|month"}})"},
        {"/api/v1/health/timeline?bucket=Hour", 400, R"({"error":{"message":"bucket must be one of hour|day|week|month"}})"},
        {"/api/v1/health/timeline?bucket=", 400, R"({"error":{"message":"bucket must be one of hour|day|week|month"}})"},
        {"/api/v1/analytics/by-attribution?dimension=Customer", 400,
         R"({"error":{"message":"dimension must be one of business_unit|customer"}})"},
        {"/api/v1/analytics/invocations?status=Error", 400, R"({"error":{"message":"status must be one of all|error|success"}})"},
        {"/api/v1/analytics/invocations?status=", 400, R"({"error":{"message":"status must be one of all|error|success"}})"},
        {"/api/v1/health/uptime?sla=nan", 400, R"({"error":{"message":"sla must be a finite number"}})"},
        {"/api/v1/health/uptime?sla=inf", 400, R"({"error":{"message":"sla must be a finite number"}})"},
        {"/api/v1/health/uptime?sla=-infinity", 400, R"({"error":{"message":"sla must be a finite number"}})"},
        {"/api/v1/health/uptime?sla=", 400, "Failed to deserialize query string"},
        {"/api/v1/health/uptime?sla=high", 400, "Failed to deserialize query string"},
        {"/api/v1/analytics/summary?since=a&since=b", 400, "Failed to deserialize query string"},
        {"/api/v1/analytics/by-attribution?include_unattributed=1", 400, "Failed to deserialize query string"},
        {"/api/v1/analytics/by-attribution?include_unattributed=TRUE", 400, "Failed to deserialize query string"},
        {"/api/v1/analytics/invocations?limit=-1", 400, "Failed to deserialize query string"},
        {"/api/v1/analytics/invocations?limit=ten", 400, "Failed to deserialize query string"},
        {"/api/v1/analytics/invocations?limit=", 400, "Failed to deserialize query string"},
        {"/api/v1/analytics/invocations?offset=4294967296", 400, "Failed to deserialize query string"},
        {"/api/v1/analytics/invocations?status=Error&limit=x", 400, "Failed to deserialize query string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto r = get(c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
    }
    EXPECT_TRUE(clickhouse.seen().empty());
}

TEST(AnalyticsWithoutClickHouse, EveryEndpointAnswers503AfterTheQueryStringReads) {
    RunningControl control(loopback_args());
    ASSERT_TRUE(control.ok()) << control.error();
    const std::string unavailable = R"({"error":{"message":"analytics unavailable: no clickhouse_url configured"}})";
    for (const auto& route : control::analytics_routes()) {
        for (std::string query : {"", "?bucket=Nope&dimension=x&status=failed&sla=nan"}) {
            SCOPED_TRACE(std::string(route.path) + query);
            auto r = raw_request(control.port(), "GET", std::string(route.path) + query);
            EXPECT_EQ(r.status, 503);
            EXPECT_EQ(r.body, unavailable);
            EXPECT_EQ(r.header("content-type"), "application/json");
        }
    }
    // The query refusal comes first.
    auto r = raw_request(control.port(), "GET", "/api/v1/analytics/invocations?status=Error&limit=x");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u);
}

TEST(AnalyticsGuard, TheAdminTokenGuardsEveryAnalyticsRoute) {
    auto args = loopback_args();
    args.admin_token = "admin-secret";
    RunningControl control(args);
    ASSERT_TRUE(control.ok()) << control.error();
    for (const auto& route : control::analytics_routes()) {
        SCOPED_TRACE(route.path);
        EXPECT_EQ(raw_request(control.port(), "GET", std::string(route.path)).status, 401);
        EXPECT_EQ(raw_request(control.port(), "GET", std::string(route.path), {"Authorization: Bearer admin-secret"}).status,
                  503);
        EXPECT_EQ(raw_request(control.port(), "POST", std::string(route.path), {"Authorization: Bearer admin-secret"}).status,
                  405);
    }
}

TEST_F(Analytics, ParameterValuesReachClickHouseIntact) {
    // Every character that the escaped text form gives a meaning to, and URL specials.
    const std::vector<std::string> values = {
        "plain", "a b:c", "back\\slash", "it's", "tab\there", "new\nline", "cr\rx", "\\t literal", "end\\",
        "x' or '1'='1", "{since:String}", "%41&param_key=z", "caf\xC3\xA9",
    };
    for (const auto& v : values) {
        SCOPED_TRACE(v);
        clickhouse.clear();
        std::string encoded;
        for (unsigned char c : v) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            encoded += buf;
        }
        auto r = get("/api/v1/analytics/invocations?model=" + encoded + "&key=" + encoded + "&since=" + encoded);
        EXPECT_EQ(r.status, 200) << r.body;
        auto seen = clickhouse.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].params["model"], v);
        EXPECT_EQ(seen[0].params["key"], v);
        EXPECT_EQ(seen[0].params["since"], v);
        EXPECT_EQ(seen[0].params["until"], "");
        EXPECT_EQ(seen[0].params.size(), 6u);
        EXPECT_EQ(seen[0].sql, invocations_sql("1"));
    }
}

TEST_F(Analytics, RepliesAndErrorsOfClickHouse) {
    struct Case {
        std::string name;
        unsigned ch_status;
        std::string ch_body;
        int status;
        std::string body;
        bool warned;
    };
    const std::string missing_table = "Code: 60. DB::Exception: Table default.request_logs doesn't exist. (UNKNOWN_TABLE)";
    const std::vector<Case> cases = {
        {"rows keep ClickHouse's order, members sorted, numbers re-encoded", 200,
         ScriptedClickHouse::json_reply(
             R"([{"requests":"3","cost_usd":1.50,"model":"b","ok":true,"p":null,"n":[1,2.5e0]},{"requests":"1","cost_usd":0.25,"model":"a"}])"),
         200, R"({"data":[{"cost_usd":1.5,"model":"b","n":[1,2.5],"ok":true,"p":null,"requests":"3"},{"cost_usd":0.25,"model":"a","requests":"1"}]})",
         false},
        {"empty data", 200, ScriptedClickHouse::json_reply("[]"), 200, R"({"data":[]})", false},
        {"missing table", 404, missing_table, 502,
         R"({"error":{"message":"clickhouse query failed (404 Not Found): )" + missing_table + R"("}})", true},
        {"server error", 500, "Code: 241. DB::Exception: Memory limit exceeded", 502,
         R"({"error":{"message":"clickhouse query failed (500 Internal Server Error): Code: 241. DB::Exception: Memory limit exceeded"}})",
         true},
        {"status without reason phrase", 599, "odd", 502,
         R"({"error":{"message":"clickhouse query failed (599 <unknown status code>): odd"}})", true},
        {"another status without one", 520, "", 502,
         R"({"error":{"message":"clickhouse query failed (520 <unknown status code>): "}})", true},
        {"body not valid UTF-8", 500, "bad \xFF byte", 502,
         std::string(R"({"error":{"message":"clickhouse query failed (500 Internal Server Error): bad )") + "\xEF\xBF\xBD" + R"( byte"}})", true},
        // A 2xx reply without rows is not an empty answer.
        {"no data member", 200, R"({"meta":[],"rows":0})", 502, R"({"error":{"message":"clickhouse reply has no data array"}})",
         true},
        {"data not an array", 200, R"({"data":{"a":1}})", 502,
         R"({"error":{"message":"clickhouse reply has no data array"}})", true},
        {"not an object", 200, "[1,2]", 502, R"({"error":{"message":"clickhouse reply has no data array"}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        clickhouse.reply(c.ch_status, c.ch_body);
        auto r = get("/api/v1/analytics/summary");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(logs.contains("zarvex_control::analytics|warning|analytics query failed"), c.warned) << logs.text();
    }
    // Trailing bytes after the document: the JSON reader's message.
    for (const std::string& body : {std::string("{} a"), std::string("not json"), std::string("")}) {
        SCOPED_TRACE(body);
        clickhouse.reply(200, body);
        auto r = get("/api/v1/analytics/summary");
        EXPECT_EQ(r.status, 502);
        EXPECT_NE(r.body.find("parse error"), std::string::npos) << r.body;
    }
    // White space after the document is fine.
    clickhouse.reply(200, ScriptedClickHouse::json_reply("[]") + " \t\r\n");
    EXPECT_EQ(get("/api/v1/analytics/summary").body, R"({"data":[]})");
}

TEST(AnalyticsClient, CredentialsInTheUrlTravelAsBasicAuthorization) {
    ScriptedClickHouse clickhouse;
    auto args = loopback_args();
    args.clickhouse_url = "http://analyst:p%40ss%3Aword@127.0.0.1:" + std::to_string(clickhouse.port()) + "//";
    RunningControl control(args);
    ASSERT_TRUE(control.ok()) << control.error();
    EXPECT_EQ(raw_request(control.port(), "GET", "/api/v1/health/mttr").status, 200);
    auto seen = clickhouse.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "Basic " + core::hash::base64_encode("analyst:p@ss:word"));
    EXPECT_EQ(seen[0].target, kEmptyWindow);
}

TEST(AnalyticsClient, AnUnreachableOrUnusableClickHouseIs502) {
    for (std::string url : {"http://127.0.0.1:1", "not a url", "ftp://127.0.0.1:21"}) {
        SCOPED_TRACE(url);
        auto args = loopback_args();
        args.clickhouse_url = url;
        RunningControl control(args);
        ASSERT_TRUE(control.ok()) << control.error();
        test::LogCapture logs;
        auto r = raw_request(control.port(), "GET", "/api/v1/analytics/by-model");
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body.rfind(R"({"error":{"message":")", 0), 0u) << r.body;
        EXPECT_TRUE(logs.contains("analytics query failed")) << logs.text();
    }
}

}  // namespace
