#pragma once
// The read-only management API: probes, ping, roles, provider kinds, the configuration view
// (secrets cleared), the currency table and the configuration's problems.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/control_state.hpp"
#include "core/config/gateway_config.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"

namespace zarvex::control {

// The configuration as operators see it: declared section order, every secret value
// written as null.
std::string config_view_text(core::config::GatewayConfig config);
// The provider-kind table: one object per kind with `kind` and `base_includes_v1`.
std::string provider_kinds_text();
std::string currency_view_text(const core::config::CurrencyConfig& currency);
// Prune messages first, then validation problems.
std::vector<std::string> config_problems(core::config::GatewayConfig config);

using ControlHandler = boost::asio::awaitable<net::http::Response> (*)(const ControlState&, net::http::Request&);

boost::asio::awaitable<net::http::Response> serve_control_healthz(const ControlState&, net::http::Request&);
boost::asio::awaitable<net::http::Response> serve_control_readyz(const ControlState&, net::http::Request&);
boost::asio::awaitable<net::http::Response> serve_ping(const ControlState&, net::http::Request&);
boost::asio::awaitable<net::http::Response> serve_roles(const ControlState&, net::http::Request&);
boost::asio::awaitable<net::http::Response> serve_config(const ControlState&, net::http::Request&);
boost::asio::awaitable<net::http::Response> serve_provider_kinds(const ControlState&, net::http::Request&);
boost::asio::awaitable<net::http::Response> serve_currency(const ControlState&, net::http::Request&);
boost::asio::awaitable<net::http::Response> serve_config_problems(const ControlState&, net::http::Request&);

}  // namespace zarvex::control
