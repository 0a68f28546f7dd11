/*
 * Bounds the batch settings, runs one ClickHouse insert against a timer and builds the transport
 * for a writer. Insert failures come back as an `InsertOutcome` rather than an exception, so the
 * batching loop can go on to its next batch.
 */
#include "gateway/request_log/batch_writer.hpp"

#include <algorithm>

#include "gateway/request_log/redaction.hpp"

namespace zarvex::gateway::request_log {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

BatchLimits clamp_batch_limits(std::size_t batch_max, std::chrono::milliseconds flush_period) {
    BatchLimits l;
    l.batch_max = std::max<std::size_t>(1, batch_max);
    // A zero or negative period would make each new tick due at once, and the writer would spin.
    l.flush_period = flush_period.count() <= 0 ? std::chrono::milliseconds(1) : flush_period;
    return l;
}

std::size_t clamp_queue_capacity(std::size_t capacity) { return std::clamp<std::size_t>(capacity, 1, kMaxBatchQueue); }

// The coroutine owns the table name and body, but `transport` is a reference and must outlive the
// insert.
asio::awaitable<InsertOutcome> insert_batch(net::ClickHouseTransport& transport, std::string table, std::string body,
                                            std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    // Starts as `failed`, so the timeout and transport error branches only need to set the text.
    InsertOutcome out;
    try {
        // Both operations are named before the race (GCC 12 and temporaries in awaited expressions).
        auto insert = transport.insert(std::move(table), std::move(body));
        auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // Whichever finishes first cancels the other; index 1 means the timer won.
        auto race = std::move(insert) || std::move(wait);
        auto r = co_await std::move(race);
        if (r.index() == 1) {
            out.text = "clickhouse insert timed out after " + std::to_string(limit.count()) + "ms";
        } else if (auto& reply = std::get<0>(r); !reply.ok()) {
            // Transport errors, reply bodies and exception texts all pass through the redaction
            // before they are returned.
            out.text = redact_credentials(reply.error().display());
        } else if (reply->status >= 200 && reply->status <= 299) {
            out.kind = InsertOutcome::Kind::accepted;
        } else {
            out.kind = InsertOutcome::Kind::refused;
            out.status = reply->status;
            out.text = redact_credentials(reply->body);
        }
    } catch (const std::exception& e) {
        // A transport that throws must not end the writer.
        out.kind = InsertOutcome::Kind::failed;
        out.text = redact_credentials(e.what());
    }
    co_return out;
}

// An error from either creation step is returned unchanged, and the client is moved into the
// transport, which is then shared under its base type.
core::Result<std::shared_ptr<net::ClickHouseTransport>> writer_transport(const std::string& clickhouse_url) {
    auto client = net::HttpClient::create({});
    if (!client) return client.error();
    auto transport = net::HttpClickHouseTransport::create(clickhouse_url, std::move(*client));
    if (!transport) return transport.error();
    return std::shared_ptr<net::ClickHouseTransport>(std::move(*transport));
}

}  // namespace zarvex::gateway::request_log
