#pragma once
// The attempt loop of a route with variants. It picks a first variant by weight (the clock
// fraction), lists every (variant, target) pair once as a candidate — the picked variant's
// targets first, in its strategy's order, then every other variant's in configuration
// order, leaving out providers the key may not use — and tries candidates one attempt at a
// time with the same driver and per-attempt rules as the direct route's loop
// (`AttemptRunner`).
// In-flight slots, cooldowns and breaker state of a variant's targets are kept under
// "{route key}::{variant}", the key its balancer reads latencies under.

#include <boost/asio/awaitable.hpp>

#include "gateway/pipeline/attempts.hpp"
#include "gateway/pipeline/proxied_request.hpp"

namespace zarvex::gateway::pipeline {

// Settles `out` like the attempt loop, which the pipeline then continues the same way;
// `out.variant` names the variant of the last attempt whose provider was found.
boost::asio::awaitable<void> proxy_variant_request(ProxiedRequest& req, AttemptOutcome& out);

}  // namespace zarvex::gateway::pipeline
