/*
 * Decides which browser origins get CORS grant headers and writes them. The layer takes one
 * snapshot of the policy per request, steps aside when there is no usable origin, answers
 * preflights itself and passes other requests on, decorating the answer afterwards. Whether or not
 * the origin is granted, those answers carry a vary entry for origin.
 */
#include "control/cors.hpp"

#include "control/internal_token.hpp"
#include "net/http_client/http_client.hpp"

namespace zarvex::control {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";

// Maps ASCII letters only, so the result does not depend on the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// True when one comma-separated token of `vary` is "origin" (ASCII case ignored).
bool vary_names_origin(std::string_view vary) {
    while (true) {
        const auto comma = vary.find(',');
        // Without a further comma, `comma` is npos and substr takes the whole rest, so the last
        // token is examined before the loop ends.
        std::string_view token = trim_blanks(vary.substr(0, comma));
        if (token.size() == 6) {
            std::string low;
            for (char c : token) low.push_back(lower(c));
            if (low == "origin") return true;
        }
        if (comma == std::string_view::npos) return false;
        vary.remove_prefix(comma + 1);
    }
}

}  // namespace

bool origin_allowed(const std::vector<std::string>& allowed_origins, std::string_view origin) {
    // Only the request's side is normalised here. An entry stored with an upper-case letter or a
    // trailing "/" would never match.
    std::string_view o = trim_blanks(origin);
    while (!o.empty() && o.back() == '/') o.remove_suffix(1);
    std::string normalised;
    normalised.reserve(o.size());
    for (char c : o) normalised.push_back(lower(c));
    for (const auto& entry : allowed_origins) {
        if (entry == normalised) return true;
    }
    return false;
}

void append_vary_origin(http::Fields& headers) {
    std::string next = "origin";
    auto it = headers.find("vary");
    if (it != headers.end()) {
        const std::string_view current(it->value().data(), it->value().size());
        // "Accept-Encoding" becomes "Accept-Encoding, origin"; a value with other than visible
        // ASCII is replaced by plain "origin".
        if (is_visible_ascii(current)) {
            if (vary_names_origin(current)) return;
            next = std::string(current) + ", origin";
        }
    }
    headers.set("vary", next);
}

http::Layer cors_layer(const ControlState& state) {
    auto cell = state.cors_origins;
    return http::make_layer([cell](http::Request& req, const http::Handler& next) -> asio::awaitable<http::Response> {
        // The shared pointer keeps this snapshot alive across the awaits, so a policy swapped in
        // meanwhile affects only later requests.
        std::shared_ptr<const CorsPolicy> policy = cell ? cell->load() : nullptr;
        if (!policy || policy->allowed_origins.empty()) {
            http::Response passed = co_await next(req);
            co_return passed;
        }
        auto origin = req.header(http::beast_http::field::origin);
        if (!origin || !is_visible_ascii(*origin)) {
            http::Response passed = co_await next(req);
            co_return passed;
        }
        // Copied before `next` runs, so the header written afterwards does not depend on the
        // request's own storage.
        const std::string echoed(*origin);
        const bool granted = origin_allowed(policy->allowed_origins, echoed);
        // Only an OPTIONS request that names a method is a preflight and stops here; a plain
        // OPTIONS goes on to the handler.
        if (req.method() == http::Verb::options && req.header("access-control-request-method")) {
            http::Response pre = http::Response::empty(http::Status::no_content);
            // Set for refused origins too, because a cache must not reuse one origin's answer for
            // another.
            append_vary_origin(pre.headers());
            if (granted) {
                pre.set_header("access-control-allow-origin", echoed);
                pre.set_header("access-control-allow-methods", kAllowMethods);
                // Header text with control bytes, such as a line break, would corrupt the response
                // head, so the header is left out.
                if (!net::has_control_bytes(policy->allowed_headers))
                    pre.set_header("access-control-allow-headers", policy->allowed_headers);
                pre.set_header("access-control-max-age", "600");
            }
            co_return pre;
        }
        // A refused origin still reaches the handler; it is the browser that withholds the answer
        // from the page when the grant is absent.
        http::Response resp = co_await next(req);
        append_vary_origin(resp.headers());
        if (granted) {
            resp.set_header("access-control-allow-origin", echoed);
            resp.set_header("access-control-expose-headers", "x-request-id");
        }
        co_return resp;
    });
}

}  // namespace zarvex::control
