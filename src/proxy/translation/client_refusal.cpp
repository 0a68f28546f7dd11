/*
 * Builds the errors for requests that an upstream cannot carry and reads them back when the client
 * is to be answered. One table ties each refusal kind to its message tag, error code and
 * parameter, and both directions use it. refusal_error writes the tag in front of the detail and
 * attaches the code; client_refusal finds the row by that code and cuts the tag off again.
 */
#include "proxy/translation/client_refusal.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zarvex::proxy::translation {

namespace {

struct RefusalRow {
    RefusalKind kind;
    std::string_view tag;
    core::ErrorCode code;
};

constexpr RefusalRow kRefusals[] = {
    {RefusalKind::RoleCapability, "role_capability", {"role_capability_unsupported", "messages"}},
    {RefusalKind::UnsupportedContentPart, "unsupported_content_part", {"unsupported_content_part", "messages"}},
    {RefusalKind::InteractionsUnsupported, "gemini_interactions_unsupported", {"gemini_interactions_unsupported", "messages"}},
    {RefusalKind::PromptCacheUnsupported, "prompt_cache_unsupported", {"prompt_cache_unsupported", "cache_control"}},
    {RefusalKind::InvalidPromptCache, "prompt_cache", {"invalid_prompt_cache", "cache_control"}},
};

}  // namespace

CoreError refusal_error(RefusalKind kind, std::string_view detail) {
    // The kind is the index into the table, so the rows must keep the order of the enum:
    // InvalidPromptCache has the value 4 and must be the fifth row. A new kind needs its row at
    // the same position.
    const RefusalRow& row = kRefusals[static_cast<std::size_t>(kind)];
    std::string message;
    message.reserve(row.tag.size() + 2 + detail.size());
    message.append(row.tag).append(": ").append(detail);
    return CoreError::config(std::move(message)).with_code(row.code);
}

CoreError unsupported_part_error(std::string_view upstream, std::optional<std::string_view> part_type) {
    std::string what = part_type ? fmt::format("content part type '{}'", *part_type)
                                 : std::string("a content part with no 'type' field");
    return refusal_error(RefusalKind::UnsupportedContentPart,
                         fmt::format("the {} upstream has no equivalent for {}; remove it or route this model to a "
                                     "provider that accepts it",
                                     upstream, what));
}

std::optional<ClientRefusal> client_refusal(const CoreError& e) {
    if (e.kind() != CoreError::Kind::Config || !e.code()) return std::nullopt;
    for (const auto& row : kRefusals) {
        if (row.code.code != e.code()->code) continue;
        std::string_view rest = e.message();
        // The 2 stands for ": ". The minimum keeps the cut within a message shorter than its tag.
        // The rest is a view, so the error must outlive the returned refusal.
        rest.remove_prefix(std::min(rest.size(), row.tag.size() + 2));
        return ClientRefusal{row.code.code, row.code.param, rest};
    }
    return std::nullopt;
}

}  // namespace zarvex::proxy::translation
