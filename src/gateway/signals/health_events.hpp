#pragma once
// Provider health events: one `HealthEvent` per observation (an active probe, an LLM-call
// probe, a status-page poll, the end of a proxied request), handed to the
// `HealthEventPublisher` without waiting and written in batches by one writer task into the
// ClickHouse table `provider_health_events` as JSONEachRow. The events feed no routing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gateway/metrics/gateway_metrics.hpp"
#include "gateway/request_log/batch_writer.hpp"
#include "gateway/request_log/request_log.hpp"
#include "net/clickhouse/clickhouse_transport.hpp"

namespace zarvex::gateway::signals {

inline constexpr std::string_view kHealthEventsTarget = "zarvex_gateway::health_events";
inline constexpr std::string_view kHealthEventsTable = "provider_health_events";

enum class HealthEventSource : std::uint8_t { passive = 0, probe = 1, llm_call = 2, status_page = 3 };
enum class HealthOutcome : std::uint8_t { ok = 0, error = 1, timeout = 2 };

std::string_view health_event_source_name(HealthEventSource source);
std::string_view health_outcome_name(HealthOutcome outcome);

// Members in the order of the table's JSON keys.
struct HealthEvent {
    std::string target_id;
    std::string provider;
    HealthEventSource source = HealthEventSource::passive;
    HealthOutcome outcome = HealthOutcome::ok;
    std::optional<std::uint16_t> status_code;
    std::uint32_t latency_ms = 0;
    std::optional<std::string> error_kind;
    bool operator==(const HealthEvent&) const = default;
};

// The compact JSON object of the event (absent values as null) and a line feed.
void append_health_event_line(std::string& out, const HealthEvent& event);

// An event about a provider as a whole (probe, LLM-call probe, status page): its target is
// the provider's name; outcome ok, no status, no error kind.
HealthEvent provider_health_event(const std::string& provider, HealthEventSource source, std::uint32_t latency_ms);

// The passive event of a finished request's observation.
HealthEvent passive_health_event(const request_log::PassiveHealthObservation& observation);

using HealthEventQueue = request_log::BatchQueue<HealthEvent>;
using HealthEventSender = request_log::BatchSender<HealthEvent>;

// Held by the gateway state and copied with it; without a sender (no `clickhouse_url` at
// start-up) every event is discarded silently.
struct HealthEventPublisher {
    std::shared_ptr<metrics::GatewayMetrics> metrics;
    std::shared_ptr<signals::HealthEventSender> sender;
};

// Never waits: the event is queued, or dropped and counted in
// `zarvex_health_events_dropped_total` when the queue is full or gone.
void publish_health_event(const HealthEventPublisher& publisher, HealthEvent event);

using HealthEventWriterSettings = request_log::BatchWriterSettings;

// Creates the queue and starts the writer task on `executor`; the task ends once every
// copy of the publisher is gone and what was queued is written.
HealthEventPublisher start_health_events(boost::asio::any_io_executor executor,
                                         std::shared_ptr<net::ClickHouseTransport> transport,
                                         signals::HealthEventWriterSettings settings, std::shared_ptr<metrics::GatewayMetrics> metrics);

// Writes one batch (called by the writer task only): written events are counted in
// `zarvex_health_events_written_total`, a refused or failed batch in
// `zarvex_health_events_dropped_total` with one warning. Nothing is retried.
boost::asio::awaitable<void> flush_health_events(net::ClickHouseTransport& transport, const std::vector<HealthEvent>& batch,
                                                 metrics::GatewayMetrics* metrics, std::chrono::milliseconds insert_timeout);

}  // namespace zarvex::gateway::signals
