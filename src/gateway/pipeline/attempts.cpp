#include "gateway/pipeline/attempts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/admission/provider_queues.hpp"
#include "gateway/admission/target_slots.hpp"
#include "gateway/edge/headers.hpp"
#include "gateway/edge/send_errors.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "gateway/pipeline/prepare.hpp"
#include "gateway/responses/response_registry.hpp"
#include "gateway/routing/select_target.hpp"
#include "net/async/ready.hpp"
#include "proxy/send/upstream_sender.hpp"
#include "proxy/translation/client_refusal.hpp"
#include "proxy/translation/protocol.hpp"
#include "telemetry/trace_context.hpp"

namespace zarvex::gateway::pipeline {
namespace asio = boost::asio;

double clock_fraction(MonoInstant started, MonoInstant now) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started).count();
    const auto part = ns < 0 ? 0 : ns % 1000;
    return std::min(1.0, static_cast<double>(part) / 1000.0);
}

std::uint64_t backoff_delay_ms(std::uint32_t attempt, std::uint64_t base_ms, std::uint64_t max_ms, double jitter) {
    const std::uint32_t e = std::min<std::uint32_t>(attempt, 15);
    const std::uint64_t factor = std::uint64_t{1} << e;
    const std::uint64_t raw = base_ms > std::numeric_limits<std::uint64_t>::max() / factor
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : base_ms * factor;
    const std::uint64_t capped = std::min(max_ms, raw);
    const double j = std::isnan(jitter) ? 0.0 : std::clamp(jitter, 0.0, 1.0);
    const double delay = static_cast<double>(capped) * j;
    if (!(delay > 0)) return 0;
    if (delay >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(delay);
}

std::uint64_t cooldown_secs(std::optional<std::uint64_t> retry_after, std::uint64_t base_secs, std::uint64_t max_secs) {
    if (!retry_after) return base_secs;
    return std::min(max_secs, std::max(base_secs, *retry_after));
}

std::optional<std::size_t> pick_api_key(std::span<const std::uint32_t> weights, std::span<const std::uint8_t> cooling,
                                        double fraction) {
    if (weights.empty()) return std::nullopt;
    const bool all_cooling = std::all_of(cooling.begin(), cooling.end(), [](std::uint8_t c) { return c != 0; });
    auto candidate = [&](std::size_t i) { return all_cooling || i >= cooling.size() || !cooling[i]; };
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < weights.size(); ++i)
        if (candidate(i)) total += std::max<std::uint32_t>(weights[i], 1);
    const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    std::uint64_t r = static_cast<std::uint64_t>(f * static_cast<double>(total));
    r = std::min(r, total - 1);
    std::uint64_t sum = 0;
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (!candidate(i)) continue;
        sum += std::max<std::uint32_t>(weights[i], 1);
        last = i;
        if (sum > r) return i;
    }
    return last;
}

