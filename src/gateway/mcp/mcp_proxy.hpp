#pragma once
// /mcp/{server} and /mcp/{server}/{*path}: the pass-through to an organisation's
// registered MCP servers. The caller's user-owned key selects the server by slug within
// its organisation and the stored OAuth session of its user on that server; the request
// goes on with the session's access token as bearer credential, the caller's own
// credentials and hop-by-hop headers stripped, and the answer streams back as it arrives.
// No body is parsed; no redirect is followed, since the request carries the token.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/state/gateway_state.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"

namespace zarvex::gateway::mcp {

// The server's URL with the path appended below its own path (dot segments resolved
// within `path`, never above it; each segment percent-encoded) and the client's query
// after the configured one. None when `url` is not an absolute URL.
std::optional<std::string> join_mcp_url(std::string_view url, std::optional<std::string_view> path,
                                        std::optional<std::string_view> query);

// The headers without the fourteen stripped names (hop-by-hop and every header that can
// carry the client's key or cookies).
net::http::Fields filter_mcp_headers(net::http::Fields headers);

boost::asio::awaitable<net::http::Response> proxy_mcp_request(const state::GatewayState& state, std::string server,
                                                              std::optional<std::string> path,
                                                              std::string method,
                                                              std::optional<std::string> query,
                                                              const net::http::Fields& headers,
                                                              net::http::BodyBytes body);

boost::asio::awaitable<net::http::Response> handle_mcp_base(const state::GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> handle_mcp_path(const state::GatewayState& state, net::http::Request& req);

}  // namespace zarvex::gateway::mcp
