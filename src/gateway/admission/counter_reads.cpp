#include "gateway/admission/counter_reads.hpp"

#include <chrono>

#include "core/logging.hpp"

namespace zarvex::gateway::admission {

namespace {

// The reply's texts are moved out, not copied.
CounterValues values_of(net::RedisReply reply, std::size_t keys) {
    auto* items = std::get_if<net::RedisArray>(&reply.value);
    if (!items || items->size() != keys) return std::nullopt;
    std::vector<std::optional<std::string>> values;
    values.reserve(items->size());
    for (auto& item : *items) {
        if (item.is_nil()) {
            values.emplace_back();
        } else if (auto* text = std::get_if<std::string>(&item.value)) {
            values.emplace_back(std::move(*text));
        } else {
            return std::nullopt;
        }
    }
    return values;
}

}  // namespace

boost::asio::awaitable<CounterValues> read_counters(const net::RedisConnection& connection, net::RedisCommand mget) {
    const std::size_t keys = mget.size() - 1;
    auto reply = co_await connection.command(std::move(mget));
    if (!reply) co_return std::nullopt;
    co_return values_of(std::move(reply.value()), keys);
}

boost::asio::awaitable<CounterValuePair> read_counters(const net::RedisConnection& connection, net::RedisCommand first,
                                                       net::RedisCommand second) {
    const std::size_t first_keys = first.size() - 1;
    const std::size_t second_keys = second.size() - 1;
    std::vector<net::RedisCommand> reads;
    reads.reserve(2);
    reads.push_back(std::move(first));
    reads.push_back(std::move(second));
    auto replies = co_await connection.pipeline(std::move(reads));
    CounterValuePair values;
    if (!replies || replies->size() != 2) co_return values;
    values.first = values_of(std::move((*replies)[0]), first_keys);
    values.second = values_of(std::move((*replies)[1]), second_keys);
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
