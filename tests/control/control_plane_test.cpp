// The control plane on a real loopback listener: routes and their guards, 405 and the
// fallback, the management API, snapshots with versions, 304 and problems, two listeners,
// CORS through the router, and the dashboard host.

#include <gtest/gtest.h>

#include <cstdlib>

#include "control/control_fixture.hpp"
#include "control/cors.hpp"
#include "control/store/config_store.hpp"
#include "core/config/loading.hpp"
#include "core/json/pull_reader.hpp"
#include "support/log_capture.hpp"
#include "support/prometheus_page.hpp"
#include "telemetry/control_metrics.hpp"

namespace {

using namespace zarvex;
using test::loopback_args;
using test::raw_request;
using test::RunningControl;
using test::ScratchDir;

constexpr const char* kTokenRefusal = R"({"error":{"message":"missing or invalid internal token"}})";

// A provider and a route that serve; a second provider without a usable base URL and a
// route that only it would serve, both pruned from snapshots.
constexpr const char* kConfigWithUnservable = R"(
[[providers]]
name = "p"
kind = "openai"
api_base = "https://api.openai.com"
api_key = "sk-inline-secret"
api_keys = [{ key = "sk-pool-secret", weight = 3 }, { env = "POOL_KEY", weight = 2 }]

[[providers]]
name = "broken"
kind = "openai_compatible"
api_base = "not a url"

[[routes]]
model = "m"
targets = [{ provider = "p", weight = 1 }]

[[routes]]
model = "only-broken"
targets = [{ provider = "broken", weight = 1 }]

[[virtual_keys]]
key = "vk-plain-secret"
name = "team"

[server]
key_pepper = "pepper-secret"
)";


// Still fails validation after pruning: a metrics path without its leading slash.
constexpr const char* kInvalidConfig = R"(
[server]
metrics_path = "metrics"
)";

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

// A control plane on loopback serving the configuration `text` from a file.
struct ConfiguredControl {
    ScratchDir dir;
    RunningControl cp;
    explicit ConfiguredControl(const std::string& text) : cp(args_for(dir, text)) {}
    static control::ControlArgs args_for(const ScratchDir& dir, const std::string& text) {
        auto args = loopback_args();
        args.config = dir.write("zarvex.toml", text);
        return args;
    }
};

