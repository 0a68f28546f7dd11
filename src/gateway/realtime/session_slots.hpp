#pragma once
// The gateway's limit on concurrent realtime sessions: a shared counter of held slots and
// the move-only guard that proves one is held. The slot goes back exactly once, when the
// guard's last owner ends (admission, the upstream connection attempt, or the relay).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace zarvex::gateway::realtime {

class RealtimeSessionGuard {
public:
    RealtimeSessionGuard() = default;
    RealtimeSessionGuard(RealtimeSessionGuard&& other) noexcept : counter_(std::move(other.counter_)) {}
    RealtimeSessionGuard& operator=(RealtimeSessionGuard&& other) noexcept {
        if (this != &other) {
            release();
            counter_ = std::move(other.counter_);
        }
        return *this;
    }
    RealtimeSessionGuard(const RealtimeSessionGuard&) = delete;
    RealtimeSessionGuard& operator=(const RealtimeSessionGuard&) = delete;
    ~RealtimeSessionGuard() { release(); }

    // Gives the slot back now; later calls do nothing.
    void release() noexcept {
        if (counter_) {
            counter_->fetch_sub(1, std::memory_order_acq_rel);
            counter_.reset();
        }
    }

private:
    friend std::optional<RealtimeSessionGuard> take_realtime_slot(
        const std::shared_ptr<std::atomic<std::uint64_t>>& sessions, std::uint64_t max_connections);
    explicit RealtimeSessionGuard(std::shared_ptr<std::atomic<std::uint64_t>> counter)
        : counter_(std::move(counter)) {}

    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// One slot when fewer than `max_connections` are held (0: no limit); none otherwise.
// Raises the counter only from a value compared with the limit, so concurrent takes never
// pass it.
std::optional<RealtimeSessionGuard> take_realtime_slot(const std::shared_ptr<std::atomic<std::uint64_t>>& sessions,
                                                       std::uint64_t max_connections);

}  // namespace zarvex::gateway::realtime
