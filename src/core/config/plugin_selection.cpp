/*
 * Chooses and orders the plugins to call at one stage, and shortens content that is too large to
 * send whole. Both results point into the caller's data, so the instances and the content must
 * outlive them.
 */
#include "core/config/plugin_selection.hpp"

#include <algorithm>

#include "core/text/utf8.hpp"

namespace zarvex::core::config {

std::vector<std::reference_wrapper<const PluginInstanceConfig>> select_stage_plugins(
    const std::vector<PluginInstanceConfig>& instances, PluginStage stage, std::string_view org_id,
    std::optional<std::string_view> project_id) {
    std::vector<std::reference_wrapper<const PluginInstanceConfig>> out;
    for (const auto& i : instances) {
        if (i.stage != stage || i.org_id != org_id) continue;
        // An instance bound to a project is skipped when the request has none; one without a
        // project passes either way.
        if (i.project_id && (!project_id || *project_id != *i.project_id)) continue;
        out.emplace_back(i);
    }
    // Stability matters for equal positions: those plugins run in configuration order.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.get().position < b.get().position; });
    return out;
}

ContentPreview build_content_preview(const json::Value& content, std::uint64_t limit) {
    ContentPreview out;
    const std::string text = json::to_text(content);
    if (text.size() <= limit) {
        out.original = &content;
        return out;
    }
    // The first `limit` characters; the text is the writer's, so it is valid UTF-8.
    std::size_t pos = 0;
    // The fit test counts bytes but this loop counts characters, so a preview can exceed `limit`
    // bytes: with limit 4, a quote and three two-byte letters make 7.
    for (std::uint64_t n = 0; n < limit && pos < text.size(); ++n) {
        std::size_t len = 1;
        (void)text::decode_utf8_at(text, pos, len);
        // Advancing by at least one byte guarantees that the loop ends.
        pos += len == 0 ? 1 : len;
    }
    out.preview = text.substr(0, pos);
    out.truncated = true;
    return out;
}

}  // namespace zarvex::core::config
