#pragma once
// The data-plane router of a configuration, served on a loopback port by the project's own
// server, and a scripted provider on its own thread, for driving the handlers over HTTP.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/config/loading.hpp"
#include "gateway/server/router.hpp"
#include "net/http/harness.hpp"
#include "support/raw_http.hpp"
#include "support/scripted_provider.hpp"

namespace zarvex::gateway::testing {

inline core::config::GatewayConfig parse_gateway_config(const std::string& toml) {
    auto config = core::config::parse_config(toml);
    EXPECT_TRUE(config) << (config ? "" : config.error().debug());
    return config ? *config : core::config::GatewayConfig{};
}

// The gateway's router over the state of `toml`, listening on 127.0.0.1.
class ServedGateway {
public:
    explicit ServedGateway(const std::string& toml) : config_(parse_gateway_config(toml)) {
        state::GatewayStateOptions options;
        options.background = background_.get_executor();
        state_ = state::build_gateway_state(config_, std::nullopt, options);
        server_ = std::make_unique<net::http::testing::TestServer>(server::build_router(state_, config_.server));
    }
    ~ServedGateway() { server_->shutdown(); }

    state::GatewayState& state() { return state_; }
    std::uint16_t port() const { return server_->port(); }

    test::RawReply call(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
                        const std::string& body = {}) const {
        return test::raw_request(port(), method, target, headers, body);
    }

    // An unlabelled counter of the gateway's metrics page.
    double counter(const std::string& name) const {
        const auto page = call("GET", config_.server.metrics_path);
        for (std::size_t at = 0; (at = page.body.find(name + " ", at)) != std::string::npos; ++at)
            if (at == 0 || page.body[at - 1] == '\n') return std::stod(page.body.substr(at + name.size() + 1));
        ADD_FAILURE() << "no " << name << " on the page";
        return -1;
    }

private:
    boost::asio::io_context background_;  // never run: nothing in these states needs it
    core::config::GatewayConfig config_;
    state::GatewayState state_;
    std::unique_ptr<net::http::testing::TestServer> server_;
};

// A scripted provider whose io_context runs on a thread of its own.
class ProviderThread {
public:
    ProviderThread() : guard_(io_.get_executor()), provider_(io_), thread_([this] { io_.run(); }) {}
    ~ProviderThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    test::ScriptedProvider& operator*() { return provider_; }
    test::ScriptedProvider* operator->() { return &provider_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    test::ScriptedProvider provider_;
    std::thread thread_;
};

}  // namespace zarvex::gateway::testing
