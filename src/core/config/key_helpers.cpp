/*
 * Derives the key of a budget period from a UTC time, and picks the key pepper from the
 * configuration or else the environment.
 */
#include "core/config/key_helpers.hpp"

#include <ctime>


#include "core/env.hpp"

namespace zarvex::core::config {

std::string budget_period_key(BudgetPeriod period, const Timestamp& now) {
    if (period == BudgetPeriod::Total) return "all";
    const std::time_t t = static_cast<std::time_t>(now.seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // YYYYMM or YYYYMMDD, zero-padded.
    std::string key;
    auto put = [&key](int value, int width) {
        char digits[8];
        // Fills from the right, so 7 at width 2 becomes "07"; width must not exceed the buffer's
        // 8.
        for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
        key.append(digits, static_cast<std::size_t>(width));
    };
    put(tm.tm_year + 1900, 4);
    put(tm.tm_mon + 1, 2);
    // 5 March 2024 gives "202403" for Monthly and "20240305" otherwise.
    if (period != BudgetPeriod::Monthly) put(tm.tm_mday, 2);
    return key;
}

std::string key_pepper_from_env(const ServerConfig& server) {
    if (server.key_pepper) return *server.key_pepper;
    return env_var(kKeyPepperEnv).value_or(std::string());
}

}  // namespace zarvex::core::config
