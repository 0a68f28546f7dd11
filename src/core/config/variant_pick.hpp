#pragma once
// The weighted choice of a route's first variant and the order its variants are tried in.

#include <cstddef>
#include <optional>
#include <vector>

#include "core/config/route_records.hpp"

namespace zarvex::core::config {

// The variant for a fraction x (normally in [0, 1)): each weight counts as at least 1, x is
// clamped to [0, 1] (NaN as 0), and the variant is the first whose running weight sum
// exceeds min(trunc(x × total), total − 1). None without variants.
std::optional<std::size_t> pick_weighted_index(const std::vector<Variant>& variants, double x);

// The variant indices: `first` (when it is one) and then every other in order.
std::vector<std::size_t> variant_order(const std::vector<Variant>& variants, std::optional<std::size_t> first);

}  // namespace zarvex::core::config
