#pragma once
// The request-log writer: one background task that takes rows off the bounded queue, batches
// them and inserts each batch into ClickHouse as JSONEachRow text (`request_logs`, and
// `request_payloads` for the rows that carry captured bodies).
//
// The writer reaches ClickHouse through `ClickHouseTransport`, so the HTTP client that
// carries the inserts is chosen by whoever starts the writer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gateway/request_log/batch_writer.hpp"
#include "gateway/request_log/request_log.hpp"
#include "net/clickhouse/clickhouse_transport.hpp"

namespace zarvex::gateway::request_log {

inline constexpr std::string_view kRequestLogsTable = "request_logs";
inline constexpr std::string_view kRequestPayloadsTable = "request_payloads";

using RequestLogWriterSettings = BatchWriterSettings;

// Creates the queue, starts the writer task on `executor` and returns an enabled sink (its
// health publisher unset). The task ends after the last copy of the sink is gone and the
// rows still queued are written.
RequestLogSink start_request_log_writer(boost::asio::any_io_executor executor,
                                        std::shared_ptr<net::ClickHouseTransport> transport,
                                        RequestLogWriterSettings settings, std::shared_ptr<metrics::GatewayMetrics> metrics);

// Writes one batch (both tables); called by the writer task only. Rows that cannot be
// written are counted in `zarvex_logs_dropped_total` and logged once per batch.
boost::asio::awaitable<void> flush_request_logs(net::ClickHouseTransport& transport, const std::vector<RequestLogRow>& batch,
                                                metrics::GatewayMetrics* metrics, std::chrono::milliseconds insert_timeout);

}  // namespace zarvex::gateway::request_log
