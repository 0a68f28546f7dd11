/*
 * Polls one HTTP endpoint in a loop and publishes its latest readable answer through the atomics
 * of a shared entry. Each round races poll_once against a timer; poll_once fetches the body and
 * parse_lmcache_signal reads it as an object or a short array. Transport, status and syntax
 * failures all reach the loop as an empty optional, so it only chooses between storing a signal
 * and counting a failure. A failed round leaves the entry untouched.
 */
#include "gateway/signals/lmcache_poller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json/pull_reader.hpp"
#include "net/http_client/http_client.hpp"

namespace zarvex::gateway::signals {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kMaxSignalBytes = 64 * 1024;
// With as_tuple the timer returns its error code as a value, so being cancelled when the poll wins
// raises no exception.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

using SignalResult = core::Result<LmCacheSignal, std::string>;

SignalResult fail(std::string text) { return core::make_err(std::move(text)); }

// A JSON number as a finite 32-bit float, clamped to 0..1.
core::Result<float, std::string> read_occupancy(core::json::PullReader& r) {
    auto kind = r.peek_kind();
    if (!kind || *kind != core::json::ValueKind::Number) return core::make_err(std::string("occupancy is not a number"));
    auto n = r.read_number();
    if (!n) return core::make_err(n.error().message());
    double d = 0;
    switch (n->kind) {
        case core::json::Number::Kind::U64: d = static_cast<double>(n->u); break;
        case core::json::Number::Kind::I64: d = static_cast<double>(n->i); break;
        case core::json::Number::Kind::F64: d = n->f; break;
    }
    const float f = static_cast<float>(d);
    // Tested before the clamp, which would turn an infinity into 1 and report a full cache: 1e39
    // is beyond a float and is refused, while 1.7 becomes 1 and -3 becomes 0.
    if (!std::isfinite(f)) return core::make_err(std::string("occupancy does not fit a 32-bit float"));
    return std::clamp(f, 0.0f, 1.0f);
}

core::Result<bool, std::string> read_available(core::json::PullReader& r) {
    auto b = r.read_bool();
    if (!b) return core::make_err(std::string("cache_available is not a boolean"));
    return *b;
}

}  // namespace

// Stops at the first problem with its text, so a half-filled signal is never returned. Occupancy
// is required in both forms, availability is not: {"occupancy": 0.4} and [0.4] give the same
// signal, with cache_available left at true.
core::Result<LmCacheSignal, std::string> parse_lmcache_signal(std::string_view body) {
    core::json::PullReader r(body);
    auto kind = r.peek_kind();
    if (!kind) return fail(kind.error().message());
    LmCacheSignal signal;
    if (*kind == core::json::ValueKind::Object) {
        if (auto ok = r.begin_object(); !ok) return fail(ok.error().message());
        bool have_occupancy = false, have_available = false;
        // Members may come in any order. The value of an unknown member must still be consumed, or
        // the next next_key call would start in front of a value.
        for (;;) {
            auto key = r.next_key();
            if (!key) return fail(key.error().message());
            if (!*key) break;
            if (**key == "occupancy") {
                if (have_occupancy) return fail("duplicate field `occupancy`");
                auto v = read_occupancy(r);
                if (!v) return fail(v.error());
                signal.occupancy = *v;
                have_occupancy = true;
            } else if (**key == "cache_available") {
                if (have_available) return fail("duplicate field `cache_available`");
                auto v = read_available(r);
                if (!v) return fail(v.error());
                signal.cache_available = *v;
                have_available = true;
            } else if (auto skipped = r.skip_value(); !skipped) {
                return fail(skipped.error().message());
            }
        }
        if (!have_occupancy) return fail("missing field `occupancy`");
    } else if (*kind == core::json::ValueKind::Array) {
        if (auto ok = r.begin_array(); !ok) return fail(ok.error().message());
        auto first = r.next_element();
        if (!first) return fail(first.error().message());
        if (!*first) return fail("an empty array has no occupancy");
        auto v = read_occupancy(r);
        if (!v) return fail(v.error());
        signal.occupancy = *v;
        auto second = r.next_element();
        if (!second) return fail(second.error().message());
        if (*second) {
            auto a = read_available(r);
            if (!a) return fail(a.error());
            signal.cache_available = *a;
            auto third = r.next_element();
            if (!third) return fail(third.error().message());
            if (*third) return fail("an array of more than two elements");
        }
    } else {
        return fail("the signal is neither an object nor an array");
    }
    // One complete value is not enough: the reader must also accept the end of the body.
    if (auto done = r.finish(); !done) return fail(done.error().message());
    return signal;
}

