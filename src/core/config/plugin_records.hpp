#pragma once
// The plugins section: operators' HTTP endpoints called at fixed stages of a request, for
// one organisation or one of its projects.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/codec.hpp"
#include "core/config/webhook_records.hpp"

namespace zarvex::core::config {

// A signed 32-bit integer ("i32" in messages).
struct I32 {
    static TomlStatus read_toml(const TomlValue& v, std::int32_t& out);
    static Result<void> read_json(json::PullReader& r, std::int32_t& out);
    static bool to_value(std::int32_t v, json::Value& out) {
        out = static_cast<std::int64_t>(v);
        return true;
    }
    static bool write_text(json::TextWriter& w, std::int32_t v) {
        w.i64(v);
        return true;
    }
};

template <>
struct DefaultCodec<std::int32_t> {
    using type = I32;
};

enum class PluginStage { PreRoute, PreUpstream, PostResponse };
template <>
struct EnumTraits<PluginStage> {
    static constexpr std::array<std::string_view, 3> texts{"pre_route", "pre_upstream", "post_response"};
};

struct PluginInstanceConfig {
    std::string slug;                       // required
    std::string org_id;                     // required
    std::optional<std::string> project_id;  // absent: every request of the organisation
    PluginStage stage = PluginStage::PreRoute;      // required
    std::int32_t position = 0;                      // required; ascending call order
    FailureMode failure_mode = FailureMode::FailOpen;  // required
    std::string endpoint;                   // required; trimmed before use
    std::optional<WebhookAuth> auth;

    static const RecordDesc<PluginInstanceConfig>& describe();
    bool operator==(const PluginInstanceConfig&) const = default;
};

struct PluginsConfig {
    std::vector<PluginInstanceConfig> instances;

    static const RecordDesc<PluginsConfig>& describe();
    bool operator==(const PluginsConfig&) const = default;
};

// The refusal of a fail_closed plugin whose call failed.
std::string plugin_unavailable_text(std::string_view slug);

}  // namespace zarvex::core::config
