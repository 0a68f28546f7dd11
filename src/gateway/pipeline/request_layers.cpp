/*
 * Opens span, context, request id and body limit in the constructor, and settles the finished
 * response against them in close.
 */
#include "gateway/pipeline/request_layers.hpp"

#include "gateway/edge/api_error.hpp"

namespace zarvex::gateway::pipeline {

namespace http = net::http;

namespace {

telemetry::Span request_span(http::Request& req) {
    // Without a sink or trace export the span only serves the debug line at its end.
    if (telemetry::spans_observed() || telemetry::gateway_trace_debug_enabled()) {
        return telemetry::make_request_span(req.method_name(), req.path(),
                                            static_cast<const http::Request&>(req).headers());
    }
    return telemetry::Span();
}

}  // namespace

// context_ is built from span_, so span_ has to stay declared before it in the class.
RequestLayers::RequestLayers(http::Request& req, std::size_t max_body) : span_(request_span(req)), context_(span_) {
    telemetry::assign_request_id(req.headers(), id_);
    req.set_body_limit(max_body);
}

void RequestLayers::close(http::Response& resp) {
    // The replacement discards the handler's whole response, headers included, so it must come
    // before the id is echoed and the status read.
    if (resp.status() == http::Status::payload_too_large)
        resp = edge::render_api_error(edge::api_errors::request_too_large());
    telemetry::echo_request_id(id_.view(), resp.headers());
    telemetry::finish_request_span(span_, static_cast<std::uint16_t>(resp.status_code()));
}

}  // namespace zarvex::gateway::pipeline