namespace {

constexpr std::string_view kUpstreamErrorPrefix = "upstream error: ";
constexpr std::string_view kProviderQueuePrefix = "provider queue";

metrics::GatewayMetrics* metrics_of(const ProxiedRequest& req) { return req.state->metrics.get(); }

void count(const ProxiedRequest& req, metrics::Counter c) {
    if (auto* m = metrics_of(req)) m->inc(c);
}

// The span of one attempt, under the request's current span.
telemetry::Span start_attempt_span(const ProxiedRequest& req, std::uint32_t attempt, std::string_view provider,
                                   std::string_view upstream_model) {
    if (!telemetry::spans_observed()) return telemetry::Span();
    static const telemetry::RequestContext kNone;
    const telemetry::RequestContext& ctx = req.context ? *req.context : kNone;
    return telemetry::start_upstream_request_span(ctx, attempt, provider, upstream_model, req.path);
}

// The outgoing headers of one attempt: the prepared ones, or, when trace export is on,
// those of the attempt's span so that the provider sees it as the parent.
HeaderPairs attempt_headers(const ProxiedRequest& req, const telemetry::Span& span) {
    if (!telemetry::trace_export_enabled() || !req.context || !req.state->upstream_pool) {
        // Most requests forward none: an empty list is made, not copied.
        if (req.trace_headers.empty()) return {};
        return req.trace_headers;
    }
    telemetry::SpanScope scope(*req.context, span);
    const auto client = req.client_config ? req.client_config : req.state->upstream_pool->client_config();
    if (!client) return req.trace_headers;
    return telemetry::propagate_trace_headers(*req.context, *req.headers, client->forwarded_headers);
}

using detail::AttemptState;
using detail::KeyChoice;

// Fills `out`, which is empty: the key is made where the attempt keeps it.
void choose_api_key(const ProxiedRequest& req, const core::config::ProviderConfig& provider,
                    const std::string& cooldown_name, KeyChoice& out) {
    if (provider.api_keys.empty()) {
        // One key at most: the pool would hold just that.
        if (auto key = provider.credential()) {
            out.key.emplace(std::move(*key));
            out.index = 0;
        }
        return;
    }
    std::vector<core::config::KeyPoolEntry> pool = provider.key_pool();
    if (pool.empty()) return;
    if (pool.size() == 1) {
        out.key.emplace(std::move(pool[0].credential));
        out.index = 0;
        return;
    }
    std::vector<std::uint32_t> weights;
    std::vector<std::uint8_t> cooling;
    weights.reserve(pool.size());
    cooling.reserve(pool.size());
    for (std::size_t i = 0; i < pool.size(); ++i) {
        weights.push_back(pool[i].weight);
        cooling.push_back(admission::is_target_cooling(req.state->target_cooldowns.get(), cooldown_name, i) ? 1 : 0);
    }
    const auto index = pick_api_key(weights, cooling, clock_fraction(req.started, MonoClock::now()));
    if (!index) return;
    out.key.emplace(std::move(pool[*index].credential));
    out.index = *index;
}

// The answer of one attempt, as the response tail needs it. Takes what it is handed.
void take_answer(AttemptOutcome& into, net::HttpResponse&& response, telemetry::Span&& span, std::string_view provider,
                 std::string_view upstream_model, const core::config::Target& target, std::optional<std::string>&& key,
                 const core::config::ProviderConfig& config, const std::optional<proxy::translation::ProtocolRoute>& route) {
    into.content_type = edge::header_text(response.headers(), "content-type");
    into.event_stream = into.content_type && into.content_type->find("event-stream") != std::string_view::npos;
    into.response = std::move(response);
    into.span = std::move(span);
    into.provider = provider;
    into.upstream_model = upstream_model;
    into.target_model = target.model;
    into.api_key = std::move(key);
    into.provider_config = &config;
    into.protocol = route;
}

// The request of one attempt. The facts of the pipeline's parse describe the client's
// bytes only.
proxy::UpstreamRequest attempt_request(const ProxiedRequest& req, const AttemptPlan& plan,
                                       const core::config::Target& target,
                                       std::shared_ptr<const core::config::ProviderConfig> provider,
                                       std::optional<std::string>&& key, HeaderPairs&& headers,
                                       const asio::any_io_executor* executor,
                                       const std::optional<proxy::translation::ProtocolRoute>& route) {
    proxy::UpstreamRequest request;
    request.route = route;
    request.body = *plan.body;
    request.api_key = std::move(key);
    request.upstream_model = target.model;
    request.endpoint_path = req.path;
    request.forwarded_headers = std::move(headers);
    request.provider = std::move(provider);
    request.executor = executor;
    // Only a send awaited at once may read the settings and facts the request keeps; one
    // that may start later copies the facts.
    if (executor) request.client_config = req.client_config.get();
    if (plan.body == &req.upstream_body) {
        const std::optional<proxy::ParsedBodyFacts>& facts = upstream_body_facts(req);
        if (!executor) request.body_facts = facts;
        else if (facts) request.lent_body_facts = &*facts;
    }
    return request;
}

// The request of one attempt of a raw upload: the client's bytes and content type.
proxy::RawUpstreamRequest raw_attempt_request(const ProxiedRequest& req, const AttemptPlan& plan,
                                              std::shared_ptr<const core::config::ProviderConfig> provider,
                                              std::optional<std::string>&& key, HeaderPairs&& headers) {
    proxy::RawUpstreamRequest request;
    request.provider = std::move(provider);
    request.endpoint_path = req.path;
    request.content_type = *req.raw_content_type;
    request.body = *plan.body;
    request.forwarded_headers = std::move(headers);
    request.api_key = std::move(key);
    return request;
}

asio::awaitable<proxy::UpstreamResult> send_request(proxy::UpstreamSender& sender, proxy::UpstreamRequest request) {
    return sender.send(std::move(request));
}
asio::awaitable<proxy::UpstreamResult> send_request(proxy::UpstreamSender& sender, proxy::RawUpstreamRequest request) {
    return sender.send_raw(std::move(request));
}

// The send of a queued attempt: through the sender once the provider's queue gives the
// attempt its turn, the send holding the turn until it ends; the refusal's send error when
// the queue refuses. The "queue.wait" span opens under the request's current span.
template <class Request>
asio::awaitable<proxy::UpstreamResult> send_in_turn(const ProxiedRequest& req, const std::string& provider_name,
                                                    proxy::UpstreamSender& sender, Request request) {
    admission::QueueTurn turn =
        co_await admission::wait_for_turn(*req.state->provider_queues, req.runtime->queue, provider_name, req.context);
    if (!turn) co_return admission::queue_send_error(turn.error());
    proxy::UpstreamResult result =
        co_await admission::send_under_pass(std::move(*turn), send_request(sender, std::move(request)));
    co_return result;
}

// The send of one attempt through the state's upstream sender: at once with queueing off,
// the provider record lent to the send its caller waits for; else once the provider's queue
// gives the attempt its turn, the record held through the runtime (a queued send may run on
// after its caller has gone). A state without a sender or queues (some tests) answers as a
// stopped queue. Not a coroutine: with queueing off the send's own frame is the only one.
asio::awaitable<proxy::UpstreamResult> send_attempt(const ProxiedRequest& req, const AttemptPlan& plan,
                                                    const core::config::ProviderConfig& provider,
                                                    std::optional<std::string>&& key, HeaderPairs&& headers,
                                                    const std::optional<proxy::translation::ProtocolRoute>& route) {
    if (!req.state->upstream_sender || !req.state->provider_queues)
        return net::ready(proxy::UpstreamResult(admission::queue_send_error(admission::QueueError::WorkerStopped)));
    proxy::UpstreamSender& sender = *req.state->upstream_sender;
    const bool queued = req.runtime->queue.enabled;
    auto record = queued ? std::shared_ptr<const core::config::ProviderConfig>(req.runtime, &provider)
                         : proxy::borrowed_provider(provider);
    // Each request is made straight in the parameter of the send that takes it.
    if (req.raw_content_type) {
        if (queued)
            return send_in_turn(req, provider.name, sender,
                                raw_attempt_request(req, plan, std::move(record), std::move(key), std::move(headers)));
        return sender.send_raw(raw_attempt_request(req, plan, std::move(record), std::move(key), std::move(headers)));
    }
    // A queued send may start after its caller has gone: it starts on its own executor.
    if (queued)
        return send_in_turn(req, provider.name, sender,
                            attempt_request(req, plan, *plan.target, std::move(record), std::move(key),
                                            std::move(headers), nullptr, route));
    return sender.send(attempt_request(req, plan, *plan.target, std::move(record), std::move(key), std::move(headers),
                                       req.executor, route));
}

bool is_queue_refusal(std::string_view error_text) {
    if (error_text.starts_with(kUpstreamErrorPrefix)) error_text.remove_prefix(kUpstreamErrorPrefix.size());
    return error_text.starts_with(kProviderQueuePrefix);
}

// What the decision of one attempt reads: its send's outcome and the loop's facts.
AttemptFacts attempt_facts(const ProxiedRequest& req, const proxy::UpstreamResult& result, std::string_view error_text,
                           bool multi_key, bool key_indexed, std::uint32_t attempt) {
    const core::config::CooldownConfig& cooldown = req.runtime->cooldown;
    AttemptFacts facts;
    if (result) {
        facts.status = result->status();
        if (reads_retry_after(*facts.status)) facts.retry_after = edge::parse_retry_after_secs(result->headers());
    } else {
        facts.queue_refusal = is_queue_refusal(error_text);
        facts.client_refusal = proxy::translation::is_client_refusal(result.error());
    }
    facts.multi_key = multi_key;
    facts.key_indexed = key_indexed;
    facts.attempts_left = attempt < req.runtime->retry.max_retries;
    facts.cooldowns_on = cooldown.base_secs != 0;
    facts.cooldown_base_secs = cooldown.base_secs;
    facts.cooldown_max_secs = cooldown.max_secs;
    return facts;
}

// The cooldowns, the breaker slot and the counters a decision asks for.
void mark_attempt(const ProxiedRequest& req, const AttemptPlan& plan, const AttemptDecision& decision,
                  const std::string& key_cooldown, std::optional<std::size_t> key_index) {
    admission::Cooldowns* cooldowns = req.state->target_cooldowns.get();
    admission::CircuitBreaker* breaker = req.state->circuit_breaker.get();
    if (decision.park_key_secs && key_index) {
        admission::park_target(cooldowns, key_cooldown, *key_index, *decision.park_key_secs);
        count(req, metrics::Counter::key_cooldowns_tripped_total);
    }
    if (decision.park_target_secs) {
        admission::park_target(cooldowns, plan.slot_key, plan.index, *decision.park_target_secs);
        count(req, metrics::Counter::cooldowns_tripped_total);
    }
    if (decision.breaker == BreakerMark::failure) {
        if (admission::record_breaker_failure(breaker, plan.slot_key, plan.index)) count(req, metrics::Counter::breaker_opened_total);
    } else if (decision.breaker == BreakerMark::success) {
        if (admission::record_breaker_success(breaker, plan.slot_key, plan.index)) count(req, metrics::Counter::breaker_closed_total);
    }
    if (decision.verdict == AttemptVerdict::retry || decision.verdict == AttemptVerdict::retry_same_target)
        count(req, metrics::Counter::retries_total);
}

// The pause before the retry a decision asks for.
std::uint64_t retry_delay_ms(const ProxiedRequest& req, std::uint32_t attempt, const AttemptDecision& decision) {
    switch (decision.pause) {
        case RetryPause::none: return 0;
        case RetryPause::fixed: return decision.pause_ms;
        case RetryPause::backoff: break;
    }
    const core::config::RetryConfig& retry = req.runtime->retry;
    const double jitter = clock_fraction(req.started, MonoClock::now());
    return backoff_delay_ms(attempt, retry.base_backoff_ms, retry.max_backoff_ms, jitter);
}

// Sets the target the loop is on: its provider and model, and its variant (a request
// abandoned from here on is logged under the variant it was sent to).
void enter_target(AttemptLoop& loop, const AttemptPlan& plan) {
    const core::config::Target& target = *plan.target;
    loop.provider_name = target.provider;
    loop.upstream_model = target.model ? *target.model : loop.req.model;
    if (!plan.variant.empty()) {
        loop.variant = plan.variant;
        if (request_log::RequestLogRow* pending = loop.log_guard.row()) pending->variant = loop.variant;
    }
}

}  // namespace

