#pragma once
// The currency section: its problems, the rate of a code, the codes it offers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/price_records.hpp"

namespace zarvex::core::config {

// A blank base; per row, a blank code and a rate that is not positive and finite.
std::vector<std::string> validate_currency(const CurrencyConfig& currency);

// 1.0 for the base (by normalised code), else the first matching row's rate, else none.
std::optional<double> currency_rate(const CurrencyConfig& currency, std::string_view code);

// The normalised base, then the other normalised codes sorted and without repeats.
std::vector<std::string> currency_codes(const CurrencyConfig& currency);

}  // namespace zarvex::core::config
