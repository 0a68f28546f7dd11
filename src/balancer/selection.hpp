#pragma once
// The per-request input of a pick: the selection key and the per-target loads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zarvex::balancer {

// Borrows from the request; lives for one pick. Every field is optional.
struct SelectionKey {
    std::optional<std::string_view> affinity_key;             // header "x-session-id"
    std::optional<std::string_view> prompt_text;              // the body when valid UTF-8
    std::optional<std::span<const std::uint32_t>> prompt_token_ids;
    std::optional<std::string_view> lora_adapter;             // requested model, when it differs

    // Token ids when present (also an empty list), else prompt bytes / 4, else 0.
    std::uint64_t token_estimate() const {
        if (prompt_token_ids) return prompt_token_ids->size();
        if (prompt_text) return prompt_text->size() / 4;
        return 0;
    }
    // The prompt when present and not empty.
    std::optional<std::string_view> nonempty_prompt() const {
        if (prompt_text && !prompt_text->empty()) return prompt_text;
        return std::nullopt;
    }
};

// Per-target loads in target order. A list of another length than the target count
// carries no load information.
using Loads = std::span<const std::uint64_t>;

// The index of the first smallest load (ties keep the lower index); `loads` not empty.
inline std::size_t least_loaded(Loads loads) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < loads.size(); ++i)
        if (loads[i] < loads[best]) best = i;
    return best;
}

}  // namespace zarvex::balancer
