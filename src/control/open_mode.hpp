#pragma once
// The start-up guard against an unauthenticated control plane on a non-loopback address:
// silent with an admin token, a warning when every listener is on loopback, a loud warning
// when the operator acknowledged open mode, otherwise a refusal naming the first
// non-loopback address.

#include <span>

#include "core/result.hpp"
#include "net/socket_addr.hpp"

namespace zarvex::control {

enum class OpenModeDecision { AdminTokenSet, LoopbackOnly, OpenAcknowledged };

// 127.0.0.0/8 and exactly ::1 (not ::ffff:127.0.0.1, not the unspecified addresses).
bool is_loopback(const net::SocketAddr& addr);

// The refusal's text for `addr`.
std::string open_mode_refusal_text(const net::SocketAddr& addr);

// Carried by the refusal (a Config error holding that text), so that the top level shows the
// operator the text itself rather than the error's debug form.
inline constexpr core::ErrorCode kOpenModeRefused{"open_mode_refused", ""};
bool is_open_mode_refusal(const core::CoreError& e);

core::Result<OpenModeDecision> check_open_mode(bool admin_token_set, std::span<const net::SocketAddr> listeners,
                                               bool allow_open_mode);

}  // namespace zarvex::control
