#pragma once
// Budget buckets and the virtual-key pepper.

#include <string>

#include "core/config/access_records.hpp"
#include "core/config/server_records.hpp"
#include "core/config/timestamp.hpp"

namespace zarvex::core::config {

inline constexpr const char* kKeyPepperEnv = "ZARVEX_KEY_PEPPER";

// "%Y%m" (monthly) or "%Y%m%d" (daily) of the UTC date of `now`; "all" for total.
std::string budget_period_key(BudgetPeriod period, const Timestamp& now);

// The server section's key_pepper when set (an empty text included), else
// ZARVEX_KEY_PEPPER when set, else the empty text.
std::string key_pepper_from_env(const ServerConfig& server);

}  // namespace zarvex::core::config
