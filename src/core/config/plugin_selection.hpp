#pragma once
// Plugins of one stage for a request, and the content preview sent to a policy service.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/config/plugin_records.hpp"
#include "core/json/writer.hpp"

namespace zarvex::core::config {

// The instances of `stage` for the organisation (exact) and project (an instance without a
// project serves every project), stably sorted by position.
std::vector<std::reference_wrapper<const PluginInstanceConfig>> select_stage_plugins(
    const std::vector<PluginInstanceConfig>& instances, PluginStage stage, std::string_view org_id,
    std::optional<std::string_view> project_id);

// The content itself when its compact JSON text fits `limit` bytes; otherwise a string of
// the first `limit` characters of that text, marked truncated.
struct ContentPreview {
    const json::Value* original = nullptr;  // set when the content fits
    json::Value preview;                    // the preview string otherwise
    bool truncated = false;

    const json::Value& content() const { return original != nullptr ? *original : preview; }
};
ContentPreview build_content_preview(const json::Value& content, std::uint64_t limit);

}  // namespace zarvex::core::config
