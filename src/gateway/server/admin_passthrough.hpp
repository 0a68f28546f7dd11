#pragma once
// /admin/{*path}: with the `admin-url` option, every method is passed on to the control
// plane's management API below "/api/v1/" and the answer relayed (status, content type,
// body). Only "authorization" and "content-type" go along; the control plane decides what
// the caller may see. The path can never reach above "/api/v1/", and no redirect is
// followed while the caller's credentials are carried.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http/request.hpp"
#include "net/http/response.hpp"
#include "net/http/router.hpp"
#include "net/http_client/http_client.hpp"

namespace zarvex::gateway::server {

struct AdminProxyState {
    net::HttpClient http_client;
    std::string base_url;  // `admin_url` without trailing slashes
};

// The control plane's URL for a decoded admin path and the raw query (absent: none).
std::string admin_target_url(const std::string& base_url, std::string_view path,
                             std::optional<std::string_view> query);

// {"error":{"message":...}} with `status`, the form of every refusal of the pass-through.
net::http::Response render_admin_error(net::http::Status status, std::string_view message);
// 502 "control plane unreachable: {}".
net::http::Response render_unreachable_error(const net::HttpClientError& error);
// 413 "request body too large" past the body limit, else 400 "request body could not be read".
net::http::Response render_body_error(const net::http::BodyError& error);

boost::asio::awaitable<net::http::Response> proxy_admin_request(std::shared_ptr<const AdminProxyState> state,
                                                                net::http::Request& req);

// The router with the one route, every method, none of the data plane's layers.
net::http::Router build_admin_router(const std::string& admin_url);

}  // namespace zarvex::gateway::server
