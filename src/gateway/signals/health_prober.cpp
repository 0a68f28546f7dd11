/*
 * Probes providers over HTTP in rounds and turns each result into a health record, an event and
 * counters. run_health_probe_round alternates run_probe_pass with a pause. A pass builds a
 * ProbeSpec per provider, spawns a probe_target task for each one that is due, and collects the
 * results through a queue. Only the pass itself calls record_result, so results are recorded one
 * at a time. The semaphore limits how many requests run together, and the per-provider jitter
 * spreads their starts.
 */
#include "gateway/signals/health_prober.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/config/base_url.hpp"
#include "core/json/writer.hpp"
#include "core/logging.hpp"
#include "gateway/signals/signal_task.hpp"
#include "net/async/bounded_queue.hpp"
#include "proxy/upstream/egress.hpp"

namespace zarvex::gateway::signals {

namespace asio = boost::asio;
using core::config::ProviderKind;

namespace {

// Seconds beyond a day are taken as a day; permits beyond 4096 as 4096.
constexpr std::uint64_t kMaxSecs = 86400;
constexpr std::uint64_t kMaxPermits = 4096;

std::string bearer(const std::string& key) { return "Bearer " + key; }

// Cuts trailing slashes, however many, so that a base ending in v1// and one ending in v1 give the
// same URL once a path starting with a slash is appended.
std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The completion-call probe of a kind: its path under the base and its key headers.
ProbeRequest llm_call_probe(const core::config::ProviderConfig& p, const std::optional<std::string>& key) {
    ProbeRequest r;
    std::string_view path = "/v1/chat/completions";
    switch (p.kind) {
        case ProviderKind::anthropic:
            path = "/v1/messages";
            if (key) {
                r.headers.emplace_back("x-api-key", *key);
                r.headers.emplace_back("anthropic-version", "2023-06-01");
            }
            break;
        case ProviderKind::azure_openai:
            path = "/chat/completions";
            if (key) r.headers.emplace_back("api-key", *key);
            break;
        case ProviderKind::openrouter:
        case ProviderKind::bedrock:
        case ProviderKind::vertex:
            path = "/chat/completions";
            if (key) r.headers.emplace_back("authorization", bearer(*key));
            break;
        // Ollama can arrive here without a key, in which case no authorization header is sent.
        default:
            if (key) r.headers.emplace_back("authorization", bearer(*key));
            break;
    }
    r.url = std::string(without_trailing_slashes(p.api_base)) + std::string(path);
    core::json::TextWriter w;
    w.begin_object();
    // The model must be present here; build_probe_request calls this function only after testing
    // it.
    w.key("model").string(*p.llm_probe_model);
    w.key("messages").begin_array().begin_object();
    w.key("role").string("user");
    w.key("content").string("ping");
    w.end_object().end_array();
    w.key("max_tokens").u64(1);
    w.end_object();
    r.body = w.text();
    r.source = HealthEventSource::llm_call;
    return r;
}

// The key header a liveness probe carries, by kind (none for the kinds whose listing or
// health page answers without one).
void add_liveness_key(ProbeRequest& r, ProviderKind kind, const std::string& key) {
    switch (kind) {
        case ProviderKind::gemini_native:
        case ProviderKind::gemini_interactions: r.headers.emplace_back("x-goog-api-key", key); break;
        case ProviderKind::azure_openai: r.headers.emplace_back("api-key", key); break;
        case ProviderKind::openai:
        case ProviderKind::anthropic:
        case ProviderKind::openai_compatible:
        case ProviderKind::ollama:
        case ProviderKind::llama_cpp:
        case ProviderKind::tei: break;
        // Kinds not named above get a bearer token, and so does a kind added to the enum later.
        default: r.headers.emplace_back("authorization", bearer(key)); break;
    }
}

balancer::ProbeClass class_of_status(unsigned status) {
    if (status == 429) return balancer::ProbeClass::RateLimited;
    if (status >= 500) return balancer::ProbeClass::Failure;
    return balancer::ProbeClass::Ok;
}

// Outside the coroutines: GCC 12 refuses braced field lists inside coroutines.
void log_client_failure(const std::string& provider, const core::CoreError& error) {
    core::log_warn(kHealthTarget, "cannot build health-probe TLS client", {{"provider", provider}, {"error", error}});
}

std::chrono::milliseconds seconds_at_least_1(std::uint64_t secs) {
    // Clamping comes before the conversion: 0 becomes 1000 ms, so rounds can't follow each other
    // without a pause, and 90000 s becomes 86400 s, which keeps huge settings from overflowing the
    // signed millisecond count.
    return std::chrono::seconds(std::clamp<std::uint64_t>(secs, 1, kMaxSecs));
}

using ResultQueue = net::BoundedQueue<std::optional<ProbeResult>>;

// Records one finished probe: its event, the provider's health and the transition counters.
void record_result(const HealthProberHandles& handles, balancer::HealthState& health,
                   const core::config::HealthConfig& settings, const ProbeResult& result) {
    publish_health_event(handles.health_events, classify_probe_outcome(result));
    const auto t = health.record_probe_outcome(result.provider, result.cls, settings.consecutive_failure_threshold,
                                               settings.recovery_success_threshold);
    if (!handles.metrics) return;
    if (t == balancer::HealthTransition::MarkedUnhealthy) handles.metrics->inc(metrics::Counter::health_down_total);
    if (t == balancer::HealthTransition::MarkedHealthy) handles.metrics->inc(metrics::Counter::health_recovered_total);
}

}  // namespace

ProbeRequest build_probe_request(const core::config::ProviderConfig& provider, std::string_view path) {
    const std::optional<std::string> key = provider.credential();
    if (provider.also_track_via_llm_call) {
        if (provider.llm_probe_model && (key || provider.kind == ProviderKind::ollama)) return llm_call_probe(provider, key);
        core::log_warn(kHealthTarget,
                       "also_track_via_llm_call is set but llm_probe_model or required api key is missing; falling back "
                       "to the free liveness probe",
                       {{"provider", provider.name}});
    }
    // Reached also after the warning, so such a provider is still probed, with its source recorded
    // as probe instead of llm_call.
    auto endpoint = core::config::provider_probe_endpoint(provider.kind, provider.api_base, path);
    ProbeRequest r;
    r.url = std::move(endpoint.url);
    r.headers = std::move(endpoint.headers);
    if (key) add_liveness_key(r, provider.kind, *key);
    r.source = HealthEventSource::probe;
    return r;
}

std::optional<ProbeSpec> build_probe_client(proxy::UpstreamClientPool& pool, const core::config::ProviderConfig& provider,
                                            std::string_view path) {
    ProbeRequest request = build_probe_request(provider, path);
    auto client = proxy::select_egress_client(pool, provider);
    if (!client) {
        log_client_failure(provider.name, client.error());
        return std::nullopt;
    }
    return ProbeSpec{provider.name, std::move(request), std::move(*client)};
}

// An interval of 4000 ms gives a window of 1000 ms; one of 30000 ms would give 7500 and is cut to
// 2000.
std::uint64_t jitter_window_ms(std::uint64_t interval_ms) { return std::min<std::uint64_t>(interval_ms / 4, 2000); }

// The hash depends only on the name, so a provider keeps its offset from round to round while the
// window is unchanged. For the name ab it is 97 * 31 + 98 = 3105, which a 2000 ms window turns
// into 1105 ms. Bytes are read as unsigned so that non-ASCII names hash alike whether char is
// signed or not.
std::uint64_t probe_jitter_ms(std::string_view provider, std::uint64_t window_ms) {
    if (window_ms == 0) return 0;
    std::uint64_t h = 0;
    for (unsigned char b : provider) h = h * 31 + b;
    return h % window_ms;
}

// Spec, permits and sleep are taken by value because the coroutine runs on after the caller has
// moved to the next provider, and its frame has to own them until the end.
asio::awaitable<ProbeResult> probe_target(ProbeSpec spec, std::chrono::milliseconds timeout,
                                          std::shared_ptr<net::Semaphore> permits, std::chrono::milliseconds jitter,
                                          JitterSleep sleep) {
    ProbeResult result;
    result.provider = spec.provider;
    result.source = spec.request.source;
    // The jitter comes before the permit: a provider waiting for its offset holds no slot.
    if (jitter.count() > 0) co_await sleep(jitter);
    net::Semaphore::Permit permit = co_await permits->acquire();

    net::HttpRequest request;
    request.url = std::move(spec.request.url);
    if (spec.request.body) {
        request.method = "POST";
        request.headers.emplace_back("content-type", "application/json");
        request.body = std::make_shared<const std::string>(std::move(*spec.request.body));
    } else {
        request.method = "GET";
    }
    for (auto& h : spec.request.headers) request.headers.push_back(std::move(h));

    // The clock starts after the jitter and the wait for a permit, so the latency covers the
    // request alone.
    const auto start = std::chrono::steady_clock::now();
    auto reply = co_await request_within(spec.client, std::move(request), timeout);
    if (reply) {
        const unsigned status = reply->status();
        result.status = static_cast<std::uint16_t>(std::min(status, 65535u));
        result.cls = class_of_status(status);
    } else {
        result.cls = balancer::ProbeClass::Failure;
        result.timed_out = reply.error().is_timeout();
    }
    result.latency_ms = elapsed_ms_u32(start);
    permit.release();
    co_return result;
}

// Starts from an event whose outcome is ok and fills in the rest by class. A 503 becomes error
// with upstream_error, a refused connection becomes error with connect_error and no status, and a
// request past its time limit becomes timeout with the kind timeout.
HealthEvent classify_probe_outcome(const ProbeResult& r) {
    HealthEvent e = provider_health_event(r.provider, r.source, r.latency_ms);
    e.status_code = r.status;
    switch (r.cls) {
        case balancer::ProbeClass::Ok: e.outcome = HealthOutcome::ok; break;
        case balancer::ProbeClass::RateLimited:
            e.outcome = HealthOutcome::error;
            e.error_kind = "rate_limited";
            break;
        case balancer::ProbeClass::Failure:
            if (r.timed_out) {
                e.outcome = HealthOutcome::timeout;
                e.error_kind = "timeout";
            } else {
                e.outcome = HealthOutcome::error;
                e.error_kind = r.status ? "upstream_error" : "connect_error";
            }
            break;
    }
    return e;
}

asio::awaitable<std::chrono::milliseconds> run_probe_pass(const HealthProberHandles& handles, bool& was_enabled,
                                                          const JitterSleep& sleep) {
    // A copy, so that interval, limits and thresholds stay the same through the pass even if the
    // runtime is replaced meanwhile.
    const core::config::HealthConfig settings = handles.runtime->load()->health;
    const std::chrono::milliseconds interval = seconds_at_least_1(settings.interval_secs);
    balancer::HealthState health = handles.health;  // a handle to the shared flags
    if (!settings.enabled) {
        // Cleared only on the change from enabled to disabled; further disabled passes leave the
        // flags alone.
        if (was_enabled) health.clear_health_state();
        was_enabled = false;
        co_return interval;
    }
    was_enabled = true;
    // When started by start_health_prober this is its strand, and the probes are spawned on it
    // too, so the tasks and this pass never run at the same instant.
    auto executor = co_await asio::this_coro::executor;
    // At least one permit, because with none every probe would wait in acquire and the pass would
    // never get its results.
    auto permits = std::make_shared<net::Semaphore>(
        executor, static_cast<std::size_t>(std::clamp<std::uint64_t>(settings.probe_concurrency, 1, kMaxPermits)));
    const std::uint64_t window = jitter_window_ms(static_cast<std::uint64_t>(interval.count()));
    const std::chrono::milliseconds timeout = seconds_at_least_1(settings.timeout_secs);

    std::vector<ProbeSpec> specs;
    {
        // The runtime is held only while the specs are built, not during the requests; each spec
        // has its own strings.
        const auto runtime = handles.runtime->load();
        for (const auto& [name, provider] : runtime->providers) {
            if (auto spec = build_probe_client(*handles.upstream_pool, provider, settings.path))
                specs.push_back(std::move(*spec));
        }
    }

    // The join set: every probe task hands its result (or nothing, when it failed) to the
    // queue, which holds them all; they are recorded in the order they finish.
    auto results = std::make_shared<ResultQueue>(executor, specs.size() + 1);
    // Counts the tasks actually spawned, since a skipped provider pushes no result and waiting for
    // one would never end.
    std::size_t started = 0;
    for (auto& spec : specs) {
        if (!health.should_probe(spec.provider)) continue;  // backing off after a 429
        const auto jitter = std::chrono::milliseconds(probe_jitter_ms(spec.provider, window));
        auto task = probe_target(std::move(spec), timeout, permits, jitter, sleep);
        asio::co_spawn(executor, std::move(task), [results](std::exception_ptr e, ProbeResult r) {
            // A throwing task must still push something, or the loop below would wait for a result
            // that never comes. The queue has room for every spec plus one, so no push finds it
            // full.
            if (e) results->try_push(std::nullopt);
            else results->try_push(std::optional<ProbeResult>(std::move(r)));
        });
        ++started;
    }
    // Waits for every spawned probe, so two passes never overlap and the pause counts from the end
    // of the slowest one: a 30 s interval after a 5 s pass puts round starts 35 s apart.
    for (std::size_t i = 0; i < started; ++i) {
        auto item = co_await results->pop();
        if (!item) break;  // the queue went away
        if (!*item) continue;  // the task ended abnormally
        record_result(handles, health, settings, **item);
    }
    co_return interval;
}

asio::awaitable<void> run_health_probe_round(HealthProberHandles handles, net::StopSignal* stop) {
    const auto pause = signal_task_stop(co_await asio::this_coro::executor, stop);
    const JitterSleep sleep = sleep_for;
    // Starts false, so a gateway that begins with probing off doesn't clear health in its first
    // pass.
    bool was_enabled = false;
    for (;;) {
        const std::chrono::milliseconds rest = co_await run_probe_pass(handles, was_enabled, sleep);
        if (co_await pause->wait_for(rest) == net::StopSignal::WaitEnd::stopped) co_return;
    }
}

void start_health_prober(const HealthProberHandles& handles, const asio::any_io_executor& executor,
                         net::StopSignal* stop) {
    asio::co_spawn(asio::make_strand(executor), run_health_probe_round(handles, stop), asio::detached);
}

}  // namespace zarvex::gateway::signals
