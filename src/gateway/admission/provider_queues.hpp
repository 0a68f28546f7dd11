#pragma once
// Provider queues: a bounded channel and a fixed set of worker tasks in front of each
// upstream provider, so a slow provider cannot take the gateway's capacity from the others.
// The queue is a gate an upstream attempt passes before its send: the attempt takes a place
// (`wait_for_turn`), a worker comes to it and hands it a `QueuePass`, the attempt sends
// through the upstream sender and the pass, released when the send ends, frees the worker
// for the next place (`send_under_pass`). The workers of a queue thus bound the sends to its
// provider that run at once. A place whose caller went away while it waited is dropped.
// Queues are made lazily per provider name and rebuilt when the queue settings change; a
// replaced queue serves the places it holds and its workers end.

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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/config/server_records.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "proxy/send/upstream_request.hpp"
#include "telemetry/span.hpp"

namespace zarvex::gateway::metrics {
class GatewayMetrics;
}  // namespace zarvex::gateway::metrics

namespace zarvex::gateway::admission {

namespace asio = boost::asio;

enum class QueueError { Dropped, Full, TimedOut, WorkerStopped };
std::string_view queue_error_text(QueueError e);
// The queue error as the send error the pipeline receives.
core::CoreError queue_send_error(QueueError e);

// The right to send now, given by a provider queue's worker to the caller whose turn it is.
// The worker serves no one else until the pass is released (dropped): the queue's workers
// bound the sends to the provider that run at once.
class QueuePass {
public:
    struct State;
    QueuePass() = default;
    explicit QueuePass(std::shared_ptr<State> state) : state_(std::move(state)) {}
    QueuePass(QueuePass&&) noexcept = default;
    ~QueuePass();
    // Frees the worker for the next caller.
    void release();

private:
    std::shared_ptr<State> state_;
};

struct QueueCounters {
    std::atomic<std::uint64_t> rejections{0};  // zarvex_provider_queue_rejections_total
    std::atomic<std::uint64_t> timeouts{0};    // zarvex_provider_queue_timeouts_total
    std::atomic<std::uint64_t> abandoned{0};   // zarvex_provider_queue_abandoned_total
};

// The counters and the gateway metrics they feed. Shared with the workers, which count the
// places of callers that went away and may outlive the `ProviderQueues` that made them.
struct QueueTally {
    QueueCounters counters;
    std::shared_ptr<metrics::GatewayMetrics> metrics;
    // A timeout or a rejection of the enqueue step.
    void count_refusal(QueueError error);
    // A place dropped because its caller had gone before its turn.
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
    // Workers are spawned on `worker_executor`. Refusals and places dropped for a vanished
    // caller are counted in `counters()` and, when given, in the gateway's metrics.
    explicit ProviderQueues(asio::any_io_executor worker_executor, std::shared_ptr<metrics::GatewayMetrics> metrics = nullptr);

    QueueCounters& counters() { return tally_->counters; }
    // A timeout or a rejection of the enqueue step.
    void count_refusal(QueueError error) { tally_->count_refusal(error); }
    // A caller that went away before its turn came.
    void count_abandoned() { tally_->count_abandoned(); }

    // The sender of the provider's channel, building or rebuilding the queue when it is
    // missing or was built with other settings.
    std::shared_ptr<QueueChannel> provider_queue(std::string_view name, const core::config::QueueConfig& settings);
    // Whether a queue exists for the provider (inspection).
    bool has_queue(std::string_view name) const;
    // Ends every queue: its workers serve the places it holds and stop, so they no longer keep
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
    std::shared_ptr<QueueTally> tally_;
    std::array<Shard, kShards> shards_;
    std::atomic<bool> closed_{false};
};

// What waiting for a turn in a provider's queue ends with: the pass, or why there is none.
using QueueTurn = core::Result<QueuePass, QueueError>;

// Waits for the caller's turn in the provider's queue, built or rebuilt for `settings`: its
// place is taken under the backpressure policy (a refusal is counted and returned), then it
// waits until a worker comes to it and hands it the pass. A caller that goes away while it
// waits gets WorkerStopped; its place is dropped when a worker comes to it, counted as
// abandoned and not as a refusal. The place's "queue.wait" span opens under the current
// span of `context` (may be null) and ends when a worker takes the place.
asio::awaitable<QueueTurn> wait_for_turn(ProviderQueues& queues, const core::config::QueueConfig& settings,
                                         std::string_view provider_name,
                                         const telemetry::RequestContext* context = nullptr);

// Runs `send` under `pass` on the caller's executor and releases the pass when the send ends.
// A send that has begun runs to its end even when its caller goes away meanwhile (its result
// is then dropped); that caller, and the caller of a send that failed with an exception, get
// "provider queue worker stopped".
asio::awaitable<proxy::UpstreamResult> send_under_pass(QueuePass pass, asio::awaitable<proxy::UpstreamResult> send);

}  // namespace zarvex::gateway::admission
