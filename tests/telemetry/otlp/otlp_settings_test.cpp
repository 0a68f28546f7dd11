// The switch, the endpoint variables and the resource variables of the OTLP exporters.

#include <gtest/gtest.h>

#include <map>

#include "telemetry/otlp/otlp_export.hpp"
#include "telemetry/otlp/settings.hpp"
#include "support/env_of.hpp"

namespace zarvex::telemetry::otlp {
namespace {

using test::env_of;

// "" for a signal that is not exported, else "http <url>" or "grpc <endpoint>".
std::string shown(const std::optional<SignalSettings>& s) {
    if (!s) return "";
    // Whatever is not http_protobuf is shown as grpc, so a row also pins the protocol chosen.
    return std::string(s->protocol == Protocol::http_protobuf ? "http " : "grpc ") + s->endpoint;
}

// Each row gives the variables and the expected text for traces, logs and metrics, where "" means
// the signal is not exported.
TEST(OtlpSettings, SwitchAndEndpointVariables) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string traces, logs, metrics;
    };
    const Case cases[] = {
        {{}, "", "", ""},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4317"}}, "grpc http://c:4317", "grpc http://c:4317",
         "grpc http://c:4317"},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}},
         "http http://c:4318/v1/traces", "http http://c:4318/v1/logs", "http http://c:4318/v1/metrics"},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318/base/"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}},
         "http http://c:4318/base/v1/traces", "http http://c:4318/base/v1/logs", "http http://c:4318/base/v1/metrics"},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}},
         "grpc http://c:4318", "grpc http://c:4318", "grpc http://c:4318"},
        // Only a protocol beginning with "http" (as written) selects OTLP/HTTP.
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "HTTP/protobuf"}},
         "grpc http://c:4318", "grpc http://c:4318", "grpc http://c:4318"},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4317"}, {"ZARVEX_TELEMETRY_ENABLED", " Off "}}, "", "", ""},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4317"}, {"ZARVEX_TELEMETRY_ENABLED", "1"}}, "grpc http://c:4317",
         "grpc http://c:4317", "grpc http://c:4317"},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "  "}}, "", "", ""},
        // A signal's own endpoint is used as given and exports that signal alone.
        {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:1/custom"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}},
         "http http://t:1/custom", "", ""},
        {{{"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "http://l:2"}}, "", "grpc http://l:2", ""},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4317"},
          {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://m:9/x"},
          {"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "http/protobuf"}},
         "grpc http://c:4317", "grpc http://c:4317", "http http://m:9/x"},
        {{{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://m:9"}, {"ZARVEX_TELEMETRY_ENABLED", "false"}}, "", "", ""},
    };
    for (const auto& c : cases) {
        const OtlpSettings s = otlp_settings_from_env(env_of(c.env));
        std::string label;
        // The label lists the row's variables, since the rows have no names of their own.
        for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
        EXPECT_EQ(shown(s.traces), c.traces) << label;
        EXPECT_EQ(shown(s.logs), c.logs) << label;
        EXPECT_EQ(shown(s.metrics), c.metrics) << label;
        // The joined text is empty only when no signal is exported, so any() must be true as soon
        // as one is.
        EXPECT_EQ(s.any(), !(c.traces + c.logs + c.metrics).empty()) << label;
    }
}

TEST(OtlpSettings, IntervalsBatchesAndTimeouts) {
    // Only a whole positive number is taken. "1500ms" is refused outright instead of being read as
    // 1500, and "0" and "-5" fall back to 60000 as well.
    const std::pair<std::optional<std::string>, long> intervals[] = {
        {std::nullopt, 60000}, {"250", 250}, {"abc", 60000}, {"0", 60000}, {"-5", 60000}, {"1500ms", 60000}};
    for (const auto& [v, want] : intervals) {
        std::map<std::string, std::string> env;
        // A nullopt row leaves the variable out altogether, which is a different case from a bad
        // value.
        if (v) env["OTEL_METRIC_EXPORT_INTERVAL"] = *v;
        EXPECT_EQ(otlp_settings_from_env(env_of(env)).metric_interval.count(), want) << v.value_or("<unset>");
    }
    // The endpoint has to be set here, because without it traces and logs would be empty optionals
    // and could not be dereferenced below.
    const auto s = otlp_settings_from_env(env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4317"},
                                                  {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                                                  {"OTEL_EXPORTER_OTLP_LOGS_TIMEOUT", "700"},
                                                  {"OTEL_BSP_SCHEDULE_DELAY", "100"},
                                                  {"OTEL_BSP_MAX_QUEUE_SIZE", "16"},
                                                  {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "64"}}));
    EXPECT_EQ(s.traces->timeout.count(), 2500);
    // A signal's own timeout wins over the general 2500, which traces still use.
    EXPECT_EQ(s.logs->timeout.count(), 700);
    EXPECT_EQ(s.span_batch.delay.count(), 100);
    // The queue of 16 also caps the batch: the 64 asked for is cut down to 16.
    EXPECT_EQ(s.span_batch.max_queue, 16u);
    EXPECT_EQ(s.span_batch.max_batch, 16u);  // never above the queue
    // The OTEL_BSP_ variables concern spans alone, so the log delay stays at its default.
    EXPECT_EQ(s.log_batch.delay.count(), 1000);
}

TEST(OtlpSettings, Headers) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Values are percent-decoded and blanks around entries trimmed. "bad" has no equals sign and
    // "=v" no name, so both are skipped, while "k=" is kept with an empty value.
    EXPECT_EQ(parse_otlp_headers("api-key=s%20ecret, x=1 ,bad,=v,k="), (Headers{{"api-key", "s ecret"}, {"x", "1"}, {"k", ""}}));
    const auto s = otlp_settings_from_env(env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4317"},
                                                  {"OTEL_EXPORTER_OTLP_HEADERS", "api-key=k1,x=1"},
                                                  {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "x=2,y=3"}}));
    // The signal's list is merged into the general one by name: x changes from 1 to 2 in its
    // place, y is appended and api-key stays.
    EXPECT_EQ(s.traces->headers, (Headers{{"api-key", "k1"}, {"x", "2"}, {"y", "3"}}));
    // The merge for traces must not leak into the headers of another signal.
    EXPECT_EQ(s.logs->headers, (Headers{{"api-key", "k1"}, {"x", "1"}}));
}

TEST(OtlpSettings, GrpcTargets) {
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"http://127.0.0.1:4317", "127.0.0.1:4317", false},
        {"https://collector.example:443", "collector.example:443", true},
        {"collector:4317", "collector:4317", false},
        {"http://c:4317/ignored/path", "c:4317", false},
        {"http://", "", false},
    };
    for (const auto& [in, target, tls] : cases) {
        EXPECT_EQ(grpc_target(in), std::make_pair(target, tls)) << in;
    }
}

