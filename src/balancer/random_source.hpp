#pragma once
// The one source of random draws of the strategies and scorers. By default every thread
// has its own generator seeded from the operating system's random source; tests hand a
// seeded source in through `StrategySignals::random` to make draws repeatable.

#include <atomic>
#include <cstdint>
#include <memory>

namespace zarvex::balancer {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // A uniform 64-bit draw. Called concurrently from any thread.
    virtual std::uint64_t next_u64() = 0;

    // A uniform 32-bit draw (the high half of a 64-bit one).
    std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_u64() >> 32); }
    // A uniform integer in 0..k-1, without modulo bias; 0 when k is 0.
    std::uint64_t uniform_below(std::uint64_t k);
};

// The per-thread generators (xoshiro256**, each seeded once from the OS on first use).
// Shared by every strategy that was given no source of its own.
std::shared_ptr<RandomSource> thread_random();

// A deterministic source for tests: the splitmix64 sequence from `seed`. Thread-safe
// (one atomic counter); the sequence is repeatable when one thread draws.
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next_u64() override;

private:
    std::atomic<std::uint64_t> state_;
};

}  // namespace zarvex::balancer
