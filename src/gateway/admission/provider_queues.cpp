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
// One-shot reply

class ReplyState {
public:
    explicit ReplyState(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(error_code, std::optional<UpstreamResult>)> channel;
    std::atomic<bool> receiver_gone{false};
};

ReplySender& ReplySender::operator=(ReplySender&& o) noexcept {
    if (this != &o) {
        abandon();
        state_ = std::move(o.state_);
    }
    return *this;
}

ReplySender::~ReplySender() { abandon(); }

void ReplySender::abandon() {
    if (!state_) return;
    state_->channel.close();
    state_.reset();
}

bool ReplySender::caller_gone() const { return state_ && state_->receiver_gone.load(std::memory_order_acquire); }

void ReplySender::deliver(UpstreamResult result) {
    auto state = std::move(state_);
    if (!state) return;
    // A caller that has gone away gets nothing; the result (and any response body) is
    // dropped here.
    if (state->receiver_gone.load(std::memory_order_acquire)) return;
    std::optional<UpstreamResult> payload(std::move(result));
    (void)state->channel.try_send(error_code{}, std::move(payload));
}

ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& o) noexcept {
    if (this != &o) {
        if (state_) state_->receiver_gone.store(true, std::memory_order_release);
        state_ = std::move(o.state_);
    }
    return *this;
}

ReplyReceiver::~ReplyReceiver() {
    if (state_) state_->receiver_gone.store(true, std::memory_order_release);
}

