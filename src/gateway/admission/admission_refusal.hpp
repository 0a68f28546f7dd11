#pragma once
// The refusals of the admission checks, in the form the pipeline renders as its API error.

#include <cstdint>
#include <optional>
#include <string>

#include "gateway/policy/policy_refusal.hpp"

namespace zarvex::gateway::admission {

inline policy::PolicyRefusal admission_refusal(std::uint16_t status, std::string code, std::string message,
                                               std::optional<std::string> param = std::nullopt) {
    policy::PolicyRefusal refusal;
    refusal.status = status;
    refusal.code = std::move(code);
    refusal.message = std::move(message);
    refusal.param = std::move(param);
    return refusal;
}

}  // namespace zarvex::gateway::admission
