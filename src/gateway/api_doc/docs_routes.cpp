/*
 * Answers the gateway's self-description requests, each from constants and none from the state or
 * request passed in. The page, its script and the API document are separate fetches: the page
 * handler writes two URLs into the HTML, and the browser then requests the script and the document
 * from this same gateway. The paths written here therefore have to match the ones the handlers are
 * registered under.
 */
#include "gateway/api_doc/docs_routes.hpp"

#include <string>

#include "gateway/api_doc/docs_page.hpp"
#include "gateway/api_doc/openapi_document.hpp"
#include "gateway/edge/headers.hpp"

namespace zarvex::gateway::api_doc {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kScriptRoute = "/docs/scalar.js";

}  // namespace

asio::awaitable<http::Response> serve_index(const state::GatewayState&, http::Request&) {
    const core::json::Value index = {{"docs", "/docs"},
                                     {"health", "/healthz"},
                                     {"models", "/v1/models"},
                                     {"openapi", "/openapi.json"},
                                     {"service", "zarvex-gateway"},
                                     {"version", kServiceVersion}};
    co_return http::Response::json(http::Status::ok, core::json::to_text(index));
}

asio::awaitable<http::Response> serve_openapi_json(const state::GatewayState&, http::Request&) {
    co_return http::Response::json(http::Status::ok, core::json::to_text(build_openapi_document()));
}

asio::awaitable<http::Response> serve_docs_page(const state::GatewayState&, http::Request&) {
    core::json::Value config = core::json::Value::object();
    config["url"] = "/openapi.json";
    config["withDefaultFonts"] = false;
    co_return http::Response::bytes(http::Status::ok, build_docs_page(config, kScriptRoute),
                                    "text/html; charset=utf-8");
}

asio::awaitable<http::Response> serve_docs_script(const state::GatewayState&, http::Request&) {
    // The asset name is cut from the route, so the two cannot drift apart: in "/docs/scalar.js"
    // the last slash is at index 5, and the text from index 6 is "scalar.js".
    const auto asset = find_docs_asset(kScriptRoute.substr(kScriptRoute.rfind('/') + 1));
    if (!asset) co_return http::Response::empty(http::Status::not_found);
    if (!edge::valid_header_value(asset->mime_type))
        co_return http::Response::text(http::Status::internal_server_error, "failed to parse header value");
    co_return http::Response::bytes(http::Status::ok, std::string(asset->bytes), asset->mime_type);
}

}  // namespace zarvex::gateway::api_doc
