// The control plane's telemetry switch and its instruments.

#include <gtest/gtest.h>

#include <map>

#include "telemetry/control_metrics.hpp"
#include "support/env_of.hpp"

namespace zarvex::telemetry {
namespace {

using test::env_of;

// Telemetry is on unless the value is a word for off. Case and surrounding whitespace do not
// matter, but the whole value must match: "nope" and "0 0" merely begin like "no" and "0" and
// leave it on.
TEST(ControlTelemetry, SwitchValues) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true}, {"", true},      {"1", true},     {"yes", true},  {"true", true},
        {"0", false},         {"no", false},   {" OFF ", false}, {"False", false}, {"\tfalse\n", false},
        {"nope", true},       {"0 0", true},
    };
    for (const auto& [value, want] : cases) {
        std::map<std::string, std::string> vars;
        // Keeps an unset variable apart from one set to the empty string; both must give true.
        if (value) vars["ZARVEX_TELEMETRY_ENABLED"] = *value;
        EXPECT_EQ(telemetry_enabled(env_of(vars)), want) << value.value_or("<unset>");
    }
}

// Null stands for no instruments. An empty endpoint counts as none, the switch wins over a valid
// endpoint, and either the general or the metrics endpoint is enough by itself.
TEST(ControlTelemetry, InstrumentsNeedTelemetryAndAnEndpoint) {
    EXPECT_EQ(register_control_metrics(env_of({})), nullptr);
    EXPECT_EQ(register_control_metrics(env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}})), nullptr);
    EXPECT_EQ(register_control_metrics(env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"},
                                               {"ZARVEX_TELEMETRY_ENABLED", "off"}})),
              nullptr);
    EXPECT_NE(register_control_metrics(env_of({{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:4318"}})), nullptr);
    auto m = register_control_metrics(env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4317"}}));
    ASSERT_NE(m, nullptr);
    // 32 MiB, 32 * 1024 * 1024.
    EXPECT_EQ(m->snapshot_payload_bytes.bounds().back(), 33554432);
    EXPECT_EQ(m->snapshot_build_ms.bounds().size(), 12u);
}

TEST(ControlTelemetry, RequestLatencyByRouteMethodAndStatusClass) {
    // 99 and 600 sit just outside the range of valid classes, 100 to 599, and must not become
    // "0xx" or "6xx".
    const std::pair<std::uint16_t, const char*> classes[] = {{99, "other"},  {100, "1xx"}, {204, "2xx"}, {304, "3xx"},
                                                             {413, "4xx"},   {502, "5xx"}, {600, "other"}, {0, "other"}};
    for (const auto& [status, want] : classes) EXPECT_EQ(control_status_class(status), want) << status;

    ControlMetrics m;
    // 200 and 201 share the class "2xx", so these two requests must merge into one series; three
    // recorded requests then give two series.
    record_control_request(&m, "/api/v1/config", "GET", 200, 2);
    record_control_request(&m, "/api/v1/config", "GET", 201, 3);
    record_control_request(&m, "/gw/{*path}", "OPTIONS", 502, 9000);
    // Null is what `register_control_metrics` returns with telemetry off, so recording has to
    // accept it.
    record_control_request(nullptr, "/api/v1/config", "GET", 200, 1);  // no instruments: nothing
    const auto series = m.control_request_ms.series();
    ASSERT_EQ(series.size(), 2u);
    // The checks go by index, so they also rely on the order in which `series` lists its entries.
    EXPECT_EQ(series[0].attributes, (std::array<std::string, 3>{"/api/v1/config", "GET", "2xx"}));
    EXPECT_EQ(series[0].histogram->count(), 2u);
    // 2 lands in the bucket of bound 2.5, 3 in that of 5.
    const auto b = series[0].histogram->bucket_counts();
    EXPECT_EQ(b[1], 1u);
    EXPECT_EQ(b[2], 1u);
    EXPECT_EQ(series[1].attributes, (std::array<std::string, 3>{"/gw/{*path}", "OPTIONS", "5xx"}));
    EXPECT_EQ(series[1].histogram->bucket_counts().back(), 1u);  // above 5000: overflow bucket
    // The overflow bucket only counts, while the sum keeps the full 9000.
    EXPECT_EQ(series[1].histogram->sum(), 9000u);
}

}  // namespace
}  // namespace zarvex::telemetry
