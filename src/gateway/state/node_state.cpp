/*
 * Carries the serving state from a snapshot reply header into the shared draining flag. The value
 * is parsed first, and only a usable one replaces the flag.
 */
#include "gateway/state/node_state.hpp"

#include "core/logging.hpp"

namespace zarvex::gateway::state {

namespace {

constexpr const char* kWatcherTarget = "zarvex_gateway::watcher";

}  // namespace

std::optional<bool> node_state_from_header(std::string_view value) {
    // Bytes are checked before length, so a control byte gives none even when the length already
    // rules out a match.
    for (unsigned char c : value)
        if ((c < 32 || c > 126) && c != '\t') return std::nullopt;
    if (value.size() != 8) return false;
    static constexpr std::string_view word = "draining";
    for (std::size_t i = 0; i < 8; ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

void apply_node_state(const GatewayState& state, const net::http::Fields& reply_headers) {
    auto it = reply_headers.find(runtime::kNodeStateHeader);
    if (it == reply_headers.end()) return;
    auto next = node_state_from_header(std::string_view(it->value().data(), it->value().size()));
    if (!next) return;
    // The exchange returns the old value atomically, so concurrent replies making the same change
    // log it once.
    const bool previous = state.draining->exchange(*next);
    if (previous == *next) return;
    core::log_info(kWatcherTarget, "control plane changed this node's serving state", {{"draining", *next}});
}

}  // namespace zarvex::gateway::state
