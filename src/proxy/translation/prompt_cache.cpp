/*
 * Turns the client's "cache_control" option into markers on the system text, the last tool or the
 * last message of a request. The byte version parses the body, runs the value version on its own
 * copy of the tree and writes the text again only when the option was present. The value version
 * removes the option, checks the provider kind and the ttl, builds one marker and hands it to a
 * placing function for each breakpoint. Those functions do nothing when their target is missing.
 */
#include "proxy/translation/prompt_cache.hpp"

#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace zarvex::proxy::translation {
namespace {

// Marks an object entry (a null entry becomes a marked object) unless it already holds a
// marker of its own. Entries of other kinds are left unmarked.
void mark(Value& entry, const Value& marker) {
    if (entry.is_null()) entry = Value::object();
    if (!entry.is_object() || entry.contains("cache_control")) return;
    entry["cache_control"] = marker;
}

// A text becomes a one-element list of a marked text block; a non-empty list gets its
// last element marked.
void mark_text_or_last(Value& v, const Value& marker) {
    if (v.is_string()) {
        // The text is moved into `block` before `v` is overwritten; "hi" becomes
        // [{"type":"text","text":"hi","cache_control":...}].
        Value block{{"type", "text"}, {"text", std::move(v)}, {"cache_control", marker}};
        v = Value::array({std::move(block)});
    } else if (v.is_array() && !v.empty()) {
        mark(v.back(), marker);
    }
}

}  // namespace

CoreError encode_prompt_cache_error(std::string_view what) {
    return CoreError::config(fmt::format("prompt_cache: failed to encode request: {}", what));
}

void cache_system(Value& body, const Value& marker) {
    if (Value* system = find_member(body, "system")) mark_text_or_last(*system, marker);
}

void cache_last_tool(Value& body, const Value& marker) {
    Value* tools = find_member(body, "tools");
    if (tools && tools->is_array() && !tools->empty()) mark(tools->back(), marker);
}

void cache_last_message(Value& body, const Value& marker) {
    Value* messages = find_member(body, "messages");
    if (!messages || !messages->is_array() || messages->empty()) return;
    if (Value* content = find_member(messages->back(), "content")) mark_text_or_last(*content, marker);
}

Result<bool> apply_prompt_cache_value(Value& value, core::config::ProviderKind kind) {
    if (!value.is_object()) return false;
    // The option is taken out before any check, so it is gone from `value` even when the call ends
    // in a refusal.
    auto option = take_member(value, "cache_control");
    if (!option) return false;
    // This comes before "enabled" is read, so a disabled option is refused for other provider
    // kinds too.
    if (kind != core::config::ProviderKind::anthropic) {
        return refusal_error(RefusalKind::PromptCacheUnsupported,
                             fmt::format("provider kind '{}' does not use the Anthropic Messages protocol",
                                         core::config::provider_kind_display_name(kind)));
    }
    const Value* enabled = find_member(*option, "enabled");
    if (enabled && enabled->is_boolean() && enabled->get<bool>()) {
        Value marker{{"type", "ephemeral"}};
        // A "ttl" that is not a string counts as absent, and the marker then carries only its
        // type.
        if (auto ttl = string_at(*option, "ttl")) {
            if (*ttl != "5m" && *ttl != "1h") return refusal_error(RefusalKind::InvalidPromptCache, "ttl must be '5m' or '1h'");
            marker["ttl"] = std::string(*ttl);
        }
        const Value* breakpoints = find_member(*option, "breakpoints");
        if (breakpoints && breakpoints->is_array()) {
            // Names are applied in list order, so a refusal can leave earlier markers in `value`.
            // A repeated name adds nothing the second time, and an empty list places no marker.
            for (const auto& b : *breakpoints) {
                if (!b.is_string()) continue;
                const auto& name = b.get_ref<const std::string&>();
                if (name == "system") cache_system(value, marker);
                else if (name == "tools") cache_last_tool(value, marker);
                else if (name == "messages") cache_last_message(value, marker);
                else {
                    return refusal_error(RefusalKind::InvalidPromptCache,
                                         fmt::format("unsupported breakpoint '{}' (use system|tools|messages)", name));
                }
            }
        } else {
            // Without a "breakpoints" list, only the system text is marked.
            cache_system(value, marker);
        }
    }
    // Also reached when "enabled" is missing or not boolean true: no marker is placed, but the
    // removed option still makes the body a changed one.
    return true;
}

Result<SharedBytes> apply_prompt_cache(const SharedBytes& body, core::config::ProviderKind kind) {
    auto parsed = parse_json(body ? std::string_view(*body) : std::string_view());
    if (!parsed) return body;
    Value value = std::move(*parsed);
    auto changed = apply_prompt_cache_value(value, kind);
    if (!changed) return std::move(changed).error();
    // Handing back the original buffer keeps the client's bytes exactly, where writing the tree
    // could alter spacing.
    if (!*changed) return body;
    try {
        return make_bytes(core::json::to_text(value));
    } catch (const std::exception& e) {
        return encode_prompt_cache_error(e.what());
    }
}

}  // namespace zarvex::proxy::translation
