#pragma once
// The options of `zarvex control`, as the control plane's run routine receives them. The
// command line (src/app) binds each option straight to a member; the defaults live here.

#include <cstdint>
#include <optional>
#include <string>

#include "net/socket_addr.hpp"

namespace zarvex::control {

struct ControlArgs {
    std::string host = "127.0.0.1";
    std::uint16_t port = 4001;
    std::string ui_dir = "ui/dist";
    std::optional<std::string> ui_otel_endpoint;
    std::optional<std::string> ui_otel_service_name;
    std::string gateway_url = "http://localhost:4000";
    std::optional<std::string> config;
    std::optional<std::string> redis_url;
    std::optional<std::string> clickhouse_url;
    std::optional<std::string> admin_token;
    std::optional<std::string> internal_token;
    std::optional<net::SocketAddr> internal_addr;
    bool allow_open_mode = false;
};
using ControlOptions = ControlArgs;

}  // namespace zarvex::control
