/*
 * Assembles the shared state of the gateway at start-up and takes its long-waiting parts down
 * again once a stopping gateway has drained. Construction runs in dependency order: metrics come
 * first because the writers, queues and telemetry report to them, and the first runtime is
 * compiled only after the trackers it refers to exist. Optional parts stay null or become sinks
 * without a sender or queue, and later code tests for that. On a stop, a coroutine holding its own
 * copy of the state waits for the connections to end, then for the usage workers, and only then
 * releases the stores and client pools.
 */
#include "gateway/state/gateway_state.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.hpp"
#include "net/http_client/http_client.hpp"
#include "gateway/policy/policy_metrics.hpp"
#include "gateway/request_log/batch_writer.hpp"
#include "gateway/request_log/request_log_writer.hpp"
#include "gateway/signals/signal_metrics.hpp"
#include "gateway/state/apply_snapshot.hpp"
#include "gateway/state/background_tasks.hpp"
#include "proxy/send/pool_sender.hpp"
#include "proxy/upstream/upstream_metrics.hpp"

namespace zarvex::gateway::state {

namespace {

constexpr const char* kStateTarget = "zarvex_gateway::state";

// The cap of 2^40 ms, roughly 34.8 years, keeps the value positive in the signed type. Without it
// the largest unsigned setting, 2^64 - 1, would turn into -1 ms.
std::chrono::milliseconds flush_period_of(const core::config::LoggingConfig& logging) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(logging.flush_ms, 1ULL << 40)));
}

// The clamp matters only where size_t is narrower than 64 bits: there a capacity of 2^32 + 1 would
// otherwise be cut down to 1.
std::size_t queue_capacity_of(const core::config::LoggingConfig& logging) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(logging.queue_capacity, SIZE_MAX));
}

// The request-log writer when the logging section names ClickHouse, else a disabled sink.
request_log::RequestLogSink start_request_log(const core::config::LoggingConfig& logging, const std::shared_ptr<metrics::GatewayMetrics>& metrics,
                                 const boost::asio::any_io_executor& background) {
    if (!logging.clickhouse_url) return request_log::RequestLogSink::disabled(metrics);
    auto transport = request_log::writer_transport(*logging.clickhouse_url);
    if (!transport) {
        // A URL that cannot be used costs the gateway its request log but does not stop the
        // start-up; the caller gets the same disabled sink as without a URL.
        core::log_warn(kStateTarget, "request log disabled: unusable ClickHouse URL", {{"error", transport.error()}});
        return request_log::RequestLogSink::disabled(metrics);
    }
    request_log::RequestLogWriterSettings settings;
    settings.batch_max = static_cast<std::size_t>(logging.batch_max);
    settings.flush_interval = flush_period_of(logging);
    settings.queue_capacity = queue_capacity_of(logging);
    return request_log::start_request_log_writer(background, std::move(*transport), settings, metrics);
}

// The health-event writer with the request log's ClickHouse settings, else a publisher
// without a sender.
signals::HealthEventPublisher start_health_event_writer(const core::config::LoggingConfig& logging,
                                               const std::shared_ptr<metrics::GatewayMetrics>& metrics,
                                               const boost::asio::any_io_executor& background) {
    signals::HealthEventPublisher none;
    // Set before the early returns, so that a publisher without a sender still carries the
    // metrics. The state builder looks at the sender alone to decide whether to publish.
    none.metrics = metrics;
    if (!logging.clickhouse_url) return none;
    // The health events build a transport of their own instead of sharing the request log's, since
    // each writer takes its transport over by move.
    auto transport = request_log::writer_transport(*logging.clickhouse_url);
    if (!transport) {
        core::log_warn(kStateTarget, "health events disabled: unusable ClickHouse URL", {{"error", transport.error()}});
        return none;
    }
    signals::HealthEventWriterSettings settings;
    settings.batch_max = static_cast<std::size_t>(logging.batch_max);
    settings.flush_interval = flush_period_of(logging);
    settings.queue_capacity = queue_capacity_of(logging);
    return signals::start_health_events(background, std::move(*transport), settings, metrics);
}

