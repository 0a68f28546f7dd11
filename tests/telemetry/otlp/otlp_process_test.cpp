// The real `zarvex gateway` and `zarvex control` with an OTLP endpoint: their spans, logs and
// metrics reach a scripted collector over both protocols, and a collector that is down
// leaves serving untouched while the drops are counted.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "core/random.hpp"
#include "support/raw_http.hpp"
#include "support/redis_server.hpp"
#include "support/zarvex_process.hpp"
#include "telemetry/otlp/collector.hpp"

namespace zarvex::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the gateway and control processes against scripted OTLP collectors and checks what arrives.
// The fixture gives each test its own directory and port, and otlp_env builds the exporter
// variables with short intervals. Received decodes a collector's log on demand, so the same
// request can be asked about many times. A test that has a collector starts it before the process,
// because the process is told its address through the environment. Exports run in the background,
// so the tests wait for serving, poll with eventually, and finish with SIGTERM and an exit code of
// 0.
class OtlpProcess : public testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps runs on the same machine from sharing a directory.
        dir_ = std::filesystem::temp_directory_path() / ("zarvex-otlp-" + core::random_hex(8));
        std::filesystem::create_directories(dir_);
        port_ = free_loopback_port();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload does not throw on a failed removal, so teardown cannot fail the
        // test.
        std::filesystem::remove_all(dir_, ec);
    }

    std::vector<std::pair<std::string, std::string>> otlp_env(const std::string& endpoint, const std::string& protocol) {
        // The short intervals let several exports fall within the ten seconds that eventually
        // polls. Left unset, the metric interval is 60000 ms and no periodic metrics export would
        // come in time.
        return {{"OTEL_EXPORTER_OTLP_ENDPOINT", endpoint},
                {"OTEL_EXPORTER_OTLP_PROTOCOL", protocol},
                {"OTEL_METRIC_EXPORT_INTERVAL", "200"},
                {"OTEL_BSP_SCHEDULE_DELAY", "100"},
                {"OTEL_BLRP_SCHEDULE_DELAY", "100"},
                {"ZARVEX_NODE_ID", "node-a"}};
    }

    bool serving(const std::string& path) {
        for (int i = 0; i < 500; ++i) {
            // Status 0 stands for no answer; any real HTTP status, even an error, means the
            // process is up. Refused connections give up after about ten seconds of pauses, while
            // tries that use their 500 ms timeout take longer.
            if (raw_request(port_, "GET", path, {}, {}, 500ms).status != 0) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
};

// What a collector received, each request decoded once.
class Received {
public:
    // Keeps a reference, so the collector that owns the log must outlive this object.
    explicit Received(const CollectorLog& log) : log_(log) {}

    // Decodes just the requests that came since the last call: with 3 in the cache and 5 in the
    // log, it decodes indexes 3 and 4. A later call for the same signal may grow the vector, so
    // copy an element that has to last.
    const std::vector<json>& of(const std::string& signal) {
        auto& decoded = cache_[signal];
        const auto seen = log_.of(signal);
        for (std::size_t i = decoded.size(); i < seen.size(); ++i) decoded.push_back(decode_otlp(signal, seen[i].body));
        return decoded;
    }

    bool has_log(const std::string& message) {
        for (const auto& l : of("logs"))
            for (const auto& sl : l["resourceLogs"][0]["scopeLogs"])
                for (const auto& r : sl["logRecords"])
                    if (r["body"]["stringValue"] == message) return true;
        return false;
    }

    // The first span of that name (and trace, when given).
    json span(const std::string& name, const std::string& trace_id = "") {
        for (const auto& t : of("traces"))
            for (const auto& sp : t["resourceSpans"][0]["scopeSpans"][0]["spans"])
                if (sp["name"] == name && (trace_id.empty() || sp["traceId"] == trace_id)) return sp;
        // A null json, which callers test with is_null().
        return nullptr;
    }

    // In the latest metrics export (they are cumulative, so it holds every metric so far).
    bool has_metric(const std::string& name) {
        // Goes around the cache, since the last request is enough and the earlier ones need no
        // decoding.
        const auto seen = log_.of("metrics");
        if (seen.empty()) return false;
        const json m = decode_otlp("metrics", seen.back().body);
        for (const auto& sm : m["resourceMetrics"][0]["scopeMetrics"])
            for (const auto& mm : sm["metrics"])
                if (mm["name"] == name) return true;
        return false;
    }

    // Text for failure messages: the path of each request, then the name and trace id of each
    // span. It tells an export that never came from one with the wrong trace.
    std::string spans_seen() {
        std::string out = "requests:";
        for (const auto& r : log_.all()) out += " " + r.path;
        out += "\n";
        for (const auto& t : of("traces"))
            for (const auto& sp : t["resourceSpans"][0]["scopeSpans"][0]["spans"])
                out += sp["name"].get<std::string>() + " " + sp.value("traceId", "") + "\n";
        return out;
    }

private:
    const CollectorLog& log_;
    std::map<std::string, std::vector<json>> cache_;
};

// Polls `ready` for up to ten seconds.
bool eventually(const std::function<bool()>& ready) {
    // The time ready itself takes comes on top of the pauses.
    for (int i = 0; i < 100; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Prefers stringValue, then intValue, then "". A missing key and an empty value therefore look the
// same to the caller.
std::string attribute_text(const json& attrs, const std::string& key) {
    for (const auto& a : attrs)
        if (a["key"] == key) return a["value"].value("stringValue", a["value"].value("intValue", ""));
    return "";
}

// The trace id inside the traceparent header that GatewayDeliversOverHttp sends; the two must
// change together.
constexpr const char* kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";

TEST_F(OtlpProcess, GatewayDeliversOverHttp) {
    HttpCollector collector;
    // The test never creates none.toml, so the gateway gets a config path with no file behind it.
    ZarvexProcess gw(dir_, {"gateway", "--host", "127.0.0.1", "--port", std::to_string(port_), "--config",
                            (dir_ / "none.toml").string()},
                     otlp_env(collector.base(), "http/protobuf"));
    ASSERT_TRUE(serving("/healthz")) << gw.log();
    EXPECT_EQ(raw_request(port_, "GET", "/healthz",
                          {"traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"})
                  .status,
              200);

    Received got(collector.log());
    // The three signals are exported independently and may arrive in any order, so one condition
    // waits for all of them.
    ASSERT_TRUE(eventually([&] {
        return got.has_log("zarvex-gateway listening") && !got.span("gateway.request", kTrace).is_null() &&
               got.has_metric("zarvex_cache_hits_total");
    })) << gw.log() << got.spans_seen();
    // The client's trace is continued under its span.
    EXPECT_EQ(got.span("gateway.request", kTrace)["parentSpanId"], "00f067aa0ba902b7");
    const json t = got.of("traces").front();
    EXPECT_EQ(attribute_text(t["resourceSpans"][0]["resource"]["attributes"], "zarvex.node.id"), "node-a");
    EXPECT_EQ(attribute_text(t["resourceSpans"][0]["resource"]["attributes"], "zarvex.node.role"), "gateway");

    // A graceful stop sends its last events.
    gw.signal(SIGTERM);
    ASSERT_EQ(gw.wait_exit(20s), 0) << gw.log();
    // No polling here: the process has exited, so its last batch must already be with the
    // collector.
    EXPECT_TRUE(got.has_log("zarvex-gateway shut down cleanly"));
}

TEST_F(OtlpProcess, ControlPlaneDeliversOverGrpc) {
    GrpcCollector collector;
    ZarvexProcess cp(dir_, {"control", "--host", "127.0.0.1", "--port", std::to_string(port_)},
                     otlp_env(collector.endpoint(), "grpc"));
    ASSERT_TRUE(serving("/healthz")) << cp.log();
    EXPECT_EQ(raw_request(port_, "GET", "/api/v1/ping").status, 200) << cp.log();
    Received got(collector.log());
    ASSERT_TRUE(eventually([&] {
        return got.has_log("zarvex-control listening") && !got.span("control.request").is_null() &&
               got.has_metric("zarvex_control_request_ms") && got.has_metric("zarvex_runtime_worker_threads");
    })) << cp.log();
    const json span = got.span("control.request");
    EXPECT_EQ(span["kind"], "SPAN_KIND_SERVER");
    // Neither /healthz nor ping was sent with a trace header, so whichever request comes first,
    // its span is a root.
    EXPECT_FALSE(span.contains("parentSpanId"));
    cp.signal(SIGTERM);
    EXPECT_EQ(cp.wait_exit(20s), 0) << cp.log();
}

// The standard resource variables name the service and add attributes; the role stays.
TEST_F(OtlpProcess, TheResourceFollowsTheStandardVariables) {
    HttpCollector collector;
    auto env = otlp_env(collector.base(), "http/protobuf");
    env.emplace_back("OTEL_SERVICE_NAME", "cp-east");
    // The list is split before %2C is decoded, so the comma stays inside "prod,eu". Blanks around
    // team are trimmed, the role cannot be overridden, and "broken" is skipped for want of an
    // equals sign.
    env.emplace_back("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=prod%2Ceu, team = core ,zarvex.node.role=x,broken");
    ZarvexProcess cp(dir_, {"control", "--host", "127.0.0.1", "--port", std::to_string(port_)}, env);
    ASSERT_TRUE(serving("/healthz")) << cp.log();
    Received got(collector.log());
    ASSERT_TRUE(eventually([&] { return got.has_log("zarvex-control listening") && got.has_metric("zarvex_runtime_worker_threads"); }))
        << cp.log();
    const json logs = got.of("logs").front()["resourceLogs"][0]["resource"]["attributes"];
    const json metrics = got.of("metrics").front()["resourceMetrics"][0]["resource"]["attributes"];
    // Logs and metrics are exported separately, yet both must describe the same resource.
    for (const json* attrs : {&logs, &metrics}) {
        EXPECT_EQ(attribute_text(*attrs, "service.name"), "cp-east") << *attrs;
        EXPECT_EQ(attribute_text(*attrs, "deployment.environment"), "prod,eu") << *attrs;
        EXPECT_EQ(attribute_text(*attrs, "team"), "core") << *attrs;
        EXPECT_EQ(attribute_text(*attrs, "zarvex.node.role"), "control") << *attrs;
        EXPECT_EQ(attribute_text(*attrs, "zarvex.node.id"), "node-a") << *attrs;
        // Five attributes are checked above and two are named here, so the total also shows that
        // "broken" and a second role added nothing.
        EXPECT_EQ(attrs->size(), 7u) << *attrs;  // service.version and service.instance.id besides
    }
    cp.signal(SIGTERM);
    EXPECT_EQ(cp.wait_exit(20s), 0) << cp.log();
}

TEST_F(OtlpProcess, CollectorDownLeavesServingAloneAndCountsDrops) {
    // Nothing in this test listens on this port, so the exports have nowhere to go.
    const std::string down = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    auto env = otlp_env(down, "http/protobuf");
    ZarvexProcess gw(dir_, {"gateway", "--host", "127.0.0.1", "--port", std::to_string(port_), "--config",
                            (dir_ / "none.toml").string()},
                     env);
    ASSERT_TRUE(serving("/healthz")) << gw.log();
    // Requests must go on being answered while exports fail, and their spans supply something to
    // drop.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(raw_request(port_, "GET", "/healthz").status, 200);
    // The search text ends at the closing brace, so the series has to be there but its value is
    // not checked.
    EXPECT_TRUE(eventually([&] {
        return raw_request(port_, "GET", "/metrics")
                   .body.find("zarvex_otlp_dropped_total{signal=\"traces\",reason=\"export_failed\"}") !=
               std::string::npos;
    })) << gw.log();
    EXPECT_TRUE(gw.log_has("OTLP export failed"));
    gw.signal(SIGTERM);
    // Events that cannot be delivered must not hold up the shutdown or change the exit code.
    EXPECT_EQ(gw.wait_exit(20s), 0) << gw.log();
}

}  // namespace
}  // namespace zarvex::test
