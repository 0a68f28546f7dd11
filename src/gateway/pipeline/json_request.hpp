#pragma once
// Entry of the request pipelines: one request from authentication through routing and the
// upstream attempts to the response the client receives, whole or streamed. Every failure
// inside comes back as a response; the handlers pass it on unchanged.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/outline.hpp"
#include "gateway/state/gateway_state.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"
#include "telemetry/span.hpp"

namespace zarvex::gateway::pipeline {

// The JSON string value at `offset` of `text`, a document `outline_document` accepted
// (whitespace may lead), written over `into` (its storage kept): its bytes as they stand
// when it has no escape, else decoded.
void assign_outlined_string(std::string& into, std::string_view text, std::size_t offset);

// The top-level members the pipeline acts on, each as `DocumentOutline::find` gives it (the
// last one of its name), found in one walk over the members; null when absent.
struct ActedOnMembers {
    const core::json::DocumentOutline::Member* model = nullptr;
    const core::json::DocumentOutline::Member* stream = nullptr;
    const core::json::DocumentOutline::Member* cache_control = nullptr;
    const core::json::DocumentOutline::Member* stream_options = nullptr;
};
ActedOnMembers acted_on_members(const core::json::DocumentOutline& outline);

// `state` is borrowed for the whole request (the router's copy, which outlives every
// request it serves; copying it would touch some twenty shared counters per request).
// `headers` is the request's header map, which outlives the call, `body` the whole request
// body, `endpoint_path` the route's own path ("/v1/chat/completions"). `context` is the
// request's telemetry context (its current span); null when the request has none.
boost::asio::awaitable<net::http::Response> proxy_json_request(const state::GatewayState& state,
                                                               const net::http::Fields& headers,
                                                               net::http::BodyBytes body,
                                                               std::string_view endpoint_path,
                                                               telemetry::RequestContext* context);

// `proxy_json_request` for `req`, its whole body at hand, inside the request layers
// (`RequestLayers`, with the body limit `max_body`), which are opened here and
// closed on the answer in the pipeline's own frame: the router's frame around it is spared.
boost::asio::awaitable<net::http::Response> serve_json_in_layers(const state::GatewayState& state,
                                                                 net::http::Request& req,
                                                                 std::string_view endpoint_path,
                                                                 net::http::BodyBytes body, std::size_t max_body);

// The audio uploads ("/v1/audio/transcriptions", "/v1/audio/translations"): the same
// arguments, a multipart/form-data body.
boost::asio::awaitable<net::http::Response> proxy_multipart_request(const state::GatewayState& state,
                                                                    const net::http::Fields& headers,
                                                                    net::http::BodyBytes body,
                                                                    std::string_view endpoint_path,
                                                                    telemetry::RequestContext* context);

}  // namespace zarvex::gateway::pipeline
