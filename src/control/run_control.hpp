#pragma once
// `zarvex control`: load the bootstrap configuration into the store, apply the open-mode
// guard, build the shared state, the public router (dashboard as its fallback) and, with an
// internal address, a separate internal router, bind one or two listeners and serve.

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "control/control_state.hpp"
#include "control/options.hpp"
#include "core/result.hpp"
#include "net/http/server.hpp"
#include "net/runtime/runtime.hpp"

namespace zarvex::control {

// The control plane bound and serving on a runtime that the caller runs.
class ControlPlane {
public:
    // Start-up up to the bound listeners; nothing is bound when an earlier step fails.
    static core::Result<std::unique_ptr<ControlPlane>> start(const ControlArgs& args, net::Runtime& runtime);

    boost::asio::ip::tcp::endpoint public_endpoint() const { return public_->local_endpoint(); }
    std::optional<boost::asio::ip::tcp::endpoint> internal_endpoint() const;
    const ControlState& state() const { return state_; }

private:
    ControlPlane() = default;
    ControlState state_;
    std::unique_ptr<net::http::Server> public_;
    std::unique_ptr<net::http::Server> internal_;
};

boost::asio::ip::tcp::endpoint to_endpoint(const net::SocketAddr& addr);

// The whole run: its own runtime, serving until SIGINT or SIGTERM.
core::Result<void> run_control_plane(const ControlArgs& args);

}  // namespace zarvex::control
