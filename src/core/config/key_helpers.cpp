#include "core/config/key_helpers.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/env.hpp"

namespace zarvex::core::config {

std::string budget_period_key(BudgetPeriod period, const Timestamp& now) {
    if (period == BudgetPeriod::Total) return "all";
    const std::time_t t = static_cast<std::time_t>(now.seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    if (period == BudgetPeriod::Monthly) return fmt::format("{:04}{:02}", tm.tm_year + 1900, tm.tm_mon + 1);
    return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string key_pepper_from_env(const ServerConfig& server) {
    if (server.key_pepper) return *server.key_pepper;
    return env_var(kKeyPepperEnv).value_or(std::string());
}

}  // namespace zarvex::core::config
