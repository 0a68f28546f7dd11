#pragma once
// The spend bucket of a budget period at a given time.

#include <string>

#include "core/config/access_records.hpp"
#include "core/config/timestamp.hpp"

namespace zarvex::core::config {

// "%Y%m" (monthly) or "%Y%m%d" (daily) of the UTC date of `now`; "all" for total.
std::string budget_period_key(BudgetPeriod period, const Timestamp& now);

}  // namespace zarvex::core::config
