#pragma once
// Model prices (`model_prices`) and the currency table (`currency`), with the conversion
// of an amount between currencies.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/codec.hpp"

namespace zarvex::core::config {

struct ModelPriceConfig {
    std::string model;  // required
    double input_per_mtok = 0.0;
    double output_per_mtok = 0.0;
    std::optional<double> cached_input_per_mtok;  // none: cached input is priced at input_per_mtok
    std::string currency = "USD";

    static const RecordDesc<ModelPriceConfig>& describe();
    bool operator==(const ModelPriceConfig&) const = default;
};

// Rates by code as written. Held sorted so that lookups and both writers give the same
// result on every run.
using CurrencyRates = std::map<std::string, double>;

struct CurrencyConfig {
    std::string base = "USD";
    CurrencyRates rates;  // base units per unit of the currency

    static const RecordDesc<CurrencyConfig>& describe();
    bool operator==(const CurrencyConfig&) const = default;
};

// White space (Unicode White_Space) trimmed at both ends, then ASCII a-z as A-Z.
std::string normalize_currency_code(std::string_view code);
// 1.0 for the base; else the rate of the first entry, in byte order of the codes as
// written, whose normalised code matches; else none.
std::optional<double> rate_for_currency(const CurrencyConfig& currency, std::string_view code);
// `amount` from one currency to another: unchanged for the same normalised code, else
// amount × source rate ÷ target rate; none when a rate is unknown or the target's is 0.
std::optional<double> convert_currency_amount(const CurrencyConfig& currency, double amount, std::string_view from,
                                              std::string_view to);

}  // namespace zarvex::core::config
