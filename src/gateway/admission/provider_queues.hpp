#pragma once
// Provider queues: a bounded job channel and a fixed set of worker tasks in front of each
// upstream provider, so a slow provider cannot take the gateway's capacity from the others.
// An upstream attempt becomes a `QueueJob`; a worker takes it, performs the send and hands
// the result back through a one-shot reply; a job whose caller went away while it waited is
// dropped unsent. Queues are made lazily per provider name and rebuilt when the queue
// settings change; a replaced queue drains and its workers end.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/config/provider_records.hpp"
#include "core/config/server_records.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/send/request_shaping.hpp"
#include "telemetry/span.hpp"

namespace zarvex::gateway {
class GatewayMetrics;
}

namespace zarvex::gateway::admission {

namespace asio = boost::asio;

// What one upstream send gives back: the response (its head read, any status) or a send error.
using UpstreamResult = core::Result<net::HttpResponse, core::CoreError>;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// A provider record lent to a send without a copy: for a caller that waits for the send,
// which reads the record only until the response head has arrived.
inline std::shared_ptr<const core::config::ProviderConfig> borrowed_provider(
    const core::config::ProviderConfig& provider) {
    return std::shared_ptr<const core::config::ProviderConfig>(std::shared_ptr<void>(), &provider);
}

// The arguments of a translated send, owned so they outlive the request task.
struct TranslatedSend {
    std::shared_ptr<const std::string> body;  // shared, never copied
    std::optional<std::string> api_key;
    std::optional<std::string> upstream_model;
    std::string path;
    HeaderPairs headers;
    // Owned when the send is queued; borrowed from the caller, who waits for it, otherwise.
    std::shared_ptr<const core::config::ProviderConfig> provider;
    // Facts of `body` as the pipeline parsed it (see `proxy::ParsedBodyFacts`); none when
    // the body was written anew or never parsed.
    std::optional<proxy::ParsedBodyFacts> body_facts;
};

// The arguments of a raw send (audio uploads), owned the same way.
struct RawSend {
    std::shared_ptr<const std::string> body;
    std::optional<std::string> api_key;
    core::config::ProviderConfig provider;
    std::string path;
    std::string content_type;
    HeaderPairs extra_headers;
};

// The upstream send the queue workers (and the direct path) perform. The gateway plugs in
// its upstream client pool here; each call runs on the requesting task's executor.
class UpstreamSender {
public:
    virtual ~UpstreamSender() = default;
    virtual asio::awaitable<UpstreamResult> send(TranslatedSend request) = 0;
    virtual asio::awaitable<UpstreamResult> send_raw(const RawSend& request) = 0;
};

enum class QueueError { Dropped, Full, TimedOut, WorkerStopped };
std::string_view queue_error_text(QueueError e);
// The queue error as the send error the pipeline receives.
core::CoreError queue_send_error(QueueError e);

class ReplyState;

// The sending half of a job's one-shot reply. Dropped without a result, it tells the
// waiting caller that the worker stopped.
class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept;
    ~ReplySender();
    // Delivers the result, or discards it when the caller has gone.
    void deliver(UpstreamResult result);
    // Whether the waiting caller has gone away (its request was cancelled).
    bool caller_gone() const;

private:
    void abandon();
    std::shared_ptr<ReplyState> state_;
};

// The receiving half, held by the waiting caller; dropping it marks the caller gone.
class ReplyReceiver {
public:
    ReplyReceiver() = default;
    explicit ReplyReceiver(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&&) noexcept;
    ~ReplyReceiver();
    // The result; WorkerStopped when the sender went without one.
    asio::awaitable<UpstreamResult> receive();

private:
    std::shared_ptr<ReplyState> state_;
};

// A one-shot reply channel whose waiter resumes on `executor`.
std::pair<ReplySender, ReplyReceiver> make_reply_channel(asio::any_io_executor executor);

enum class QueueJobKind { Translated, Raw };

struct QueueJob {
    QueueJobKind kind = QueueJobKind::Translated;
    std::variant<TranslatedSend, RawSend> args;
    ReplySender reply;
    // Where the send runs: the requesting task's executor, so the response (and its body,
    // read later by the caller) stays with the connection pool of that worker.
    asio::any_io_executor executor;
    // "queue.wait": opened when the job is built, ended when a worker takes the job or when
    // the job is dropped, so it spans the job's time in the queue.
    telemetry::Span wait_span;
};

