/*
 * Builds the JSON error responses of the gateway. Both entry points, one for a plain status and
 * message and one for an access refusal, fill an ApiError and hand it to the same renderer, so the
 * body has one shape whichever path produced it.
 */
#include "gateway/pipeline/api_error.hpp"

#include "core/json/writer.hpp"

namespace zarvex::gateway {

ApiError new_api_error(std::uint16_t status, std::string_view message) {
    ApiError e;
    e.message = std::string(message);
    e.status = status;
    return e;
}

std::string_view error_type_for_status(std::uint16_t status) {
    switch (status) {
        case 400: return "invalid_request_error";
        case 401: return "authentication_error";
        case 402: return "insufficient_quota";
        case 403: return "permission_error";
        case 404: return "not_found_error";
        case 429: return "rate_limit_error";
        case 502:
        case 503:
        case 504: return "overloaded_error";
        // Catches the codes without a case: 422 gives "invalid_request_error", while 500, 501 and
        // anything below 400 give "api_error".
        default: return status >= 400 && status <= 499 ? "invalid_request_error" : "api_error";
    }
}

net::http::Response render_api_error(ApiError error) {
    core::json::TextWriter w;
    w.begin_object().key("error").begin_object();
    w.key("code");
    // The key is already written, so each branch must write exactly one value.
    if (error.code) w.string(*error.code); else w.null();
    w.key("message").string(error.message);
    w.key("param");
    if (error.param) w.string(*error.param); else w.null();
    w.key("type").string(error_type_for_status(error.status));
    w.end_object().end_object();
    return net::http::Response::json(static_cast<net::http::Status>(error.status), std::move(w).text());
}

net::http::Response render_access_refusal(const AccessRefusal& refusal) {
    ApiError e = new_api_error(refusal.status, refusal.message);
    // Set only when present, since an empty string would render as "" instead of null.
    if (refusal.code) e.code = std::string(*refusal.code);
    if (refusal.param) e.param = std::string(*refusal.param);
    return render_api_error(std::move(e));
}

net::http::Response api_error(std::uint16_t status, std::string_view message) {
    return render_api_error(new_api_error(status, message));
}

}  // namespace zarvex::gateway
