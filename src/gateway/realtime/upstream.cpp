/*
 * Turns a route into an ordered list of targets and tries them one after another until a provider
 * WebSocket opens. For each candidate the walk looks up the provider, picks a key, builds the URL
 * and opening request, and counts the attempt as in flight before connecting. A failed connection
 * leads to the next candidate and may mark the target in the shared cooldown and breaker state.
 * The socket that opens is returned with its in-flight guard and the session guard, so both pass
 * to the relay.
 */
#include "gateway/realtime/upstream.hpp"

#include <algorithm>

#include "gateway/edge/headers.hpp"
#include "gateway/routing/select_target.hpp"

namespace zarvex::gateway::realtime {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

// The error text when the candidate list is empty, since the walk starts with it as its last
// error.
constexpr std::string_view kNoTarget = "no target selected";
constexpr std::string_view kProviderMissing = "configured target provider not found";
constexpr std::uint64_t kUnboundedConnectSecs = 30;

// The context holds plain pointers into `state` and to `identity`, so both must outlive it. Parts
// the gateway does not have are passed as null, and a cooldown base of 0 seconds switches the
// cooldown check off.
routing::ExclusionContext exclusion_for(const state::GatewayState& state, const runtime::CompiledRuntime& runtime,
                               std::string_view route_key, const auth::KeyIdentity* identity) {
    routing::ExclusionContext ctx;
    ctx.identity = identity;
    ctx.cooldowns_on = runtime.cooldown.base_secs > 0;
    ctx.cooldowns = state.target_cooldowns.get();
    ctx.route_key = route_key;
    ctx.health = state.health_state ? &*state.health_state : nullptr;
    ctx.breaker = state.circuit_breaker.get();
    return ctx;
}

// The provider key: none, the only one, or the first position not parked under
// "key::{provider}" (all of them when every one is parked).
std::optional<std::string> choose_provider_key(const state::GatewayState& state, const core::config::ProviderConfig& provider) {
    // A copy of the pool, so moving a credential out below leaves the provider's configuration
    // untouched.
    auto keys = provider.key_pool();
    if (keys.empty()) return std::nullopt;
    // The cooldown is not consulted for a lone key, because it would be used even when parked.
    if (keys.size() == 1) return std::move(keys.front().credential);
    const std::string name = admission::key_cooldown_name(provider.name);
    // Position in the pool is the index in the cooldown table. With three keys and position 0
    // parked, position 1 is used.
    for (std::size_t p = 0; p < keys.size(); ++p) {
        if (!admission::is_target_cooling(state.target_cooldowns.get(), name, p)) return std::move(keys[p].credential);
    }
    return std::move(keys.front().credential);
}

// A provider refusing the handshake for what the client sent (a forwarded header it rejects)
// says nothing about the target's health. A 404 does: the target does not serve the model or
// the path, and answers the same way to every session.
bool client_side_refusal(const std::optional<unsigned>& status) {
    // Without a status the answer is false, so a failure that carries no HTTP reply counts against
    // the target.
    return status && (*status == 400 || *status == 422);
}

RealtimeUpstream make_upstream(http::WebSocket socket, const std::string& model, const std::string& provider,
                               const std::string& target, routing::InFlightGuard inflight, const state::GatewayState& state,
                               RealtimeSessionGuard guard) {
    // The values follow the member order of `RealtimeUpstream`. Model, provider and target are all
    // strings, so swapping two of them would still compile.
    return RealtimeUpstream{std::move(socket), model, provider, target, std::move(inflight), state, std::move(guard)};
}

}  // namespace

