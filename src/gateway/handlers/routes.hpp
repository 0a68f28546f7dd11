#pragma once
// The data plane's HTTP surface: one `RouteRow` per (method, path), each naming the handler
// that takes the route's inputs and awaits the one stage behind it (the pipelines, the
// models list, the stored-response forwarding). Apart from the readiness probe and the
// refused lifecycle calls, the handlers decide nothing: the stage's response is theirs.

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/state/gateway_state.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"

namespace zarvex::gateway {

// A handler of the route table: the router's state and the request.
using StateHandler = boost::asio::awaitable<net::http::Response> (*)(const GatewayState&, net::http::Request&);

struct RouteRow {
    net::http::Verb method;
    std::string_view path;
    StateHandler handler;
};

// Every data-plane route but the metrics page (mounted on its configured path) and the
// routes of other subsystems; a new route is one more row.
std::span<const RouteRow> gateway_routes();

// GET /healthz: 200 "ok", whatever the serving state.
boost::asio::awaitable<net::http::Response> serve_healthz(const GatewayState& state, net::http::Request& req);
// GET /readyz: 503 "draining" while draining, else 200 "ok".
boost::asio::awaitable<net::http::Response> serve_readyz(const GatewayState& state, net::http::Request& req);
// GET /v1/models: `list_models` for the caller.
boost::asio::awaitable<net::http::Response> serve_models(const GatewayState& state, net::http::Request& req);

// The request endpoints: the whole body is read (bounded by the router's body limit; a
// body that cannot be read is refused before anything else happens), then the request
// goes to the JSON pipeline, or to the multipart one for the two audio uploads, with the
// route's own path.
boost::asio::awaitable<net::http::Response> serve_chat_completions(const GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_completions(const GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_responses(const GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_messages(const GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_embeddings(const GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_rerank(const GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_image_generations(const GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_audio_speech(const GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_audio_transcriptions(const GatewayState& state,
                                                                       net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_audio_translations(const GatewayState& state,
                                                                     net::http::Request& req);

// The stored-response calls: `forward_response_lifecycle` with the path's response id, the
// request URI and the route's operation. The body is never read.
boost::asio::awaitable<net::http::Response> serve_retrieve_response(const GatewayState& state,
                                                                    net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_delete_response(const GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_cancel_response(const GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_response_input_items(const GatewayState& state,
                                                                       net::http::Request& req);

// POST .../compact and GET .../input_tokens: counted, authenticated, then refused with 501.
boost::asio::awaitable<net::http::Response> serve_unsupported_lifecycle(const GatewayState& state,
                                                                        net::http::Request& req);

}  // namespace zarvex::gateway
