#include "gateway/pipeline/json_request.hpp"

#include <utility>

#include "gateway/pipeline/api_error.hpp"

namespace zarvex::gateway {

boost::asio::awaitable<net::http::Response> proxy_json_request(GatewayState, net::http::Fields, net::http::BodyBytes,
                                                               std::string_view, telemetry::RequestContext*) {
    co_return render_api_error(ApiError{"this endpoint is not served yet", std::string("not_implemented"),
                                        std::nullopt, 501});
}

boost::asio::awaitable<net::http::Response> proxy_multipart_request(GatewayState, net::http::Fields,
                                                                    net::http::BodyBytes, std::string_view,
                                                                    telemetry::RequestContext*) {
    co_return render_api_error(ApiError{"audio uploads are not served yet", std::string("not_implemented"),
                                        std::nullopt, 501});
}

}  // namespace zarvex::gateway