AttemptDecision decide_attempt(const AttemptFacts& facts) {
    AttemptDecision d;
    if (!facts.status) {
        if (facts.queue_refusal) return d;  // stop, nothing marked
        // Translation refused the client's request for this target's dialect or role
        // profile: another target may take it, but this one is not at fault.
        if (!facts.client_refusal) {
            if (facts.cooldowns_on) d.park_target_secs = facts.cooldown_base_secs;
            d.breaker = BreakerMark::failure;
        }
        if (!facts.attempts_left) return d;  // stop
        d.verdict = AttemptVerdict::retry;
        d.pause = RetryPause::backoff;
        return d;
    }
    const unsigned status = *facts.status;
    const bool key_rotation = facts.multi_key && (status == 401 || status == 429);
    const bool transient = !key_rotation && (status == 408 || status >= 500 || (status == 429 && !facts.multi_key));
    d.verdict = AttemptVerdict::final;
    if (!key_rotation && !transient) {
        d.breaker = BreakerMark::success;
        return d;
    }
    const std::uint64_t cooling = cooldown_secs(facts.retry_after, facts.cooldown_base_secs, facts.cooldown_max_secs);
    if (key_rotation) {
        if (facts.key_indexed) d.park_key_secs = std::max<std::uint64_t>(1, cooling);
    } else {
        if (facts.cooldowns_on) d.park_target_secs = cooling;
        d.breaker = BreakerMark::failure;
    }
    if (!facts.attempts_left) return d;  // the answer is final as it is
    // The same target may serve again with another key.
    d.verdict = key_rotation ? AttemptVerdict::retry_same_target : AttemptVerdict::retry;
    if (status == 429 && facts.retry_after) {
        d.pause = RetryPause::fixed;
        d.pause_ms = *facts.retry_after > 30 ? 30000 : *facts.retry_after * 1000;
    } else {
        d.pause = RetryPause::backoff;
    }
    // Kept until a later attempt answers: the client gets the last answer an upstream gave
    // rather than an error that hides it.
    d.keep_answer = true;
    return d;
}

