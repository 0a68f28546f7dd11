#pragma once
// The dashboard host: the UI directory's files, the entry page with the dashboard settings
// injected as `window.__ZARVEX_CONFIG__`, the entry page for paths that name no file, and a
// JSON 404 for unmatched paths under /api and /internal. Nothing outside the UI directory
// is ever served: the file service refuses dot segments, encoded slashes, backslashes and
// NUL, and this host refuses files whose real path (symlinks resolved) leaves the root.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "net/http/router.hpp"

namespace zarvex::control {

struct UiConfig {
    std::optional<std::string> otel_endpoint;
    std::optional<std::string> otel_service_name;
    std::string version = "0.1.0";
    bool open_mode = false;
};

// {"otelEndpoint":..,"otelServiceName":..,"version":..,"openMode":true}, absent members
// left out, `openMode` only when true.
std::string ui_config_json(const UiConfig& ui);
// The settings script, with every "<" of the JSON written as \u003c.
std::string ui_config_script(const UiConfig& ui);
// The script placed before the first "</head>" of `page` (before the whole page without one).
std::string inject_into_page(std::string_view page, const UiConfig& ui);

// Reads `ui_dir`/index.html and injects the settings; none (with a warning) when the page
// cannot be read or is not UTF-8.
std::optional<std::string> inject_ui_config(const std::filesystem::path& ui_dir, const UiConfig& ui);

// True when `path` under `root` would open a file whose real path lies outside the real
// root (a symlink leading out).
bool leaves_root(const std::filesystem::path& root, std::string_view request_path);

// The public router's fallback.
net::http::Handler build_dashboard_fallback(const std::filesystem::path& ui_dir, std::optional<std::string> page,
                                            boost::asio::thread_pool* blocking = nullptr);

}  // namespace zarvex::control
