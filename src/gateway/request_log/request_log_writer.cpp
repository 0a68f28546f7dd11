#include "gateway/request_log/request_log_writer.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/logging.hpp"
#include "gateway/request_log/redaction.hpp"

namespace zarvex::gateway {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// One insert with a bound on its duration, so a stalled server cannot halt the writer.
asio::awaitable<core::Result<net::ClickHouseInsertReply>> insert_bounded(net::ClickHouseTransport& transport, std::string table,
                                                                   std::string body, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    std::string failure;
    try {
        auto r = co_await (transport.insert(std::move(table), std::move(body)) || timer.async_wait(kAsTuple));
        if (r.index() == 0) co_return std::move(std::get<0>(r));
        failure = "clickhouse insert timed out after " + std::to_string(limit.count()) + "ms";
    } catch (const std::exception& e) {
        // A transport that throws must not end the writer.
        failure = e.what();
    }
    co_return core::CoreError::upstream(std::move(failure));
}

// Outside the coroutine below: GCC 12 refuses braced field lists inside coroutines.
void log_batch_failure(std::string_view table, const std::string& error) {
    core::log_warn(kRequestLogTarget, "failed to write request log batch to clickhouse",
                   {{"table", table}, {"err", redact_credentials(error)}});
}

void log_batch_refused(std::string_view table, unsigned status, const std::string& body) {
    core::log_warn(kRequestLogTarget, "clickhouse rejected request log batch",
                   {{"table", table}, {"status", status}, {"detail", redact_credentials(body)}});
}

// Writes one table's body; returns whether ClickHouse accepted it.
asio::awaitable<bool> write_table(net::ClickHouseTransport& transport, std::string_view table, std::string body,
                                  std::chrono::milliseconds limit) {
    auto result = co_await insert_bounded(transport, std::string(table), std::move(body), limit);
    if (!result.ok()) {
        log_batch_failure(table, result.error().display());
        co_return false;
    }
    if (result->status < 200 || result->status > 299) {
        log_batch_refused(table, result->status, result->body);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> run_request_log_writer(std::shared_ptr<RequestLogQueue> queue,
                                             std::shared_ptr<net::ClickHouseTransport> transport,
                                             RequestLogWriterSettings settings,
                                             std::shared_ptr<GatewayMetrics> metrics) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer tick(executor);
    std::vector<RequestLogRow> batch;
    batch.reserve(std::min<std::size_t>(settings.batch_max, 4096));
    auto flush = [&]() -> asio::awaitable<void> {
        if (batch.empty()) co_return;
        co_await flush_request_logs(*transport, batch, metrics.get(), settings.insert_timeout);
        batch.clear();
    };
    auto take_queued = [&] {
        // Rows already queued are taken without waiting, up to the batch limit.
        while (batch.size() < settings.batch_max) {
            auto row = queue->channel.try_pop();
            if (!row) break;
            batch.push_back(std::move(*row));
        }
    };

    // The first tick comes at once; after a tick the next is one period later, counted from
    // when the tick was handled (no burst of catch-up ticks after a slow flush).
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        if (queue->closing.load(std::memory_order_acquire)) {
            for (;;) {
                take_queued();
                if (batch.empty()) break;
                co_await flush();
            }
            co_return;
        }
        tick.expires_at(next_tick);
        // A pop cancelled by the tick leaves its row in the queue.
        auto r = co_await (queue->channel.pop() || tick.async_wait(kAsTuple));
        if (r.index() == 0) {
            auto& row = std::get<0>(r);
            if (!row) continue;  // woken for closing: the loop head decides
            batch.push_back(std::move(*row));
            take_queued();
            if (batch.size() >= settings.batch_max) co_await flush();
        } else {
            co_await flush();
            next_tick = std::chrono::steady_clock::now() + settings.flush_interval;
        }
    }
}

}  // namespace

asio::awaitable<void> flush_request_logs(net::ClickHouseTransport& transport, const std::vector<RequestLogRow>& batch,
                                         GatewayMetrics* metrics, std::chrono::milliseconds insert_timeout) {
    if (batch.empty()) co_return;
    std::string body;
    body.reserve(batch.size() * 512);
    std::size_t payload_rows = 0;
    for (const RequestLogRow& row : batch) {
        append_request_log_line(body, row);
        if (has_payload(row)) ++payload_rows;
    }
    if (!co_await write_table(transport, kRequestLogsTable, std::move(body), insert_timeout) && metrics) {
        metrics->add(Counter::logs_dropped_total, batch.size());
    }
    if (payload_rows == 0) co_return;
    std::string payloads;
    for (const RequestLogRow& row : batch) {
        if (has_payload(row)) append_request_payload_line(payloads, row);
    }
    if (!co_await write_table(transport, kRequestPayloadsTable, std::move(payloads), insert_timeout) && metrics) {
        metrics->add(Counter::logs_dropped_total, payload_rows);
    }
}

RequestLogSink start_request_log_writer(asio::any_io_executor executor, std::shared_ptr<net::ClickHouseTransport> transport,
                                        RequestLogWriterSettings settings, std::shared_ptr<GatewayMetrics> metrics) {
    settings.batch_max = std::max<std::size_t>(1, settings.batch_max);
    settings.queue_capacity = std::clamp<std::size_t>(settings.queue_capacity, 1, kMaxRequestLogQueue);
    if (settings.flush_interval.count() <= 0) settings.flush_interval = std::chrono::milliseconds(1);
    if (settings.insert_timeout.count() <= 0) settings.insert_timeout = std::chrono::milliseconds(30000);
    auto queue = std::make_shared<RequestLogQueue>(executor, settings.queue_capacity);
    asio::co_spawn(executor, run_request_log_writer(queue, std::move(transport), settings, metrics), asio::detached);
    return RequestLogSink(std::move(metrics), std::make_shared<RequestLogSender>(std::move(queue)));
}

}  // namespace zarvex::gateway
