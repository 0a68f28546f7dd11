/*
 * Completes every cache lookup with no response, leaving the request argument unread.
 */
#include "gateway/pipeline/policy_steps.hpp"

namespace zarvex::gateway {

boost::asio::awaitable<std::optional<net::http::Response>> lookup_cached_answer(JsonRequest&) {
    co_return std::nullopt;
}

}  // namespace zarvex::gateway
