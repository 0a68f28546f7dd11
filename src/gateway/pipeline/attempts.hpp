#pragma once
// The upstream attempt loop: per attempt a target by the route's strategy, an in-flight
// slot, one of the provider's API keys, the span `upstream.request` and the submission
// through the provider queue; between attempts cooldowns, the breaker, retry counting and
// backoff with full jitter. It ends with the upstream response to deliver or with the
// answer it gives the client itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/container/small_vector.hpp>

#include "core/config/provider_records.hpp"
#include "gateway/pipeline/proxied_request.hpp"
#include "gateway/request_log/request_log.hpp"
#include "gateway/routing/in_flight.hpp"
#include "gateway/routing/select_target.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/send/upstream_request.hpp"
#include "telemetry/span.hpp"

namespace zarvex::gateway::pipeline {

struct AttemptOutcome {
    // The response to deliver; none when `answer` is set.
    std::optional<net::HttpResponse> response;
    // Its "content-type" when that is a valid text (a view of `response`'s head, which moves
    // with it), read once for every step that asks.
    std::optional<std::string_view> content_type;
    bool event_stream = false;
    // The delivering attempt's slot goes to the request's `observed` record, not here.
    telemetry::Span span;  // `upstream.request` of the delivering attempt
    // Views of the configuration the request runs under and of the request's own model, which
    // outlive the outcome.
    std::string_view provider;
    std::string_view upstream_model;
    std::string variant;                      // the route variant that served; empty for a direct route
    std::optional<std::string> target_model;  // the target's own model, sent as override
    // The provider key the attempt used, kept only where `response_origin_recorded`.
    std::optional<std::string> api_key;
    const core::config::ProviderConfig* provider_config = nullptr;
    // The route the delivering attempt was sent by (none for a raw upload), which its answer
    // is read back with.
    std::optional<proxy::translation::ProtocolRoute> protocol;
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

// Settles `out` in place: the caller's outcome is the loop's own, so it is never moved.
boost::asio::awaitable<void> run_attempt_loop(ProxiedRequest& req, AttemptOutcome& out);

// The pieces an attempt loop is made of, shared by the direct route's loop above and the
// variant dispatch: `AttemptTargets` chooses each attempt's target, `AttemptRunner` (in
// `run_attempts` or in its caller's coroutine) drives the attempts (each sends to one target and settles what its answer means), and
// `finish_attempt_loop` turns the loop's end into the outcome.

// What the loop does after one attempt.
enum class AttemptVerdict {
    final,              // `out` holds the response to deliver or the answer to give
    stop,               // no further attempt: a missing provider, a queue refusal, the last send error
    retry,              // go on with the next target
    retry_same_target,  // a key failure: the same target may serve again with another key
};

struct AttemptResult {
    AttemptVerdict verdict = AttemptVerdict::stop;
    // The backoff before the retry, slept only when the loop has a target to retry on.
    std::uint64_t delay_ms = 0;
};

// What one attempt's outcome means is decided from facts alone (`decide_attempt`);
// `run_attempts` gathers the facts and carries the decision out.
struct AttemptFacts {
    std::optional<unsigned> status;            // the response status; none: the send failed
    std::optional<std::uint64_t> retry_after;  // the response's Retry-After, in seconds
    bool queue_refusal = false;   // the send error is a provider queue's refusal
    bool client_refusal = false;  // the send error: translation refused the client's request
    bool multi_key = false;       // the provider has another key to rotate to
    bool key_indexed = false;     // the attempt's key has its place in the provider's key pool
    bool attempts_left = false;   // the retry count allows another attempt
    bool cooldowns_on = false;
    std::uint64_t cooldown_base_secs = 0;
    std::uint64_t cooldown_max_secs = 0;
};

// What an attempt tells the target's breaker slot.
enum class BreakerMark : std::uint8_t { none, failure, success };

// The wait before a retry: none, the backoff with full jitter (`backoff_delay_ms`), or
// `AttemptDecision::pause_ms`.
enum class RetryPause : std::uint8_t { none, backoff, fixed };

struct AttemptDecision {
    AttemptVerdict verdict = AttemptVerdict::stop;
    std::optional<std::uint64_t> park_target_secs;  // the target's slot cools down this long
    std::optional<std::uint64_t> park_key_secs;     // the attempt's key cools down this long
    BreakerMark breaker = BreakerMark::none;
    RetryPause pause = RetryPause::none;
    std::uint64_t pause_ms = 0;
    // The response is kept as the answer to give when no later attempt brings one.
    bool keep_answer = false;
};

// A send error: a queue refusal stops and marks nothing; any other error parks the target
// for `cooldown_base_secs` (cooldowns on) and fails its breaker slot, a client refusal
// neither, then retries after the backoff while attempts are left, else stops. A response:
// 401/429 with another key parks the key (`cooldown_secs`, at least 1 s) and retries the same
// target; 408, 5xx and a 429 without another key park the target (`cooldown_secs`, cooldowns
// on) and fail its breaker slot, then retry, after the Retry-After of a 429 (30 s at most) or
// the backoff, keeping the response. Without an attempt left such a response is final; any
// other status succeeds the breaker slot and is final.
AttemptDecision decide_attempt(const AttemptFacts& facts);

// Whether `decide_attempt` reads the Retry-After of an answer of `status` (401, 408, 429 and
// 5xx): the header is looked up for those alone.
constexpr bool reads_retry_after(unsigned status) {
    return status == 401 || status == 408 || status == 429 || status >= 500;
}

// Whether a successful answer of this request is recorded as a created response, with the
// provider key that made it: only then does the outcome keep the attempt's key.
bool response_origin_recorded(const ProxiedRequest& req);

// The state of one request's attempts. Arms the request's `RequestLogGuard` when made.
struct AttemptLoop {
    AttemptLoop(ProxiedRequest& request, AttemptOutcome& outcome);

