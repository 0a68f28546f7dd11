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

#include "core/result.hpp"
#include "gateway/telemetry/request_log.hpp"

namespace zarvex::gateway::telemetry {

inline constexpr std::string_view kRequestLogsTable = "request_logs";
inline constexpr std::string_view kRequestPayloadsTable = "request_payloads";

struct ClickHouseInsertReply {
    unsigned status = 0;
    std::string body;
};

// Sends one INSERT ... FORMAT JSONEachRow with `body` as its data. An error is a failure to
// reach ClickHouse or to read its reply; a reply of any status is a value.
class ClickHouseTransport {
public:
    virtual ~ClickHouseTransport() = default;
    virtual boost::asio::awaitable<core::Result<ClickHouseInsertReply>> insert(std::string table, std::string body) = 0;
};

// The insert URL of a table: the base without trailing "/", then
// "/?query=INSERT%20INTO%20{table}%20FORMAT%20JSONEachRow".
std::string clickhouse_insert_url(std::string_view base_url, std::string_view table);

struct RequestLogWriterSettings {
    std::size_t batch_max = 1000;                       // 0 is read as 1
    std::chrono::milliseconds flush_interval{1000};     // 0 is read as 1 ms
    std::size_t queue_capacity = 10000;                 // 0 is read as 1
    std::chrono::milliseconds insert_timeout{30000};    // bound on one insert
};

// Largest queue the writer makes; a larger configured capacity is clamped to it.
inline constexpr std::size_t kMaxRequestLogQueue = std::size_t{1} << 22;

// Creates the queue, starts the writer task on `executor` and returns an enabled sink (its
// health publisher unset). The task ends after the last copy of the sink is gone and the
// rows still queued are written.
RequestLogSink start_request_log_writer(boost::asio::any_io_executor executor,
                                        std::shared_ptr<ClickHouseTransport> transport,
                                        RequestLogWriterSettings settings, std::shared_ptr<MetricsRegistry> metrics);

// Writes one batch (both tables); called by the writer task only. Rows that cannot be
// written are counted in `zarvex_logs_dropped_total` and logged once per batch.
boost::asio::awaitable<void> flush_request_logs(ClickHouseTransport& transport, const std::vector<RequestLogRow>& batch,
                                                MetricsRegistry* metrics, std::chrono::milliseconds insert_timeout);

}  // namespace zarvex::gateway::telemetry
