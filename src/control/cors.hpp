#pragma once
// The CORS layer of the public router: answers preflights from the policy in
// `ControlState::cors_origins` and adds the grant headers to other answers. With an empty
// origin list (the start-up policy) it steps aside after one atomic load.

#include <string_view>
#include <vector>

#include "control/control_state.hpp"
#include "net/http/router.hpp"

namespace zarvex::control {

// True when the origin, trimmed, without trailing "/" and lower-cased, equals an entry.
bool origin_allowed(const std::vector<std::string>& allowed_origins, std::string_view origin);

// Adds "origin" to the first `vary` value unless it already names origin as one of its
// comma-separated tokens; one `vary` header remains.
void append_vary_origin(net::http::Fields& headers);

net::http::Layer cors_layer(const ControlState& state);

}  // namespace zarvex::control
