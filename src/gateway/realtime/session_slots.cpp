/*
 * Takes session slots with a lock-free compare-and-exchange loop on the shared counter.
 */
#include "gateway/realtime/session_slots.hpp"

namespace zarvex::gateway::realtime {

std::optional<RealtimeSessionGuard> take_realtime_slot(const std::shared_ptr<std::atomic<std::uint64_t>>& sessions,
                                                       std::uint64_t max_connections) {
    std::uint64_t seen = sessions->load(std::memory_order_acquire);
    for (;;) {
        if (max_connections > 0 && seen >= max_connections) return std::nullopt;
        // A failed exchange reloads `seen`, so the limit is checked again. With a limit of 2 and
        // one slot held, two racing callers both read 1; one stores 2, the other then sees 2 and
        // gets none.
        if (sessions->compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return RealtimeSessionGuard(sessions);
    }
}

}  // namespace zarvex::gateway::realtime
