#include "core/config/budget_period_key.hpp"

#include <chrono>

namespace zarvex::core::config {

std::string budget_period_key(BudgetPeriod period, const Timestamp& now) {
    if (period == BudgetPeriod::Total) return "all";
    // The UTC date by arithmetic: gmtime_r costs ten times as much, on every admitted request.
    const std::chrono::year_month_day date{
        std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{now.seconds}})};
    // YYYYMM or YYYYMMDD, zero-padded.
    std::string key;
    auto put = [&key](int value, int width) {
        char digits[8];
        for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
        key.append(digits, static_cast<std::size_t>(width));
    };
    key.reserve(8);
    put(static_cast<int>(date.year()), 4);
    put(static_cast<int>(static_cast<unsigned>(date.month())), 2);
    if (period != BudgetPeriod::Monthly) put(static_cast<int>(static_cast<unsigned>(date.day())), 2);
    return key;
}

}  // namespace zarvex::core::config
