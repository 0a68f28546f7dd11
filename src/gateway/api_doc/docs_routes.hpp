#pragma once
// The self-description handlers, served without a key: the service index "/", the document
// "/openapi.json", the reference page "/docs" and its script "/docs/scalar.js".

#include <boost/asio/awaitable.hpp>

#include "gateway/state/gateway_state.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"

namespace zarvex::gateway::api_doc {

boost::asio::awaitable<net::http::Response> serve_index(const state::GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_openapi_json(const state::GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_docs_page(const state::GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_docs_script(const state::GatewayState& state, net::http::Request& req);

}  // namespace zarvex::gateway::api_doc
