#pragma once
// The stored-response calls of the Responses protocol (retrieve, delete, cancel, input
// items) name no model: they go back to the provider that created the response, found in
// the response registry under the caller's scope, with the same provider key, and the
// reply streams back nearly untouched. No routing, retry, cache, policy, budget, rate
// limit, request log or usage accounting applies; the only metric is the request counter.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/responses/response_registry.hpp"
#include "gateway/state/gateway_state.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"
#include "telemetry/span.hpp"

namespace zarvex::gateway::lifecycle {

// The upstream path of an operation: "/v1/responses/{id}" (retrieve, delete),
// "/v1/responses/{id}/cancel", "/v1/responses/{id}/input_items". The id is one
// percent-encoded path segment, so no "/", "?" or ".." in it can change the path.
std::string upstream_response_path(responses::ResponseLifecycleOp op, std::string_view response_id);

// 404 "response_not_found" on "response_id": the one answer for an unknown, expired or
// foreign response, a provider gone or of another kind, and a provider key no longer
// configured.
net::http::Response response_not_found_error();

// One lifecycle call: count, authenticate (a 401 comes back unchanged), look up the origin
// under the caller's scope, check the origin's capability (501 when off), find the
// provider (kind openai) and the key whose digest the origin recorded, then send the
// body-less request (the client's query appended) and relay the reply. A 2xx answer to a
// delete removes the entry first. A failed send is answered by `edge::classify_send_error`.
// `request_uri` is the target as the client sent it; `context` the request's telemetry
// context, null when it has none. `state` is borrowed for the call, as by the JSON pipeline.
boost::asio::awaitable<net::http::Response> forward_response_lifecycle(const state::GatewayState& state,
                                                                       net::http::Fields headers,
                                                                       std::string response_id,
                                                                       std::string request_uri, responses::ResponseLifecycleOp op,
                                                                       telemetry::RequestContext* context);

}  // namespace zarvex::gateway::lifecycle
