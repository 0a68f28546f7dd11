#pragma once
// From the requested model to the route that serves the request: the built-in model's
// short-circuit, route resolution with complexity tiers, the key's access to the route and
// its providers, and the output-token limit.

#include <cstdint>
#include <optional>
#include <string_view>

#include "balancer/complexity.hpp"
#include "gateway/pipeline/proxied_request.hpp"
#include "net/http/response.hpp"

namespace zarvex::gateway::pipeline {

// The built-in model's answer when the model is exactly "fake-llm" and no route has that
// name; none otherwise.
std::optional<net::http::Response> fake_model_answer(const ProxiedRequest& req);

// The first tier whose bound is absent or at least `input_bytes`; none without tiers.
const balancer::ComplexityTier* select_complexity_tier(const balancer::ComplexityPolicy* policy,
                                                       std::uint64_t input_bytes);
// The tier's route when it exists, has a target or variant, and the caller may use and see
// it; none otherwise.
const runtime::CompiledRoute* tier_route_if_allowed(const runtime::CompiledRoute* route, const auth::KeyIdentity* identity);

// Route resolution (span `route.select`) and the key's access to the route: sets
// `req.route` and `req.route_key`, or gives the refusal.
std::optional<edge::ApiError> resolve_request_route(ProxiedRequest& req);

// The first of "max_tokens", "max_completion_tokens", "max_output_tokens" that holds a
// number above the route's `limits.output_tokens` refuses; none without a limit.
std::optional<edge::ApiError> check_output_token_limit(const core::json::Value& body,
                                                      std::optional<std::uint32_t> limit);

}  // namespace zarvex::gateway::pipeline
