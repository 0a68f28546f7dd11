/*
 * Supplies 64-bit draws from per-thread generators or from a seeded counter, and reduces them to a
 * range without bias.
 */
#include "balancer/random_source.hpp"

#include "core/random.hpp"

namespace zarvex::balancer {

namespace {

// The step is odd, so the counter visits all 2^64 states before repeating.
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

std::uint64_t splitmix_mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

class ThreadRandom final : public RandomSource {
public:
    std::uint64_t next_u64() override {
        thread_local core::FastRandom gen;
        return gen.next();
    }
};

}  // namespace

std::uint64_t RandomSource::uniform_below(std::uint64_t k) {
    if (k <= 1) return 0;
    // Lemire's multiply-and-shift with rejection of the biased low products.
    unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * k;
    auto low = static_cast<std::uint64_t>(m);
    if (low < k) {
        // `0 - k` wraps to 2^64 - k, so the threshold is 2^64 mod k; for k = 3 it is 1 and only a
        // low half of 0 is redrawn. Being below k, it needs the costly division only when `low <
        // k`.
        const std::uint64_t threshold = (0 - k) % k;
        while (low < threshold) {
            m = static_cast<unsigned __int128>(next_u64()) * k;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

std::shared_ptr<RandomSource> thread_random() {
    static const std::shared_ptr<RandomSource> source = std::make_shared<ThreadRandom>();
    return source;
}

std::uint64_t SeededRandom::next_u64() {
    // `fetch_add` returns the old state, so the step is added again to mix the new one.
    return splitmix_mix(state_.fetch_add(kGolden, std::memory_order_relaxed) + kGolden);
}

}  // namespace zarvex::balancer
