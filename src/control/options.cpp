/*
 * Picks the internal token when one is present, otherwise the admin token, if any.
 */
#include "control/options.hpp"

namespace zarvex::control {

std::optional<std::string> internal_channel_token(const ControlArgs& args) {
    if (args.internal_token) return args.internal_token;
    return args.admin_token;
}

}  // namespace zarvex::control