    ProxiedRequest& req;
    request_log::RequestLogGuard log_guard;
    AttemptOutcome& out;  // the caller's: the final response, or the loop's own answer
    // The last upstream answer dropped for a retry, made at the first retry: a request
    // without one does not carry its room.
    std::unique_ptr<AttemptOutcome> kept;
    std::optional<std::string> last_error;
    // Views as in `AttemptOutcome`.
    std::string_view provider_name;   // of the last attempt whose provider was found
    std::string_view upstream_model;  // starts as the requested model
    std::string variant;         // of that attempt; empty for a direct route
};

// One attempt's target, the key its in-flight slot, cooldown and breaker slot are kept
// under, and the body it sends.
struct AttemptPlan {
    std::uint32_t attempt = 0;
    const core::config::Target* target = nullptr;
    std::size_t index = 0;
    std::string_view slot_key;
    std::string_view variant;
    const net::http::BodyBytes* body = nullptr;
};

// The targets of one loop, in the order its route tries them.
class AttemptTargets {
public:
    virtual ~AttemptTargets() = default;
    // The target of the next attempt, marked as tried; none when no untried one is left.
    virtual std::optional<AttemptPlan> next() = 0;
    // The target chosen last counts as untried again (its key failed; another may serve).
    virtual void untry_last() = 0;
};

namespace detail {

// The API key of an attempt: none, the only one, or a weighted pick among the keys that
// are not cooling.
struct KeyChoice {
    std::optional<std::string> key;
    std::optional<std::size_t> index;
};

// What one attempt holds from its send to its settling: the in-flight slot, the key and
// the attempt's span. One attempt at a time; the slot is taken where it is kept.
struct AttemptState {
    AttemptState(const ProxiedRequest& req, const AttemptPlan& plan)
        : guard(acquire_inflight(req.state->in_flight, plan.slot_key, plan.index)) {}