bool response_origin_recorded(const ProxiedRequest& req) {
    return req.state->stored_responses && req.path == responses::kResponsesCreatePath;
}

AttemptLoop::AttemptLoop(ProxiedRequest& request, AttemptOutcome& outcome)
    : req(request),
      log_guard(request.state->request_log, request.row(), request.started),
      out(outcome),
      upstream_model(request.model) {}

namespace {

// Given the attempt's in-flight slot: finds the provider, picks the key and starts the send,
// which the caller awaits. None when the target's provider is not configured (the loop stops).
std::optional<asio::awaitable<proxy::UpstreamResult>> begin_attempt(AttemptLoop& loop, const AttemptPlan& plan,
                                                                    AttemptState& st) {
    ProxiedRequest& req = loop.req;
    st.guard.set_prompt_tokens(req.selection.token_estimate());

    const core::config::Target& target = *plan.target;
    const auto found = req.runtime->providers.find(target.provider);
    if (found == req.runtime->providers.end()) {
        loop.last_error = "configured target provider not found";
        return std::nullopt;
    }
    const core::config::ProviderConfig& provider = found->second;
    st.provider = &provider;
    enter_target(loop, plan);

    st.multi_key = provider.api_keys.size() >= 2;
    // Keys cool down only where there is another key to rotate to.
    if (st.multi_key) st.key_cooldown = admission::key_cooldown_name(target.provider);
    choose_api_key(req, provider, st.key_cooldown, st.key);

    // A raw upload is forwarded untouched: no attempt span, no route, the trace headers
    // prepared once.
    if (!req.raw_content_type) {
        st.span = start_attempt_span(req, plan.attempt, loop.provider_name, loop.upstream_model);
        st.route = proxy::provider_route(req.path, provider, target.model);
    }
    HeaderPairs headers = req.raw_content_type ? req.trace_headers : attempt_headers(req, st.span);
    if (req.context && !req.raw_content_type) st.scope.emplace(*req.context, st.span);
    // The key goes with the send; the attempt keeps a copy only for an answer whose origin
    // records it.
    if (response_origin_recorded(req)) {
        std::optional<std::string> key = st.key.key;
        return send_attempt(req, plan, provider, std::move(key), std::move(headers), st.route);
    }
    std::optional<asio::awaitable<proxy::UpstreamResult>> send =
        send_attempt(req, plan, provider, std::move(st.key.key), std::move(headers), st.route);
    st.key.key.reset();
    return send;
}

// Carries out `decide_attempt` on the send's outcome: cooldowns, breaker, counters, the
// kept or final answer.
AttemptResult settle_attempt(AttemptLoop& loop, const AttemptPlan& plan, AttemptState& st,
                             proxy::UpstreamResult& result) {
    ProxiedRequest& req = loop.req;
    const core::config::Target& target = *plan.target;
    const core::config::ProviderConfig& provider = *st.provider;
    std::string_view error_text;
    if (result) {
        telemetry::record_upstream_status(st.span, static_cast<std::uint16_t>(result->status()));
    } else {
        loop.last_error = result.error().display();
        error_text = *loop.last_error;
    }
    const AttemptDecision decision =
        decide_attempt(attempt_facts(req, result, error_text, st.multi_key, st.key.index.has_value(), plan.attempt));
    mark_attempt(req, plan, decision, st.key_cooldown, st.key.index);

    switch (decision.verdict) {
        case AttemptVerdict::stop: return AttemptResult{AttemptVerdict::stop};
        case AttemptVerdict::retry:
        case AttemptVerdict::retry_same_target: {
            const std::uint64_t delay = retry_delay_ms(req, plan.attempt, decision);
            if (decision.keep_answer) {
                if (!loop.kept) loop.kept = std::make_unique<AttemptOutcome>();
                take_answer(*loop.kept, std::move(*result), std::move(st.span), loop.provider_name,
                            loop.upstream_model, target, std::move(st.key.key), provider, st.route);
                loop.kept->variant = loop.variant;
            }
            return AttemptResult{decision.verdict, delay};
        }
        case AttemptVerdict::final: break;
    }

    // The final response.
    if (result->status() < 400) st.guard.set_record_latency(true);
    // Moved once, to the record the response body's observer takes it from, which the
    // request holds until the response is observed.
    if (st.guard.holds_slot() && req.observed) req.observed->inflight = std::move(st.guard);
    // The loop ends here: its variant text goes to the outcome (a direct route has none).
    take_answer(loop.out, std::move(*result), std::move(st.span), loop.provider_name, loop.upstream_model, target,
                std::move(st.key.key), provider, st.route);
    if (!loop.variant.empty()) loop.out.variant = std::move(loop.variant);
    loop.log_guard.disarm();
    return AttemptResult{AttemptVerdict::final};
}

}  // namespace

