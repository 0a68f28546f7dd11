#include "core/config/price_records.hpp"

namespace zarvex::core::config {
namespace {

using RatesCodec = MapCodec<F64, CurrencyRates>;

// Length of the UTF-8 sequence starting at s[i] and its code point; 0 on a bad sequence.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return n;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Start of the last code point that ends at `end` (exclusive).
std::size_t last_start(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

}  // namespace

std::string default_price_currency() { return "USD"; }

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
ZARVEX_DEFINE_LIST_OPS(ModelPriceConfig, model_prices, model_price_config, "model_prices")

const RecordDesc<CurrencyConfig>& CurrencyConfig::describe() {
    using R = CurrencyConfig;
    static const RecordDesc<R> d{"CurrencyConfig",
                                 {
                                     field<&R::base>("base"),
                                     field<&R::rates, RatesCodec>("rates"),
                                 }};
    return d;
}
CurrencyConfig default_currency_config() { return {}; }
ZARVEX_DEFINE_SECTION_OPS(CurrencyConfig, currency_config, "currency")

void write_currency_rates_json(json::TextWriter& w, const CurrencyRates& rates) {
    w.key("rates");
    (void)RatesCodec::write_text(w, rates);
}

std::string normalize_currency_code(std::string_view code) {
    std::size_t begin = 0;
    std::size_t end = code.size();
    char32_t cp = 0;
    while (begin < end) {
        const std::size_t n = decode_at(code, begin, cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    while (end > begin) {
        const std::size_t start = last_start(code, end);
        if (start < begin || decode_at(code, start, cp) != end - start || !is_white_space(cp)) break;
        end = start;
    }
    std::string out(code.substr(begin, end - begin));
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::optional<double> rate_for_currency(const CurrencyConfig& currency, std::string_view code) {
    const std::string wanted = normalize_currency_code(code);
    if (wanted == normalize_currency_code(currency.base)) return 1.0;
    for (const auto& [k, rate] : currency.rates)
        if (normalize_currency_code(k) == wanted) return rate;
    return std::nullopt;
}

std::optional<double> convert_currency_amount(const CurrencyConfig& currency, double amount, std::string_view from,
                                              std::string_view to) {
    if (normalize_currency_code(from) == normalize_currency_code(to)) return amount;
    const auto source = rate_for_currency(currency, from);
    if (!source) return std::nullopt;
    const auto target = rate_for_currency(currency, to);
    if (!target || *target == 0.0) return std::nullopt;
    return amount * *source / *target;
}

}  // namespace zarvex::core::config