TEST(ControlRouter, ProbesAndManagementRoutesInOpenMode) {
    RunningControl cp(loopback_args());
    ASSERT_TRUE(cp.ok()) << cp.error();
    struct Case {
        const char* path;
        const char* content_type;
        std::string body;  // empty: not compared
    };
    const Case cases[] = {
        {"/healthz", "text/plain; charset=utf-8", "ok"},
        {"/readyz", "application/json", R"({"checks":{"database":"not configured"},"status":"ready"})"},
        {"/api/v1/ping", "application/json", R"({"pong":true})"},
        {"/api/v1/roles", "application/json", R"(["admin","member","viewer"])"},
        {"/api/v1/config/problems", "application/json", R"({"problems":[]})"},
        {"/api/v1/currency", "application/json", R"({"base":"USD","codes":["USD"],"rates":{"USD":1.0}})"},
        {"/api/v1/config", "application/json", ""},
        {"/api/v1/provider-kinds", "application/json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = raw_request(cp.port(), "GET", c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), c.content_type);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
        auto head = raw_request(cp.port(), "HEAD", c.path);
        EXPECT_EQ(head.status, 200);
        EXPECT_TRUE(head.body.empty());
    }
}

TEST(ControlRouter, MethodsTrailingSlashesAndUnmatchedPaths) {
    RunningControl cp(loopback_args());
    ASSERT_TRUE(cp.ok()) << cp.error();
    auto post = raw_request(cp.port(), "POST", "/api/v1/config", {}, "{}");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("allow"), "GET,HEAD");
    EXPECT_TRUE(post.body.empty());

    struct Case {
        const char* method;
        const char* path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"GET", "/api/v1/ping/", 404, R"({"error":{"message":"no such endpoint: /api/v1/ping/"}})"},
        {"GET", "/api/v1/nope", 404, R"({"error":{"message":"no such endpoint: /api/v1/nope"}})"},
        {"POST", "/api/v1/nope", 404, R"({"error":{"message":"no such endpoint: /api/v1/nope"}})"},
        {"GET", "/api", 404, R"({"error":{"message":"no such endpoint: /api"}})"},
        {"POST", "/internal/adaptive-telemetry", 404,
         R"({"error":{"message":"no such endpoint: /internal/adaptive-telemetry"}})"},
        {"GET", "/HEALTHZ", 404, ""},   // no dashboard: the entry page is missing
        {"GET", "/healthz/", 404, ""},
        {"GET", "/apix", 404, ""},
        {"POST", "/settings", 405, ""},  // the file service answers other methods itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto r = raw_request(cp.port(), c.method, c.path, {}, std::string(c.method) == "POST" ? "x" : "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(ControlRouter, TheAdminTokenGuardsTheManagementApiOnly) {
    auto args = loopback_args();
    args.admin_token = "  admin-secret ";
    args.internal_token = "internal-secret";
    RunningControl cp(args);
    ASSERT_TRUE(cp.ok()) << cp.error();
    struct Case {
        std::vector<std::string> headers;
        int status;
    };
    const Case cases[] = {
        {{}, 401},
        {{bearer("admin-secret")}, 200},
        {{bearer("internal-secret")}, 401},
        {{"Authorization: bearer admin-secret"}, 401},
        {{"Authorization: Bearer  admin-secret"}, 401},
        {{"Authorization: Bearer admin-secretx"}, 401},
        {{"Authorization: admin-secret"}, 401},
        {{bearer("admin-secret"), bearer("wrong")}, 200},
        {{bearer("wrong"), bearer("admin-secret")}, 401},
        {{"Authorization: Bearer admin-secret\xc3\xa9"}, 401},
    };
    for (const char* path : {"/api/v1/ping", "/api/v1/roles", "/api/v1/config", "/api/v1/provider-kinds",
                             "/api/v1/currency", "/api/v1/config/problems"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + " " + (c.headers.empty() ? "" : c.headers[0]));
            auto r = raw_request(cp.port(), "GET", path, c.headers);
            EXPECT_EQ(r.status, c.status);
            if (c.status == 401) {
                EXPECT_EQ(r.header("content-type"), "application/json");
            }
        }
    }
    // Without the token a POST is refused before the method is looked at; with it, 405.
    EXPECT_EQ(raw_request(cp.port(), "POST", "/api/v1/config", {}, "x").status, 401);
    EXPECT_EQ(raw_request(cp.port(), "POST", "/api/v1/config", {bearer("admin-secret")}, "x").status, 405);
    // Probes and unmatched API paths need no header.
    EXPECT_EQ(raw_request(cp.port(), "GET", "/healthz").status, 200);
    EXPECT_EQ(raw_request(cp.port(), "GET", "/readyz").status, 200);
    EXPECT_EQ(raw_request(cp.port(), "GET", "/api/v1/nope").status, 404);
}