asio::awaitable<void> sleep_ms(std::uint64_t ms) {
    if (ms == 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(std::min<std::uint64_t>(ms, 86'400'000)));
    co_await timer.async_wait(asio::use_awaitable);
}

void throw_if_cancelled(const asio::cancellation_state& state) {
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
}

std::optional<asio::awaitable<proxy::UpstreamResult>> AttemptRunner::next_send() {
    if (plan_) {
        plan_->attempt = attempt_;
        state_.emplace(loop_.req, *plan_);
        if (auto send = begin_attempt(loop_, *plan_, *state_)) return send;
        state_.reset();
        plan_.reset();
    }
    finish_attempt_loop(loop_);
    return std::nullopt;
}

std::optional<std::uint64_t> AttemptRunner::settle(proxy::UpstreamResult& answer) {
    state_->scope.reset();
    const AttemptResult result = settle_attempt(loop_, *plan_, *state_, answer);
    // Released before the next target is chosen.
    state_.reset();
    if (result.verdict == AttemptVerdict::final || result.verdict == AttemptVerdict::stop) {
        plan_.reset();
        return std::nullopt;
    }
    if (result.verdict == AttemptVerdict::retry_same_target) targets_.untry_last();
    plan_ = targets_.next();
    ++attempt_;
    if (!plan_) return std::nullopt;
    return result.delay_ms;
}