TEST(OtlpSettings, EndpointsAreShownWithoutCredentials) {
    // Whatever stands before the @ in the host part becomes ***, with or without a scheme. An @ in
    // the path is no credential, so "/path@x" is left alone.
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:secret@c:4318/v1/traces", "http://***@c:4318/v1/traces"},
        {"https://token@c", "https://***@c"},
        {"user:pw@c:4317", "***@c:4317"},
        {"http://c:4318/path@x", "http://c:4318/path@x"},
        {"http://c:4318", "http://c:4318"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(display_endpoint(in), want) << in;
}

TEST(OtlpResource, AttributesFromTheEnvironment) {
    using Attrs = std::vector<std::pair<std::string, std::string>>;
    // Blanks are trimmed before decoding, so the space from %20 survives in "eu,west ". A bad
    // escape such as %zz or %4 drops its entry. Values are cut at the first equals sign only, and
    // a repeated key keeps its last value and last position, so "a=1,b=2,a=3" gives b and then a.
    const std::pair<std::string, Attrs> cases[] = {
        {"", {}},
        {"a=1,b=2", {{"a", "1"}, {"b", "2"}}},
        {" team = core , region=eu%2Cwest%20", {{"team", "core"}, {"region", "eu,west "}}},
        {"k=%E2%9C%93,empty=", {{"k", "\xE2\x9C\x93"}, {"empty", ""}}},
        // Malformed entries are skipped, the others kept.
        {"novalue,=x, =y,bad=%zz,short=%4,ok=1,,", {{"ok", "1"}}},
        {"a=1,b=2,a=3", {{"b", "2"}, {"a", "3"}}},
        {"url=http://h:1/p?q=a=b", {{"url", "http://h:1/p?q=a=b"}}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_resource_attributes(text), want) << text;
}

TEST(OtlpResource, TheServiceNameAndAttributesJoinTheProcessOwn) {
    using Attrs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::map<std::string, std::string> env;
        // Compared as a vector, so the order of the attributes matters too.
        Attrs want;
    };
    // Taken from the code under test so that a new version does not break the table. It relies on
    // service.version being the second attribute.
    const std::string version = resource_attributes({})[1].second;
    // ZARVEX_NODE_ID fills both service.instance.id and zarvex.node.id, and without it neither
    // appears. A blank service name, from either variable, counts as unset and leaves "zarvex".
    const Case cases[] = {
        {{}, {{"service.name", "zarvex"}, {"service.version", version}, {"zarvex.node.role", "control"}}},
        {{{"OTEL_SERVICE_NAME", " cp-east "}, {"ZARVEX_NODE_ID", "n1"}},
         {{"service.name", "cp-east"},
          {"service.version", version},
          {"zarvex.node.role", "control"},
          {"service.instance.id", "n1"},
          {"zarvex.node.id", "n1"}}},
        // The attributes are added; the process's own keys keep their values.
        {{{"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=prod,zarvex.node.role=gateway,service.version=9"}},
         {{"service.name", "zarvex"},
          {"service.version", version},
          {"zarvex.node.role", "control"},
          {"deployment.environment", "prod"}}},
        // A service.name among the attributes names the service, unless OTEL_SERVICE_NAME does.
        {{{"OTEL_RESOURCE_ATTRIBUTES", "service.name=from-attrs"}},
         {{"service.name", "from-attrs"}, {"service.version", version}, {"zarvex.node.role", "control"}}},
        {{{"OTEL_RESOURCE_ATTRIBUTES", "service.name=from-attrs"}, {"OTEL_SERVICE_NAME", "named"}},
         {{"service.name", "named"}, {"service.version", version}, {"zarvex.node.role", "control"}}},
        {{{"OTEL_RESOURCE_ATTRIBUTES", "service.name= "}, {"OTEL_SERVICE_NAME", "  "}},
         {{"service.name", "zarvex"}, {"service.version", version}, {"zarvex.node.role", "control"}}},
    };
    for (const auto& c : cases) {
        // The caller fixes the role as "control"; the environment may add to the resource but not
        // change that.
        const auto info = resource_from_env({"control", std::nullopt}, env_of(c.env));
        EXPECT_EQ(resource_attributes(info), c.want) << testing::PrintToString(c.env);
    }
}

}  // namespace
}  // namespace zarvex::telemetry::otlp