TEST(ControlRouter, TheInternalTokenGuardsTheSnapshot) {
    struct Case {
        std::optional<std::string> admin;
        std::optional<std::string> internal;
        std::vector<std::string> headers;
        int status;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {none, none, {}, 200},
        {none, none, {bearer("anything")}, 200},
        {"adm", none, {bearer("adm")}, 200},
        {"adm", none, {}, 401},
        {"adm", none, {"Authorization: bearer adm"}, 401},
        {"adm", "int", {bearer("int")}, 200},
        {"adm", "int", {bearer("adm")}, 401},
        {"adm", " int ", {bearer("int")}, 200},
        {"adm", " int ", {"Authorization: Bearer  int "}, 401},
        {"adm", "int", {bearer("int"), bearer("adm")}, 200},
        {"adm", "int", {"Authorization: Bearer int\x80"}, 401},
        {"adm", "   ", {bearer("adm")}, 200},  // a blank internal token is unset
    };
    for (const auto& c : cases) {
        auto args = loopback_args();
        args.admin_token = c.admin;
        args.internal_token = c.internal;
        RunningControl cp(args);
        ASSERT_TRUE(cp.ok()) << cp.error();
        SCOPED_TRACE(c.admin.value_or("-") + "/" + c.internal.value_or("-") + " " +
                     (c.headers.empty() ? "" : c.headers[0]));
        auto r = raw_request(cp.port(), "GET", "/internal/snapshot", c.headers);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(r.body, kTokenRefusal);
        }
    }
}

core::json::Value parse_json(const std::string& text) { return core::json::Value::parse(text); }