// One coroutine for the whole loop: an attempt's two halves are plain calls around its one
// send, so an attempt costs no frame of its own.
asio::awaitable<void> run_attempts(AttemptRunner& runner) {
    while (auto send = runner.next_send()) {
        proxy::UpstreamResult answer = co_await std::move(*send);
        throw_if_cancelled(co_await asio::this_coro::cancellation_state);
        if (auto pause = runner.settle(answer)) co_await sleep_ms(*pause);
    }
}

void finish_attempt_loop(AttemptLoop& loop) {
    ProxiedRequest& req = loop.req;
    AttemptOutcome& out = loop.out;
    loop.log_guard.disarm();
    if (out.response || out.answer) return;
    if (loop.kept && loop.kept->response) {
        out = std::move(*loop.kept);
        return;
    }
    out = AttemptOutcome();
    if (!loop.last_error) {
        out.answer = edge::render_api_error(edge::api_errors::no_target_selected());
        return;
    }
    count(req, metrics::Counter::upstream_errors_total);
    request_log::RequestLogRow row = req.row();
    row.provider = loop.provider_name;
    row.target = loop.upstream_model;
    row.variant = loop.variant;
    row.status = 502;
    row.error = *loop.last_error;
    row.latency_ms = static_cast<std::uint32_t>(std::min<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - req.started).count(),
        std::numeric_limits<std::uint32_t>::max()));
    request_log::record_request_outcome(req.state->request_log, std::move(row));
    out.last_error = loop.last_error;
    out.answer = edge::classify_send_error(*loop.last_error);
}

