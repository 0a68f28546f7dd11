#pragma once
// A refusal made by a content policy: what the pipeline renders as its API error body.

#include <cstdint>
#include <optional>
#include <string>

namespace zarvex::gateway::policy {

struct PolicyRefusal {
    std::uint16_t status = 400;
    std::string code;
    std::string message;
    std::optional<std::string> param;

    bool operator==(const PolicyRefusal&) const = default;
};

}  // namespace zarvex::gateway::policy
