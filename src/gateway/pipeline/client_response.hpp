#pragma once
// The response a client receives from a provider's reply whose body is already whole in
// memory (the request pipeline); 500 "failed to build response" when it cannot be assembled.

#include <optional>
#include <string>
#include <string_view>

#include "gateway/pipeline/body_observer.hpp"
#include "net/http/response.hpp"
#include "telemetry/span.hpp"

namespace zarvex::gateway::pipeline {

// The whole reply: status (by `edge::client_status`), "content-type", the routing headers
// of `observed.row`, and the body as one chunk (moved, not copied) wrapped by the
// end-of-response observer, which also gets the span and calls `response_tap` once at the
// end of the body.
net::http::Response build_client_response(std::string body, unsigned status, std::string_view content_type,
                                          ObservedRequest observed, std::optional<BodyTap> response_tap = std::nullopt,
                                          telemetry::Span span = {});

}  // namespace zarvex::gateway::pipeline
