/*
 * Reports problems in a currency section and answers questions about its rates and codes.
 * Validation gathers messages instead of stopping at the first, so an empty list means no problem
 * was found. It tests codes as written, whereas the code list is built from normalised ones.
 */
#include "core/config/currency_checks.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "core/text/whitespace.hpp"

namespace zarvex::core::config {

std::vector<std::string> validate_currency(const CurrencyConfig& currency) {
    std::vector<std::string> out;
    if (text::is_blank(currency.base)) out.emplace_back("currency.base must not be empty");
    for (const auto& [code, rate] : currency.rates) {
        if (text::is_blank(code)) out.emplace_back("currency.rates has an empty currency code");
        // NaN and the infinities fail isfinite, and zero and negative rates fail the comparison.
        if (!(std::isfinite(rate) && rate > 0.0))
            out.push_back(
                fmt::format("currency.rates['{}'] must be a positive, finite rate (got {})", code, format_display_f64(rate)));
    }
    return out;
}

std::optional<double> currency_rate(const CurrencyConfig& currency, std::string_view code) {
    return rate_for_currency(currency, code);
}

std::vector<std::string> currency_codes(const CurrencyConfig& currency) {
    const std::string base = normalize_currency_code(currency.base);
    std::vector<std::string> codes;
    for (const auto& [code, rate] : currency.rates) {
        std::string n = normalize_currency_code(code);
        if (!n.empty() && n != base) codes.push_back(std::move(n));
    }
    std::sort(codes.begin(), codes.end());
    // unique drops only adjacent repeats, so the sort must come first; the base goes in afterwards
    // to stay in front.
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    codes.insert(codes.begin(), base);
    return codes;
}

}  // namespace zarvex::core::config