RouteTargets::RouteTargets(const ProxiedRequest& req) : req_(req), route_(req.compiled_route()) {
    // Loads only for a strategy that reads them: gathering them takes the in-flight lock, and
    // for any other (or none) they are left empty. A usual route's few targets need no room
    // from the heap.
    if (route_.balancer && route_.balancer->reads_loads()) {
        if (req.state->in_flight) {
            const auto gathered = routing::target_loads(*req.state->in_flight, req.route_key, route_.targets,
                                                        req.state->engine_signals.get());
            loads_.assign(gathered.begin(), gathered.end());
        } else {
            loads_.assign(route_.targets.size(), 0);
        }
    }
    tried_.reserve(route_.targets.size());
    exclusion_.identity = req.key();
    exclusion_.cooldowns_on = req.runtime->cooldown.base_secs != 0;
    exclusion_.cooldowns = req.state->target_cooldowns.get();
    exclusion_.route_key = req.route_key;
    exclusion_.health = req.state->health_state ? &*req.state->health_state : nullptr;
    exclusion_.breaker = req.state->circuit_breaker.get();
}

std::optional<AttemptPlan> RouteTargets::next() {
    const auto index = routing::select_target(route_, req_.selection, tried_, loads_, exclusion_);
    if (!index) return std::nullopt;
    if (route_.balancer) route_.balancer->observe(*index, req_.selection);
    tried_.push_back(*index);
    AttemptPlan plan;
    plan.target = &route_.targets[*index];
    plan.index = *index;
    plan.slot_key = req_.route_key;
    plan.body = &req_.upstream_body;
    return plan;
}

void RouteTargets::untry_last() { tried_.pop_back(); }

asio::awaitable<void> run_attempt_loop(ProxiedRequest& req, AttemptOutcome& out) {
    DirectAttemptLoop direct(req, out);
    co_await run_attempts(direct.runner);
}

}  // namespace zarvex::gateway::pipeline
