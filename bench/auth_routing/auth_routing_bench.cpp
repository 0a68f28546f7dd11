// Nanoseconds per request of the steps before the upstream call: the key digest alone,
// credential resolution (digest, key-table probe, identity copy), the key's model and route access checks with route
// resolution, and target choice with loads and the in-flight slot; then all of them
// together, for a configured route and for a provider-slug route built on the fly.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config/loading.hpp"
#include "gateway/auth/access.hpp"
#include "gateway/auth/credentials.hpp"
#include "gateway/auth/key_digest.hpp"
#include "gateway/routing/in_flight.hpp"
#include "gateway/routing/route_resolution.hpp"
#include "gateway/routing/select_target.hpp"
#include "gateway/state/compile_runtime.hpp"

namespace zg = zarvex::gateway;
namespace config = zarvex::core::config;

namespace {

// 1000 file keys, three providers, 50 routes of three targets each.
struct World {
    // compile_runtime, target_loads and acquire_inflight all get this one tracker, so the loads a
    // pick reads come from the same place the guards take their slots. Declared before `rt`, it is
    // destroyed after it.
    std::shared_ptr<zg::routing::InFlightTracker> tracker = std::make_shared<zg::routing::InFlightTracker>();
    zg::runtime::CompiledRuntime rt;
    // Takes the address of `rt` before anything is compiled; the constructor then assigns into
    // that same object, so the pointer sees the result. The empty shared_ptr keeps nothing alive,
    // and a copied World would still point at the first one's `rt`.
    const zg::auth::RuntimeRef rt_ref{std::shared_ptr<void>(), &rt};  // a view: `rt` outlives every answer
    zarvex::net::http::Fields headers;
    zarvex::gateway::admission::Cooldowns cooldowns;
    zarvex::gateway::admission::CircuitBreaker breaker{true, 5, 30};
    zarvex::balancer::HealthState health;
    // Read once and reused by credentials and access_and_route, which keeps the clock read out of
    // their timings; whole_floor reads the clock on each pass instead.
    config::Timestamp now = zg::auth::utc_now();

    World() {
        std::string text = "[server]\nkey_pepper = \"bench-pepper\"\n";
        for (const char* p : {"openai", "anthropic", "local"})
            text += std::string("[[providers]]\nname = \"") + p + "\"\nkind = \"openai\"\napi_base = \"http://127.0.0.1:1\"\n";
        for (int i = 0; i < 50; ++i)
            text += "[[routes]]\nmodel = \"model-" + std::to_string(i) +
                    "\"\nstrategy = \"power_of_two\"\ntargets = [{ provider = \"openai\" }, { provider = \"anthropic\" }, "
                    "{ provider = \"local\" }]\n";
        // Writes keys 0 to 999, so number 517 in the header below is one of them.
        for (int i = 0; i < 1000; ++i) text += "[[virtual_keys]]\nkey = \"sk-bench-key-" + std::to_string(i) + "\"\n";
        auto cfg = config::parse_config(text);
        if (!cfg) throw std::runtime_error(cfg.error().debug());
        rt = zg::state::compile_runtime(*cfg, zg::state::CompileContext{tracker, nullptr});
        headers.insert("authorization", "Bearer sk-bench-key-517");
        headers.insert("content-type", "application/json");
    }
    // The context is given pointers into this World, so it must not outlive it. `who` may be null,
    // as in pick_target, where no caller is involved.
    zg::routing::ExclusionContext exclusion(const zg::auth::KeyIdentity* who, std::string_view route_key) {
        return zg::routing::ExclusionContext{who, true, &cooldowns, route_key, &health, &breaker};
    }
};

World& world() {
    // Built on the first call, which each benchmark that needs it makes ahead of its timing loop.
    // They share the one instance, so balancer and tracker state carries over from one benchmark
    // to the next.
    static World w;
    return w;
}

void key_digest(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(zg::auth::compute_key_digest("bench-pepper", "sk-bench-key-517"));
}

void credentials(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto c = zg::auth::resolve_credentials(w.rt_ref, w.headers, zg::auth::CredentialContext{false, nullptr, w.now});
        benchmark::DoNotOptimize(c);
    }
}

void access_and_route(benchmark::State& state, const char* model) {
    World& w = world();
    auto c = zg::auth::resolve_credentials(w.rt_ref, w.headers, zg::auth::CredentialContext{false, nullptr, w.now});
    // `who` refers to what caller_key found in `c`, so `c` has to stay in scope for the whole
    // loop. The dereference relies on the header's key being one that World configured.
    const auto& who = *zg::auth::caller_key(c);
    for (auto _ : state) {
        auto refused = zg::auth::check_model_access(&who, model);
        zg::routing::ResolvedRoute route = zg::routing::resolve_route(w.rt, model);
        auto route_refused = zg::auth::check_route_access(&who, *route);
        benchmark::DoNotOptimize(refused);
        benchmark::DoNotOptimize(route_refused);
    }
}

void pick_target(benchmark::State& state) {
    World& w = world();
    const zg::runtime::CompiledRoute& route = w.rt.routes.at("model-7");
    const zarvex::balancer::SelectionKey key;
    for (auto _ : state) {
        const auto loads = zg::routing::target_loads(*w.tracker, route.model, route.targets, nullptr);
        const auto index = zg::routing::select_target(route, key, {}, loads, w.exclusion(nullptr, route.model));
        route.balancer->observe(*index, key);
        zg::routing::InFlightGuard guard = zg::routing::acquire_inflight(w.tracker, route.model, *index);
        // Set while the guard is still held. The guard dies at the end of the loop body, so each
        // pass gives its slot back before the next one reads the loads.
        guard.set_record_latency(true);
        benchmark::DoNotOptimize(guard);
    }
}

// Resolve the key, check access, resolve the route, pick, take and give back the slot.
void whole_floor(benchmark::State& state, const char* model) {
    World& w = world();
    const zarvex::balancer::SelectionKey key;
    for (auto _ : state) {
        auto c = zg::auth::resolve_credentials(w.rt_ref, w.headers, zg::auth::CredentialContext{false, nullptr, zg::auth::utc_now()});
        const auto* who = zg::auth::caller_key(c);
        auto refused = zg::auth::check_model_access(who, model);
        zg::routing::ResolvedRoute route = zg::routing::resolve_route(w.rt, model);
        auto route_refused = zg::auth::check_route_access(who, *route);
        // The same `model` string keys both the loads and the slot taken below, so the count read
        // here is the one acquire_inflight works on.
        const auto loads = zg::routing::target_loads(*w.tracker, model, route->targets, nullptr);
        const auto index = zg::routing::select_target(*route, key, {}, loads, w.exclusion(who, model));
        route->balancer->observe(*index, key);
        zg::routing::InFlightGuard guard = zg::routing::acquire_inflight(w.tracker, model, *index);
        guard.set_record_latency(true);
        benchmark::DoNotOptimize(refused);
        benchmark::DoNotOptimize(route_refused);
    }
}

}  // namespace

BENCHMARK(key_digest);
BENCHMARK(credentials);
BENCHMARK_CAPTURE(access_and_route, configured, "model-7");
// World configures only model-0 to model-49, so this name matches no configured route; its prefix
// is one of the three configured providers.
BENCHMARK_CAPTURE(access_and_route, provider_slug, "openai/gpt-4o-mini");
BENCHMARK(pick_target);
BENCHMARK_CAPTURE(whole_floor, configured, "model-7");
BENCHMARK_CAPTURE(whole_floor, provider_slug, "openai/gpt-4o-mini");
