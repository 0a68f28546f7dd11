#pragma once
// Bearer-token checks of the control plane and its JSON error object.
//
// `require_internal_token` guards `/internal/*`: the internal token when set, else the admin
// token, else (open mode) nothing. Tokens are compared in constant time for a given length.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_state.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"
#include "net/http/router.hpp"

namespace zarvex::control {

// {"error":{"message":...}} (and "problems" when given), compact, members sorted.
std::string error_body(std::string_view message, const std::vector<std::string>* problems = nullptr);
net::http::Response error_response(net::http::Status status, std::string_view message,
                                   const std::vector<std::string>* problems = nullptr);

// True when every byte is a tab or visible ASCII (0x20 to 0x7E).
bool is_visible_ascii(std::string_view value);

// The token after "Bearer " in the first Authorization header; empty when there is none,
// the header holds other bytes, or another scheme is used. Nothing is trimmed.
std::string_view presented_bearer_token(const net::http::Request& req);

// Equal lengths are compared over every byte without an early exit.
bool tokens_match(std::string_view presented, std::string_view expected);

// The layer of the internal router.
net::http::Layer require_internal_token(const ControlState& state);

}  // namespace zarvex::control