struct QueueCounters {
    std::atomic<std::uint64_t> rejections{0};  // zarvex_provider_queue_rejections_total
    std::atomic<std::uint64_t> timeouts{0};    // zarvex_provider_queue_timeouts_total
    std::atomic<std::uint64_t> abandoned{0};   // zarvex_provider_queue_abandoned_total
};

// The counters and the gateway metrics they feed. Shared with the workers, which count the
// jobs of callers that went away and may outlive the `ProviderQueues` that made them.
struct QueueTally {
    QueueCounters counters;
    std::shared_ptr<GatewayMetrics> metrics;
    // A timeout or a rejection of the enqueue step.
    void count_refusal(QueueError error);
    // A job dropped unsent because its caller had gone.
    void count_abandoned();
};

class QueueChannel;

// One provider's queue: the shared sending token of its channel and the settings it was
// built with. The channel stays open while a token copy is held.
struct ProviderQueue {
    std::shared_ptr<QueueChannel> sender;
    core::config::QueueConfig settings;
};

class ProviderQueues {
public:
    // Workers are spawned on `worker_executor`; every send goes through `sender`. Refusals
    // and jobs dropped for a vanished caller are counted in `counters()` and, when given, in
    // the gateway's metrics.
    ProviderQueues(asio::any_io_executor worker_executor, std::shared_ptr<UpstreamSender> sender,
                   std::shared_ptr<GatewayMetrics> metrics = nullptr);

    UpstreamSender& sender() const { return *sender_; }
    const QueueCounters& counters() const { return tally_->counters; }
    QueueCounters& counters() { return tally_->counters; }
    // A timeout or a rejection of the enqueue step.
    void count_refusal(QueueError error) { tally_->count_refusal(error); }
    // A caller that went away before its job was sent.
    void count_abandoned() { tally_->count_abandoned(); }

    // The sender of the provider's channel, building or rebuilding the queue when it is
    // missing or was built with other settings.
    std::shared_ptr<QueueChannel> provider_queue(std::string_view name, const core::config::QueueConfig& settings);
    // Whether a queue exists for the provider (inspection).
    bool has_queue(std::string_view name) const;
    // Ends every queue: its workers drain the jobs it holds and stop, so they no longer keep
    // their executor busy. A queue asked for afterwards serves its callers and ends the same
    // way once they are done (for a stopping gateway).
    void close_all();

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, ProviderQueue, TextHash, std::equal_to<>> map;
    };
    static constexpr std::size_t kShards = 16;
    Shard& shard_for(std::string_view name) { return shards_[TextHash{}(name) % kShards]; }
    const Shard& shard_for(std::string_view name) const { return shards_[TextHash{}(name) % kShards]; }

    asio::any_io_executor worker_executor_;
    std::shared_ptr<UpstreamSender> sender_;
    std::shared_ptr<QueueTally> tally_;
    std::array<Shard, kShards> shards_;
    std::atomic<bool> closed_{false};
};

HeaderPairs copy_header_pairs(const HeaderPairs& pairs);

// One upstream attempt: straight to the sender with queueing off, else through the
// provider's queue. Returns what the send returned, or a queue error. A queued job's
// "queue.wait" span opens under the current span of `context` (may be null).
asio::awaitable<UpstreamResult> submit_upstream(std::shared_ptr<const std::string> body,
                                                std::optional<std::string_view> api_key,
                                                std::optional<std::string_view> upstream_model, std::string_view path,
                                                const HeaderPairs& headers, ProviderQueues& queues,
                                                const core::config::QueueConfig& settings,
                                                const core::config::ProviderConfig& provider,
                                                std::optional<proxy::ParsedBodyFacts> body_facts = std::nullopt,
                                                const telemetry::RequestContext* context = nullptr);

// The raw twin of `submit_upstream`.
asio::awaitable<UpstreamResult> submit_upstream_raw(ProviderQueues& queues, const core::config::QueueConfig& settings,
                                                    const core::config::ProviderConfig& provider, std::string_view path,
                                                    std::shared_ptr<const std::string> body,
                                                    std::string_view content_type, const HeaderPairs& extra_headers,
                                                    std::optional<std::string_view> api_key,
                                                    const telemetry::RequestContext* context = nullptr);

// Places a built job under the backpressure policy and waits for its reply.
asio::awaitable<UpstreamResult> enqueue_provider_request(QueueJob job, ProviderQueues& queues,
                                                         const core::config::QueueConfig& settings,
                                                         std::string_view provider_name, ReplyReceiver reply);

}  // namespace zarvex::gateway::admission
