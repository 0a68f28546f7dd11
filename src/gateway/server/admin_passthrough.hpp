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

namespace zarvex::gateway {

struct AdminProxyState {
    net::HttpClient http_client;
    std::string base_url;  // `admin_url` without trailing slashes
};

// The control plane's URL for a decoded admin path and the raw query (absent: none).
std::string admin_target_url(const std::string& base_url, std::string_view path,
                             std::optional<std::string_view> query);

// 502 {"error":{"message":"control plane unreachable: {}"}}.
net::http::Response render_unreachable_error(const net::HttpClientError& error);

boost::asio::awaitable<net::http::Response> proxy_admin_request(std::shared_ptr<const AdminProxyState> state,
                                                                net::http::Request& req);

// The router with the one route, every method, none of the data plane's layers.
net::http::Router build_admin_router(const std::string& admin_url);

}  // namespace zarvex::gateway