    routing::InFlightGuard guard;
    const core::config::ProviderConfig* provider = nullptr;
    bool multi_key = false;
    std::string key_cooldown;
    KeyChoice key;
    std::optional<proxy::translation::ProtocolRoute> route;  // resolved once for the send and its answer
    telemetry::Span span;
    std::optional<telemetry::SpanScope> scope;
};

}  // namespace detail

// The attempts of one loop, one at a time, for the coroutine that awaits each send:
//     while (auto send = runner.next_send()) {
//         proxy::UpstreamResult answer = co_await std::move(*send);
//         throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
//         if (auto pause = runner.settle(answer)) co_await sleep_ms(*pause);
//     }
// (`run_attempts`, or a caller that keeps the runner with the rest of its request, sparing
// the loop a coroutine of its own.)
class AttemptRunner {
public:
    AttemptRunner(AttemptLoop& loop, AttemptTargets& targets) : loop_(loop), targets_(targets), plan_(targets.next()) {}

    // The send of the next attempt; none once the loop is over, `finish_attempt_loop` then
    // having run.
    std::optional<boost::asio::awaitable<proxy::UpstreamResult>> next_send();
    // Carries out the decision on the answer of the attempt just sent and chooses the next
    // target: the pause before its attempt; none when there is no next attempt.
    std::optional<std::uint64_t> settle(proxy::UpstreamResult& answer);

private:
    AttemptLoop& loop_;
    AttemptTargets& targets_;
    std::optional<AttemptPlan> plan_;
    std::uint32_t attempt_ = 0;
    std::optional<detail::AttemptState> state_;  // of the attempt sent
};

// Ends the request when its client went away while an attempt was waiting: the wait came
// back with an error of its own (a queued attempt's "worker stopped", a cancelled send)
// that must neither be answered nor charged to the target. Unwinding, as at any other
// suspension point, lets the armed log guard record the disconnect.
void throw_if_cancelled(const boost::asio::cancellation_state& state);

// The pause before a retry (none for 0 ms).
boost::asio::awaitable<void> sleep_ms(std::uint64_t ms);

// The runner's attempts, on the targets its `AttemptTargets` gives, until one is final or
// none is left, then `finish_attempt_loop`: the loop above in a coroutine of its own. Each
// attempt takes the in-flight slot, finds the provider, picks the key, sends, and carries
// out `decide_attempt`: cooldowns, breaker, counters, the kept or final answer. A retry is
// asked for only while attempts remain. The next target is chosen before the backoff:
// without one the loop ends at once rather than sleeping for nothing.
boost::asio::awaitable<void> run_attempts(AttemptRunner& runner);

// The final response, else the last upstream answer kept, else 503 "no target selected"
// without any send error, else the last send error (logged with status 502).
void finish_attempt_loop(AttemptLoop& loop);

// The direct route's targets: the route's strategy picks among those not tried yet.
class RouteTargets final : public AttemptTargets {
public:
    explicit RouteTargets(const ProxiedRequest& req);
    std::optional<AttemptPlan> next() override;
    void untry_last() override;

private:
    const ProxiedRequest& req_;
    const runtime::CompiledRoute& route_;
    boost::container::small_vector<std::uint64_t, 4> loads_;
    boost::container::small_vector<std::size_t, 4> tried_;
    routing::ExclusionContext exclusion_;
};

// The state of the direct route's loop with its runner, for a caller that keeps it with the
// rest of its request and awaits the sends itself, sparing the loop a coroutine of its own.
// The runner goes first: an attempt's slot and span before the loop's log guard.
struct DirectAttemptLoop {
    DirectAttemptLoop(ProxiedRequest& req, AttemptOutcome& out) : targets(req), loop(req, out), runner(loop, targets) {}
    RouteTargets targets;
    AttemptLoop loop;
    AttemptRunner runner;
};

}  // namespace zarvex::gateway::pipeline