TEST(Snapshot, VersionsNotModifiedAndQueryRefusals) {
    const std::uint64_t before = control::store::initial_store_version();
    ConfiguredControl configured(test::servable_config("m"));
    RunningControl& cp = configured.cp;
    ASSERT_TRUE(cp.ok()) << cp.error();

    auto full = raw_request(cp.port(), "GET", "/internal/snapshot");
    ASSERT_EQ(full.status, 200);
    EXPECT_EQ(full.header("content-type"), "application/json");
    EXPECT_FALSE(full.header("x-zarvex-node-state"));
    EXPECT_EQ(full.body.rfind(R"({"config":{)", 0), 0u);
    auto doc = parse_json(full.body);
    ASSERT_EQ(doc.size(), 2u);  // config and version: no empty problems member
    const std::uint64_t v = doc["version"].get<std::uint64_t>();
    // Seeded from the start time, so a restarted control plane never numbers lower.
    EXPECT_GE(v, before);
    EXPECT_LE(v, control::store::initial_store_version());
    EXPECT_EQ(doc["config"]["routes"][0]["model"], "m");

    struct Case {
        std::string query;
        int status;
    };
    const Case cases[] = {
        {"", 200},
        {"?version=0", 200},
        {"?version=-5", 200},
        {"?version=" + std::to_string(v - 1), 200},
        {"?version=" + std::to_string(v), 304},
        {"?version=" + std::to_string(v + 7), 304},
        {"?version=" + std::to_string(v) + "&other=1", 304},
        {"?version=abc", 400},
        {"?version=", 400},
        {"?version=1&version=2", 400},
        {"?version=1.5", 400},
        {"?version=99999999999999999999", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = raw_request(cp.port(), "GET", "/internal/snapshot" + c.query,
                             {"x-zarvex-node-id: gw-1", "x-zarvex-node-role: gateway"});
        EXPECT_EQ(r.status, c.status);
        if (c.status == 304) {
            EXPECT_TRUE(r.body.empty());
            EXPECT_FALSE(r.header("content-type"));
        }
        if (c.status == 400) {
            EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << r.body;
        }
        if (c.status == 200) {
            EXPECT_EQ(r.body, full.body);
        }
        EXPECT_FALSE(r.header("x-zarvex-node-state"));
    }
}

TEST(Snapshot, UnservableEntriesArePrunedAndListed) {
    ConfiguredControl configured(kConfigWithUnservable);
    RunningControl& cp = configured.cp;
    ASSERT_TRUE(cp.ok()) << cp.error();
    auto r = raw_request(cp.port(), "GET", "/internal/snapshot");
    ASSERT_EQ(r.status, 200) << r.body;
    auto doc = parse_json(r.body);
    ASSERT_TRUE(doc.contains("problems"));
    ASSERT_EQ(doc["problems"].size(), 3u) << r.body;
    EXPECT_EQ(doc["problems"][0].get<std::string>().rfind("provider 'broken' omitted from the snapshot: ", 0), 0u);
    EXPECT_EQ(doc["problems"][1], "route 'only-broken' target 'broken' omitted from the snapshot: its provider was omitted");
    EXPECT_EQ(doc["problems"][2],
              "route 'only-broken' omitted from the snapshot: it has no target that references a known provider "
              "with a positive weight");
    ASSERT_EQ(doc["config"]["providers"].size(), 1u);
    EXPECT_EQ(doc["config"]["providers"][0]["name"], "p");
    // The snapshot is for gateways: it keeps every secret value.
    EXPECT_NE(r.body.find("sk-inline-secret"), std::string::npos);
    EXPECT_NE(r.body.find("vk-plain-secret"), std::string::npos);

    // The problems endpoint reports the same omissions, and the view is not pruned.
    auto problems = parse_json(raw_request(cp.port(), "GET", "/api/v1/config/problems").body);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(problems["problems"][i], doc["problems"][i]);
}

TEST(Snapshot, AConfigurationThatFailsValidationIsNeverServed) {
    ConfiguredControl configured(kInvalidConfig);
    RunningControl& cp = configured.cp;
    ASSERT_TRUE(cp.ok()) << cp.error();
    auto r = raw_request(cp.port(), "GET", "/internal/snapshot");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body.rfind(R"({"error":{"message":"config failed validation","problems":[")", 0), 0u) << r.body;
    EXPECT_NE(r.body.find("metrics_path"), std::string::npos) << r.body;
    auto problems = raw_request(cp.port(), "GET", "/api/v1/config/problems");
    EXPECT_EQ(problems.status, 200);
    EXPECT_NE(problems.body.find("metrics_path"), std::string::npos);
}

TEST(Snapshot, MetricsRecordBuildTimeAndPayloadSize) {
    ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4317", 1);
    ::unsetenv("ZARVEX_TELEMETRY_ENABLED");
    RunningControl cp(loopback_args());
    ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    ASSERT_TRUE(cp.ok()) << cp.error();
    ASSERT_TRUE(cp.state().metrics);
    auto full = raw_request(cp.port(), "GET", "/internal/snapshot");
    ASSERT_EQ(full.status, 200);
    const auto v = parse_json(full.body)["version"].get<std::uint64_t>();
    EXPECT_EQ(raw_request(cp.port(), "GET", "/internal/snapshot?version=" + std::to_string(v)).status, 304);
    const auto& m = *cp.state().metrics;
    // Each request under its outcome; a 304 has no payload.
    std::vector<telemetry::MetricSample> samples;
    telemetry::collect_control_metrics(m, samples);
    const test::Page page = test::parse_page(telemetry::render_prometheus(samples));
    EXPECT_EQ(test::value_of(page, "zarvex_snapshot_build_ms", {{"outcome", "ok"}}, "_count"), 1);
    EXPECT_EQ(test::value_of(page, "zarvex_snapshot_build_ms", {{"outcome", "not_modified"}}, "_count"), 1);
    EXPECT_EQ(page.families.at("zarvex_snapshot_payload_bytes").samples.at("_count").size(), 1u);
    EXPECT_EQ(test::value_of(page, "zarvex_snapshot_payload_bytes", {{"outcome", "ok"}}, "_count"), 1);
    EXPECT_EQ(test::value_of(page, "zarvex_snapshot_payload_bytes", {{"outcome", "ok"}}, "_sum"),
              static_cast<double>(full.body.size()));
    // Every routed request is one latency sample under its route pattern.
    EXPECT_EQ(raw_request(cp.port(), "GET", "/healthz").status, 200);
    std::uint64_t snapshot_samples = 0, healthz_samples = 0;
    for (const auto& s : m.control_request_ms.series()) {
        if (s.attributes[0] == "/internal/snapshot") snapshot_samples += s.histogram->count();
        if (s.attributes[0] == "/healthz" && s.attributes[1] == "GET" && s.attributes[2] == "2xx")
            healthz_samples += s.histogram->count();
    }
    EXPECT_EQ(snapshot_samples, 2u);
    EXPECT_EQ(healthz_samples, 1u);
    // The dashboard fallback lies outside the tracing layer.
    raw_request(cp.port(), "GET", "/somewhere");
    std::size_t series = m.control_request_ms.series().size();
    raw_request(cp.port(), "GET", "/elsewhere");
    EXPECT_EQ(m.control_request_ms.series().size(), series);
}

TEST(Snapshot, ASeparateInternalListenerCarriesItAlone) {
    auto args = loopback_args();
    args.admin_token = "adm";
    args.internal_addr = net::SocketAddr::parse("127.0.0.1:0");
    RunningControl cp(args);
    ASSERT_TRUE(cp.ok()) << cp.error();
    auto on_public = raw_request(cp.port(), "GET", "/internal/snapshot", {bearer("adm")});
    EXPECT_EQ(on_public.status, 404);
    EXPECT_EQ(on_public.body, R"({"error":{"message":"no such endpoint: /internal/snapshot"}})");
    EXPECT_EQ(raw_request(cp.internal_port(), "GET", "/internal/snapshot", {bearer("adm")}).status, 200);
    EXPECT_EQ(raw_request(cp.internal_port(), "GET", "/internal/snapshot").status, 401);
    auto other = raw_request(cp.internal_port(), "GET", "/api/v1/ping");
    EXPECT_EQ(other.status, 401);
    EXPECT_EQ(other.body, kTokenRefusal);
    auto accepted = raw_request(cp.internal_port(), "POST", "/internal/adaptive-telemetry", {bearer("adm")}, "{}");
    EXPECT_EQ(accepted.status, 404);
    EXPECT_TRUE(accepted.body.empty());
}

TEST(ControlStartUp, RefusalsBeforeAnythingIsBound) {
    ScratchDir dir;
    struct Case {
        std::function<void(control::ControlArgs&)> change;
        std::string error_prefix;
    };
    const std::string refusal = "refusing to start: no ZARVEX_ADMIN_TOKEN is set";
    const Case cases[] = {
        {[](auto& a) { a.host = "0.0.0.0"; }, refusal},
        {[](auto& a) { a.host = "0.0.0.0"; a.admin_token = "   "; }, refusal},
        {[](auto& a) { a.internal_addr = net::SocketAddr::parse("0.0.0.0:0"); }, refusal},
        {[](auto& a) { a.host = "::1"; }, "invalid socket address syntax"},
        {[](auto& a) { a.host = "localhost"; }, "invalid socket address syntax"},
        {[&](auto& a) { a.config = dir.write("bad.toml", "[server]\nport = \"high\"\n"); }, ""},
    };
    for (const auto& c : cases) {
        auto args = loopback_args();
        c.change(args);
        RunningControl cp(args);
        EXPECT_FALSE(cp.ok());
        if (!c.error_prefix.empty()) {
            EXPECT_NE(cp.error().find(c.error_prefix), std::string::npos) << cp.error();
        }
    }
    // Accepted: a bracketed IPv6 loopback, a missing config file, an acknowledged open mode.
    auto v6 = loopback_args();
    v6.host = "[::1]";
    v6.config = (dir.path / "absent.toml").string();
    RunningControl ok6(v6);
    EXPECT_TRUE(ok6.ok()) << ok6.error();
    auto open = loopback_args();
    open.host = "0.0.0.0";
    open.allow_open_mode = true;
    RunningControl ok_open(open);
    EXPECT_TRUE(ok_open.ok()) << ok_open.error();
}

TEST(ControlStartUp, TheAnalyticsAndGatewayAddressesAreLogged) {
    const std::string analytics = "zarvex_control|info|usage/cost analytics enabled url=";
    const std::string gateway = "zarvex_control|info|proxying /gw/* to the gateway gateway_url=";
    auto lines_starting = [](const test::LogCapture& log, const std::string& head) {
        std::vector<std::string> out;
        for (const auto& l : log.lines())
            if (l.rfind(head, 0) == 0) out.push_back(l.substr(head.size()));
        return out;
    };
    {
        test::LogCapture log;
        auto args = loopback_args();
        args.clickhouse_url = "http://reader:s3cret@127.0.0.1:8123///";
        args.gateway_url = "http://127.0.0.1:4000///";
        RunningControl cp(args);
        ASSERT_TRUE(cp.ok()) << cp.error();
        EXPECT_EQ(lines_starting(log, analytics), std::vector<std::string>{"http://***@127.0.0.1:8123///"});
        EXPECT_EQ(lines_starting(log, gateway), std::vector<std::string>{"http://127.0.0.1:4000"});
        EXPECT_FALSE(log.contains("s3cret")) << log.text();
    }
    {
        // Without ClickHouse nothing is said of analytics.
        test::LogCapture log;
        RunningControl cp(loopback_args());
        ASSERT_TRUE(cp.ok()) << cp.error();
        EXPECT_TRUE(lines_starting(log, analytics).empty());
        EXPECT_EQ(lines_starting(log, gateway), std::vector<std::string>{"http://localhost:4000"});
    }
    {
        // The analytics event comes before the open-mode guard, the gateway's after it.
        test::LogCapture log;
        auto args = loopback_args();
        args.host = "0.0.0.0";
        args.clickhouse_url = "http://127.0.0.1:8123";
        RunningControl refused(args);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(lines_starting(log, analytics), std::vector<std::string>{"http://127.0.0.1:8123"});
        EXPECT_TRUE(lines_starting(log, gateway).empty());
    }
}

TEST(ManagementApi, TheConfigurationViewClearsEverySecret) {
    ConfiguredControl configured(kConfigWithUnservable);
    RunningControl& cp = configured.cp;
    ASSERT_TRUE(cp.ok()) << cp.error();
    auto r = raw_request(cp.port(), "GET", "/api/v1/config");
    ASSERT_EQ(r.status, 200);
    for (const char* secret : {"sk-inline-secret", "sk-pool-secret", "vk-plain-secret", "pepper-secret", "REDACTED"})
        EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.body.rfind(R"({"server":{"host":"0.0.0.0","port":4000,"key_pepper":null,"metrics_path":"/metrics",)", 0),
              0u)
        << r.body.substr(0, 200);
    auto doc = core::json::Value::parse(r.body);
    const auto& p = doc["providers"][0];
    EXPECT_TRUE(p["api_key"].is_null());
    EXPECT_TRUE(p["api_keys"][0]["key"].is_null());
    EXPECT_EQ(p["api_keys"][0]["weight"], 3);
    EXPECT_EQ(p["api_keys"][1]["env"], "POOL_KEY");
    EXPECT_TRUE(doc["virtual_keys"][0]["key"].is_null());
    EXPECT_EQ(doc["virtual_keys"][0]["name"], "team");
    // The view is not pruned, and empty default tiers are left out.
    EXPECT_EQ(doc["providers"].size(), 2u);
    EXPECT_FALSE(doc.contains("provider_defaults"));
    EXPECT_FALSE(doc.contains("provider_group_defaults"));
    // Members follow the record's order.
    const auto at = [&](const char* key) { return r.body.find(std::string("\"") + key + "\":"); };
    EXPECT_LT(at("tls"), at("providers"));
    EXPECT_LT(at("providers"), at("routes"));
    EXPECT_LT(at("guardrails"), at("egress"));
    EXPECT_LT(at("prompt_templates"), at("plugins"));
}

