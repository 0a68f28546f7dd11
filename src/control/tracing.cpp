/*
 * Wraps a request in one span and, once the handler has answered, records its status and latency
 * under the same route and method names that the span was opened with. The layer copies the
 * metrics handle out of the control state and keeps no reference to the state itself.
 */
#include "control/tracing.hpp"

#include "telemetry/span.hpp"

namespace zarvex::control {

namespace http = net::http;
namespace asio = boost::asio;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    // Without this return a negative difference would turn into a huge unsigned number. Truncation
    // makes 1999 microseconds count as 1.
    if (end <= start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

http::Layer trace_request(const ControlState& state) {
    auto metrics = state.metrics;
    return http::make_layer([metrics](http::Request& req, const http::Handler& next) -> asio::awaitable<http::Response> {
        // Owned strings, because both names are needed again after `next` has had the request.
        const std::string route = req.route_pattern().empty() ? std::string("unmatched") : std::string(req.route_pattern());
        const std::string method(req.method_name());
        // A trace of its own: no trace context is read from the request.
        telemetry::RequestContext root;
        telemetry::Span span = telemetry::start_control_request_span(root, route, method);
        // Must come before `next`, so that handlers find this span's context on the request.
        req.set_extension(telemetry::RequestContext(span));
        const auto start = std::chrono::steady_clock::now();
        http::Response resp = co_await next(req);
        const auto status = static_cast<std::uint16_t>(resp.status_code());
        span.record("http.response.status_code", static_cast<std::int64_t>(status));
        telemetry::record_control_request(metrics.get(), route, method, status,
                                          elapsed_ms(start, std::chrono::steady_clock::now()));
        span.end();
        co_return resp;
    });
}

}  // namespace zarvex::control
