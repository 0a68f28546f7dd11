/*
 * Maps a fraction to a variant by weight and lists the order for trying the variants.
 */
#include "core/config/variant_pick.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zarvex::core::config {

std::optional<std::size_t> pick_weighted_index(const std::vector<Variant>& variants, double x) {
    if (variants.empty()) return std::nullopt;
    std::uint64_t total = 0;
    // Weights 0 and 3 count as 1 and 3, total 4; x = 0.5 gives t = 2, and the sums 1 and 4 pick
    // index 1.
    for (const Variant& v : variants) total += std::max<std::uint32_t>(v.weight, 1);
    const double f = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
    const double scaled = f * static_cast<double>(total);
    std::uint64_t t = scaled >= static_cast<double>(total) ? total : static_cast<std::uint64_t>(scaled);
    // x = 1 gives t = total, which no sum exceeds; the cap selects the last variant.
    t = std::min(t, total - 1);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        sum += std::max<std::uint32_t>(variants[i].weight, 1);
        if (sum > t) return i;
    }
    return variants.size() - 1;
}

std::vector<std::size_t> variant_order(const std::vector<Variant>& variants, std::optional<std::size_t> first) {
    std::vector<std::size_t> order;
    order.reserve(variants.size());
    const bool valid = first && *first < variants.size();
    if (valid) order.push_back(*first);
    // With three variants, first = 1 gives 1, 0, 2; an absent or out-of-range first gives 0, 1, 2.
    for (std::size_t i = 0; i < variants.size(); ++i)
        if (!valid || i != *first) order.push_back(i);
    return order;
}

}  // namespace zarvex::core::config
