/*
 * Turns the answer of an MGET into views of counter values, one per key in key order. A read
 * either goes through `read_counters`, which awaits the command and hands back checked items, or
 * is awaited by its caller, with `counter_room` called before the command and the pair form of
 * `counter_values` after it. The views own nothing, so the answer they point into must outlive
 * them.
 */
#include "gateway/admission/counter_reads.hpp"

#include <chrono>

#include "core/logging.hpp"

namespace zarvex::gateway::admission {

namespace {

// `items` when each is a text or nil.
CounterValues values_of(std::span<const net::RedisReply> items) {
    for (const net::RedisReply& item : items)
        if (!item.is_nil() && !item.string()) return {};
    return CounterValues(items);
}

// The items of an MGET reply of `keys` keys; none when it is not a list of that many.
const net::RedisArray* items_of(const net::RedisReply& reply, std::size_t keys) {
    const auto* items = reply.array();
    return items && items->size() == keys ? items : nullptr;
}

}  // namespace

boost::asio::awaitable<std::optional<net::RedisArray>> read_counters(const net::RedisConnection& connection,
                                                                     net::RedisCommand mget) {
    // Taken before the move below empties `mget`; the command's own name is one of its parts, so 4
    // parts mean 3 keys.
    const std::size_t keys = mget.size() - 1;
    auto reply = co_await connection.command(std::move(mget));
    if (!reply) co_return std::nullopt;
    const auto* items = items_of(reply.value(), keys);
    if (!items || !values_of(*items)) co_return std::nullopt;
    co_return std::move(std::get<net::RedisArray>(reply.value().value));
}

CounterValues counter_values(const std::optional<net::RedisArray>& items) {
    if (!items) return {};
    // No second check of the items: `read_counters` has already refused a list holding anything
    // but texts and nils.
    return CounterValues(std::span<const net::RedisReply>(*items));
}

void counter_room(net::RedisOutcome& reply, net::RedisFlatArray& flat, std::size_t keys) {
    // With too many keys `reply.flat` stays as it was, and the answer is then read from its built
    // items.
    if (keys > net::RedisFlatArray::kMaxItems) return;
    flat.expected = keys;
    reply.flat = &flat;
}

CounterValuePair counter_values(const net::RedisOutcome& reply, std::size_t keys, std::size_t first_keys) {
    CounterValuePair values;
    if (reply.error) return values;
    if (reply.flat && reply.flat->filled) {
        // Read in place: a list of `keys` texts and nils.
        values.first = CounterValues(*reply.flat, 0);
        // With 5 keys and `first_keys` 2, the second view's value 0 is item 2 of the list.
        values.second = CounterValues(*reply.flat, first_keys);
        return values;
    }
    const auto* items = items_of(reply.reply, keys);
    if (!items) return values;
    const std::span<const net::RedisReply> all(*items);
    // Each half is checked apart, so an odd item in one leaves the other readable; `first_keys`
    // must not exceed `keys`.
    values.first = values_of(all.first(first_keys));
    values.second = values_of(all.subspan(first_keys));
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
