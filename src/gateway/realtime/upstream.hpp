#pragma once
// The provider side of a realtime session: the route's targets ordered into attempts, the
// upstream WebSocket URL and opening request, and the walk over the attempts that returns
// the first open upstream socket with everything that must live as long as the session.
// Per-target state (cooldowns, breaker, in-flight counts) is shared with the HTTP paths
// under the same (route key, target index) pairs.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "balancer/selection.hpp"
#include "core/result.hpp"
#include "gateway/auth/credentials.hpp"
#include "gateway/realtime/session_slots.hpp"
#include "gateway/routing/in_flight.hpp"
#include "gateway/state/gateway_state.hpp"
#include "net/http/websocket.hpp"
#include "net/http/websocket_client.hpp"

namespace zarvex::gateway::realtime {

struct RealtimeCandidate {
    std::string route_key;                     // the route name, or "route::variant"
    const core::config::Target* target = nullptr;  // inside the compiled route
    std::size_t target_index = 0;
};

// An open upstream connection and what the session holds until the relay ends.
struct RealtimeUpstream {
    net::http::WebSocket socket;
    std::string model;     // the requested model (the route name)
    std::string provider;  // the chosen target's provider
    std::string target;    // the model named in the upstream URL
    routing::InFlightGuard inflight;
    state::GatewayState state;
    RealtimeSessionGuard session_guard;
};

// The attempts in order, each (route key, index) once. Reports every listed candidate to
// its strategy (`observe`) and may turn expired open breaker slots half-open.
std::vector<RealtimeCandidate> list_realtime_candidates(const state::GatewayState& state,
                                                        const runtime::CompiledRuntime& runtime,
                                                        const runtime::CompiledRoute& route,
                                                        std::string_view route_name,
                                                        const balancer::SelectionKey& key,
                                                        const auth::KeyIdentity* identity);

// "{base}/v1/realtime?model={model}", the base without trailing slashes and with
// https:// and http:// turned into wss:// and ws://; the model as raw text.
std::string build_realtime_url(std::string_view api_base, std::string_view model);

// The opening request: the URL, "authorization: Bearer {key}" with a key, and the first
// "openai-beta" of the client's request. Fails for a URL without a host and with
// "invalid upstream api key: {}" for a key that is no valid header value.
core::Result<net::http::WsClientRequest, std::string> build_realtime_upstream_request(
    std::string_view url, const std::optional<std::string>& api_key, const net::http::Fields& client_headers);

// The bound on one attempt's connect and handshake: the `timeouts` section's
// `connect_secs`, or 30 seconds when it is 0.
std::chrono::milliseconds realtime_connect_bound(std::uint64_t connect_secs);

// Walks the candidates; the first open socket wins. A failed attempt parks the pair for
// `base_secs` (when above 0) and records a breaker failure, except for a handshake the
// provider refused for the client's own request (400, 404, 422), which records nothing.
// On failure the session guard is released before the error text is returned.
boost::asio::awaitable<core::Result<RealtimeUpstream, std::string>> connect_realtime_upstream(
    state::GatewayState state, std::shared_ptr<const runtime::CompiledRuntime> runtime, const runtime::CompiledRoute& route,
    balancer::SelectionKey key, const net::http::Fields& client_headers, RealtimeSessionGuard session_guard,
    std::string model, const auth::KeyIdentity* identity);

}  // namespace zarvex::gateway::realtime
