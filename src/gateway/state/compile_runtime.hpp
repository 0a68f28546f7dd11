#pragma once
// Configuration -> `runtime::CompiledRuntime`: the compilation, with the live tables the
// routes' signal sources point into.

#include <memory>

#include "core/config/gateway_config.hpp"
#include "gateway/routing/in_flight.hpp"
#include "gateway/runtime/compiled_runtime.hpp"
#include "gateway/signals/cache_telemetry.hpp"

namespace zarvex::gateway::state {

// What the compilation reads besides the configuration: the live tables its signal
// sources point into. Either may be absent; a route then gets sources that answer
// nothing (and no predictor without `in_flight`).
struct CompileContext {
    std::shared_ptr<routing::InFlightTracker> in_flight;
    std::shared_ptr<signals::CacheTelemetryStore> kv_telemetry;
};

// Never fails: what cannot be used is left out (a price without a conversion rate logs
// one error event).
runtime::CompiledRuntime compile_runtime(const core::config::GatewayConfig& config, const CompileContext& context);

}  // namespace zarvex::gateway::state
