#include "gateway/request_log/request_log_writer.hpp"

#include <algorithm>
#include <variant>

#include "core/logging.hpp"

namespace zarvex::gateway::request_log {

namespace asio = boost::asio;

namespace {

// Outside the coroutine below: GCC 12 refuses braced field lists inside coroutines.
void log_batch_outcome(std::string_view table, const InsertOutcome& outcome) {
    if (outcome.kind == InsertOutcome::Kind::failed) {
        core::log_warn(kRequestLogTarget, "failed to write request log batch to clickhouse",
                       {{"table", table}, {"err", outcome.text}});
    } else if (outcome.kind == InsertOutcome::Kind::refused) {
        core::log_warn(kRequestLogTarget, "clickhouse rejected request log batch",
                       {{"table", table}, {"status", outcome.status}, {"detail", outcome.text}});
    }
}

// Writes one table's body; returns whether ClickHouse accepted it.
asio::awaitable<bool> write_table(net::ClickHouseTransport& transport, std::string_view table, std::string body,
                                  std::chrono::milliseconds limit) {
    std::string name(table);
    InsertOutcome outcome = co_await insert_batch(transport, std::move(name), std::move(body), limit);
    log_batch_outcome(table, outcome);
    co_return outcome.kind == InsertOutcome::Kind::accepted;
}

}  // namespace

asio::awaitable<void> flush_request_logs(net::ClickHouseTransport& transport, const std::vector<RequestLogRow>& batch,
                                         metrics::GatewayMetrics* metrics, std::chrono::milliseconds insert_timeout) {
    if (batch.empty()) co_return;
    std::string body;
    body.reserve(batch.size() * 512);
    std::size_t payload_rows = 0;
    for (const RequestLogRow& row : batch) {
        append_request_log_line(body, row);
        if (has_payload(row)) ++payload_rows;
    }
    if (!co_await write_table(transport, kRequestLogsTable, std::move(body), insert_timeout) && metrics) {
        metrics->add(metrics::Counter::logs_dropped_total, batch.size());
    }
    if (payload_rows == 0) co_return;
    std::string payloads;
    for (const RequestLogRow& row : batch) {
        if (has_payload(row)) append_request_payload_line(payloads, row);
    }
    if (!co_await write_table(transport, kRequestPayloadsTable, std::move(payloads), insert_timeout) && metrics) {
        metrics->add(metrics::Counter::logs_dropped_total, payload_rows);
    }
}

RequestLogSink start_request_log_writer(asio::any_io_executor executor, std::shared_ptr<net::ClickHouseTransport> transport,
                                        RequestLogWriterSettings settings, std::shared_ptr<metrics::GatewayMetrics> metrics) {
    auto flush = [transport, metrics, limit = insert_timeout_or_default(settings.insert_timeout)](
                     std::vector<RequestLogRow>& batch) { return flush_request_logs(*transport, batch, metrics.get(), limit); };
    auto sender = start_batch_writer<RequestLogRow>(executor, settings.queue_capacity,
                                                    clamp_batch_limits(settings.batch_max, settings.flush_interval),
                                                    std::move(flush));
    return RequestLogSink(std::move(metrics), std::move(sender));
}

}  // namespace zarvex::gateway::request_log
