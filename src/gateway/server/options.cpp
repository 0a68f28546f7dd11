#include "gateway/server/options.hpp"

#include <algorithm>

namespace zarvex::gateway::server {

std::optional<std::string> snapshot_token(const Args& args) {
    if (args.internal_token) return args.internal_token;
    return args.admin_token;
}

std::chrono::seconds snapshot_poll_interval(const Args& args) {
    // A value beyond what a duration holds is as good as "never"; clamp instead of wrapping.
    constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(std::chrono::seconds::max().count()) / 1000;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::clamp<std::uint64_t>(args.snapshot_poll_secs, 1, max_secs)));
}

}  // namespace zarvex::gateway::server
