/*
 * Holds the event counts of the content policies as independent atomics and ties each to its
 * metric name. Policy code raises them through inc and add on a shared PolicyCounters, while a
 * reader walks kPolicyCounterNames with for_each_policy_counter. That table reaches the counters
 * through member pointers, so one list serves any PolicyCounters instance.
 */
#pragma once
// Counters of the content policies: local guardrails, prompt templates and the policy
// services (guardrail webhook, PII sanitizer and restorer, plugins). Plain atomics, read by the metrics
// registry through `for_each_policy_counter` under their metric names.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

namespace zarvex::gateway::policy {

// Atomic members make the struct impossible to copy, so it is handed around by reference or
// pointer.
struct PolicyCounters {
    std::atomic<std::uint64_t> guardrail_blocks{0};
    std::atomic<std::uint64_t> guardrail_redactions{0};
    std::atomic<std::uint64_t> guardrail_output_blocks{0};
    std::atomic<std::uint64_t> guardrail_output_redactions{0};
    std::atomic<std::uint64_t> guardrail_stream_rejections{0};
    std::atomic<std::uint64_t> prompt_template_decorations{0};
    std::atomic<std::uint64_t> prompt_template_rejections{0};
    std::atomic<std::uint64_t> guardrail_webhook_blocks{0};
    std::atomic<std::uint64_t> guardrail_webhook_transforms{0};
    std::atomic<std::uint64_t> guardrail_webhook_errors{0};
    std::atomic<std::uint64_t> guardrail_webhook_too_large{0};
    // Goes up by the total of the findings' counts, not by one per call: findings of 2 and 3 add
    // 5.
    std::atomic<std::uint64_t> pii_entities_redacted{0};
    std::atomic<std::uint64_t> pii_sanitizer_errors{0};
    // A subset of pii_sanitizer_errors: the failed calls that led to a refusal.
    std::atomic<std::uint64_t> pii_sanitizer_blocks{0};
    std::atomic<std::uint64_t> pii_restorations{0};
    std::atomic<std::uint64_t> pii_stream_rejections{0};
    // Counts failed restore calls and also handles refused for a foreign binding.
    std::atomic<std::uint64_t> pii_restore_errors{0};
    std::atomic<std::uint64_t> pii_too_large{0};
    // Includes the blocks that fail_closed makes out of a failed call or a discarded transform.
    std::atomic<std::uint64_t> plugin_blocks{0};
    std::atomic<std::uint64_t> plugin_transforms{0};
    std::atomic<std::uint64_t> plugin_errors{0};
    std::atomic<std::uint64_t> plugin_too_large{0};

    // Relaxed order suffices because no other data is published through a counter; fetch_add still
    // loses no concurrent increment.
    static void add(std::atomic<std::uint64_t>& c, std::uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }
    static void inc(std::atomic<std::uint64_t>& c) { add(c, 1); }
};

using PolicyCounterMember = std::atomic<std::uint64_t> PolicyCounters::*;

// A new counter needs a member, a row here and a larger size. Too many rows do not compile, but
// too few do: the spare entries would have an empty name and a null member pointer, which the loop
// below would dereference.
inline constexpr std::array<std::pair<std::string_view, PolicyCounterMember>, 22> kPolicyCounterNames{{
    {"zarvex_guardrail_blocks_total", &PolicyCounters::guardrail_blocks},
    {"zarvex_guardrail_redactions_total", &PolicyCounters::guardrail_redactions},
    {"zarvex_guardrail_output_blocks_total", &PolicyCounters::guardrail_output_blocks},
    {"zarvex_guardrail_output_redactions_total", &PolicyCounters::guardrail_output_redactions},
    {"zarvex_guardrail_stream_rejections_total", &PolicyCounters::guardrail_stream_rejections},
    {"zarvex_prompt_template_decorations_total", &PolicyCounters::prompt_template_decorations},
    {"zarvex_prompt_template_rejections_total", &PolicyCounters::prompt_template_rejections},
    {"zarvex_guardrail_webhook_blocks_total", &PolicyCounters::guardrail_webhook_blocks},
    {"zarvex_guardrail_webhook_transforms_total", &PolicyCounters::guardrail_webhook_transforms},
    {"zarvex_guardrail_webhook_errors_total", &PolicyCounters::guardrail_webhook_errors},
    {"zarvex_guardrail_webhook_too_large_total", &PolicyCounters::guardrail_webhook_too_large},
    {"zarvex_pii_entities_redacted_total", &PolicyCounters::pii_entities_redacted},
    {"zarvex_pii_sanitizer_errors_total", &PolicyCounters::pii_sanitizer_errors},
    {"zarvex_pii_sanitizer_blocks_total", &PolicyCounters::pii_sanitizer_blocks},
    {"zarvex_pii_restorations_total", &PolicyCounters::pii_restorations},
    {"zarvex_pii_stream_rejections_total", &PolicyCounters::pii_stream_rejections},
    {"zarvex_pii_restore_errors_total", &PolicyCounters::pii_restore_errors},
    {"zarvex_pii_too_large_total", &PolicyCounters::pii_too_large},
    {"zarvex_plugin_blocks_total", &PolicyCounters::plugin_blocks},
    {"zarvex_plugin_transforms_total", &PolicyCounters::plugin_transforms},
    {"zarvex_plugin_errors_total", &PolicyCounters::plugin_errors},
    {"zarvex_plugin_too_large_total", &PolicyCounters::plugin_too_large},
}};

// Calls `f(name, value)` for every counter, in the order above.
template <class F>
void for_each_policy_counter(const PolicyCounters& counters, F&& f) {
    // Each value is loaded on its own, so a pass is not one snapshot. A failure during the pass
    // may show in plugin_errors while its block is still absent from plugin_blocks.
    for (const auto& [name, member] : kPolicyCounterNames) f(name, (counters.*member).load(std::memory_order_relaxed));
}

}  // namespace zarvex::gateway::policy
