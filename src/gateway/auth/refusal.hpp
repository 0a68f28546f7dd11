#pragma once
// A refusal decided by the key and route checks: the status, message, code and param of
// the data plane's error body. Every text is a fixed literal, so the value is trivially
// copied; the pipeline renders it as its API error.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarvex::gateway::auth {

struct AccessRefusal {
    std::uint16_t status = 403;
    std::string_view message;
    std::optional<std::string_view> code;
    std::optional<std::string_view> param;

    bool operator==(const AccessRefusal&) const = default;
};

}  // namespace zarvex::gateway::auth
