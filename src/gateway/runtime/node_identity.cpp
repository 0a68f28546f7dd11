#include "gateway/runtime/node_identity.hpp"

#include "core/env.hpp"
#include "core/text/whitespace.hpp"

namespace zarvex::gateway::runtime {

namespace {

std::optional<std::string> trimmed_env(const char* name) {
    auto value = core::env_var(name);  // a value that is not UTF-8 counts as unset
    if (!value) return std::nullopt;
    std::string_view t = core::text::trim(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::optional<std::string> resolve_node_id() {
    if (auto id = trimmed_env("ZARVEX_NODE_ID")) return id;
    return trimmed_env("HOSTNAME");
}

}  // namespace zarvex::gateway::runtime
