/*
 * Sorts a start-up by three inputs: whether an admin token exists, where the listeners bind and
 * whether open mode was acknowledged. The checks run in that order and the first that applies
 * decides, so the flag matters only with no token and a non-loopback listener. Nothing is bound
 * here: the result is a decision, with a logged warning in the two open cases, or an error whose
 * code tells this refusal from other configuration errors.
 */
#include "control/open_mode.hpp"

#include "core/logging.hpp"

namespace zarvex::control {

namespace {
constexpr const char* kTarget = "zarvex_control::open_mode";
}

bool is_loopback(const net::SocketAddr& addr) {
    if (!addr.v6) return addr.ip[0] == 127;
    for (std::size_t i = 0; i < 15; ++i) {
        if (addr.ip[i] != 0) return false;
    }
    return addr.ip[15] == 1;
}

std::string open_mode_refusal_text(const net::SocketAddr& addr) {
    return "refusing to start: no ZARVEX_ADMIN_TOKEN is set, so the management API and /internal/snapshot would "
           "accept every request as superadmin — and " +
           addr.to_string() +
           " is not a loopback address, so that is reachable from off this machine. Set ZARVEX_ADMIN_TOKEN to "
           "close it, bind to 127.0.0.1 for local development, or pass --allow-open-mode (ZARVEX_ALLOW_OPEN_MODE=1) "
           "if an unauthenticated control plane on this interface is genuinely what you want";
}

core::Result<OpenModeDecision> check_open_mode(bool admin_token_set, std::span<const net::SocketAddr> listeners,
                                               bool allow_open_mode) {
    if (admin_token_set) return OpenModeDecision::AdminTokenSet;
    // Stays null when every listener is on loopback, and also for an empty span, which therefore
    // counts as loopback only.
    const net::SocketAddr* first_public = nullptr;
    for (const auto& a : listeners) {
        if (!is_loopback(a)) {
            first_public = &a;
            break;
        }
    }
    if (!first_public) {
        core::log_warn(kTarget,
                       "ZARVEX_ADMIN_TOKEN is unset: the management API (/api/v1/*) and /internal/snapshot accept "
                       "every request as superadmin — providers, virtual keys, routing and budgets are all writable "
                       "without a credential. This is allowed here only because every listener is on loopback; set "
                       "ZARVEX_ADMIN_TOKEN before binding any other interface");
        return OpenModeDecision::LoopbackOnly;
    }
    if (allow_open_mode) {
        // Lists every listener, the loopback ones included, not just the one that led here.
        std::string addrs;
        for (const auto& a : listeners) {
            if (!addrs.empty()) addrs += ", ";
            addrs += a.to_string();
        }
        core::log_warn(kTarget,
                       "SERVING AN UNAUTHENTICATED CONTROL PLANE ON A NON-LOOPBACK ADDRESS. --allow-open-mode was "
                       "passed, so the management API (/api/v1/*) and /internal/snapshot accept every request as "
                       "superadmin from anywhere that can reach these listeners: providers, virtual keys, routing and "
                       "budgets are all readable and writable with no credential. Set ZARVEX_ADMIN_TOKEN to close this",
                       {{"addrs", addrs}});
        return OpenModeDecision::OpenAcknowledged;
    }
    return core::CoreError::config(open_mode_refusal_text(*first_public)).with_code(kOpenModeRefused);
}

bool is_open_mode_refusal(const core::CoreError& e) {
    // The kind alone is not enough: an address that does not parse is a Config error too.
    return e.kind() == core::CoreError::Kind::Config && e.code() && e.code()->code == kOpenModeRefused.code;
}

}  // namespace zarvex::control
