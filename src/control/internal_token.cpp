/*
 * Builds the control plane's JSON errors and checks bearer tokens on requests. The layer from
 * require_internal_token extracts the presented token, compares it with the expected one and
 * either answers 401 or passes the request to the next handler.
 */
#include "control/internal_token.hpp"

#include "core/json/writer.hpp"

namespace zarvex::control {

namespace http = net::http;
namespace asio = boost::asio;

// A null `problems` leaves the member out, while a pointer to an empty list still writes
// "problems":[].
std::string error_body(std::string_view message, const std::vector<std::string>* problems) {
    core::json::TextWriter w;
    w.begin_object().key("error").begin_object();
    w.key("message").string(message);
    if (problems) {
        w.key("problems").begin_array();
        for (const auto& p : *problems) w.string(p);
        w.end_array();
    }
    w.end_object().end_object();
    return std::move(w).text();
}

http::Response error_response(http::Status status, std::string_view message, const std::vector<std::string>* problems) {
    return http::Response::json(status, error_body(message, problems));
}

bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

// The result is a view into the request's header, so it must not outlive `req`. The scheme is
// matched exactly: "Bearer abc" gives "abc", "bearer abc" gives an empty view.
std::string_view presented_bearer_token(const http::Request& req) {
    auto value = req.header(http::beast_http::field::authorization);
    if (!value || !is_visible_ascii(*value)) return {};
    constexpr std::string_view scheme = "Bearer ";
    if (value->size() < scheme.size() || value->substr(0, scheme.size()) != scheme) return {};
    return value->substr(scheme.size());
}

namespace {

// Keeps the compiler from seeing through a value (and so from adding an early exit).
inline unsigned char barrier(unsigned char v) {
    asm volatile("" : "+r"(v));
    return v;
}

}  // namespace

bool tokens_match(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size()) return false;
    unsigned char same = 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // `same` stays 1 only while each byte matches: for "abc" against "abd" the values are 1,
        // 1, 0, and a 0 can never turn back to 1.
        const unsigned char eq = static_cast<unsigned char>(presented[i] == expected[i]);
        same = static_cast<unsigned char>(same & barrier(eq));
    }
    return barrier(same) == 1;
}

http::Layer require_internal_token(const ControlState& state) {
    // The token is chosen once, when the layer is built, and the captured pointer keeps the string
    // alive for as long as the layer exists.
    std::shared_ptr<const std::string> expected = state.internal_token ? state.internal_token : state.admin_token;
    return http::make_layer([expected](http::Request& req, const http::Handler& next) -> asio::awaitable<http::Response> {
        // A request without a usable header presents an empty token, which fails the length check
        // against a non-empty one. `next` is not called on refusal.
        if (expected && !tokens_match(presented_bearer_token(req), *expected))
            co_return error_response(http::Status::unauthorized, "missing or invalid internal token");
        http::Response resp = co_await next(req);
        co_return resp;
    });
}

}  // namespace zarvex::control