// Checked this often while the gateway drains: shutdown is rare, a poll is cheap.
constexpr std::chrono::milliseconds kDrainPoll{10};

// All parameters are taken by value because the coroutine runs on after the stop callback that
// spawned it has returned. Its copy of the state keeps the queues, stores and pools alive until
// the last step is done.
boost::asio::awaitable<void> release_when_drained(GatewayState state, std::function<std::size_t()> open_connections,
                                                  std::vector<boost::asio::any_io_executor> contexts) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The tuple form hands a cancelled wait back as an error code instead of throwing, so the
    // release steps below still run. The captured timer lives in the same coroutine frame as this
    // lambda and outlasts each pause.
    auto pause = [&timer]() -> boost::asio::awaitable<void> {
        timer.expires_after(kDrainPoll);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    };
    while (open_connections() > 0) co_await pause();
    if (state.usage.queue) {
        // Closing has to come before the wait: workers waiting on an open queue would not end, and
        // the count polled below would not reach 0. The store connections are released only after
        // that count is 0.
        state.usage.queue->close();
        while (state.usage.queue->workers_running() > 0) co_await pause();
    }
    if (state.provider_queues) state.provider_queues->close_all();
    // The three store pointers are set only when a Redis URL was given, so each is tested on its
    // own.
    if (state.budget_store) state.budget_store->connection.release();
    if (state.rate_limit_store) state.rate_limit_store->connection.release();
    if (state.response_cache_store) state.response_cache_store->connection.release();
    // A pool belongs to its context's thread; a connection still in use closes when it is
    // put back.
    for (const auto& ex : contexts) {
        // Posting makes each pool shut down on its own context. The handler holds a copy of the
        // executor, as this coroutine may have ended before the handler runs.
        boost::asio::post(ex, [ex] { net::shut_down_client_pool(ex); });
    }
}

}  // namespace

void release_on_drain(const GatewayState& state, std::function<std::size_t()> open_connections,
                      std::vector<boost::asio::any_io_executor> contexts, net::StopSignal& stop) {
    // The release runs on the first context, so an empty list leaves nowhere to run it, and
    // calling front() on it in the callback would be undefined.
    if (contexts.empty()) return;
    // The callback owns copies of the state, the counter and the contexts, so nothing it uses
    // depends on the caller still being around when the stop comes.
    stop.on_stop([state, open_connections = std::move(open_connections), contexts = std::move(contexts)] {
        boost::asio::co_spawn(contexts.front(), release_when_drained(state, open_connections, contexts),
                              boost::asio::detached);
    });
}

