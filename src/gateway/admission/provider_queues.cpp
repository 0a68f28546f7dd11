#include "gateway/admission/provider_queues.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/metrics/gateway_metrics.hpp"

namespace zarvex::gateway::admission {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// The bound of a `block` wait whose deadline cannot be represented: some 30 years.
constexpr std::uint64_t kFarFutureMs = 30ull * 365 * 24 * 3600 * 1000;

}  // namespace

std::string_view queue_error_text(QueueError e) {
    switch (e) {
        case QueueError::Dropped: return "provider queue request dropped";
        case QueueError::Full: return "provider queue full";
        case QueueError::TimedOut: return "provider queue wait timed out";
        case QueueError::WorkerStopped: return "provider queue worker stopped";
    }
    return "provider queue worker stopped";
}

core::CoreError queue_send_error(QueueError e) { return core::CoreError::upstream(std::string(queue_error_text(e))); }

// ---------------------------------------------------------------------------------------
// One-shot hand-over

namespace {

template <class T>
struct OneShotState {
    explicit OneShotState(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(error_code, std::optional<T>)> channel;
    std::atomic<bool> receiver_gone{false};
};

// The sending half of a one-shot hand-over. Dropped without a value, it tells the waiting
// receiver that nothing comes.
template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&&) = delete;
    ~OneShotSender() {
        if (state_) state_->channel.close();
    }
    // Hands the value over, or drops it here when the receiver has gone.
    void deliver(T value) {
        auto state = std::move(state_);
        if (!state || state->receiver_gone.load(std::memory_order_acquire)) return;
        std::optional<T> payload(std::move(value));
        (void)state->channel.try_send(error_code{}, std::move(payload));
    }
    // Whether the receiver has gone away (its request was cancelled).
    bool receiver_gone() const { return state_ && state_->receiver_gone.load(std::memory_order_acquire); }

private:
    std::shared_ptr<OneShotState<T>> state_;
};

// The receiving half, held by the waiting caller; dropping it marks the receiver gone.
template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) = delete;
    ~OneShotReceiver() {
        if (state_) state_->receiver_gone.store(true, std::memory_order_release);
    }
    // The value; none when the sender went without one or the wait was cancelled.
    asio::awaitable<std::optional<T>> receive() {
        auto [ec, value] = co_await state_->channel.async_receive(kAsTuple);
        if (ec) value.reset();
        co_return std::move(value);
    }

private:
    std::shared_ptr<OneShotState<T>> state_;
};

// A one-shot hand-over whose receiver resumes on `executor`.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(asio::any_io_executor executor) {
    auto state = std::make_shared<OneShotState<T>>(std::move(executor));
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Pass

// Closed when the pass is released: the worker that gave the pass waits for that.
struct QueuePass::State {
    explicit State(asio::any_io_executor executor) : released(std::move(executor), 0) {}
    asio::experimental::concurrent_channel<void(error_code)> released;
};

QueuePass::~QueuePass() { release(); }

void QueuePass::release() {
    if (!state_) return;
    state_->released.close();
    state_.reset();
}

// ---------------------------------------------------------------------------------------
// Channel and workers

namespace {

// A caller's place in a queue: where its pass goes, and its "queue.wait" span, opened when
// the place is made and ended when a worker takes the place or drops it, so it spans the
// caller's time in the queue.
struct QueuePlace {
    OneShotSender<QueuePass> turn;
    telemetry::Span wait_span;
};

// The place channel shared by a queue's workers. An empty payload tells one worker to end.
struct JobChannel {
    JobChannel(asio::any_io_executor ex, std::size_t capacity) : executor(ex), channel(ex, capacity) {}
    asio::any_io_executor executor;
    asio::experimental::concurrent_channel<void(error_code, std::optional<QueuePlace>)> channel;
};

asio::awaitable<void> send_stop(std::shared_ptr<JobChannel> chan) {
    std::optional<QueuePlace> stop;
    (void)co_await chan->channel.async_send(error_code{}, std::move(stop), kAsTuple);
}

// One worker: takes the next place, hands its caller a pass and waits until the pass is
// released (the caller's send has ended, or the caller went away before it could send);
// ends at its stop marker, which comes after every place of the queue. A place whose caller
// went away while it waited is dropped and counted: callers that left cost no upstream call
// and do not hold up the ones behind them.
asio::awaitable<void> run_queue_worker(std::shared_ptr<JobChannel> chan, std::shared_ptr<QueueTally> tally) {
    for (;;) {
        auto [ec, place] = co_await chan->channel.async_receive(kAsTuple);
        if (ec || !place) co_return;
        place->wait_span.end();
        if (place->turn.receiver_gone()) {
            place.reset();
            tally->count_abandoned();
            continue;
        }
        auto state = std::make_shared<QueuePass::State>(chan->executor);
        auto released = state;
        place->turn.deliver(QueuePass(std::move(state)));
        place.reset();
        (void)co_await released->released.async_receive(kAsTuple);
    }
}

}  // namespace

