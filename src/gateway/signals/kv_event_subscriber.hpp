#pragma once
// The KV-event subscriber of one provider: a ZeroMQ SUB socket on a thread of its own,
// fed by the provider's inference engine (vLLM family) with three-frame messages (topic,
// 8-byte big-endian sequence number, MessagePack batch of `BlockStored`, `BlockRemoved`
// and `AllBlocksCleared` events), applied to the provider's `KvBlockIndex`.
//
// Lost events are never patched over: a sequence gap, and a new subscription after a
// broken one, clear the index (and its freshness), and the stream is followed again
// from the next message on, so the index rebuilds itself from the engine's new events.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "balancer/kv/kv_block_index.hpp"
#include "core/result.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "net/runtime/stop_signal.hpp"

namespace zarvex::gateway::signals {

// Decodes one MessagePack batch (nesting limited to 1024 levels; bytes after the value
// ignored) and applies its events in order. Each event is checked whole before it touches
// the index; on the first failing event the batch ends with its error text, the events
// before it staying applied. The result is the number of events.
core::Result<std::size_t, std::string> apply_kv_event_batch(std::span<const std::uint8_t> payload,
                                                            balancer::KvBlockIndex& index);

// The text under which an engine's block hash (any MessagePack value) is kept: it names
// the type as well as the value, and the same integer gives the same text whatever width
// it was encoded in.
std::string engine_block_key(const nlohmann::json& value);

// What one subscription has seen, and the handling of one received message.
class KvEventStream {
public:
    KvEventStream(std::string provider, std::shared_ptr<balancer::KvBlockIndex> index,
                  std::shared_ptr<metrics::GatewayMetrics> metrics)
        : provider_(std::move(provider)), index_(std::move(index)), metrics_(std::move(metrics)) {}

    // A subscription (re)started: the sequence starts afresh; after a broken subscription
    // the index is dropped as well, since events may have been lost meanwhile.
    void subscribed();
    // One multipart message as received.
    void handle_message(const std::vector<std::string>& frames);
    // A connect, subscribe or receive failure.
    void stream_failed() { count(metrics::Counter::kv_event_stream_failures_total); }

private:
    void count(metrics::Counter c, std::uint64_t n = 1) {
        if (metrics_) metrics_->add(c, n);
    }
    void resync();

    std::string provider_;
    std::shared_ptr<balancer::KvBlockIndex> index_;
    std::shared_ptr<metrics::GatewayMetrics> metrics_;
    std::optional<std::uint64_t> last_sequence_;
    bool subscribed_before_ = false;
};

struct KvSubscriberSettings {
    std::string provider;
    std::string endpoint;
    std::string topic;
    std::chrono::milliseconds retry_delay{2000};
};

// Runs the subscriber on a detached thread until `stop` is requested (checked at least
// every quarter second while subscribed). Connect, subscribe and receive failures count,
// wait `retry_delay` (or until the stop) and start over with a new socket.
void spawn_kv_event_subscriber(KvSubscriberSettings settings, std::shared_ptr<balancer::KvBlockIndex> index,
                               std::shared_ptr<metrics::GatewayMetrics> metrics, std::shared_ptr<net::StopSignal> stop);

}  // namespace zarvex::gateway::signals
