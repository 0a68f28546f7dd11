#pragma once
// The one read of the admission checks: every counter of a request in a single MGET.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/redis/redis_connection.hpp"

namespace zarvex::gateway::admission {

// The values read for a check's keys, in key order: each a text, or nil for a missing key,
// viewed in the MGET's answer (its items as built, or the texts read in place). None at all
// (false) when the MGET failed or its answer is not a list of that many texts and nils. The
// checks then count every value as zero, without a log line.
class CounterValues {
public:
    CounterValues() = default;
    explicit CounterValues(std::span<const net::RedisReply> items) : items_(items.data()), present_(true) {}
    // The `first`th value on, of a list read in place.
    CounterValues(const net::RedisFlatArray& flat, std::size_t first) : flat_(&flat), first_(first), present_(true) {}

    explicit operator bool() const { return present_; }
    // The text of the `i`th value; none for a missing key.
    std::optional<std::string_view> text(std::size_t i) const {
        if (flat_) {
            if (flat_->is_nil(first_ + i)) return std::nullopt;
            return flat_->text(first_ + i);
        }
        if (const std::string* s = items_[i].string()) return std::string_view(*s);
        return std::nullopt;
    }

private:
    const net::RedisReply* items_ = nullptr;
    const net::RedisFlatArray* flat_ = nullptr;
    std::size_t first_ = 0;
    bool present_ = false;
};

// The answer of `mget`, an MGET of at least one key: its values when they are as above.
boost::asio::awaitable<std::optional<net::RedisArray>> read_counters(const net::RedisConnection& connection,
                                                                     net::RedisCommand mget);
// The view of what `read_counters` gave.
CounterValues counter_values(const std::optional<net::RedisArray>& items);

// Two such reads in one MGET of `keys` keys: its first `first_keys` keys are the first read's,
// the rest the second's. A failed MGET (an error reply too) fails both. A plain function on
// the MGET's outcome, so the caller awaits the command in place itself, with no frame of a
// coroutine between; the views point into `reply` (or the room it gave for the answer,
// which `counter_room` prepares).
struct CounterValuePair {
    CounterValues first;
    CounterValues second;
};
CounterValuePair counter_values(const net::RedisOutcome& reply, std::size_t keys, std::size_t first_keys);
// Gives `reply` the room `flat` for the answer of an MGET of `keys` keys when they fit in it.
void counter_room(net::RedisOutcome& reply, net::RedisFlatArray& flat, std::size_t keys);

// Room for the keys of a read: their number and their bytes together, at most.
struct ReadRoom {
    std::size_t keys = 0;
    std::size_t bytes = 0;
};

// A WARN event with the field `error` (and `key` when given). Coroutines log through it:
// GCC 12 refuses the braced field lists of `core::log_warn` inside a coroutine body.
void log_admission_warning(const char* target, const char* message, const std::string& error,
                           const std::string* key = nullptr);

// The value of a text of decimal digits, at compile time: expiries go into commands as texts
// checked against their numbers.
constexpr std::uint64_t decimal_value(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// Whole seconds since the Unix epoch on the wall clock.
std::int64_t unix_now_secs();

}  // namespace zarvex::gateway::admission
