#pragma once
// GET /internal/snapshot: 304 when the caller's version is current, otherwise the store's
// version with the configuration, after entries no gateway can serve are taken out. A
// configuration that still fails validation is never served.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control/control_state.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"
#include "telemetry/span.hpp"

namespace zarvex::control {

struct SnapshotBuild {
    net::http::Response response;
    std::string_view outcome;  // "ok", "not_modified", "error"
    std::uint64_t config_version = 0;
    std::uint64_t payload_bytes = 0;
};

boost::asio::awaitable<SnapshotBuild> build_config_snapshot(const ControlState& state,
                                                            std::optional<std::int64_t> requested,
                                                            const telemetry::RequestContext& ctx);

// The route handler: reads `version` from the query (400 when unreadable).
boost::asio::awaitable<net::http::Response> get_internal_snapshot(const ControlState& state, net::http::Request& req);

}  // namespace zarvex::control
