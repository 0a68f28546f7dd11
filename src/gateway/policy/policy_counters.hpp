#pragma once
// Counters of the local guardrails and prompt templates. Plain atomics, read by the metrics
// registry through `for_each_policy_counter` under their metric names.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

namespace zarvex::gateway::policy {

struct PolicyCounters {
    std::atomic<std::uint64_t> guardrail_blocks{0};
    std::atomic<std::uint64_t> guardrail_redactions{0};
    std::atomic<std::uint64_t> guardrail_output_blocks{0};
    std::atomic<std::uint64_t> guardrail_output_redactions{0};
    std::atomic<std::uint64_t> guardrail_stream_rejections{0};
    std::atomic<std::uint64_t> prompt_template_decorations{0};
    std::atomic<std::uint64_t> prompt_template_rejections{0};

    static void add(std::atomic<std::uint64_t>& c, std::uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }
};

using PolicyCounterMember = std::atomic<std::uint64_t> PolicyCounters::*;

inline constexpr std::array<std::pair<std::string_view, PolicyCounterMember>, 7> kPolicyCounterNames{{
    {"zarvex_guardrail_blocks_total", &PolicyCounters::guardrail_blocks},
    {"zarvex_guardrail_redactions_total", &PolicyCounters::guardrail_redactions},
    {"zarvex_guardrail_output_blocks_total", &PolicyCounters::guardrail_output_blocks},
    {"zarvex_guardrail_output_redactions_total", &PolicyCounters::guardrail_output_redactions},
    {"zarvex_guardrail_stream_rejections_total", &PolicyCounters::guardrail_stream_rejections},
    {"zarvex_prompt_template_decorations_total", &PolicyCounters::prompt_template_decorations},
    {"zarvex_prompt_template_rejections_total", &PolicyCounters::prompt_template_rejections},
}};

// Calls `f(name, value)` for every counter, in the order above.
template <class F>
void for_each_policy_counter(const PolicyCounters& counters, F&& f) {
    for (const auto& [name, member] : kPolicyCounterNames) f(name, (counters.*member).load(std::memory_order_relaxed));
}

}  // namespace zarvex::gateway::policy