namespace {

// One poll: the signal of a 2xx reply, or nothing.
asio::awaitable<std::optional<LmCacheSignal>> poll_once(const net::HttpClient* client, net::HttpRequest request) {
    // The reason for a failure is dropped here, as the caller only counts. The client is a raw
    // pointer and must outlive this coroutine.
    auto reply = co_await client->request(std::move(request));
    if (!reply) co_return std::nullopt;
    const unsigned status = reply->status();
    if (status < 200 || status > 299) co_return std::nullopt;
    auto body = co_await reply->read_all(kMaxSignalBytes);
    if (!body) co_return std::nullopt;
    auto signal = parse_lmcache_signal(*body);
    if (!signal) co_return std::nullopt;
    co_return *signal;
}


}  // namespace

asio::awaitable<void> run_lmcache_poller(LmCachePollerSettings settings, std::shared_ptr<LmCacheEntry> entry,
                                         std::shared_ptr<metrics::GatewayMetrics> metrics,
                                         std::shared_ptr<net::StopSignal> stop) {
    net::HttpClientOptions options;
    options.use_environment_proxies = false;
    options.connect_timeout = kLmCachePollTimeout;
    options.response_head_timeout = kLmCachePollTimeout;
    options.max_idle_per_host = 0;  // no idle timer holds the background context
    auto client = net::HttpClient::create(options);
    // Falls back to the default options; if that fails too, the task ends without a poll or a
    // count.
    if (!client) client = net::HttpClient::create({});
    if (!client) co_return;
    const std::chrono::milliseconds refresh = std::max(settings.refresh, std::chrono::milliseconds(1));
    auto count = [&](metrics::Counter c) {
        if (metrics) metrics->inc(c);
    };
    while (!stop->requested()) {
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        deadline.expires_after(kLmCachePollTimeout);
        std::optional<LmCacheSignal> signal;
        try {
            net::HttpRequest request;  // GET, no headers of its own
            request.url = settings.endpoint;
            // The timer bounds head and body together, and the loser of the race is cancelled.
            // Index 0 means the poll ended in time, with or without a signal; index 1 means the
            // time ran out, which leaves the signal empty and counts as a failure.
            auto raced = co_await (poll_once(&*client, std::move(request)) || deadline.async_wait(kAsTuple));
            if (raced.index() == 0) signal = std::get<0>(raced);
        } catch (const std::exception&) {
            signal.reset();
        }
        if (stop->requested()) co_return;  // superseded: its entry is no longer read
        if (signal) {
            entry->occupancy.store(signal->occupancy, std::memory_order_relaxed);
            entry->cache_available.store(signal->cache_available, std::memory_order_relaxed);
            // Written last, with release order: a reader that acquires this timestamp also sees
            // the two values stored above, or newer ones.
            entry->updated_ms.store(unix_now_ms(), std::memory_order_release);
            count(metrics::Counter::lmcache_refreshes_total);
        } else {
            count(metrics::Counter::lmcache_refresh_failures_total);
        }
        // The pause starts when the poll has ended, so a 300 ms poll with a 2000 ms refresh gives
        // starts about 2300 ms apart.
        co_await stop->wait_for(refresh);
    }
}

}  // namespace zarvex::gateway::signals
