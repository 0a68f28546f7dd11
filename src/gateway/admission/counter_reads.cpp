#include "gateway/admission/counter_reads.hpp"

#include <chrono>

#include "core/logging.hpp"

namespace zarvex::gateway::admission {

boost::asio::awaitable<std::optional<std::vector<std::optional<std::string>>>> read_counters(
    const net::RedisConnection& connection, const std::vector<std::string>& keys) {
    net::RedisCommand mget("MGET");
    for (const auto& key : keys) mget.arg(key);
    auto reply = co_await connection.command(std::move(mget));
    if (!reply) co_return std::nullopt;
    const net::RedisArray* items = reply.value().array();
    if (!items || items->size() != keys.size()) co_return std::nullopt;
    std::vector<std::optional<std::string>> values;
    values.reserve(items->size());
    for (const auto& item : *items) {
        if (item.is_nil()) {
            values.emplace_back();
        } else if (const std::string* text = item.string()) {
            values.emplace_back(*text);
        } else {
            co_return std::nullopt;
        }
    }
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
