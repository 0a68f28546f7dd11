/*
 * Builds refusal values and turns them into HTTP responses with a JSON error body. An ApiError
 * starts in new_api_error, either directly or through coded, which attaches a code and sometimes a
 * param, and render_api_error later writes it out. The type member is not stored: it is worked out
 * from the status at rendering, so giving an error another status also changes the type the client
 * sees. The functions share no state and can be called in any order.
 */
#include "gateway/edge/api_error.hpp"

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/text/utf8.hpp"

namespace zarvex::gateway::edge {

ApiError new_api_error(std::uint16_t status, std::string_view message) {
    ApiError e;
    // The text is copied, so the error may outlive the view it was built from.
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
        // Statuses without their own case split here: 413 from request_too_large becomes
        // "invalid_request_error", while 500 from failed_to_build_response becomes "api_error".
        default: return status >= 400 && status <= 499 ? "invalid_request_error" : "api_error";
    }
}

net::http::Response render_api_error(ApiError error) {
    core::json::TextWriter w;
    // Two objects are opened, the outer one and the one under "error", so the two end_object calls
    // below must stay matched with them.
    w.begin_object().key("error").begin_object();
    w.key("code");
    if (error.code) w.string(*error.code); else w.null();
    w.key("message").string(error.message);
    w.key("param");
    if (error.param) w.string(*error.param); else w.null();
    w.key("type").string(error_type_for_status(error.status));
    w.end_object().end_object();
    // The text is moved out of the writer, so nothing may be written to it after this point.
    return net::http::Response::json(static_cast<net::http::Status>(error.status), std::move(w).text());
}

net::http::Response api_error(std::uint16_t status, std::string_view message) {
    return render_api_error(new_api_error(status, message));
}

namespace {

// A code or param passed here counts as present even when it is empty: client_request_refused with
// an empty param renders "param": "" and not null. Leaving param out is what yields null.
ApiError coded(std::uint16_t status, std::string_view code, std::string_view message,
               std::optional<std::string_view> param = std::nullopt) {
    ApiError e = new_api_error(status, message);
    e.code = std::string(code);
    if (param) e.param = std::string(*param);
    return e;
}

}  // namespace

ApiError plugin_block_to_api_error(const std::optional<std::string>& reason) {
    // The explicit view gives both branches one type without copying the reason; coded makes the
    // copy that the error keeps.
    return coded(400, "plugin_blocked", reason ? std::string_view(*reason) : "request blocked by plugin");
}

namespace api_errors {

ApiError invalid_json() { return coded(400, "invalid_json", "invalid json body"); }

ApiError missing_model() { return coded(400, "missing_required_parameter", "missing model field", "model"); }

ApiError invalid_content_type() { return coded(400, "invalid_content_type", "expected multipart/form-data body"); }

ApiError misplaced_multipart_delimiter() {
    return coded(400, "invalid_multipart_body", "multipart delimiter not at the start of a line");
}

ApiError repeated_model_field() { return coded(400, "invalid_multipart_body", "more than one model field", "model"); }

ApiError model_not_found(std::string_view model) {
    // The message carries the requested name as an excerpt, while the param is the fixed field
    // name "model".
    return coded(404, "model_not_found", fmt::format("no route for model '{}'", core::text::quoted_excerpt(model)),
                 "model");
}

ApiError route_has_no_targets() { return new_api_error(503, "route has no targets"); }

ApiError max_tokens_exceeded(std::string_view field, std::uint64_t limit) {
    // The field name serves twice, in the message and as the param: "max_tokens" with limit 4096
    // gives "max_tokens exceeds this model's output token limit of 4096" on param "max_tokens".
    return coded(400, "max_tokens_exceeded", fmt::format("{} exceeds this model's output token limit of {}", field, limit),
                 field);
}

ApiError no_target_selected() { return new_api_error(503, "no target selected"); }

ApiError client_request_refused(std::string_view code, std::string_view param, std::string_view message) {
    return coded(400, code, message, param);
}

ApiError response_withheld_by_guardrail(std::string_view rule) {
    return coded(403, "guardrail_blocked", fmt::format("response withheld by guardrail '{}'", rule));
}

ApiError response_withheld_by_plugin(const std::optional<std::string>& reason) {
    return coded(403, "plugin_blocked", reason ? std::string_view(*reason) : "response withheld by plugin");
}

ApiError upstream_read_failed(std::string_view text) { return new_api_error(502, text); }

ApiError upstream_answer_not_json() { return new_api_error(502, "upstream response is not valid JSON"); }

ApiError failed_to_build_response() { return new_api_error(500, "failed to build response"); }

ApiError request_too_large() {
    return coded(413, "request_too_large", "request body exceeds the configured max_body_bytes limit");
}

}  // namespace api_errors

}  // namespace zarvex::gateway::edge
