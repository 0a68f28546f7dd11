#pragma once
// The interactive API-reference page: an HTML page that loads the reference script from the
// gateway itself and renders the document it is pointed at. The script is the pinned
// bundle of web/api-reference, embedded into the executable at build time.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/writer.hpp"

namespace zarvex::gateway::api_doc {

struct DocsAsset {
    std::string_view mime_type;
    std::string_view bytes;  // lives in the executable's read-only data
};

// The page: UTF-8 HTML embedding `config` as compact JSON and loading `script_url`.
std::string build_docs_page(const core::json::Value& config, std::string_view script_url);

// The embedded asset of that file name ("scalar.js"), or nothing.
std::optional<DocsAsset> find_docs_asset(std::string_view name);

// The embedded reference bundle (defined by the build-time embedding).
std::string_view embedded_docs_script();

}  // namespace zarvex::gateway::api_doc
