#include "gateway/admission/counter_reads.hpp"

#include <chrono>

#include "core/logging.hpp"

namespace zarvex::gateway::admission {

namespace {

net::RedisCommand mget_of(const std::vector<std::string>& keys) {
    net::RedisCommand mget("MGET");
    for (const auto& key : keys) mget.arg(key);
    return mget;
}

CounterValues values_of(const net::RedisReply& reply, std::size_t keys) {
    const net::RedisArray* items = reply.array();
    if (!items || items->size() != keys) return std::nullopt;
    std::vector<std::optional<std::string>> values;
    values.reserve(items->size());
    for (const auto& item : *items) {
        if (item.is_nil()) {
            values.emplace_back();
        } else if (const std::string* text = item.string()) {
            values.emplace_back(*text);
        } else {
            return std::nullopt;
        }
    }
    return values;
}

}  // namespace

boost::asio::awaitable<CounterValues> read_counters(const net::RedisConnection& connection,
                                                    const std::vector<std::string>& keys) {
    auto reply = co_await connection.command(mget_of(keys));
    if (!reply) co_return std::nullopt;
    co_return values_of(reply.value(), keys.size());
}

boost::asio::awaitable<CounterValuePair> read_counters(const net::RedisConnection& connection,
                                                       const std::vector<std::string>& first,
                                                       const std::vector<std::string>& second) {
    std::vector<net::RedisCommand> reads;
    reads.push_back(mget_of(first));
    reads.push_back(mget_of(second));
    auto replies = co_await connection.pipeline(std::move(reads));
    CounterValuePair values;
    if (!replies || replies->size() != 2) co_return values;
    values.first = values_of((*replies)[0], first.size());
    values.second = values_of((*replies)[1], second.size());
    co_return values;
}

void log_admission_warning(const char* target, const char* message, const std::string& error,
                           const std::string* key) {
    if (key)
        core::log_warn(target, message, {{"error", error}, {"key", *key}});
    else
        core::log_warn(target, message, {{"error", error}});
}

std::int64_t unix_now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace zarvex::gateway::admission