// With variants, the list goes through them in configured order and each contributes its own
// ordered targets; the route's own target list is then not used. Without variants, `select_target`
// is asked again and again, with the indexes already taken, until it returns none. The result
// points into `route` and must not outlive it.
std::vector<RealtimeCandidate> list_realtime_candidates(const state::GatewayState& state,
                                                        const runtime::CompiledRuntime& runtime,
                                                        const runtime::CompiledRoute& route,
                                                        std::string_view route_name,
                                                        const balancer::SelectionKey& key,
                                                        const auth::KeyIdentity* identity) {
    std::vector<RealtimeCandidate> out;
    // An empty tracker used when the state has none; it is declared here so that the reference
    // below stays valid for the whole function.
    routing::InFlightTracker none;
    const routing::InFlightTracker& tracker = state.in_flight ? *state.in_flight : none;
    if (!route.variants.empty()) {
        for (std::size_t v = 0; v < route.variants.size(); ++v) {
            const auto& variant = route.variants[v];
            const std::size_t n = variant.targets.size();
            if (n == 0) continue;
            // Indexes restart at 0 in each variant, so the variant's name is part of the key:
            // route "chat" with variant "a" gives "chat::a".
            std::string route_key = std::string(route_name) + "::" + variant.name;
            const auto loads = tracker.inflight_loads(route_key, n);
            const auto order = routing::order_variant_targets(route, key, v, n, loads);
            const routing::ExclusionContext ctx = exclusion_for(state, runtime, route_key, identity);
            std::vector<std::size_t> kept;
            for (std::size_t i : order)
                if (!routing::is_target_excluded(ctx, variant.targets, i)) kept.push_back(i);
            // When every target is excluded, the variant is still tried with those whose provider
            // the caller may use. If the order is 2, 0, 1 and the caller may not use the provider
            // of 0, the attempts are 2, then 1.
            if (kept.empty()) {
                for (std::size_t i : order)
                    if (routing::caller_may_use_provider(identity, variant.targets[i].provider)) kept.push_back(i);
            }
            // The balancer list may be shorter than the variant list or hold an empty entry; such
            // a variant has no strategy to report to.
            const balancer::RoutingStrategy* strategy =
                v < route.variant_balancers.size() ? route.variant_balancers[v].get() : nullptr;
            for (std::size_t i : kept) {
                if (strategy) strategy->observe(i, key);
                out.push_back(RealtimeCandidate{route_key, &variant.targets[i], i});
            }
        }
        return out;
    }
    const std::string route_key(route_name);
    // The loads are read once, so every pick below is made from the same snapshot.
    const auto loads = target_loads(tracker, route_key, route.targets, state.engine_signals.get());
    const routing::ExclusionContext ctx = exclusion_for(state, runtime, route_key, identity);
    std::vector<std::size_t> tried;
    while (auto index = routing::select_target(route, key, tried, loads, ctx)) {
        if (route.balancer) route.balancer->observe(*index, key);
        tried.push_back(*index);
        out.push_back(RealtimeCandidate{route_key, &route.targets[*index], *index});
    }
    return out;
}

std::string build_realtime_url(std::string_view api_base, std::string_view model) {
    std::string_view base = api_base;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string out;
    if (base.starts_with("https://")) {
        out = "wss://";
        out.append(base.substr(8));
    } else if (base.starts_with("http://")) {
        out = "ws://";
        out.append(base.substr(7));
    } else {
        out.assign(base);
    }
    out += "/v1/realtime?model=";
    out.append(model);
    return out;
}

core::Result<http::WsClientRequest, std::string> build_realtime_upstream_request(
    std::string_view url, const std::optional<std::string>& api_key, const http::Fields& client_headers) {
    auto parsed = http::parse_websocket_url(url);
    if (!parsed) return core::make_err(std::move(parsed).error());
    http::WsClientRequest request;
    request.url = std::move(*parsed);
    if (api_key) {
        std::string value = "Bearer " + *api_key;
        // Checked before any connection is opened, so an unusable key never reaches the handshake.
        if (!edge::valid_header_value(value))
            return core::make_err(std::string("invalid upstream api key: failed to parse header value"));
        request.headers.emplace_back("authorization", std::move(value));
    }
    // No other client header is copied, so the caller's own authorization is not passed on to the
    // provider.
    auto beta = client_headers.find("openai-beta");
    if (beta != client_headers.end()) request.headers.emplace_back("openai-beta", std::string(beta->value()));
    return request;
}

