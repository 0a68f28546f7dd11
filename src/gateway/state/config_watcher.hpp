#pragma once
// The configuration watcher of a managed gateway: the snapshot poller, which fetches
// `/internal/snapshot` at an interval (and at once when woken), and the change-notice
// subscriber, which wakes the poller for every message on the Redis channel
// `zarvex.config`. Both run detached on the given executor until the runtime ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/config/gateway_config.hpp"
#include "core/result.hpp"
#include "gateway/state/gateway_state.hpp"
#include "net/http_client/http_client.hpp"
#include "net/runtime/stop_signal.hpp"

namespace zarvex::gateway::state {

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

// The task bodies, exposed for tests, on one strand. Both end when `watch` stops; the
// subscriber wakes it for every notice, which ends the poller's wait between polls (a
// wake-up while a poll runs is answered by one more poll).
// The poller's HTTP client: no environment proxies, bounded connect and reply-head waits,
// a fresh connection per poll.
core::Result<net::HttpClient> snapshot_client();
// One poll at once, then one at every interval or wake-up, each bounded by `poll_timeout`.
// Failed polls are logged when they begin ("config snapshot poll failed", WARN) and when a
// poll succeeds again ("config snapshot poll recovered"), not at every poll.
boost::asio::awaitable<void> run_snapshot_poller(WatcherSettings settings, GatewayState state, net::HttpClient client,
                                                 std::shared_ptr<net::StopSignal> watch);
boost::asio::awaitable<void> run_config_subscriber(std::string redis_url, std::shared_ptr<net::StopSignal> watch);

// The URL of one poll: the snapshot URL with `version={applied}` added to its query.
std::string snapshot_poll_url(std::string_view snapshot_url, std::uint64_t version);

}  // namespace zarvex::gateway::state
