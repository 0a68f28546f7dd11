#pragma once
// The one refusal value of the data plane and its rendering: an OpenAI-style error body
// {"error": {"code", "message", "param", "type"}} whose type follows the status alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/response.hpp"

namespace zarvex::gateway::edge {

struct ApiError {
    std::string message;
    std::optional<std::string> code;   // one of the error catalogue's codes
    std::optional<std::string> param;  // the request field at fault
    std::uint16_t status = 500;

    bool operator==(const ApiError&) const = default;
};

// Status and message; no code, no param.
ApiError new_api_error(std::uint16_t status, std::string_view message);

// "invalid_request_error" for 400 and every other 4xx without its own type,
// "authentication_error" 401, "insufficient_quota" 402, "permission_error" 403,
// "not_found_error" 404, "rate_limit_error" 429, "overloaded_error" 502-504, else "api_error".
std::string_view error_type_for_status(std::uint16_t status);

// The response: the error's status, content type "application/json" and the compact body
// with all four members (absent code or param as null).
net::http::Response render_api_error(ApiError error);

// `render_api_error` of an error without code and param.
net::http::Response api_error(std::uint16_t status, std::string_view message);

// 400 "plugin_blocked": the reason when the decision has one (an empty one stays empty),
// else "request blocked by plugin".
ApiError plugin_block_to_api_error(const std::optional<std::string>& reason);

// The catalogue of the request pipeline's own refusals, one constructor per row; the
// refusals of authentication, key access, admission and policies come from their steps.
namespace api_errors {

// 400 "invalid_json": "invalid json body".
ApiError invalid_json();
// 400 "missing_required_parameter" on "model": "missing model field".
ApiError missing_model();
// 400 "invalid_content_type": "expected multipart/form-data body".
ApiError invalid_content_type();
// 400 "invalid_multipart_body": "multipart delimiter not at the start of a line".
ApiError misplaced_multipart_delimiter();
// 400 "invalid_multipart_body" on "model": "more than one model field".
ApiError repeated_model_field();
// 404 "model_not_found" on "model": "no route for model '{model}'", the name cut to its
// first 256 bytes (and "...") when longer.
ApiError model_not_found(std::string_view model);
// 503 without code: "route has no targets".
ApiError route_has_no_targets();
// 400 "max_tokens_exceeded" on the field: "{field} exceeds this model's output token limit of {limit}".
ApiError max_tokens_exceeded(std::string_view field, std::uint64_t limit);
// 503 without code: "no target selected".
ApiError no_target_selected();
// A refusal of request translation caused by the client's request: 400 with the
// translation's code ("role_capability_unsupported", "unsupported_content_part",
// "gemini_interactions_unsupported" on "messages"; "invalid_prompt_cache",
// "prompt_cache_unsupported" on "cache_control") and its explanation.
ApiError client_request_refused(std::string_view code, std::string_view param, std::string_view message);
// 403 "guardrail_blocked": "response withheld by guardrail '{rule}'".
ApiError response_withheld_by_guardrail(std::string_view rule);
// 403 "plugin_blocked": the reason, else "response withheld by plugin".
ApiError response_withheld_by_plugin(const std::optional<std::string>& reason);
// 502 without code: the text of a failed upstream body read.
ApiError upstream_read_failed(std::string_view text);
// 502 without code: "upstream response is not valid JSON" (a success answer the route
// would convert into the client's dialect).
ApiError upstream_answer_not_json();
// 500 without code: "failed to build response".
ApiError failed_to_build_response();
// 413 "request_too_large": "request body exceeds the configured max_body_bytes limit".
ApiError request_too_large();

}  // namespace api_errors

// Shorthand of the catalogue row used by the response builders.
inline ApiError failed_to_build_response_error() { return api_errors::failed_to_build_response(); }

}  // namespace zarvex::gateway::edge
