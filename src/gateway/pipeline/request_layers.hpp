#pragma once
// The request layers every data-plane route runs in. Opened as the request comes in: the
// request span (made only for a span sink, trace export or the debug line), the request's
// context with that span current, the request id (the client's when valid, else a new one)
// and the body limit. Closed on the answer: a 413 of any handler becomes the JSON refusal,
// the id is echoed and the span finished with the status. The router opens them in a frame
// of its own around the handler; the JSON pipeline, for a body already at hand, in its own.

#include <cstddef>

#include "net/http/request.hpp"
#include "net/http/response.hpp"
#include "telemetry/span.hpp"
#include "telemetry/trace_context.hpp"

namespace zarvex::gateway::pipeline {

class RequestLayers {
public:
    RequestLayers(net::http::Request& req, std::size_t max_body);
    RequestLayers(const RequestLayers&) = delete;
    RequestLayers& operator=(const RequestLayers&) = delete;

    // Lives as long as the layers: the handler is given it by address.
    telemetry::RequestContext* context() { return &context_; }
    void close(net::http::Response& resp);

private:
    telemetry::Span span_;
    telemetry::RequestContext context_;
    telemetry::RequestId id_;
};

}  // namespace zarvex::gateway::pipeline
