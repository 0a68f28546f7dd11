/*
 * Turns a text into a JSON value; finish() runs after the read, so text left over behind a
 * complete value is refused.
 */
#include "gateway/policy/json_body.hpp"

#include "core/json/pull_reader.hpp"

namespace zarvex::gateway::policy {

std::optional<core::json::Value> parse_json_body(std::string_view text) {
    core::json::PullReader reader(text, kPolicyJsonDepthLimit);
    auto value = reader.read_value();
    if (!value.ok()) return std::nullopt;
    if (!reader.finish().ok()) return std::nullopt;
    return std::move(value).value();
}

}  // namespace zarvex::gateway::policy
