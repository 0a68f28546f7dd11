/*
 * Checks a health flag kept per provider name and driven by probe outcomes. Runs of outcomes are
 * measured against failure and recovery thresholds passed with each call, and the call returns
 * whether the flag changed. Rate limits also set a number of rounds in which should_probe answers
 * false. Copies of the state object work on the same entries, so one thread can record while
 * others look up.
 */
#include "balancer/health_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zarvex::balancer {
namespace {

using T = HealthTransition;
using C = ProbeClass;

TEST(HealthState, UnknownOrClearedProvidersAreHealthy) {
    HealthState h;
    EXPECT_TRUE(h.lookup_provider_health("openai"));
    EXPECT_FALSE(h.entry("openai").has_value()) << "a lookup creates nothing";
    // The numbers after the outcome are the failure and the recovery threshold; at 1 and 1 a
    // single outcome flips the flag.
    h.record_probe_outcome("openai", C::Failure, 1, 1);
    EXPECT_FALSE(h.lookup_provider_health("openai"));
    EXPECT_TRUE(h.lookup_provider_health("OpenAI")) << "names are case-sensitive";
    h.clear_health_state();
    EXPECT_TRUE(h.lookup_provider_health("openai"));
    EXPECT_FALSE(h.entry("openai").has_value());
    h.record_probe_outcome("openai", C::Failure, 1, 1);
    EXPECT_FALSE(h.lookup_provider_health("openai")) << "marked down again after a clear";
    h.record_probe_outcome("openai", C::Ok, 1, 1);
    EXPECT_TRUE(h.lookup_provider_health("openai"));
}

TEST(HealthState, TransitionsFollowTheThresholds) {
    struct Case {
        std::uint32_t failure, recovery;
        std::vector<C> outcomes;
        std::vector<T> transitions;
        bool healthy_after;
    };
    // In the second row the Ok breaks the run of failures, so four failures in total do not reach
    // 3 in a row. The third shows that RateLimited counts towards recovery, and that another
    // failure while down changes nothing. In the fourth a threshold of 0 acts like 1. The last
    // stays down because it has two of the three Oks it needs.
    const std::vector<Case> cases{
        {3, 2, {C::Failure, C::Failure, C::Failure, C::Ok, C::Ok},
         {T::Unchanged, T::Unchanged, T::MarkedUnhealthy, T::Unchanged, T::MarkedHealthy}, true},
        {3, 1, {C::Failure, C::Failure, C::Ok, C::Failure, C::Failure}, std::vector<T>(5, T::Unchanged), true},
        {1, 1, {C::Failure, C::Failure, C::RateLimited, C::Ok},
         {T::MarkedUnhealthy, T::Unchanged, T::MarkedHealthy, T::Unchanged}, true},
        {0, 0, {C::Failure, C::Ok}, {T::MarkedUnhealthy, T::MarkedHealthy}, true},
        {2, 3, {C::Failure, C::Failure, C::Ok, C::Ok}, {T::Unchanged, T::MarkedUnhealthy, T::Unchanged, T::Unchanged},
         false},
    };
    for (const auto& c : cases) {
        HealthState h;
        std::vector<T> got;
        for (C o : c.outcomes) got.push_back(h.record_probe_outcome("p", o, c.failure, c.recovery));
        EXPECT_EQ(got, c.transitions);
        EXPECT_EQ(h.lookup_provider_health("p"), c.healthy_after);
    }
}

TEST(HealthState, RateLimitBackoffDoublesUpToEightRounds) {
    HealthState h;
    std::vector<std::uint32_t> skips;
    for (int i = 0; i < 5; ++i) {
        h.record_probe_outcome("p", C::RateLimited, 3, 2);
        skips.push_back(h.entry("p")->skip_rounds);
        // Uses up the skipped rounds until a probe is due again, which is why skip_rounds is read
        // before this loop.
        while (!h.should_probe("p")) {
        }
    }
    EXPECT_EQ(skips, (std::vector<std::uint32_t>{1, 2, 4, 8, 8}));
    h.record_probe_outcome("p", C::Ok, 3, 2);
    h.record_probe_outcome("p", C::RateLimited, 3, 2);
    EXPECT_EQ(h.entry("p")->skip_rounds, 1u) << "an Ok restarts the sequence";
    // A failure leaves the backoff as it is.
    h.record_probe_outcome("p", C::Failure, 3, 2);
    EXPECT_EQ(h.entry("p")->backoff_level, 1u);
}

TEST(HealthState, ShouldProbeCountsDownTheSkippedRounds) {
    HealthState h;
    EXPECT_TRUE(h.should_probe("p"));
    EXPECT_TRUE(h.entry("p").has_value()) << "should_probe creates the entry";
    h.record_probe_outcome("p", C::RateLimited, 3, 2);
    h.record_probe_outcome("p", C::RateLimited, 3, 2);  // skip 2
    EXPECT_EQ(h.entry("p")->skip_rounds, 2u);
    EXPECT_FALSE(h.should_probe("p"));
    EXPECT_FALSE(h.should_probe("p"));
    EXPECT_TRUE(h.should_probe("p"));
}

TEST(HealthState, CopiesShareTheStateAndConcurrentUseIsConsistent) {
    HealthState writer;
    HealthState reader = writer;
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            // The writer waits until at least one reader has counted itself here, so that lookups
            // and updates can overlap.
            started.fetch_add(1);
            for (int i = 0; i < 2000; ++i)
                for (int p = 0; p < 8; ++p) (void)reader.lookup_provider_health("p" + std::to_string(p));
        });
    while (started.load() == 0) std::this_thread::yield();
    for (int round = 0; round < 2000; ++round)
        for (int p = 0; p < 8; ++p) {
            const std::string name = "p" + std::to_string(p);
            // No outcome here is RateLimited, so no round is skipped and each one records its
            // result.
            if (writer.should_probe(name))
                writer.record_probe_outcome(name, (round + p) % 3 == 0 ? C::Ok : C::Failure, 2, 1);
        }
    for (auto& t : readers) t.join();
    // The last outcome per provider decides the flag with thresholds 2 and 1.
    for (int p = 0; p < 8; ++p) {
        // The final round is 1999. A provider ends healthy if either of its last two outcomes was
        // Ok, since one failure is below the threshold of 2. For p = 0, 1999 % 3 is 1 but 1998 % 3
        // is 0, so it is healthy; for p = 1 the remainders are 2 and 1, two failures, so it is
        // down.
        const bool last_ok = (1999 + p) % 3 == 0;
        const bool prev_ok = (1998 + p) % 3 == 0;
        EXPECT_EQ(reader.lookup_provider_health("p" + std::to_string(p)), last_ok || prev_ok) << p;
    }
}

}  // namespace
}  // namespace zarvex::balancer
