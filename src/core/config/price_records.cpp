/*
 * Ties the price and currency records to their configuration keys and converts amounts by way of
 * the base currency. Codes stay in the table as written and are normalised at each comparison. A
 * conversion looks up the rate of both currencies, so neither of them has to be the base.
 */
#include "core/config/price_records.hpp"

#include "core/text/whitespace.hpp"

namespace zarvex::core::config {
namespace {

using RatesCodec = MapCodec<F64, CurrencyRates>;

}  // namespace

const RecordDesc<ModelPriceConfig>& ModelPriceConfig::describe() {
    using R = ModelPriceConfig;
    static const RecordDesc<R> d{"ModelPriceConfig",
                                 {
                                     field<&R::model, void, required>("model"),
                                     field<&R::input_per_mtok>("input_per_mtok"),
                                     field<&R::output_per_mtok>("output_per_mtok"),
                                     field<&R::cached_input_per_mtok>("cached_input_per_mtok"),
                                     field<&R::currency>("currency"),
                                 }};
    return d;
}
const RecordDesc<CurrencyConfig>& CurrencyConfig::describe() {
    using R = CurrencyConfig;
    static const RecordDesc<R> d{"CurrencyConfig",
                                 {
                                     field<&R::base>("base"),
                                     field<&R::rates, RatesCodec>("rates"),
                                 }};
    return d;
}

std::string normalize_currency_code(std::string_view code) {
    std::string out(text::trim(code));
    // Only ASCII letters change, whatever the locale; other bytes pass through.
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::optional<double> rate_for_currency(const CurrencyConfig& currency, std::string_view code) {
    const std::string wanted = normalize_currency_code(code);
    // The base is settled before the table, so an entry for the base's own code is never used.
    if (wanted == normalize_currency_code(currency.base)) return 1.0;
    // A scan, because a map lookup would compare codes unnormalised. With "EUR" and "eur" both
    // present, "EUR" sorts first and wins.
    for (const auto& [k, rate] : currency.rates)
        if (normalize_currency_code(k) == wanted) return rate;
    return std::nullopt;
}

std::optional<double> convert_currency_amount(const CurrencyConfig& currency, double amount, std::string_view from,
                                              std::string_view to) {
    // Comes before the lookups, so a currency without a rate still converts to itself.
    if (normalize_currency_code(from) == normalize_currency_code(to)) return amount;
    const auto source = rate_for_currency(currency, from);
    if (!source) return std::nullopt;
    const auto target = rate_for_currency(currency, to);
    if (!target || *target == 0.0) return std::nullopt;
    // With rates EUR 1.1 and GBP 1.25, 100 EUR is 110 base units, hence 88 GBP.
    return amount * *source / *target;
}

}  // namespace zarvex::core::config