TEST(ManagementApi, ProviderKindsAndCurrency) {
    ConfiguredControl configured(
        "[currency]\nbase = \" usd \"\n[currency.rates]\neur = 0.9\ngbp = 0.75\nUSD = 2.0\n\"\" = 5.0\n");
    RunningControl& cp = configured.cp;
    ASSERT_TRUE(cp.ok()) << cp.error();
    auto kinds = core::json::Value::parse(raw_request(cp.port(), "GET", "/api/v1/provider-kinds").body);
    ASSERT_EQ(kinds.size(), 48u);
    EXPECT_EQ(kinds[0].dump(), R"({"base_includes_v1":false,"kind":"openai"})");
    EXPECT_EQ(kinds[6]["kind"], "openrouter");
    EXPECT_EQ(kinds[6]["base_includes_v1"], true);
    EXPECT_EQ(kinds[7]["kind"], "tei");
    EXPECT_EQ(kinds[7]["base_includes_v1"], false);
    std::vector<std::string> without_v1;
    for (const auto& k : kinds)
        if (!k["base_includes_v1"].get<bool>()) without_v1.push_back(k["kind"]);
    EXPECT_EQ(without_v1, (std::vector<std::string>{"openai", "anthropic", "openai_compatible", "ollama", "ollama_cloud",
                                                    "llama_cpp", "tei", "gemini_native", "gemini_interactions"}));
    EXPECT_EQ(raw_request(cp.port(), "GET", "/api/v1/provider-kinds").body.rfind(
                  R"([{"kind":"openai","base_includes_v1":false},)", 0),
              0u);

    auto currency = raw_request(cp.port(), "GET", "/api/v1/currency");
    EXPECT_EQ(currency.body.rfind(R"({"base":"USD","codes":["USD","EUR","GBP"],"rates":{)", 0), 0u) << currency.body;
    auto cur = core::json::Value::parse(currency.body);
    EXPECT_EQ(cur["rates"]["USD"], 1.0);
    EXPECT_EQ(cur["rates"]["EUR"], 0.9);
    EXPECT_EQ(cur["rates"]["GBP"], 0.75);
    EXPECT_EQ(cur["rates"].size(), 3u);
}

