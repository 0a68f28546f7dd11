/*
 * Turns a strategy into its configuration name through the enum codec.
 */
#include "core/config/balancing_strategy.hpp"

namespace zarvex::core::config {

std::string_view balancing_strategy_name(BalancingStrategy s) { return EnumCodec<BalancingStrategy>::text(s); }

}  // namespace zarvex::core::config
