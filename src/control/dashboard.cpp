/*
 * Serves the dashboard's files and its entry page for requests that reach the fallback handler.
 * inject_ui_config reads index.html and places a configuration script in it;
 * build_dashboard_fallback takes such a page and keeps it in memory, so later edits to the file on
 * disk do not change the entry page. Per request, API paths get a JSON 404, paths resolving
 * outside the directory get the entry page, and the rest goes to the static file handler, which
 * has the entry page as its fallback.
 */
#include "control/dashboard.hpp"

#include <fstream>
#include <sstream>

#include "control/internal_token.hpp"
#include "core/json/writer.hpp"
#include "core/logging.hpp"
#include "core/text/utf8.hpp"
#include "net/http/static_files.hpp"

namespace zarvex::control {

namespace http = net::http;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "zarvex_control";

bool is_api_path(std::string_view p) {
    // The character after the base must be "/", so "/api/x" matches but "/apiary" does not.
    for (std::string_view base : {std::string_view("/api"), std::string_view("/internal")}) {
        if (p == base) return true;
        if (p.size() > base.size() && p.substr(0, base.size()) == base && p[base.size()] == '/') return true;
    }
    return false;
}

void warn_no_index(const fs::path& path, std::string_view err) {
    core::log_warn(kTarget, "no dashboard index.html; serving the api without a dashboard",
                   {{"path", path.string()}, {"err", err}});
}

http::Response index_response(const std::shared_ptr<const std::optional<std::string>>& page) {
    // The outer pointer must not be null; an empty optional inside it means there is no dashboard
    // page, and the answer is 404.
    if (!*page) return http::Response::empty(http::Status::not_found);
    return http::Response::bytes(http::Status::ok, **page, "text/html; charset=utf-8");
}

}  // namespace

std::string ui_config_json(const UiConfig& ui) {
    core::json::TextWriter w;
    w.begin_object();
    if (ui.otel_endpoint) w.key("otelEndpoint").string(*ui.otel_endpoint);
    if (ui.otel_service_name) w.key("otelServiceName").string(*ui.otel_service_name);
    w.key("version").string(ui.version);
    // The key is written only when true, so page code has to read its absence as false.
    if (ui.open_mode) w.key("openMode").boolean(true);
    w.end_object();
    return std::move(w).text();
}

std::string ui_config_script(const UiConfig& ui) {
    std::string out = "<script>window.__ZARVEX_CONFIG__ = ";
    for (char c : ui_config_json(ui)) {
        // A value containing "</script>" would otherwise end the element early. In this JSON "<"
        // can occur only inside strings, where the script engine reads the escape back as the same
        // character.
        if (c == '<') {
            out += "\\u003c";
        } else {
            out.push_back(c);
        }
    }
    out += ";</script>";
    return out;
}

std::string inject_into_page(std::string_view page, const UiConfig& ui) {
    const std::string script = ui_config_script(ui);
    // The search is case-sensitive and takes the first match, which puts the script ahead of
    // everything in the body. A page without that tag gets the script at its very start.
    const auto at = page.find("</head>");
    if (at == std::string_view::npos) return script + std::string(page);
    std::string out;
    out.reserve(page.size() + script.size());
    out.append(page.substr(0, at));
    out.append(script);
    out.append(page.substr(at));
    return out;
}

std::optional<std::string> inject_ui_config(const fs::path& ui_dir, const UiConfig& ui) {
    const fs::path index = ui_dir / "index.html";
    std::ifstream in(index, std::ios::binary);
    if (!in) {
        warn_no_index(index, std::error_code(errno, std::generic_category()).message());
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        warn_no_index(index, "read failed");
        return std::nullopt;
    }
    std::string page = std::move(ss).str();
    // The page is later sent as charset=utf-8, so other bytes are treated like a missing page.
    if (!core::text::is_valid_utf8(page)) {
        warn_no_index(index, "stream did not contain valid UTF-8");
        return std::nullopt;
    }
    return inject_into_page(page, ui);
}

bool leaves_root(const fs::path& root, std::string_view request_path) {
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return false;  // nothing to serve anyway
    fs::path candidate = real_root;
    // Decoding comes first so that an encoded ".." is seen as one. relative_path drops the leading
    // "/", because appending an absolute part with /= would replace the root.
    for (const auto& seg : fs::path(http::percent_decode(request_path)).relative_path()) candidate /= seg;
    const fs::path real = fs::canonical(candidate, ec);
    if (ec) return false;  // names no file: the entry page answers
    auto r = real_root.begin();
    auto p = real.begin();
    // Canonical paths have links and ".." resolved. Comparing them by component, not as text,
    // keeps "/srv/ui2" from passing as part of "/srv/ui".
    for (; r != real_root.end(); ++r, ++p) {
        if (p == real.end() || *p != *r) return true;
    }
    return false;
}

http::Handler build_dashboard_fallback(const fs::path& ui_dir, std::optional<std::string> page,
                                       asio::thread_pool* blocking) {
    // Copies of the handlers share this one page instead of each holding its text.
    auto shared_page = std::make_shared<const std::optional<std::string>>(std::move(page));
    http::Handler index = [shared_page](http::Request&) -> asio::awaitable<http::Response> {
        co_return index_response(shared_page);
    };
    http::StaticFilesOptions options;
    options.root = ui_dir;
    options.fallback = http::MethodRouter().get(index).build();
    options.blocking = blocking;
    http::Handler files = http::static_files(std::move(options));
    auto root = std::make_shared<const fs::path>(ui_dir);

    return [files, index, root](http::Request& req) -> asio::awaitable<http::Response> {
        const std::string_view path = req.path();
        // Tested first, so a mistyped API path gets a JSON error and not the HTML entry page.
        if (is_api_path(path))
            co_return error_response(http::Status::not_found, "no such endpoint: " + std::string(path));
        if ((req.method() == http::Verb::get || req.method() == http::Verb::head) && leaves_root(*root, path)) {
            http::Response entry = co_await index(req);
            co_return entry;
        }
        http::Response resp = co_await files(req);
        co_return resp;
    };
}

}  // namespace zarvex::control
