#pragma once
// The upstream attempt loop: per attempt a target by the route's strategy, an in-flight
// slot, one of the provider's API keys, the span `upstream.request` and the submission
// through the provider queue; between attempts cooldowns, the breaker, retry counting and
// backoff with full jitter. It ends with the upstream response to deliver or with the
// answer it gives the client itself.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config/provider_records.hpp"
#include "gateway/pipeline/json_request_state.hpp"
#include "gateway/routing/in_flight.hpp"
#include "net/http_client/http_client.hpp"

namespace zarvex::gateway {

struct AttemptOutcome {
    // The response to deliver; none when `answer` is set.
    std::optional<net::HttpResponse> response;
    bool event_stream = false;
    InFlightGuard guard;  // the delivering attempt's slot (empty for a kept earlier answer)
    telemetry::Span span;  // `upstream.request` of the delivering attempt
    std::string provider;
    std::string upstream_model;
    std::optional<std::string> target_model;  // the target's own model, sent as override
    std::optional<std::string> api_key;       // the provider key the attempt used
    std::optional<std::string> key_hash;      // its sha256 hex
    const core::config::ProviderConfig* provider_config = nullptr;
    std::optional<std::string> last_error;
    // The loop's own answer (no target, send or queue failure, a refused request).
    std::optional<net::http::Response> answer;
};

// The fraction the pipeline draws its pseudo-random choices from: the nanoseconds of the
// time since the request started, modulo 1000, over 1000.
double clock_fraction(MonoInstant started, MonoInstant now);

// The backoff before the retry that follows attempt `attempt`: min(max, base × 2^min(attempt,
// 15)) milliseconds times `jitter` (0 to 1), truncated; every product saturates.
std::uint64_t backoff_delay_ms(std::uint32_t attempt, std::uint64_t base_ms, std::uint64_t max_ms, double jitter);

// The cooldown of a target that answered with a transient status: `base_secs` without a
// Retry-After, else min(max_secs, max(base_secs, retry_after)).
std::uint64_t cooldown_secs(std::optional<std::uint64_t> retry_after, std::uint64_t base_secs, std::uint64_t max_secs);

// The index of the key that serves an attempt among `weights` (one per key, 0 read as 1):
// the candidates are the keys not cooling (all keys when every one is), and the fraction is
// drawn over the candidates' total weight.
std::optional<std::size_t> pick_api_key(std::span<const std::uint32_t> weights, std::span<const std::uint8_t> cooling,
                                        double fraction);

boost::asio::awaitable<AttemptOutcome> run_attempt_loop(JsonRequest& req);

}  // namespace zarvex::gateway
