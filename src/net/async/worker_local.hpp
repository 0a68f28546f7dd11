#pragma once
// What a worker keeps for itself from one request to the next: an object of its own
// (`worker_local`) and, held in one, the last few values made from a key (`WorkerCache`) or
// the freed blocks of a type (`SpareBlocks`).
//
// Workers are threads, each running its own io_context, so an object of one worker is only
// ever touched by that thread: it needs no lock, and no other core writes its cache lines.
// A worker interleaves the coroutines of many requests, though: whenever one suspends,
// another runs on the same thread and may use the same object. Two rules make a per-worker
// object safe on the request path:
// - It is used between two suspension points only: no reference, view or iterator into it
//   is held across a co_await (what must live longer is copied out).
// - It holds nothing of one request: a cached value is what its key alone determines, so it
//   is right for every request that presents the key, and room kept for reuse (scratch text,
//   freed blocks) is emptied before it is used again.
// An entry lives until a newer one takes its place or the thread ends, so a cache of shared
// values keeps them alive that long. An owner that may be destroyed while the worker runs is
// keyed by a serial number of its own, not by its address, which another may come to have
// (unless what is kept would be right for that other one too).

#include <array>
#include <cstddef>
#include <new>
#include <utility>

namespace zarvex::net {

// The calling thread's own `T`, made by the thread's first call and destroyed when the
// thread ends. `T` names the use: each use declares a type of its own, so that two uses
// never share an object.
template <class T>
T& worker_local() {
    thread_local T object;
    return object;
}

// The last `N` values made from a key, the oldest replaced first. A miss is the caller's to
// make and keep, or not: a value that could not be made, or that may still come to exist,
// is not kept.
template <class Key, class Value, std::size_t N = 1>
class WorkerCache {
public:
    // The value kept under the first key that `matches` accepts, or null.
    template <class Matches>
    Value* find(Matches&& matches) {
        for (Entry& e : entries_)
            if (e.used && matches(std::as_const(e.key))) return &e.value;
        return nullptr;
    }

    // Keeps the value made of `value` under `key` in place of the oldest entry; returns the
    // kept value. Out of line: the rare miss would otherwise lengthen every caller's path to
    // a hit.
    template <class... Args>
    [[gnu::noinline]] Value& keep(Key key, Args&&... value) {
        Entry& slot = entries_[next_];
        next_ = (next_ + 1) % N;
        // The entry replaced goes last, once the slot is whole again: its destructor may use
        // this cache.
        [[maybe_unused]] Entry old =
            std::exchange(slot, Entry{true, std::move(key), Value(std::forward<Args>(value)...)});
        return slot.value;
    }

private:
    struct Entry {
        bool used = false;
        Key key{};
        Value value{};
    };
    std::array<Entry, N> entries_{};
    std::size_t next_ = 0;
};

// The freed blocks of one type that a worker keeps for its next objects of that type: for a
// type larger than what malloc serves from its per-thread caches, of which every request
// makes one. `T` declares `operator new` as `take(size)` and `operator delete` as `give(p)`;
// a block freed while the thread ends goes back to the heap.
template <class T, std::size_t Keep = 32>
class SpareBlocks {
public:
    static void* take(std::size_t size) {
        auto& spare = worker_local<SpareBlocks>();
        if (spare.count_ > 0) return spare.blocks_[--spare.count_];
        return ::operator new(size);
    }
    static void give(void* p) noexcept {
        auto& spare = worker_local<SpareBlocks>();
        if (!spare.closed_ && spare.count_ < Keep) {
            spare.blocks_[spare.count_++] = p;
            return;
        }
        ::operator delete(p);
    }

    ~SpareBlocks() {
        closed_ = true;
        for (std::size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i]);
        count_ = 0;
    }

private:
    std::array<void*, Keep> blocks_{};
    std::size_t count_ = 0;
    bool closed_ = false;
};

}  // namespace zarvex::net
