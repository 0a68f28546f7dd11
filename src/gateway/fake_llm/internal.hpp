#pragma once
// Helpers of the fake operations: the error answer {"error": {"code", "message", "param",
// "type"}} (members in that order, the type taken from the status, as every data-plane
// refusal) and reading request members.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http/response.hpp"

namespace zarvex::gateway::fake_llm {

// The data plane's refusal (`render_api_error`).
net::http::Response refusal(std::uint16_t status, std::string_view message,
                            std::optional<std::string_view> code = std::nullopt,
                            std::optional<std::string_view> param = std::nullopt);

// 400 with the code "missing_required_parameter" and the given param.
inline net::http::Response missing_parameter(std::string_view message, std::string_view param) {
    return refusal(400, message, "missing_required_parameter", param);
}

// A JSON integer that is zero or more (2.0 and "3" are not).
inline std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace zarvex::gateway::fake_llm
