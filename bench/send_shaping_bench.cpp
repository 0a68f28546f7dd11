// The request-side work of one upstream send without the network: shaping the body and
// URL, building the headers, and the "translate.request" span.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "proxy/send/request_shaping.hpp"
#include "telemetry/span.hpp"

namespace {

using namespace zarvex;
using proxy::translation::ProtocolRoute;
using proxy::translation::WireProtocol;

// Held by shared pointer to const text, so the iterations can pass the same body along without
// building it again.
const auto kBody = std::make_shared<const std::string>(
    R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are a helpful assistant."},)"
    R"({"role":"user","content":"Say hello in one short sentence, please."}],"temperature":0.2,"stream":false})");

// The base address only serves to form URLs here; the benchmarks open no connection.
core::config::ProviderConfig provider_of(core::config::ProviderKind kind) {
    core::config::ProviderConfig p;
    p.name = "bench";
    p.kind = kind;
    p.api_base = "http://127.0.0.1:8080";
    return p;
}

// Provider, compatibility settings and defaults are made once outside the loop, the latter two
// with their default values, so the loop times shaping alone. The variants below differ in the
// provider kind, the route and the model.
void shape(benchmark::State& state, core::config::ProviderKind kind, ProtocolRoute route, const char* model) {
    const auto p = provider_of(kind);
    const core::config::CompatibilityConfig compat;
    const core::config::ModelDefaultsConfig defaults;
    for (auto _ : state) {
        auto r = proxy::shape_upstream_request(p, route, kBody, model, "/v1/chat/completions", compat, defaults);
        benchmark::DoNotOptimize(r);
    }
}

// The model equals the one already in the body, so this is the baseline for the two variants that
// follow.
void BM_ShapeChatUnchanged(benchmark::State& state) {
    shape(state, core::config::ProviderKind::openai, {core::config::RoleProfile::openai, WireProtocol::Chat, WireProtocol::Chat},
          "gpt-4o");
}
// Same route as the baseline, but a model that differs from the body's, so the difference in time
// is the cost of replacing it.
void BM_ShapeChatModelOverride(benchmark::State& state) {
    shape(state, core::config::ProviderKind::openai, {core::config::RoleProfile::openai, WireProtocol::Chat, WireProtocol::Chat},
          "gpt-4o-mini");
}
// The route pairs Chat with Messages, so the body has to be translated between protocols as well
// as given another model.
void BM_ShapeChatToAnthropic(benchmark::State& state) {
    shape(state, core::config::ProviderKind::anthropic,
          {core::config::RoleProfile::anthropic, WireProtocol::Chat, WireProtocol::Messages}, "claude-x");
}

void BM_BuildHeaders(benchmark::State& state) {
    const auto p = provider_of(core::config::ProviderKind::openai);
    const core::config::CompatibilityConfig compat;
    core::config::ClientConfig client;
    // One injected and one forwarded header, so both sources take part besides the key.
    client.injected_headers = {{"x-gateway", "zarvex"}};
    const proxy::HeaderPairs forwarded = {{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}};
    const std::optional<std::string> key = "sk-bench-0123456789abcdef";
    for (auto _ : state) {
        auto req = proxy::build_upstream_request("http://127.0.0.1:8080/v1/chat/completions",
                                                 {p, key, compat, forwarded, client}, kBody);
        // The header check belongs to the timed work; both results are then marked as used, so
        // neither step can be optimized away.
        auto bad = proxy::check_request_headers(req.headers);
        benchmark::DoNotOptimize(req);
        benchmark::DoNotOptimize(bad);
    }
}

void BM_TranslateSpan(benchmark::State& state) {
    const telemetry::RequestContext ctx;
    for (auto _ : state) {
        auto span = telemetry::start_translate_request_span(ctx);
        // Ending the span inside the loop puts its whole life, start to end, into each iteration.
        span.end();
        benchmark::DoNotOptimize(span);
    }
}

BENCHMARK(BM_ShapeChatUnchanged);
BENCHMARK(BM_ShapeChatModelOverride);
BENCHMARK(BM_ShapeChatToAnthropic);
BENCHMARK(BM_BuildHeaders);
BENCHMARK(BM_TranslateSpan);

}  // namespace
