#pragma once
// The configuration watcher of a managed gateway: the snapshot poller, which fetches
// `/internal/snapshot` at an interval (and at once when woken), and the change-notice
// subscriber, which wakes the poller for every message on the Redis channel
// `zarvex.config`. Both run detached on the given executor until the runtime ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/config/gateway_config.hpp"
#include "core/result.hpp"
#include "gateway/state/gateway_state.hpp"
#include "net/http_client/http_client.hpp"
#include "net/runtime/stop_signal.hpp"

namespace zarvex::gateway {

inline constexpr std::string_view kConfigChannel = "zarvex.config";
inline constexpr std::chrono::seconds kSubscriberRetry{5};
// Bound on one whole poll (connection, reply head and body), so a stuck control plane (or
// a connection left in a dead listener's backlog across a restart) cannot stall the poller
// for long; the snapshot is an in-memory read on the control plane.
inline constexpr std::chrono::milliseconds kSnapshotPollTimeout{10000};

// The reply of the snapshot endpoint.
struct SnapshotResponse {
    std::uint64_t version = 0;
    core::config::GatewayConfig config;
    std::vector<std::string> problems;
};
// Reads the reply body; `config` is required, the other members default.
core::Result<SnapshotResponse> parse_snapshot_response(std::string_view body);

// The wake-up signal shared by the subscriber (raises) and the poller (waits beside its
// interval). A raise while the poller is busy is kept and answered by one more poll.
class WakeSignal : public std::enable_shared_from_this<WakeSignal> {
public:
    explicit WakeSignal(boost::asio::any_io_executor executor);
    // Thread-safe; the signal must be owned by a shared pointer.
    void raise();
    // Waits up to `interval` or until raised, whichever comes first; true when raised.
    boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration interval);
    const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

    // Ends the watcher's tasks at their next step (on a process stop request). Thread-safe.
    void stop();
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    // Cancels the subscriber's current wait when `stop` is called.
    boost::asio::cancellation_slot subscriber_slot() { return cancel_.slot(); }

private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::steady_timer timer_;
    boost::asio::cancellation_signal cancel_;
    std::atomic<bool> raised_{false};
    std::atomic<bool> stopped_{false};
};

struct WatcherSettings {
    std::string snapshot_url;
    std::chrono::seconds poll_interval{5};  // never zero
    std::optional<std::string> redis_url;
    std::optional<std::string> token;
    std::chrono::milliseconds poll_timeout = kSnapshotPollTimeout;
};

// Starts the poller and, with a Redis URL, the subscriber on `executor`; returns at once.
// With a stop signal both tasks end when it is requested, so a stopping process does not
// wait for them.
void start_config_watcher(const GatewayState& state, WatcherSettings settings, boost::asio::any_io_executor executor,
                          net::StopSignal* stop = nullptr);

// The task bodies, exposed for tests.
// The poller's HTTP client: no environment proxies, bounded connect and reply-head waits,
// a fresh connection per poll.
core::Result<net::HttpClient> snapshot_client();
// One poll at once, then one at every interval or wake-up, each bounded by `poll_timeout`.
// Failed polls are logged when they begin ("config snapshot poll failed", WARN) and when a
// poll succeeds again ("config snapshot poll recovered"), not at every poll.
boost::asio::awaitable<void> run_snapshot_poller(WatcherSettings settings, GatewayState state, net::HttpClient client,
                                                 std::shared_ptr<WakeSignal> wake);
boost::asio::awaitable<void> run_config_subscriber(std::string redis_url, std::shared_ptr<WakeSignal> wake);

// The URL of one poll: the snapshot URL with `version={applied}` added to its query.
std::string snapshot_poll_url(std::string_view snapshot_url, std::uint64_t version);

}  // namespace zarvex::gateway
