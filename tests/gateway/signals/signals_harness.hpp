#pragma once
// What the signal-task tests share: a gateway state built from configuration text on one
// io_context, with its health events caught in a queue of the test's own (the tasks take
// their handles from it as `run_gateway` does), and scripted HTTP peers on loopback.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/config/loading.hpp"
#include "gateway/signals/health_events.hpp"
#include "gateway/state/apply_snapshot.hpp"
#include "gateway/state/background_tasks.hpp"
#include "gateway/state/gateway_state.hpp"
#include "support/peers.hpp"

namespace zarvex::gateway::signals_test {

namespace asio = boost::asio;

inline core::config::GatewayConfig parse_config(const std::string& text) {
    auto c = core::config::parse_config(text);
    EXPECT_TRUE(c) << (c ? "" : c.error().debug());
    return c ? *c : core::config::GatewayConfig{};
}

// A `[[providers]]` entry of kind openai_compatible (no key) at `api_base`, plus `extra` lines.
inline std::string provider_entry(const std::string& name, const std::string& api_base, const std::string& extra = "") {
    return "[[providers]]\nname = \"" + name + "\"\nkind = \"openai_compatible\"\napi_base = \"" + api_base + "\"\n" +
           extra;
}

struct Harness {
    explicit Harness(const std::string& config_text) : config(parse_config(config_text)) {
        state::GatewayStateOptions options;
        options.background = io.get_executor();
        state = state::build_gateway_state(config, std::nullopt, options);
        events = std::make_shared<signals::HealthEventQueue>(io.get_executor(), 10000);
        state.health_events.sender = std::make_shared<signals::HealthEventSender>(events);
    }
    void reconfigure(const std::string& text, std::uint64_t version) { state::apply_snapshot(state, parse_config(text), version); }

    // The events published so far, in order.
    std::vector<signals::HealthEvent> take_events() {
        std::vector<signals::HealthEvent> out;
        while (auto e = events->channel.try_pop()) out.push_back(std::move(*e));
        return out;
    }
    std::uint64_t counter(metrics::Counter c) const { return state.metrics->get(c); }

    asio::io_context io;
    core::config::GatewayConfig config;
    state::GatewayState state;
    std::shared_ptr<signals::HealthEventQueue> events;
};

}  // namespace zarvex::gateway::signals_test