// The sending token of a queue: shared by the map entry and every enqueue in progress.
// When the last copy goes (the queue was replaced and no enqueue holds it), one stop marker
// per worker is queued behind the waiting jobs, so the workers drain the queue and end.
class QueueChannel {
public:
    QueueChannel(std::shared_ptr<JobChannel> chan, std::size_t workers) : chan_(std::move(chan)), workers_(workers) {}
    ~QueueChannel() {
        for (std::size_t i = 0; i < workers_; ++i) asio::co_spawn(chan_->executor, send_stop(chan_), asio::detached);
    }
    QueueChannel(const QueueChannel&) = delete;
    QueueChannel& operator=(const QueueChannel&) = delete;

    JobChannel& channel() { return *chan_; }

private:
    std::shared_ptr<JobChannel> chan_;
    std::size_t workers_;
};

void QueueTally::count_refusal(QueueError error) {
    const bool timed_out = error == QueueError::TimedOut;
    (timed_out ? counters.timeouts : counters.rejections).fetch_add(1, std::memory_order_relaxed);
    if (metrics)
        metrics->inc(timed_out ? metrics::Counter::provider_queue_timeouts_total : metrics::Counter::provider_queue_rejections_total);
}

void QueueTally::count_abandoned() {
    counters.abandoned.fetch_add(1, std::memory_order_relaxed);
    if (metrics) metrics->inc(metrics::Counter::provider_queue_abandoned_total);
}

ProviderQueues::ProviderQueues(asio::any_io_executor worker_executor, std::shared_ptr<metrics::GatewayMetrics> metrics)
    : worker_executor_(std::move(worker_executor)), tally_(std::make_shared<QueueTally>()) {
    tally_->metrics = std::move(metrics);
}

std::shared_ptr<QueueChannel> ProviderQueues::provider_queue(std::string_view name,
                                                             const core::config::QueueConfig& settings) {
    auto& shard = shard_for(name);
    {
        std::shared_lock lock(shard.mutex);
        auto it = shard.map.find(name);
        if (it != shard.map.end() && it->second.settings == settings) return it->second.sender;
    }
    // A queue needs at least one slot and one worker: 0 in the settings is read as 1, so
    // such a configuration neither stops the gateway nor leaves callers waiting.
    const auto capacity = static_cast<std::size_t>(std::max<std::uint64_t>(1, settings.capacity));
    const auto workers = static_cast<std::size_t>(std::max<std::uint64_t>(1, settings.workers));
    auto chan = std::make_shared<JobChannel>(worker_executor_, capacity);
    for (std::size_t i = 0; i < workers; ++i)
        asio::co_spawn(worker_executor_, run_queue_worker(chan, tally_), asio::detached);
    auto token = std::make_shared<QueueChannel>(chan, workers);

    std::shared_ptr<QueueChannel> replaced;
    {
        std::unique_lock lock(shard.mutex);
        // Closed (under the lock `close_all` takes too): the queue is kept by its callers only.
        if (closed_.load(std::memory_order_acquire)) return token;
        auto it = shard.map.find(name);
        if (it == shard.map.end()) {
            shard.map.emplace(std::string(name), ProviderQueue{token, settings});
        } else {
            replaced = std::move(it->second.sender);
            it->second = ProviderQueue{token, settings};
        }
    }
    return token;  // `replaced` goes here, outside the lock
}

void ProviderQueues::close_all() {
    closed_.store(true, std::memory_order_release);
    for (auto& shard : shards_) {
        std::unordered_map<std::string, ProviderQueue, TextHash, std::equal_to<>> ended;
        {
            std::unique_lock lock(shard.mutex);
            ended.swap(shard.map);
        }
        // The tokens go here, outside the lock: each last copy queues its workers' stops.
    }
}

bool ProviderQueues::has_queue(std::string_view name) const {
    const auto& shard = shard_for(name);
    std::shared_lock lock(shard.mutex);
    return shard.map.find(name) != shard.map.end();
}

