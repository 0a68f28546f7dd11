#pragma once
// The control plane's routers. Public: tracing, then CORS, then the route's own layer (the
// admin-token check on /api/v1/*, the internal-token check on /internal/snapshot), then the
// handler; the dashboard fallback is attached outside those layers by the run routine.
// Internal (its own listener): only the internal-token check around /internal/snapshot and
// an empty 404.

#include "control/control_state.hpp"
#include "net/http/router.hpp"

namespace zarvex::control {

// Only the admin token opens the management API; none set: open mode.
net::http::Layer require_admin_token(const ControlState& state);

// `include_internal`: mount /internal/snapshot on this router (no internal listener).
net::http::Router build_control_router(const ControlState& state, bool include_internal);
net::http::Router internal_router(const ControlState& state);

}  // namespace zarvex::control
