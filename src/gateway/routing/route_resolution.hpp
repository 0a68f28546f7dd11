#pragma once
// From the requested model text to the route that serves it: a configured route of
// exactly that name, else a route built on the fly for "provider-slug/model" or
// "group-slug/model". On-the-fly routes live for one request; their strategy starts
// fresh each time.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/config/balancing_strategy.hpp"
#include "core/config/route_records.hpp"
#include "gateway/runtime/compiled_runtime.hpp"

namespace zarvex::gateway::routing {

// A route record for `requested` over `targets`: the strategy of `kind` with the targets'
// weights, their costs from the runtime's prices and its adaptive-routing settings, and no
// signal source; every optional route section empty.
runtime::CompiledRoute build_pinned_route(const runtime::CompiledRuntime& runtime, std::string_view requested,
                                          core::config::BalancingStrategy kind,
                                          std::vector<core::config::Target> targets);

// The on-the-fly route of "prefix/rest": a provider slug gives one target (round_robin,
// upstream model = rest); else a group slug gives one target per member (its model, else
// rest; its weight) with the group's strategy. None without a "/", with nothing after the
// first "/", for an unknown prefix or a group without members.
std::optional<runtime::CompiledRoute> resolve_model_route(const runtime::CompiledRuntime& runtime,
                                                          std::string_view requested);

// The route a request runs on: borrowed from the runtime, or owned when built on the fly.
class ResolvedRoute {
public:
    ResolvedRoute() = default;
    explicit ResolvedRoute(const runtime::CompiledRoute* configured) : route_(configured) {}
    explicit ResolvedRoute(runtime::CompiledRoute on_the_fly)
        : owned_(std::make_unique<runtime::CompiledRoute>(std::move(on_the_fly))), route_(owned_.get()) {}

    explicit operator bool() const { return route_ != nullptr; }
    const runtime::CompiledRoute& operator*() const { return *route_; }
    const runtime::CompiledRoute* operator->() const { return route_; }
    bool on_the_fly() const { return owned_ != nullptr; }

private:
    std::unique_ptr<runtime::CompiledRoute> owned_;
    const runtime::CompiledRoute* route_ = nullptr;
};

// The configured route named `requested`, else `resolve_model_route`; empty when neither.
ResolvedRoute resolve_route(const runtime::CompiledRuntime& runtime, std::string_view requested);

}  // namespace zarvex::gateway::routing
