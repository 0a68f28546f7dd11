#include "gateway/pipeline/policy_steps.hpp"

namespace zarvex::gateway {

boost::asio::awaitable<std::optional<ApiError>> run_request_policy_steps(JsonRequest&) { co_return std::nullopt; }

std::optional<ApiError> run_streaming_refusals(JsonRequest&, ResponseSideSteps&) { return std::nullopt; }

boost::asio::awaitable<std::optional<net::http::Response>> lookup_cached_answer(JsonRequest&) {
    co_return std::nullopt;
}

}  // namespace zarvex::gateway