asio::awaitable<UpstreamResult> ReplyReceiver::receive() {
    if (!state_) co_return queue_send_error(QueueError::WorkerStopped);
    auto [ec, value] = co_await state_->channel.async_receive(kAsTuple);
    if (ec || !value) co_return queue_send_error(QueueError::WorkerStopped);
    UpstreamResult out = std::move(*value);
    co_return out;
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel(asio::any_io_executor executor) {
    auto state = std::make_shared<ReplyState>(std::move(executor));
    return {ReplySender(state), ReplyReceiver(state)};
}

// ---------------------------------------------------------------------------------------
// Channel and workers

namespace {

// The job channel shared by a queue's workers. An empty payload tells one worker to end.
struct JobChannel {
    JobChannel(asio::any_io_executor ex, std::size_t capacity) : executor(ex), channel(ex, capacity) {}
    asio::any_io_executor executor;
    asio::experimental::concurrent_channel<void(error_code, std::optional<QueueJob>)> channel;
};

asio::awaitable<void> send_stop(std::shared_ptr<JobChannel> chan) {
    std::optional<QueueJob> stop;
    (void)co_await chan->channel.async_send(error_code{}, std::move(stop), kAsTuple);
}

asio::awaitable<void> perform_job(std::shared_ptr<UpstreamSender> sender, QueueJob job) {
    if (job.kind == QueueJobKind::Raw) {
        const auto& args = std::get<RawSend>(job.args);
        UpstreamResult result = co_await sender->send_raw(args);
        job.reply.deliver(std::move(result));
    } else {
        UpstreamResult result = co_await sender->send(std::move(std::get<TranslatedSend>(job.args)));
        job.reply.deliver(std::move(result));
    }
}

// One worker: takes the next job, performs its send on the requesting task's executor and
// delivers the result; ends at its stop marker, which comes after every job of the queue.
// A job whose caller went away while it waited is dropped unsent and counted: callers that
// left cost no upstream call and do not hold up the ones behind them. Once the send has
// begun, it runs to its end; its result is then discarded.
asio::awaitable<void> run_queue_worker(std::shared_ptr<JobChannel> chan, std::shared_ptr<UpstreamSender> sender,
                                       std::shared_ptr<QueueTally> tally) {
    for (;;) {
        auto [ec, job] = co_await chan->channel.async_receive(kAsTuple);
        if (ec || !job) co_return;
        job->wait_span.end();
        if (job->reply.caller_gone()) {
            job.reset();
            tally->count_abandoned();
            continue;
        }
        auto executor = job->executor;
        if (!executor) executor = chan->executor;
        auto task = perform_job(sender, std::move(*job));
        job.reset();
        try {
            co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
        } catch (...) {
            // The job and its reply went with the failed send: its caller gets
            // "worker stopped", and this worker takes the next job.
        }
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
        metrics->inc(timed_out ? Counter::provider_queue_timeouts_total : Counter::provider_queue_rejections_total);
}

void QueueTally::count_abandoned() {
    counters.abandoned.fetch_add(1, std::memory_order_relaxed);
    if (metrics) metrics->inc(Counter::provider_queue_abandoned_total);
}

ProviderQueues::ProviderQueues(asio::any_io_executor worker_executor, std::shared_ptr<UpstreamSender> sender,
                               std::shared_ptr<GatewayMetrics> metrics)
    : worker_executor_(std::move(worker_executor)),
      sender_(std::move(sender)),
      tally_(std::make_shared<QueueTally>()) {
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
        asio::co_spawn(worker_executor_, run_queue_worker(chan, sender_, tally_), asio::detached);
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

HeaderPairs copy_header_pairs(const HeaderPairs& pairs) { return pairs; }

asio::awaitable<UpstreamResult> enqueue_provider_request(QueueJob job, ProviderQueues& queues,
                                                         const core::config::QueueConfig& settings,
                                                         std::string_view provider_name, ReplyReceiver reply) {
    auto token = queues.provider_queue(provider_name, settings);
    auto& channel = token->channel().channel;
    std::optional<QueueJob> payload(std::move(job));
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
            // The caller went away while it waited for a slot: no refusal, a job never sent.
            token.reset();
            queues.count_abandoned();
            co_return queue_send_error(QueueError::WorkerStopped);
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
        co_return queue_send_error(*refusal);
    }
    token.reset();
    UpstreamResult result = co_await reply.receive();
    co_return result;
}

namespace {

// The "queue.wait" span of a job being built, under the context's current span; none when
// no one observes spans.
telemetry::Span queue_wait_span(const telemetry::RequestContext* context, std::string_view provider_name) {
    if (!telemetry::spans_observed()) return {};
    static const telemetry::RequestContext kNone;
    return telemetry::start_queue_wait_span(context ? *context : kNone, provider_name);
}

// Queues one job for `provider_name` and waits for its reply on the caller's executor.
asio::awaitable<UpstreamResult> enqueue_and_wait(ProviderQueues& queues, const core::config::QueueConfig& settings,
                                                 const std::string& provider_name, QueueJobKind kind,
                                                 std::variant<TranslatedSend, RawSend> args,
                                                 telemetry::Span wait_span) {
    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = make_reply_channel(executor);
    QueueJob job;
    job.kind = kind;
    job.args = std::move(args);
    job.reply = std::move(sender);
    job.executor = executor;
    job.wait_span = std::move(wait_span);
    auto task = enqueue_provider_request(std::move(job), queues, settings, provider_name, std::move(receiver));
    UpstreamResult result = co_await std::move(task);
    co_return result;
}

}  // namespace

// Not a coroutine: the arguments are copied out before it returns, and with queueing off
// the send's own frame is the only one.
asio::awaitable<UpstreamResult> submit_upstream(std::shared_ptr<const std::string> body,
                                                std::optional<std::string_view> api_key,
                                                std::optional<std::string_view> upstream_model, std::string_view path,
                                                const HeaderPairs& headers, ProviderQueues& queues,
                                                const core::config::QueueConfig& settings,
                                                const core::config::ProviderConfig& provider,
                                                std::optional<proxy::ParsedBodyFacts> body_facts,
                                                const telemetry::RequestContext* context) {
    TranslatedSend args;
    args.body = std::move(body);
    args.body_facts = std::move(body_facts);
    if (api_key) args.api_key = std::string(*api_key);
    if (upstream_model) args.upstream_model = std::string(*upstream_model);
    args.path = std::string(path);
    args.headers = copy_header_pairs(headers);
    if (!settings.enabled) {
        args.provider = borrowed_provider(provider);  // the caller waits for the send
        return queues.sender().send(std::move(args));
    }
    // A queued job may run after its caller has gone.
    args.provider = std::make_shared<const core::config::ProviderConfig>(provider);
    return enqueue_and_wait(queues, settings, provider.name, QueueJobKind::Translated, std::move(args),
                            queue_wait_span(context, provider.name));
}

asio::awaitable<UpstreamResult> submit_upstream_raw(ProviderQueues& queues, const core::config::QueueConfig& settings,
                                                    const core::config::ProviderConfig& provider, std::string_view path,
                                                    std::shared_ptr<const std::string> body,
                                                    std::string_view content_type, const HeaderPairs& extra_headers,
                                                    std::optional<std::string_view> api_key,
                                                    const telemetry::RequestContext* context) {
    RawSend args;
    args.body = std::move(body);
    if (api_key) args.api_key = std::string(*api_key);
    args.provider = provider;
    args.path = std::string(path);
    args.content_type = std::string(content_type);
    args.extra_headers = copy_header_pairs(extra_headers);
    if (!settings.enabled) {
        UpstreamResult direct = co_await queues.sender().send_raw(args);
        co_return direct;
    }
    UpstreamResult result =
        co_await enqueue_and_wait(queues, settings, provider.name, QueueJobKind::Raw, std::move(args),
                                  queue_wait_span(context, provider.name));
    co_return result;
}

}  // namespace zarvex::gateway::admission