GatewayState build_gateway_state(const core::config::GatewayConfig& config, const std::optional<std::string>& redis_url,
                                 GatewayStateOptions options) {
    GatewayState s;
    // 1.-2. Metrics and the request log.
    s.metrics_registry = std::make_shared<telemetry::MetricsRegistry>();
    // Needed early: the request log, health events, usage sink, provider queues and cache
    // telemetry below are all handed this pointer.
    s.metrics = metrics::register_gateway_metrics(*s.metrics_registry);
    s.policy_counters = std::make_shared<policy::PolicyCounters>();
    policy::register_policy_metrics(*s.metrics_registry, s.policy_counters);
    s.request_log = start_request_log(config.logging, s.metrics, options.background);
    s.health_events = start_health_event_writer(config.logging, s.metrics, options.background);
    // Without a writer there is nowhere to publish: no observation is built per request.
    if (s.health_events.sender) {
        // The publisher is captured by copy and not through the state, because the local state is
        // returned from this function while the callback lives on in the sink.
        s.request_log.set_health_publisher([events = s.health_events](const request_log::PassiveHealthObservation& o) {
            publish_health_event(events, signals::passive_health_event(o));
        });
    }
    // 3. Redis stores (each logs its own warning for a URL that does not parse) and the
    // usage recorder, started whatever the stores' outcome (its records then carry none).
    if (redis_url) {
        s.budget_store = admission::start_budget_store(*redis_url);
        s.rate_limit_store = admission::start_rate_limiter(*redis_url);
        s.usage = admission::start_usage_recorder(options.background, config.usage_recording.queue_capacity,
                                                  config.usage_recording.workers, s.metrics);
        s.response_cache_store = admission::start_response_cache(*redis_url);
    } else {
        // Without Redis the usage sink has metrics but no queue, and the drain skips its queue
        // step on that basis.
        s.usage.metrics = s.metrics;
    }
    // 4.-7. In-flight tracker, egress policy, upstream pool and sender, provider queues.
    s.in_flight = std::make_shared<routing::InFlightTracker>();
    // The pool receives the cell and not the policy inside it, so both the state and the pool
    // refer to the same cell when the policy is swapped later.
    s.egress_policy = std::make_shared<proxy::EgressPolicyCell>(config.egress);
    s.upstream_pool = proxy::new_upstream_pool(config.timeouts, s.egress_policy, options.pool_hooks);
    proxy::set_compatibility(*s.upstream_pool, config.compatibility);
    proxy::set_client_config(*s.upstream_pool, config.client);
    proxy::set_model_defaults(*s.upstream_pool, config.model_defaults);
    // A sender given in the options replaces only the sending. The pool is still built, configured
    // and reported on the metrics page.
    s.upstream_sender =
        options.upstream_sender ? options.upstream_sender : proxy::new_pool_upstream_sender(s.upstream_pool);
    s.provider_queues = std::make_shared<admission::ProviderQueues>(options.background, s.metrics);
    // 8. Cache telemetry and its feeds (LMCache pollers on the background context).
    s.kv_telemetry = std::make_shared<signals::CacheTelemetryStore>(s.metrics, options.background);
    s.background_tasks = std::make_shared<BackgroundTasks>(s.kv_telemetry);
    s.background_tasks->follow_cache_feeds(config.providers);
    // 9. The first runtime.
    warn_unset_provider_keys(config.providers);
    // The compile context copies the in-flight tracker and the cache telemetry out of the state,
    // so both must be set before this point; otherwise the runtime would be compiled with null
    // handles.
    s.runtime = std::make_shared<runtime::RuntimeCell>(
        std::make_shared<const runtime::CompiledRuntime>(compile_runtime(config, s.compile_context())));
    // 10.-16. The remaining live tables.
    s.draining = std::make_shared<std::atomic<bool>>(false);
    s.unpriced_warnings = std::make_shared<admission::UnpricedWarnings>();
    s.stored_responses = responses::new_response_registry(config.responses);
    s.target_cooldowns = std::make_shared<admission::Cooldowns>();
    // The optional has to be filled before the state is copied. Copies share the flags only
    // through an existing handle, and copies of an empty optional would have nothing in common.
    s.health_state.emplace();
    s.circuit_breaker = admission::breaker_from_config(config.breaker);
    if (config.metrics_scrape.enabled)
        s.engine_signals = std::make_shared<runtime::EngineSignalsCell>(runtime::EngineMetricsMap{});
    s.realtime_sessions = std::make_shared<std::atomic<std::uint64_t>>(0);
    s.managed = false;
    // The page blocks after the gateway's own table, in page order.
    s.metrics_registry->add(signals::engine_gauge_collector([signals = s.engine_signals] {
        std::vector<signals::EngineGaugeRow> rows;
        if (!signals) return rows;
        for (const auto& [provider, m] : *signals->load())
            rows.push_back(signals::EngineGaugeRow{provider, static_cast<double>(m.queue_depth),
                                          static_cast<double>(m.running_requests), m.kv_cache_utilization,
                                          m.generation_throughput, m.scrape_up});
        return rows;
    }));
    s.metrics_registry->add(proxy::upstream_pool_collector(s.upstream_pool));
    s.metrics_registry->add(
        signals::cache_telemetry_collector([telemetry = s.kv_telemetry] { return telemetry->telemetry_rows(); }));
    return s;
}

}  // namespace zarvex::gateway::state
