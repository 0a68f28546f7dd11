// What one attempt's outcome means for the attempt loop, case by case: final, retry, retry
// on the same target or stop, and what the attempt marks (cooldowns, breaker slot), how long
// the loop waits before the retry and whether it keeps the answer.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "gateway/pipeline/attempts.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::pipeline;
namespace {

// A send error, with cooldowns on (5 s, at most 60 s), attempts left, a provider of one key.
AttemptFacts send_error() {
    // The other builders change a field or two of these facts, so they nest:
    // `last(multi_key(answered(429)))` is the last attempt, at a provider with several keys, that
    // got a 429. `status` is left unset here, which is what makes it a send error and not an
    // answer.
    AttemptFacts f;
    f.attempts_left = true;
    f.cooldowns_on = true;
    f.cooldown_base_secs = 5;
    f.cooldown_max_secs = 60;
    return f;
}
// An answer of `status`, the rest as above.
AttemptFacts answered(unsigned status, std::optional<std::uint64_t> retry_after = std::nullopt) {
    AttemptFacts f = send_error();
    f.status = status;
    f.retry_after = retry_after;
    return f;
}
AttemptFacts queue_refused() {
    AttemptFacts f = send_error();
    f.queue_refusal = true;
    return f;
}
AttemptFacts client_refused() {
    AttemptFacts f = send_error();
    f.client_refusal = true;
    return f;
}
// A retry then becomes `stop` after a send error, which has no answer, and `final` after a 500,
// which has one.
AttemptFacts last(AttemptFacts f) {
    f.attempts_left = false;
    return f;
}
// Sets the base to 0 as well. The key of a multi-key provider is still parked then, for the least
// time of 1 second, where the base would give 5.
AttemptFacts without_cooldowns(AttemptFacts f) {
    f.cooldowns_on = false;
    f.cooldown_base_secs = 0;
    return f;
}
// A provider with another key; the attempt's key is one of its pool unless `indexed` is false.
AttemptFacts multi_key(AttemptFacts f, bool indexed = true) {
    // `key_indexed` false stands for a key with no place in the pool: the decision still retries
    // the same target but has no key to park.
    f.multi_key = true;
    f.key_indexed = indexed;
    return f;
}

// Decisions are compared through this text, so a failure prints both in full. A field added to
// `AttemptDecision` is not checked until it is printed here.
std::string text(const AttemptDecision& d) {
    // The three arrays are indexed by the enums' numeric values, so their order must follow the
    // declarations. A new enumerator needs an entry here, or the index reads past the end.
    const char* verdicts[] = {"final", "stop", "retry", "retry_same_target"};
    const char* breaker[] = {"-", "failure", "success"};
    const char* pauses[] = {"-", "backoff", "fixed"};
    auto secs = [](const std::optional<std::uint64_t>& s) { return s ? std::to_string(*s) : std::string("-"); };
    return fmt::format("{} park target {} key {} breaker {} pause {} {} ms keep {}",
                       verdicts[static_cast<int>(d.verdict)], secs(d.park_target_secs), secs(d.park_key_secs),
                       breaker[static_cast<int>(d.breaker)], pauses[static_cast<int>(d.pause)], d.pause_ms,
                       d.keep_answer);
}

using V = AttemptVerdict;
using B = BreakerMark;
using P = RetryPause;

// One row of the table: the facts go in, `want` must come out. The rows name only the fields that
// differ from a decision that parks nothing, marks nothing, pauses 0 ms and keeps no answer, so
// those defaults are checked as well.
struct Case {
    const char* name;
    AttemptFacts facts;
    AttemptDecision want;
};

// The target's parking time is the Retry-After held between the base and the most: with 5 and 60,
// 2 gives 5, 20 stays 20 and 120 gives 60. The pause has its own limit: a 429 with 45 seconds
// parks the target for 45 but pauses the loop 30000 ms. A key failure of a multi-key provider
// marks neither target nor breaker, so that target stays open for the retry.
TEST(AttemptDecision, EachOutcomeGivesItsVerdictMarksPauseAndKeptAnswer) {
    const Case cases[] = {
        // Send errors.
        {"a send error parks, fails the slot and retries after the backoff", send_error(),
         {.verdict = V::retry, .park_target_secs = 5, .breaker = B::failure, .pause = P::backoff}},
        {"the last send error still marks, then stops", last(send_error()),
         {.verdict = V::stop, .park_target_secs = 5, .breaker = B::failure}},
        {"without cooldowns a send error parks nothing", without_cooldowns(send_error()),
         {.verdict = V::retry, .breaker = B::failure, .pause = P::backoff}},
        {"a queue refusal stops and marks nothing", queue_refused(), {.verdict = V::stop}},
        {"a refusal of the client's request marks nothing and tries the next target", client_refused(),
         {.verdict = V::retry, .pause = P::backoff}},
        {"the last refusal of the client's request stops", last(client_refused()), {.verdict = V::stop}},
        // Answers that are final as they are.
        {"a success is final and succeeds the slot", answered(200), {.verdict = V::final, .breaker = B::success}},
        {"a client error is final", answered(404), {.verdict = V::final, .breaker = B::success}},
        {"a 401 of a one-key provider is final", answered(401), {.verdict = V::final, .breaker = B::success}},
        {"a 400 of a multi-key provider is final", multi_key(answered(400)),
         {.verdict = V::final, .breaker = B::success}},
        // Transient answers.
        {"a 500 parks the base, fails the slot, keeps the answer and backs off", answered(500),
         {.verdict = V::retry, .park_target_secs = 5, .breaker = B::failure, .pause = P::backoff,
          .keep_answer = true}},
        {"a 408 is transient", answered(408),
         {.verdict = V::retry, .park_target_secs = 5, .breaker = B::failure, .pause = P::backoff,
          .keep_answer = true}},
        {"a 503's Retry-After parks that long but does not set the pause", answered(503, 20),
         {.verdict = V::retry, .park_target_secs = 20, .breaker = B::failure, .pause = P::backoff,
          .keep_answer = true}},
        {"a Retry-After below the base parks the base", answered(503, 2),
         {.verdict = V::retry, .park_target_secs = 5, .breaker = B::failure, .pause = P::backoff,
          .keep_answer = true}},
        {"a Retry-After past the most parks the most", answered(502, 120),
         {.verdict = V::retry, .park_target_secs = 60, .breaker = B::failure, .pause = P::backoff,
          .keep_answer = true}},
        {"a 429 of a one-key provider without Retry-After backs off", answered(429),
         {.verdict = V::retry, .park_target_secs = 5, .breaker = B::failure, .pause = P::backoff,
          .keep_answer = true}},
        {"a 429's Retry-After is the pause", answered(429, 7),
         {.verdict = V::retry, .park_target_secs = 7, .breaker = B::failure, .pause = P::fixed, .pause_ms = 7000,
          .keep_answer = true}},
        {"a 429's pause is 30 s at most", answered(429, 45),
         {.verdict = V::retry, .park_target_secs = 45, .breaker = B::failure, .pause = P::fixed, .pause_ms = 30000,
          .keep_answer = true}},
        {"without cooldowns a 500 parks nothing", without_cooldowns(answered(500)),
         {.verdict = V::retry, .breaker = B::failure, .pause = P::backoff, .keep_answer = true}},
        {"the last 500 is final, marked but not kept", last(answered(500)),
         {.verdict = V::final, .park_target_secs = 5, .breaker = B::failure}},
        // Key failures of a multi-key provider.
        {"a 401 parks the key and retries the same target", multi_key(answered(401)),
         {.verdict = V::retry_same_target, .park_key_secs = 5, .pause = P::backoff, .keep_answer = true}},
        {"a 429 parks the key for its Retry-After and waits that long", multi_key(answered(429, 9)),
         {.verdict = V::retry_same_target, .park_key_secs = 9, .pause = P::fixed, .pause_ms = 9000,
          .keep_answer = true}},
        {"a key parks for a second at least", without_cooldowns(multi_key(answered(429))),
         {.verdict = V::retry_same_target, .park_key_secs = 1, .pause = P::backoff, .keep_answer = true}},
        {"a key outside the pool is not parked", multi_key(answered(401), false),
         {.verdict = V::retry_same_target, .pause = P::backoff, .keep_answer = true}},
        {"the last key failure is final, the key parked", last(multi_key(answered(429))),
         {.verdict = V::final, .park_key_secs = 5}},
        {"a 500 of a multi-key provider parks the target, not the key", multi_key(answered(500)),
         {.verdict = V::retry, .park_target_secs = 5, .breaker = B::failure, .pause = P::backoff,
          .keep_answer = true}},
    };
    for (const Case& c : cases) EXPECT_EQ(text(decide_attempt(c.facts)), text(c.want)) << c.name;
}

// The Retry-After is looked up only for the statuses `reads_retry_after` names: exactly those
// whose decision changes with it, for some provider and loop.
TEST(AttemptDecision, RetryAfterIsReadForExactlyTheStatusesWhoseDecisionItChanges) {
    for (unsigned status = 100; status <= 999; ++status) {
        bool changes = false;
        // The header's effect can hide in one setting and show in another. A 401 of a one-key
        // provider is final and parks nothing, so the multi-key facts are needed; a 500 parks
        // nothing without cooldowns, so the facts with them on are needed as well.
        for (const AttemptFacts& base : {answered(status), last(answered(status)), without_cooldowns(answered(status)),
                                         multi_key(answered(status)), last(multi_key(answered(status)))}) {
            // One number would not do, since the limits can swallow it: 1 second on a 503 is
            // raised to the base of 5, the same as no header, while 7 parks for 7. 45 lies past
            // the pause's limit of 30 seconds and 120 past the longest parking of 60.
            for (const std::uint64_t secs : {1u, 7u, 45u, 120u}) {
                AttemptFacts with = base;
                with.retry_after = secs;
                if (text(decide_attempt(with)) != text(decide_attempt(base))) changes = true;
            }
        }
        // Fails both ways: for a status whose header matters but is not read, and for one whose
        // header is read for nothing.
        EXPECT_EQ(reads_retry_after(status), changes) << status;
    }
}

}  // namespace
}  // namespace zarvex::gateway
