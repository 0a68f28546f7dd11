#include "gateway/api_doc/docs_page.hpp"

namespace zarvex::gateway::api_doc {

namespace {

// The file extensions the page package serves, with their MIME types.
std::string_view mime_for(std::string_view name) {
    if (name.ends_with(".js")) return "application/javascript";
    if (name.ends_with(".css")) return "text/css";
    return "application/octet-stream";
}

}  // namespace

std::string build_docs_page(const core::json::Value& config, std::string_view script_url) {
    std::string page =
        "<!doctype html>\n"
        "<html>\n"
        "  <head>\n"
        "    <title>zarvex gateway API</title>\n"
        "    <meta charset=\"utf-8\" />\n"
        "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
        "  </head>\n"
        "  <body>\n"
        "    <div id=\"app\"></div>\n"
        "    <script src=\"";
    page += script_url;
    page += "\"></script>\n    <script>Scalar.createApiReference('#app', ";
    // The configuration holds only our own constants; "</" cannot occur in it.
    page += core::json::to_text(config);
    page += ")</script>\n  </body>\n</html>\n";
    return page;
}

std::optional<DocsAsset> find_docs_asset(std::string_view name) {
    if (name != "scalar.js") return std::nullopt;
    return DocsAsset{mime_for(name), embedded_docs_script()};
}

}  // namespace zarvex::gateway::api_doc
