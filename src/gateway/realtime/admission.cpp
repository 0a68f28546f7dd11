/*
 * Decides whether a realtime WebSocket request may start and, if so, connects upstream before
 * accepting the client. The handler checks the query, the upgrade headers, the credentials and
 * then the key's rights on the model and route, each failure ending in an HTTP response. A session
 * slot is taken next and travels with the upstream connection into the relay. The upgrade is
 * accepted last, with the relay as its continuation.
 */
#include "gateway/realtime/admission.hpp"

#include <array>
#include <memory>
#include <variant>

#include "gateway/auth/access.hpp"
#include "gateway/auth/credentials.hpp"
#include "gateway/edge/api_error.hpp"
#include "gateway/pipeline/refusal_errors.hpp"
#include "gateway/realtime/relay.hpp"
#include "gateway/realtime/session_slots.hpp"
#include "gateway/realtime/upstream.hpp"
#include "net/http/query.hpp"

namespace zarvex::gateway::realtime {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

constexpr std::array<http::QueryField, 1> kQuery = {{{"model", http::QueryKind::String, true}}};

// Accepts tab and the bytes from 0x20 to 0x7E; one byte of a non-ASCII character is enough to fail
// the text.
bool header_text(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// Hands the open upstream to the upgrade task; dropped unused when the hand-over fails,
// which closes the upstream and frees both slots.
http::WebSocketHandler relay_continuation(RealtimeUpstream upstream) {
    // Copies of the handler share this one upstream. The first call moves it out, so the handler
    // must run at most once.
    auto held = std::make_shared<RealtimeUpstream>(std::move(upstream));
    return [held](http::WebSocket client) { return relay_realtime_frames(std::move(client), std::move(*held)); };
}

}  // namespace

http::WebSocketSettings realtime_client_settings() {
    http::WebSocketSettings s;
    s.max_message = 64 * 1024 * 1024;
    // Smaller than the message limit, so a large message has to arrive in fragments: 40 MiB needs
    // at least three frames.
    s.max_frame = 16 * 1024 * 1024;
    s.write_buffer = 128 * 1024;
    return s;
}

// The result is a view into the headers, which must outlive it. An unsuitable value counts as no
// key and does not refuse the request, while an empty header gives an empty key.
std::optional<std::string_view> realtime_affinity_key(const http::Fields& headers) {
    auto it = headers.find("x-session-id");
    if (it == headers.end()) return std::nullopt;
    std::string_view v(it->value().data(), it->value().size());
    if (!header_text(v)) return std::nullopt;
    return v;
}

asio::awaitable<http::Response> handle_realtime_upgrade(const state::GatewayState& state, http::Request& req) {
    auto query = http::extract_query(req.query(), kQuery);
    if (!query) co_return http::query_rejection(query.error());
    const std::string model(*query->string("model"));

    auto upgrade = http::WebSocketUpgrade::from_request(req);
    if (auto* refusal = std::get_if<http::Response>(&upgrade)) co_return std::move(*refusal);

    // This shared pointer keeps one configuration alive throughout the handler, including the
    // await; the route below is a reference into it.
    const std::shared_ptr<const runtime::CompiledRuntime> runtime = state.current_runtime();
    auth::Credentials creds = auth::resolve_credentials(runtime, req.headers(), state.managed, state.metrics.get());
    if (auto* refused = std::get_if<auth::AccessRefusal>(&creds)) co_return pipeline::render_access_refusal(*refused);
    const auth::KeyIdentity* identity = auth::caller_key(creds);

    // A null identity skips the checks on the key's own model and route lists, but the visibility
    // check below still runs.
    if (identity && !auth::key_allows_model(*identity, model))
        co_return edge::api_error(403, "model not allowed for this key");
    auto route_it = runtime->routes.find(model);
    if (route_it == runtime->routes.end()) co_return edge::api_error(404, "no route for requested model");
    const runtime::CompiledRoute& route = route_it->second;
    if (!auth::route_has_targets_or_variants(route)) co_return edge::api_error(503, "route has no targets");
    if (!auth::model_visible_to_key(identity, route)) co_return edge::api_error(403, "model is not visible to this key");
    if (identity && !auth::key_allows_route(*identity, route))
        co_return edge::api_error(403, "no provider on this route is allowed for this key");

    // Taken after the checks, so refused requests use no slot, and before connecting, so that
    // connections still being opened count towards the limit.
    auto slot = take_realtime_slot(state.realtime_sessions, runtime->realtime.max_connections);
    if (!slot) co_return edge::api_error(429, "realtime session limit reached");

    balancer::SelectionKey key;
    key.affinity_key = realtime_affinity_key(req.headers());
    auto connected = co_await connect_realtime_upstream(state, runtime, route, key, req.headers(), std::move(*slot),
                                                        model, identity);
    if (!connected) co_return edge::api_error(502, connected.error());

    auto& accepted = std::get<http::WebSocketUpgrade>(upgrade);
    accepted.settings(realtime_client_settings());
    // Accepting only now lets a failed upstream connection be reported as a plain 502, which is
    // impossible once the protocol has switched.
    co_return accepted.accept(relay_continuation(std::move(*connected)));
}

}  // namespace zarvex::gateway::realtime
