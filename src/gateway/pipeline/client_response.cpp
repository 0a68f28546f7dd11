/*
 * Builds a streamed response around a body already in memory, with the observer wrapped around the
 * stream. The observed request moves to the heap, its row supplies the routing headers, and the
 * wrapper then owns it.
 */
#include "gateway/pipeline/client_response.hpp"

#include <exception>
#include <utility>

#include "gateway/edge/api_error.hpp"
#include "gateway/edge/headers.hpp"
#include "gateway/edge/routing_headers.hpp"

namespace zarvex::gateway::pipeline {

net::http::Response build_client_response(std::string body, unsigned status, std::string_view content_type,
                                          ObservedRequest observed, std::optional<BodyTap> response_tap,
                                          telemetry::Span span) {
    try {
        // On the heap first: the routing headers view its row, which then stays in place.
        auto request = std::make_unique<ObservedRequest>(std::move(observed));
        const edge::RoutingHeaders routing = edge::routing_headers_from_row(request->row);
        // Must be read before `body` is moved: a 500-byte body declares 500, or no length when the
        // usage chunk is hidden.
        std::optional<std::uint64_t> length = body.size();
        if (request->hide_usage_chunk) length.reset();  // the relayed body is shorter
        auto wrapped = wrap_response_body(whole_body_stream(std::move(body)), std::move(request));
        wrapped->set_span(std::move(span));
        if (response_tap) wrapped->set_body_tap(std::move(*response_tap));
        auto response = net::http::Response::stream(static_cast<net::http::Status>(edge::client_status(status)),
                                                    std::move(wrapped), length);
        response.set_header("content-type", content_type);
        // The views in `routing` are still valid here, because `response` now owns the wrapper
        // that holds the row.
        edge::apply_routing_headers(routing, &response.headers());
        return response;
    } catch (const std::exception&) {
        // A standard exception from any step above becomes an error response instead of reaching
        // the caller.
        return edge::render_api_error(edge::failed_to_build_response_error());
    }
}

}  // namespace zarvex::gateway::pipeline
