/*
 * Turns health observations into JSON lines and writes them to ClickHouse in batches. A producer
 * builds an event with provider_health_event or passive_health_event and hands it to
 * publish_health_event, which only queues it. start_health_events connects the queue to a writer
 * whose flush callback is flush_health_events; that renders the batch line by line, awaits one
 * insert and counts the result. The publisher and the callback share the metrics object, so drops
 * at the queue and drops at the insert add to the same counter.
 */
#include "gateway/signals/health_events.hpp"

#include "core/json/writer.hpp"
#include "core/logging.hpp"

namespace zarvex::gateway::signals {

namespace asio = boost::asio;

namespace {

// Outside the coroutine below: GCC 12 refuses braced field lists inside coroutines.
void log_batch_outcome(const request_log::InsertOutcome& outcome) {
    // An accepted batch logs nothing; a failed one has only a text to show, while a refused one
    // also has a status.
    if (outcome.kind == request_log::InsertOutcome::Kind::failed) {
        core::log_warn(kHealthEventsTarget, "failed to write health event batch to clickhouse", {{"err", outcome.text}});
    } else if (outcome.kind == request_log::InsertOutcome::Kind::refused) {
        core::log_warn(kHealthEventsTarget, "clickhouse rejected health event batch",
                       {{"status", outcome.status}, {"detail", outcome.text}});
    }
}

HealthOutcome outcome_from_text(std::string_view text) {
    if (text == "ok") return HealthOutcome::ok;
    if (text == "timeout") return HealthOutcome::timeout;
    // Text other than the two exact spellings above counts as an error.
    return HealthOutcome::error;
}

}  // namespace

std::string_view health_event_source_name(HealthEventSource source) {
    switch (source) {
        case HealthEventSource::passive: return "passive";
        case HealthEventSource::probe: return "probe";
        case HealthEventSource::llm_call: return "llm_call";
        case HealthEventSource::status_page: return "status_page";
    }
    // Reached only by a value outside the enumerators; leaving out a default case lets the
    // compiler warn when a new enumerator has no name here.
    return "passive";
}

std::string_view health_outcome_name(HealthOutcome outcome) {
    switch (outcome) {
        case HealthOutcome::ok: return "ok";
        case HealthOutcome::error: return "error";
        case HealthOutcome::timeout: return "timeout";
    }
    return "error";
}

void append_health_event_line(std::string& out, const HealthEvent& e) {
    core::json::TextWriter w;
    w.begin_object();
    w.key("target_id").string(e.target_id);
    w.key("provider").string(e.provider);
    w.key("source").string(health_event_source_name(e.source));
    w.key("outcome").string(health_outcome_name(e.outcome));
    w.key("status_code");
    if (e.status_code) w.u64(*e.status_code); else w.null();
    w.key("latency_ms").u64(e.latency_ms);
    w.key("error_kind");
    if (e.error_kind) w.string(*e.error_kind); else w.null();
    w.end_object();
    out += w.text();
    out += '\n';
}

HealthEvent provider_health_event(const std::string& provider, HealthEventSource source, std::uint32_t latency_ms) {
    HealthEvent e;
    e.target_id = provider;
    e.provider = provider;
    e.source = source;
    e.latency_ms = latency_ms;
    return e;
}

HealthEvent passive_health_event(const request_log::PassiveHealthObservation& o) {
    HealthEvent e;
    e.target_id = o.target_id;
    e.provider = o.provider;
    e.source = HealthEventSource::passive;
    e.outcome = outcome_from_text(o.outcome);
    e.status_code = o.status_code;
    e.latency_ms = o.latency_ms;
    if (o.error_kind) e.error_kind = std::string(*o.error_kind);
    return e;
}

void publish_health_event(const HealthEventPublisher& publisher, HealthEvent event) {
    // Tested before the send, so that a publisher without a sender counts no drops.
    if (!publisher.sender) return;
    if (publisher.sender->try_send(std::move(event))) return;
    if (publisher.metrics) publisher.metrics->inc(metrics::Counter::health_events_dropped_total);
}

// The batch and the transport are taken by reference and must outlive the insert; the batch size
// is read again once the insert has finished.
asio::awaitable<void> flush_health_events(net::ClickHouseTransport& transport, const std::vector<HealthEvent>& batch,
                                          metrics::GatewayMetrics* metrics, std::chrono::milliseconds insert_timeout) {
    if (batch.empty()) co_return;
    std::string body;
    // A starting size of 256 bytes an event, 2560 for ten; longer lines just make the string grow.
    body.reserve(batch.size() * 256);
    for (const HealthEvent& e : batch) append_health_event_line(body, e);
    std::string table(kHealthEventsTable);
    request_log::InsertOutcome outcome = co_await request_log::insert_batch(transport, std::move(table), std::move(body), insert_timeout);
    log_batch_outcome(outcome);
    if (!metrics) co_return;
    if (outcome.kind == request_log::InsertOutcome::Kind::accepted) {
        metrics->add(metrics::Counter::health_events_written_total, batch.size());
    } else {
        metrics->add(metrics::Counter::health_events_dropped_total, batch.size());
    }
}

HealthEventPublisher start_health_events(asio::any_io_executor executor, std::shared_ptr<net::ClickHouseTransport> transport,
                                         signals::HealthEventWriterSettings settings, std::shared_ptr<metrics::GatewayMetrics> metrics) {
    // The callback keeps the transport and metrics alive through its own shared pointers, because
    // flush_health_events receives only a reference and a raw pointer. Metrics is copied here, so
    // the move into the publisher further down must stay after it.
    auto flush = [transport, metrics, limit = request_log::insert_timeout_or_default(settings.insert_timeout)](
                     std::vector<HealthEvent>& batch) { return flush_health_events(*transport, batch, metrics.get(), limit); };
    HealthEventPublisher publisher;
    publisher.sender = request_log::start_batch_writer<HealthEvent>(executor, settings.queue_capacity,
                                                       request_log::clamp_batch_limits(settings.batch_max, settings.flush_interval),
                                                       std::move(flush));
    publisher.metrics = std::move(metrics);
    return publisher;
}

}  // namespace zarvex::gateway::signals
