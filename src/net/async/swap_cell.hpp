#pragma once
// A shared value replaced as a whole and read without locks: readers load a snapshot
// and keep it for as long as they need it; a writer swaps in a new one.
//
// Every request reads several cells from every worker thread. Loading the shared pointer
// itself would write its lock word and its count on each read, lines that all cores then
// fight over; instead each thread keeps its own reference to the latest value it read,
// under a count of its own, and looks at the shared pointer again only after a store.
// The cost of that: a thread holds on to the last value it read of a cell until it reads
// that cell again (or another cell takes its place in the thread's few slots).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "net/async/worker_local.hpp"

namespace zarvex::net {

namespace detail {

// One thread's snapshot of one cell: which cell (by serial number, never reused), the
// store it reflects, and the value under this thread's own count.
struct LocalSnapshot {
    std::uint64_t cell = 0;
    std::uint64_t generation = 0;
    std::shared_ptr<const void> value;
};

// Serial numbers are handed out in order, so the first this many objects never share a slot.
inline constexpr std::size_t kLocalSnapshots = 64;

struct LocalSnapshots {
    std::array<LocalSnapshot, kLocalSnapshots> slots;
};

inline std::array<LocalSnapshot, kLocalSnapshots>& local_snapshots() { return worker_local<LocalSnapshots>().slots; }

inline std::uint64_t next_cell_serial() {
    static std::atomic<std::uint64_t> serial{0};
    return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

// `shared` under a count of its own: copies of the result write that count, not the one of
// `shared`, which every core reading the object would otherwise write.
template <class T>
std::shared_ptr<T> own_count(std::shared_ptr<T> shared) {
    if (!shared) return nullptr;
    auto holder = std::make_shared<const std::shared_ptr<T>>(std::move(shared));
    return std::shared_ptr<T>(holder, holder->get());
}

// A per-thread reference to `shared`, a long-lived object that many threads copy: copies
// of the result count under this thread's own count, not the object's, which every core
// would otherwise write. `serial` names the object (from `next_cell_serial`). The thread
// holds on to the object until another object takes its slot or the thread ends.
template <class T>
std::shared_ptr<T> local_share(const std::shared_ptr<T>& shared, std::uint64_t serial) {
    if (!shared) return nullptr;
    LocalSnapshot& slot = local_snapshots()[serial % kLocalSnapshots];
    if (slot.cell != serial || !slot.value) {
        std::shared_ptr<T> local = own_count(shared);
        std::shared_ptr<const void> old = std::exchange(slot.value, local);
        slot.cell = serial;
        slot.generation = 0;
        return local;
    }
    return std::const_pointer_cast<T>(std::static_pointer_cast<const T>(slot.value));
}

}  // namespace detail

template <class T>
class SwapCell {
public:
    SwapCell() = default;
    explicit SwapCell(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}
    explicit SwapCell(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}

    SwapCell(const SwapCell&) = delete;
    SwapCell& operator=(const SwapCell&) = delete;

    // The latest value; the snapshot stays valid however often the cell is replaced.
    std::shared_ptr<const T> load() const {
        const std::uint64_t generation = generation_.load(std::memory_order_acquire);
        detail::LocalSnapshot& slot = detail::local_snapshots()[serial_ % detail::kLocalSnapshots];
        if (slot.cell != serial_ || slot.generation != generation) {
            // A store between reading the generation and the value leaves this slot one
            // generation behind, so the next read looks again: never an older value.
            std::shared_ptr<const T> result = detail::own_count(value_.load(std::memory_order_acquire));
            // The value this slot held goes last, once the slot is whole again: its
            // destructor may read cells of its own.
            std::shared_ptr<const void> old = std::exchange(slot.value, result);
            slot.cell = serial_;
            slot.generation = generation;
            return result;
        }
        return std::static_pointer_cast<const T>(slot.value);
    }

    void store(std::shared_ptr<const T> next) {
        value_.store(std::move(next), std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    void store(T next) { store(std::make_shared<const T>(std::move(next))); }

    // Replaces the value and returns the one it replaced.
    std::shared_ptr<const T> exchange(std::shared_ptr<const T> next) {
        auto old = value_.exchange(std::move(next), std::memory_order_acq_rel);
        generation_.fetch_add(1, std::memory_order_acq_rel);
        return old;
    }

private:
    std::atomic<std::shared_ptr<const T>> value_;
    std::atomic<std::uint64_t> generation_{0};
    const std::uint64_t serial_ = detail::next_cell_serial();
};

}  // namespace zarvex::net
