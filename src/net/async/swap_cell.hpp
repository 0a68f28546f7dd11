#pragma once
// A shared value replaced as a whole and read without locks: readers load a snapshot
// and keep it for as long as they need it; a writer swaps in a new one.

#include <atomic>
#include <memory>
#include <utility>

namespace zarvex::net {

template <class T>
class SwapCell {
public:
    SwapCell() = default;
    explicit SwapCell(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}
    explicit SwapCell(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}

    SwapCell(const SwapCell&) = delete;
    SwapCell& operator=(const SwapCell&) = delete;

    // One atomic load; the snapshot stays valid however often the cell is replaced.
    std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }

    void store(std::shared_ptr<const T> next) { value_.store(std::move(next), std::memory_order_release); }
    void store(T next) { store(std::make_shared<const T>(std::move(next))); }

    // Replaces the value and returns the one it replaced.
    std::shared_ptr<const T> exchange(std::shared_ptr<const T> next) {
        return value_.exchange(std::move(next), std::memory_order_acq_rel);
    }

private:
    std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace zarvex::net