TEST(Cors, ThePolicyAppliesToRoutesButNotToTheFallback) {
    RunningControl cp(loopback_args());
    ASSERT_TRUE(cp.ok()) << cp.error();
    const std::vector<std::string> origin = {"Origin: https://App.example/"};
    // The start-up policy is empty: nothing is added, and a preflight reaches the route.
    auto plain = raw_request(cp.port(), "GET", "/api/v1/ping", origin);
    EXPECT_FALSE(plain.has_header_prefix("access-control-"));
    EXPECT_FALSE(plain.header("vary"));
    EXPECT_EQ(raw_request(cp.port(), "OPTIONS", "/api/v1/config",
                          {"Origin: https://app.example", "Access-Control-Request-Method: GET"})
                  .status,
              405);

    control::CorsPolicy policy;
    policy.allowed_origins = {"https://app.example"};
    policy.allowed_headers = "authorization, content-type";
    cp.state().cors_origins->store(policy);

    auto granted = raw_request(cp.port(), "GET", "/api/v1/ping", origin);
    EXPECT_EQ(granted.header("access-control-allow-origin"), "https://App.example/");
    EXPECT_EQ(granted.header("access-control-expose-headers"), "x-request-id");
    EXPECT_EQ(granted.header("vary"), "origin");

    auto pre = raw_request(cp.port(), "OPTIONS", "/api/v1/config",
                           {"Origin: https://app.example", "Access-Control-Request-Method: GET",
                            "Access-Control-Request-Headers: x-other"});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.header("access-control-allow-origin"), "https://app.example");
    EXPECT_EQ(pre.header("access-control-allow-methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(pre.header("access-control-allow-headers"), "authorization, content-type");
    EXPECT_EQ(pre.header("access-control-max-age"), "600");

    auto refused = raw_request(cp.port(), "OPTIONS", "/api/v1/config",
                               {"Origin: https://evil.example", "Access-Control-Request-Method: GET"});
    EXPECT_EQ(refused.status, 204);
    EXPECT_EQ(refused.header("vary"), "origin");
    EXPECT_FALSE(refused.has_header_prefix("access-control-"));

    // Not a preflight without the request-method header: the route answers 405, with grants.
    auto options = raw_request(cp.port(), "OPTIONS", "/api/v1/config", {"Origin: https://app.example"});
    EXPECT_EQ(options.status, 405);
    EXPECT_EQ(options.header("access-control-allow-origin"), "https://app.example");

    EXPECT_FALSE(raw_request(cp.port(), "GET", "/api/v1/ping").header("vary"));
    EXPECT_FALSE(raw_request(cp.port(), "GET", "/api/v1/ping", {"Origin: https://app.example\xc3\xa9"}).header("vary"));
    auto fallback = raw_request(cp.port(), "GET", "/api/v1/nope", origin);
    EXPECT_FALSE(fallback.has_header_prefix("access-control-"));
    EXPECT_FALSE(fallback.header("vary"));
}

TEST(Dashboard, FilesEntryPageAndTraversalAttempts) {
    ScratchDir outside;
    outside.write("secret.txt", "outside the root");
    ScratchDir dir;
    dir.write("ui/index.html", "<html><head><title>d</title></head><body></body></html>");
    dir.write("ui/assets/app.js", "console.log(1)");
    dir.write("ui/assets/.hidden", "dot file");
    std::filesystem::create_symlink(outside.path / "secret.txt", dir.path / "ui/assets/leak.txt");
    std::filesystem::create_symlink(outside.path, dir.path / "ui/out");
    std::filesystem::create_symlink(dir.path / "ui/assets/app.js", dir.path / "ui/inside.js");
    dir.write("secret-beside.txt", "beside the root");

    auto args = loopback_args();
    args.ui_dir = (dir.path / "ui").string();
    args.admin_token = "adm";
    RunningControl cp(args);
    ASSERT_TRUE(cp.ok()) << cp.error();

    const std::string injected =
        R"(<html><head><title>d</title><script>window.__ZARVEX_CONFIG__ = {"version":"0.1.0"};</script></head><body></body></html>)";
    auto root = raw_request(cp.port(), "GET", "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(root.body, injected);
    EXPECT_EQ(raw_request(cp.port(), "GET", "/settings/keys").body, injected);
    EXPECT_EQ(raw_request(cp.port(), "GET", "/assets").body, injected);
    auto on_disk = raw_request(cp.port(), "GET", "/index.html");
    EXPECT_EQ(on_disk.body, "<html><head><title>d</title></head><body></body></html>");
    auto js = raw_request(cp.port(), "GET", "/assets/app.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.body, "console.log(1)");
    EXPECT_EQ(raw_request(cp.port(), "GET", "/inside.js").body, "console.log(1)");  // a link inside the root

    // Every attempt to leave the root gets the entry page, never the file.
    for (const char* path : {"/../secret-beside.txt", "/assets/../../secret-beside.txt",
                             "/%2e%2e/secret-beside.txt", "/%2E%2E%2Fsecret-beside.txt", "/assets%2f..%2f..%2fsecret-beside.txt",
                             "/..%5csecret-beside.txt", "/assets\\..\\..\\secret-beside.txt", "/assets/app.js%00.png",
                             "/assets/leak.txt", "/out/secret.txt", "/out/../out/secret.txt"}) {
        SCOPED_TRACE(path);
        auto r = raw_request(cp.port(), "GET", path);
        EXPECT_EQ(r.body.find("outside the root"), std::string::npos);
        EXPECT_EQ(r.body.find("beside the root"), std::string::npos);
        if (r.status == 200) {
            EXPECT_EQ(r.body, injected);
        }
    }
}

}  // namespace
