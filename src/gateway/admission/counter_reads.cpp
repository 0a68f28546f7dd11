#include "gateway/admission/counter_reads.hpp"

#include <chrono>

#include "core/logging.hpp"

namespace zarvex::gateway::admission {

namespace {

// The texts of `count` items from `first` on; the reply's texts are moved out, not copied.
CounterValues values_of(net::RedisArray& items, std::size_t first, std::size_t count) {
    std::vector<std::optional<std::string>> values;
    values.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) {
        auto& item = items[i];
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

// The items of an MGET reply of `keys` keys; none when it is not a list of that many.
net::RedisArray* items_of(net::RedisReply& reply, std::size_t keys) {
    auto* items = std::get_if<net::RedisArray>(&reply.value);
    return items && items->size() == keys ? items : nullptr;
}

}  // namespace

boost::asio::awaitable<CounterValues> read_counters(const net::RedisConnection& connection, net::RedisCommand mget) {
    const std::size_t keys = mget.size() - 1;
    auto reply = co_await connection.command(std::move(mget));
    if (!reply) co_return std::nullopt;
    auto* items = items_of(reply.value(), keys);
    if (!items) co_return std::nullopt;
    co_return values_of(*items, 0, keys);
}

CounterValuePair counter_values(net::RedisResult<net::RedisReply>& reply, std::size_t keys, std::size_t first_keys) {
    CounterValuePair values;
    if (!reply) return values;
    auto* items = items_of(reply.value(), keys);
    if (!items) return values;
    values.first = values_of(*items, 0, first_keys);
    values.second = values_of(*items, first_keys, keys - first_keys);
    return values;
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
