/*
 * Keeps a running gateway's configuration in step with its control plane. One coroutine polls the
 * snapshot endpoint, parses and validates the reply and applies it when its version is newer;
 * another listens on Redis and merely wakes the first, so configuration travels over HTTP alone.
 * The two share a child stop signal, which serves as both wake-up and end mark, and run on one
 * strand. The applied version lives in the poller's frame and is passed by reference through the
 * poll, which moves it forward only after a snapshot has been applied. Failures are returned as
 * text to the poll loop, which counts them and picks the log level.
 */
#include "gateway/state/config_watcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/config/validation.hpp"
#include "core/json/pull_reader.hpp"
#include "core/json/writer.hpp"
#include "core/logging.hpp"
#include "gateway/signals/signal_task.hpp"
#include "gateway/state/apply_snapshot.hpp"
#include "gateway/state/node_state.hpp"
#include "net/http_client/http_client.hpp"
#include "net/redis/redis_connection.hpp"
#include "net/redis/redis_url.hpp"

namespace zarvex::gateway::state {

namespace asio = boost::asio;

namespace {

constexpr const char* kWatcherTarget = "zarvex_gateway::watcher";
// Bound on one snapshot body; a configuration is far smaller.
constexpr std::size_t kMaxSnapshotBytes = 256u * 1024 * 1024;

// One poll: node state from every reply, then a newer valid snapshot is applied. The whole
// exchange, body included, is bounded by the settings' poll timeout. A failed poll gives
// its error text.
asio::awaitable<core::Result<void, std::string>> poll_once(const net::HttpClient& client, const WatcherSettings& settings,
                                                           const GatewayState& state, std::uint64_t& applied) {
    // Taken before the request is built, so that the time spent on the connection and reply head
    // can be subtracted from what the body read may use.
    const auto start = std::chrono::steady_clock::now();
    net::HttpRequest req;
    req.method = "GET";
    req.url = snapshot_poll_url(settings.snapshot_url, applied);
    if (settings.token) req.headers.emplace_back("authorization", "Bearer " + *settings.token);
    // Without a resolvable node id the poll still goes out, but with none of the three node
    // headers; role and build are not sent on their own.
    if (auto id = runtime::resolve_node_id()) {
        req.headers.emplace_back(std::string(runtime::kNodeIdHeader), *id);
        req.headers.emplace_back(std::string(runtime::kNodeRoleHeader), std::string(runtime::kNodeRole));
        req.headers.emplace_back(std::string(runtime::kNodeBuildHeader), std::string(runtime::kGatewayBuild));
    }
    auto reply = co_await signals::request_within(client, std::move(req), settings.poll_timeout);
    if (!reply) co_return core::make_err(reply.error().message);
    // Must stay ahead of the status checks: a 304 or an error status returns early below, and the
    // node state in the headers has to take effect for those replies too.
    apply_node_state(state, reply->headers());
    const unsigned status = reply->status();
    // Nothing newer to fetch. This counts as a successful poll, so it also ends a run of failures
    // in the caller, and the applied version stays as it was.
    if (status == 304) co_return core::Result<void, std::string>{};
    if (status < 200 || status > 299) {
        co_return core::make_err("snapshot endpoint answered with status " + std::to_string(status));
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // With a timeout of 10000 ms and 9400 ms already spent, the body gets 600 ms. If 10020 ms were
    // spent the difference would be -20 ms, so the floor turns it into 1 ms and the read gets a
    // positive limit.
    const auto left = std::max(settings.poll_timeout - spent, std::chrono::milliseconds(1));
    auto body = co_await signals::read_text_within(*reply, kMaxSnapshotBytes, left);
    if (!body) co_return core::make_err("snapshot body could not be read: " + body.error().message);
    auto snapshot = parse_snapshot_response(*body);
    if (!snapshot) co_return core::make_err("snapshot body is not a valid snapshot: " + snapshot.error().display());
    // Zero means that no snapshot has been applied yet, so the first one is accepted whatever its
    // version, even 0. With version 7 applied, replies carrying 6 or 7 are skipped as successes
    // and 8 goes on to validation.
    if (snapshot->version <= applied && applied != 0) {
        core::log_debug(kWatcherTarget, "snapshot not newer than the applied one; skipped",
                        {{"version", snapshot->version}, {"applied", applied}});
        co_return core::Result<void, std::string>{};
    }
    // A returned value is the list of problems, so having one means rejection. The old
    // configuration stays in force and the applied version does not move, which makes the next
    // poll ask from the same version again.
    if (auto problems = core::config::validate_config(snapshot->config)) {
        co_return core::make_err("snapshot v" + std::to_string(snapshot->version) +
                                 " failed validation: " + core::json::quoted_list(*problems));
    }
    apply_snapshot(state, snapshot->config, snapshot->version);
    // Advanced only once the snapshot is in place; setting it earlier would make later polls skip
    // a version that never took effect.
    applied = snapshot->version;
    core::log_info(kWatcherTarget, "applied new config snapshot", {{"version", snapshot->version}});
    co_return core::Result<void, std::string>{};
}

}  // namespace

// Walks the reply once with a pull reader, so the members may come in any order. If a name is
// repeated, a later version or config replaces the earlier one, while the entries of a repeated
// problems array are appended. The first error from the reader ends the parse and is returned as
// it is.
core::Result<SnapshotResponse> parse_snapshot_response(std::string_view body) {
    core::json::PullReader r(body);
    SnapshotResponse out;
    bool have_config = false;
    if (auto ok = r.begin_object(); !ok) return ok.error();
    for (;;) {
        auto key = r.next_key();
        if (!key) return key.error();
        // A key result without a value marks the end of the object, as distinct from the error
        // handled above.
        if (!*key) break;
        const std::string name(**key);
        if (name == "version") {
            auto n = r.read_number();
            if (!n) return n.error();
            // A value such as -1 or 2.5 is refused here instead of being converted, since the
            // version is compared as an unsigned 64-bit number.
            if (n->kind != core::json::Number::Kind::U64) return r.error("version must be an unsigned integer");
            out.version = n->u;
        } else if (name == "config") {
            // The config is read straight from the same reader, which must be left just behind the
            // config value for the next key to be found.
            auto config = core::config::gateway_config_from_json(r);
            if (!config) return config.error();
            out.config = std::move(*config);
            have_config = true;
        } else if (name == "problems") {
            auto kind = r.peek_kind();
            if (!kind) return kind.error();
            // An explicit null is treated like an absent member. It has to be consumed before
            // going on, or the reader would still stand at the value when the next key is asked
            // for.
            if (*kind == core::json::ValueKind::Null) {
                if (auto ok = r.read_null(); !ok) return ok.error();
                continue;
            }
            if (auto ok = r.begin_array(); !ok) return ok.error();
            for (;;) {
                auto more = r.next_element();
                if (!more) return more.error();
                if (!*more) break;
                auto text = r.read_string();
                if (!text) return text.error();
                out.problems.emplace_back(*text);
            }
        } else if (auto ok = r.skip_value(); !ok) {
            // Members with other names are skipped, so a reply with additional fields still
            // parses; this return is reached only if the skipped value itself cannot be read.
            return ok.error();
        }
    }
    if (auto ok = r.finish(); !ok) return ok.error();
    // Only the config is mandatory. A reply without a version keeps the default 0, which the poll
    // accepts only while nothing has been applied.
    if (!have_config) return core::CoreError::config("snapshot reply has no config");
    return out;
}

std::string snapshot_poll_url(std::string_view snapshot_url, std::uint64_t version) {
    std::string url(snapshot_url);
    // For version 7, "/snapshot" becomes "/snapshot?version=7" and "/snapshot?a=1" becomes
    // "/snapshot?a=1&version=7".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "version=" + std::to_string(version);
    return url;
}

core::Result<net::HttpClient> snapshot_client() {
    net::HttpClientOptions options;
    options.use_environment_proxies = false;
    options.connect_timeout = std::chrono::seconds(5);
    options.response_head_timeout = kSnapshotPollTimeout;
    // No idle connection is kept between polls: its idle timer would hold the background
    // context open after a stop request until the grace period ends.
    options.max_idle_per_host = 0;
    return net::HttpClient::create(std::move(options));
}

asio::awaitable<void> run_snapshot_poller(WatcherSettings settings, GatewayState state, net::HttpClient client,
                                          std::shared_ptr<net::StopSignal> watch) {
    // The gauge is read once, at the start. From then on this local value decides what counts as
    // newer, and each poll updates it through a reference.
    std::uint64_t applied = state.metrics->get(metrics::Gauge::config_version);
    // Failed polls in a row: a control plane that stays down or keeps failing is reported
    // when the failures begin and when they end, not at every poll.
    std::uint64_t failures = 0;
    while (!watch->requested()) {
        // The client, settings and state are by-value parameters held in this coroutine's frame,
        // so the references given to the poll stay valid while it is suspended.
        auto polled = co_await poll_once(client, settings, state, applied);
        if (!polled) {
            ++failures;
            // Three failed polls followed by a good one give one warning, two debug lines with
            // failed_polls 2 and 3, and one recovery line with failed_polls 3.
            if (failures == 1) {
                core::log_warn(kWatcherTarget, "config snapshot poll failed", {{"error", polled.error()}});
            } else {
                core::log_debug(kWatcherTarget, "config snapshot poll failed",
                                {{"error", polled.error()}, {"failed_polls", failures}});
            }
        } else if (failures > 0) {
            core::log_info(kWatcherTarget, "config snapshot poll recovered", {{"failed_polls", failures}});
            failures = 0;
        }
        // A stop can arrive while the poll is suspended, so it is checked again before starting
        // another wait.
        if (watch->requested()) break;
        co_await watch->wait_for(settings.poll_interval);
    }
}

namespace {

// The subscriber's loop: subscribes (again after a failure, once `kSubscriberRetry` has
// passed) and wakes `watch` for every notice.
asio::awaitable<void> follow_change_notices(std::string redis_url, std::shared_ptr<net::StopSignal> watch) {
    auto executor = co_await asio::this_coro::executor;
    while (!watch->requested()) {
        auto config = net::parse_redis_url(redis_url);
        if (!config) {
            core::log_warn(kWatcherTarget, "config change notices unavailable; retrying", {{"error", config.error()}});
            co_await signals::sleep_for(kSubscriberRetry);
            continue;
        }
        std::vector<std::string> channels;
        channels.emplace_back(kConfigChannel);
        auto sub = co_await net::RedisSubscriber::open(executor, *config, std::move(channels));
        if (!sub) {
            core::log_warn(kWatcherTarget, "config change subscription failed; retrying",
                           {{"error", sub.error().message}});
            co_await signals::sleep_for(kSubscriberRetry);
            continue;
        }
        core::log_info(kWatcherTarget, "subscribed to config change notices", {{"channel", kConfigChannel}});
        while (!watch->requested()) {
            auto msg = co_await sub->next_message();
            if (!msg) {
                // A stop cancels the wait: the subscription was not lost.
                if (!watch->requested())
                    core::log_warn(kWatcherTarget, "config change subscription lost; retrying",
                                   {{"error", msg.error().message}});
                break;
            }
            // The message text is not looked at. The notice only prompts a poll, and the version
            // comparison there decides whether anything changes, so a duplicate notice does no
            // harm.
            watch->wake();
        }
        sub->close();
        if (watch->requested()) break;
        // Redis pub/sub does not keep messages for absent subscribers, so notices sent during this
        // pause are missed; the poller's interval picks up those changes.
        co_await signals::sleep_for(kSubscriberRetry);
    }
}

}  // namespace

asio::awaitable<void> run_config_subscriber(std::string redis_url, std::shared_ptr<net::StopSignal> watch) {
    // The stop cancels whatever the subscriber waits for: a connection, the next notice,
    // the pause before a retry. Both are named before the race (GCC 12 and temporaries in
    // awaited expressions).
    using namespace asio::experimental::awaitable_operators;
    // The coroutine takes over the URL but gets a copy of the signal pointer, because the wait
    // created next still needs it.
    auto notices = follow_change_notices(std::move(redis_url), watch);
    auto stopped = watch->wait();
    co_await (std::move(notices) || std::move(stopped));
}

void start_config_watcher(const GatewayState& state, WatcherSettings settings, asio::any_io_executor executor,
                          net::StopSignal* stop) {
    // Both tasks hold this same signal: the subscriber's wake reaches the poller's wait through
    // it. The parent may be null, as the declaration's default argument allows.
    auto watch = net::StopSignal::child_of(stop);
    // The strand keeps the two coroutines from running at the same moment even if several threads
    // serve the executor.
    auto strand = asio::make_strand(executor);
    const auto secs = static_cast<std::uint64_t>(settings.poll_interval.count());
    if (settings.redis_url) {
        core::log_info(kWatcherTarget,
                       "config propagation: redis pub/sub + interval polling (changes apply immediately)",
                       {{"poll_interval_secs", secs}});
        asio::co_spawn(strand, run_config_subscriber(*settings.redis_url, watch), asio::detached);
    } else {
        core::log_warn(kWatcherTarget,
                       "config propagation: interval polling only — no redis url configured, so a new virtual key, "
                       "provider or route can take up to the poll interval to take effect and will be rejected "
                       "until then",
                       {{"poll_interval_secs", secs}});
    }
    auto client = snapshot_client();
    if (!client) {
        core::log_error(kWatcherTarget, "snapshot poller cannot start", {{"error", client.error()}});
        return;
    }
    // The settings can be moved here because the subscriber was given its own copy of the URL and
    // the interval was read out earlier. The state is copied into the coroutine, so the caller's
    // reference need not outlive this call.
    asio::co_spawn(strand, run_snapshot_poller(std::move(settings), state, std::move(*client), std::move(watch)),
                   asio::detached);
}

}  // namespace zarvex::gateway::state