namespace {

// Places `place` in the provider's queue under the backpressure policy; the refusal when it
// was not placed (counted, or, for a caller that went away while it waited for room, counted
// as abandoned and answered WorkerStopped).
asio::awaitable<std::optional<QueueError>> take_place(QueuePlace place, ProviderQueues& queues,
                                                      const core::config::QueueConfig& settings,
                                                      std::string_view provider_name) {
    auto token = queues.provider_queue(provider_name, settings);
    auto& channel = token->channel().channel;
    std::optional<QueuePlace> payload(std::move(place));
    std::optional<QueueError> refusal;

    if (settings.backpressure != core::config::QueueBackpressure::Block || settings.block_timeout_ms == 0) {
        if (!channel.try_send(error_code{}, std::move(payload))) {
            if (!channel.is_open()) {
                refusal = QueueError::WorkerStopped;
            } else if (settings.backpressure == core::config::QueueBackpressure::Drop) {
                refusal = QueueError::Dropped;
            } else if (settings.backpressure == core::config::QueueBackpressure::Error) {
                refusal = QueueError::Full;
            } else {
                refusal = QueueError::TimedOut;
            }
        }
    } else {
        const auto ms = std::min(settings.block_timeout_ms, kFarFutureMs);
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        deadline.expires_after(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
        auto outcome = co_await (channel.async_send(error_code{}, std::move(payload), kAsTuple) ||
                                 deadline.async_wait(kAsTuple));
        const bool placed = outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
        const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (!placed && cancelled != asio::cancellation_type::none) {
            // The caller went away while it waited for room: no refusal, a place never taken.
            token.reset();
            queues.count_abandoned();
            co_return QueueError::WorkerStopped;
        }
        if (outcome.index() == 1) {
            refusal = QueueError::TimedOut;
        } else if (!placed) {
            refusal = QueueError::WorkerStopped;
        }
    }

    if (refusal) {
        payload.reset();
        token.reset();
        queues.count_refusal(*refusal);
    }
    co_return refusal;
}

// The "queue.wait" span of a place being made, under the context's current span; none when
// no one observes spans.
telemetry::Span queue_wait_span(const telemetry::RequestContext* context, std::string_view provider_name) {
    if (!telemetry::spans_observed()) return {};
    static const telemetry::RequestContext kNone;
    return telemetry::start_queue_wait_span(context ? *context : kNone, provider_name);
}

asio::awaitable<QueueTurn> wait_in_queue(ProviderQueues& queues, const core::config::QueueConfig& settings,
                                         std::string_view provider_name, telemetry::Span wait_span) {
    auto [turn, receiver] = make_one_shot<QueuePass>(co_await asio::this_coro::executor);
    // Built apart: GCC 12 duplicates a braced temporary passed straight as a coroutine
    // argument, and both copies would be destroyed.
    QueuePlace place{std::move(turn), std::move(wait_span)};
    const auto refusal = co_await take_place(std::move(place), queues, settings, provider_name);
    if (refusal) co_return *refusal;
    auto pass = co_await receiver.receive();
    if (!pass) co_return QueueError::WorkerStopped;
    co_return std::move(*pass);
}

// The held send: delivers its result, then releases the pass. A send that throws delivers
// nothing, so its caller hears "worker stopped".
asio::awaitable<void> run_held_send(QueuePass pass, asio::awaitable<proxy::UpstreamResult> send,
                                    OneShotSender<proxy::UpstreamResult> reply) {
    try {
        proxy::UpstreamResult result = co_await std::move(send);
        reply.deliver(std::move(result));
    } catch (...) {
    }
    pass.release();
}

}  // namespace

// Not a coroutine: the span opens at the call, under the span current then.
asio::awaitable<QueueTurn> wait_for_turn(ProviderQueues& queues, const core::config::QueueConfig& settings,
                                         std::string_view provider_name, const telemetry::RequestContext* context) {
    return wait_in_queue(queues, settings, provider_name, queue_wait_span(context, provider_name));
}

asio::awaitable<proxy::UpstreamResult> send_under_pass(QueuePass pass, asio::awaitable<proxy::UpstreamResult> send) {
    const auto executor = co_await asio::this_coro::executor;
    auto [reply, receiver] = make_one_shot<proxy::UpstreamResult>(executor);
    // Spawned apart from the caller, so that the caller's cancellation does not reach it.
    asio::co_spawn(executor, run_held_send(std::move(pass), std::move(send), std::move(reply)), asio::detached);
    auto result = co_await receiver.receive();
    if (!result) co_return queue_send_error(QueueError::WorkerStopped);
    co_return std::move(*result);
}

}  // namespace zarvex::gateway::admission
