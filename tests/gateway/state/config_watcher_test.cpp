// The snapshot poller against a snapshot endpoint scripted poll by poll on a real socket:
// the bound on a whole poll, and how failed polls are logged.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/config/gateway_config.hpp"
#include "gateway/state/config_watcher.hpp"
#include "gateway/state/gateway_state.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::state;
using namespace std::chrono_literals;

namespace {

// A snapshot endpoint on loopback that hands every poll to the test, which answers it with
// the bytes it chooses; a connection answered with `hold` stays open until the end.
class SnapshotEndpoint {
public:
    struct Poll {
        std::string target;
        int fd = -1;
    };

    SnapshotEndpoint() : listener_(zarvex::test::loopback_listener(port_)) {
        thread_ = std::thread([this] { accept_polls(); });
    }
    ~SnapshotEndpoint() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::close(fd);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/internal/snapshot"; }

    // The next poll whose request head has arrived; nothing when none comes within 10 s.
    std::optional<Poll> next_poll() {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, 10s, [&] { return !polls_.empty(); })) return std::nullopt;
        Poll p = polls_.front();
        polls_.pop_front();
        return p;
    }
    // Sends `bytes` on the poll's connection, then closes it unless `hold`.
    void answer(const Poll& poll, const std::string& bytes, bool hold = false) {
        if (!bytes.empty()) (void)::send(poll.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (hold) return;
        ::shutdown(poll.fd, SHUT_RDWR);
        std::lock_guard lock(mutex_);
        ::close(poll.fd);
        open_.erase(std::remove(open_.begin(), open_.end(), poll.fd), open_.end());
    }

private:
    void accept_polls() {
        for (;;) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            const auto first_space = head.find(' ');
            Poll p{head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1), fd};
            {
                std::lock_guard lock(mutex_);
                open_.push_back(fd);
                polls_.push_back(std::move(p));
            }
            arrived_.notify_all();
        }
    }

    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Poll> polls_;
    std::vector<int> open_;
    std::thread thread_;
};

std::string snapshot_body(std::uint64_t version) {
    return R"({"version":)" + std::to_string(version) +
           R"(,"problems":[],"config":{"providers":[{"name":"p","kind":"openai","api_base":"https://api.openai.com"}],)"
           R"("routes":[{"model":"m","targets":[{"provider":"p","weight":1}]}]}})";
}

std::string reply(const std::string& status_line, const std::string& body = {}) {
    return "HTTP/1.1 " + status_line + "\r\ncontent-type: application/json\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

// The poller of a gateway with the empty configuration, polling only when woken, each
// poll bounded by 300 ms.
class Poller {
public:
    explicit Poller(const SnapshotEndpoint& endpoint) : work_(boost::asio::make_work_guard(io_)) {
        GatewayStateOptions options;
        options.background = io_.get_executor();
        state_ = build_gateway_state(zarvex::core::config::GatewayConfig{}, std::nullopt, options);
        WatcherSettings settings;
        settings.snapshot_url = endpoint.url();
        settings.poll_interval = 3600s;
        settings.poll_timeout = 300ms;
        auto client = snapshot_client();
        EXPECT_TRUE(client);
        done_ = boost::asio::co_spawn(io_, run_snapshot_poller(std::move(settings), state_, std::move(*client), watch_),
                                      boost::asio::use_future);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Poller() {
        watch_->request();
        EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
        work_.reset();
        io_.stop();
        thread_.join();
    }

    // One more poll as soon as the current one has ended.
    void wake() { watch_->wake(); }
    std::uint64_t applied_version() const { return state_.metrics->get(metrics::Gauge::config_version); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    GatewayState state_;
    std::shared_ptr<zarvex::net::StopSignal> watch_ = std::make_shared<zarvex::net::StopSignal>();
    std::future<void> done_;
    std::thread thread_;
};

std::size_t lines_with(const zarvex::test::LogCapture& log, const std::string& part) {
    const auto lines = log.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// A reply whose body stops halfway ends its poll at the poll's bound; the next poll applies
// the snapshot it gets.
TEST(SnapshotPoller, ABodyThatStallsEndsThePollAndALaterSnapshotApplies) {
    SnapshotEndpoint endpoint;
    Poller poller(endpoint);
    auto first = endpoint.next_poll();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->target, "/internal/snapshot?version=0");
    const std::string whole = reply("200 OK", snapshot_body(7));
    endpoint.answer(*first, whole.substr(0, whole.size() - snapshot_body(7).size() / 2), /*hold=*/true);
    poller.wake();

    auto second = endpoint.next_poll();
    ASSERT_TRUE(second) << "the stalled poll never ended";
    EXPECT_EQ(second->target, "/internal/snapshot?version=0");
    endpoint.answer(*second, whole);
    poller.wake();

    // The third poll reports the version the second one applied.
    auto third = endpoint.next_poll();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->target, "/internal/snapshot?version=7");
    EXPECT_EQ(poller.applied_version(), 7u);
    endpoint.answer(*third, reply("304 Not Modified"));
}

// A run of failed polls (no answer, an error status) is reported once when it begins and
// once when a poll succeeds again; the next failure begins a new run.
TEST(SnapshotPoller, FailedPollsAreLoggedWhenTheyBeginAndWhenTheyEnd) {
    zarvex::test::LogCapture log;
    SnapshotEndpoint endpoint;
    Poller poller(endpoint);
    const std::vector<std::string> answers = {
        "",  // the connection closes without a reply
        reply("503 Service Unavailable"),
        "",
        reply("200 OK", snapshot_body(4)),
        reply("304 Not Modified"),
        reply("503 Service Unavailable"),
    };
    for (const auto& bytes : answers) {
        auto poll = endpoint.next_poll();
        ASSERT_TRUE(poll);
        endpoint.answer(*poll, bytes);
        poller.wake();
    }
    // The next poll has begun, so the last one has been logged.
    auto last = endpoint.next_poll();
    ASSERT_TRUE(last);
    EXPECT_EQ(lines_with(log, "|warning|config snapshot poll failed"), 2u) << log.text();
    EXPECT_EQ(lines_with(log, "|info|config snapshot poll recovered"), 1u) << log.text();
    EXPECT_EQ(lines_with(log, "failed_polls=3"), 1u) << log.text();
    EXPECT_EQ(lines_with(log, "snapshot endpoint answered with status 503"), 1u) << log.text();
    EXPECT_EQ(poller.applied_version(), 4u);
    endpoint.answer(*last, reply("304 Not Modified"));
}

}  // namespace