std::chrono::milliseconds realtime_connect_bound(std::uint64_t connect_secs) {
    // The cap of 86400 seconds, one day, is applied before the multiplication, which therefore
    // cannot overflow. 0 gives 30000 ms, 5 gives 5000 ms, and 100000 gives 86400000 ms.
    const std::uint64_t secs = connect_secs > 0 ? std::min<std::uint64_t>(connect_secs, 86400) : kUnboundedConnectSecs;
    return std::chrono::milliseconds(secs * 1000);
}

// `route`, `client_headers` and `identity` are not copied, so the caller must keep them alive
// until this coroutine finishes.
asio::awaitable<core::Result<RealtimeUpstream, std::string>> connect_realtime_upstream(
    state::GatewayState state, std::shared_ptr<const runtime::CompiledRuntime> runtime, const runtime::CompiledRoute& route,
    balancer::SelectionKey key, const http::Fields& client_headers, RealtimeSessionGuard session_guard,
    std::string model, const auth::KeyIdentity* identity) {
    const auto candidates = list_realtime_candidates(state, *runtime, route, model, key, identity);
    std::string last_error(kNoTarget);
    const std::uint64_t base_secs = runtime->cooldown.base_secs;
    http::WsClientOptions options;
    // Without an upstream pool the bound falls back to the 30 seconds used for 0.
    options.timeout = realtime_connect_bound(state.upstream_pool ? state.upstream_pool->connect_secs() : 0);
    for (const auto& candidate : candidates) {
        auto provider_it = runtime->providers.find(candidate.target->provider);
        // Nothing was attempted, so neither cooldown nor breaker is touched.
        if (provider_it == runtime->providers.end()) {
            last_error = kProviderMissing;
            continue;
        }
        const auto& provider = provider_it->second;
        const std::optional<std::string> api_key = choose_provider_key(state, provider);
        // A target's own model name replaces the requested one in the URL, while the session keeps
        // the requested name as its model.
        const std::string upstream_model = candidate.target->model ? *candidate.target->model : model;
        const std::string url = build_realtime_url(provider.api_base, upstream_model);
        auto request = build_realtime_upstream_request(url, api_key, client_headers);
        // A request that cannot be built ends the whole walk: later candidates are not tried and
        // this target is not marked.
        if (!request) {
            session_guard.release();
            co_return core::make_err(std::move(request).error());
        }
        // Taken before the connect, so a handshake still in progress already counts towards the
        // target's load.
        routing::InFlightGuard inflight = acquire_inflight(state.in_flight, candidate.route_key, candidate.target_index);
        auto opened = co_await http::connect_websocket(std::move(*request), options);
        if (!opened) {
            const http::WsConnectError& failure = opened.error();
            last_error = "upstream realtime connection failed: " + failure.message;
            if (!client_side_refusal(failure.status)) {
                if (base_secs > 0)
                    admission::park_target(state.target_cooldowns.get(), candidate.route_key, candidate.target_index,
                                           base_secs);
                admission::record_breaker_failure(state.circuit_breaker.get(), candidate.route_key,
                                                  candidate.target_index);
            }
            // Given back before the next candidate, so a session counts against one target at a
            // time.
            inflight.release();
            continue;
        }
        inflight.set_record_latency(true);  // the session's length feeds the target's latency average
        co_return make_upstream(std::move(*opened), model, provider.name, upstream_model, std::move(inflight), state,
                                std::move(session_guard));
    }
    session_guard.release();
    // Only the last recorded error is returned; those of earlier candidates were overwritten.
    co_return core::make_err(std::move(last_error));
}

}  // namespace zarvex::gateway::realtime
