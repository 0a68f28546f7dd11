#pragma once
// The one refusal value of the data plane and its rendering: an OpenAI-style error body
// {"error": {"code", "message", "param", "type"}} whose type follows the status alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/auth/refusal.hpp"
#include "net/http/response.hpp"

namespace zarvex::gateway {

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

// `render_api_error` of a key or route check's refusal, with its code and param.
net::http::Response render_access_refusal(const AccessRefusal& refusal);

// `render_api_error` of an error without code and param.
net::http::Response api_error(std::uint16_t status, std::string_view message);

}  // namespace zarvex::gateway
