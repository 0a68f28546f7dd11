#pragma once
// The two builders of the response a client receives from a provider's reply:
// `build_client_response` for a body already whole in memory (the request pipeline), and
// `copy_upstream_headers` for a reply still arriving (stored-response lifecycle calls).
// Both answer 500 "failed to build response" when the response cannot be assembled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/pipeline/body_observer.hpp"
#include "gateway/responses/response_registry.hpp"
#include "net/http/response.hpp"
#include "net/http_client/http_client.hpp"
#include "telemetry/span.hpp"

namespace zarvex::gateway {

// A status from 100 to 999 as it is; anything else 502.
std::uint16_t client_status(unsigned upstream_status);

// The whole reply: status (by `client_status`), "content-type", the routing headers of
// `observed.row`, and the body as one chunk (moved, not copied) wrapped by the
// end-of-response observer, which also gets the span and calls `response_tap` once at the
// end of the body.
net::http::Response build_client_response(std::string body, unsigned status, std::string_view content_type,
                                          ObservedRequest observed, std::optional<BodyTap> response_tap = std::nullopt,
                                          telemetry::Span span = {});

// The arriving reply: its status (by `client_status`) and headers less the hop-by-hop ones
// ("connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
// "trailer", "transfer-encoding", "upgrade", "content-length"), "content-type" defaulted to
// "application/json", then "x-zarvex-provider", "-target" and "-model" from the origin
// (each only when its value is a valid header value, an empty one included); the body is
// relayed chunk by chunk, unobserved.
net::http::Response copy_upstream_headers(net::HttpResponse upstream, const ResponseOrigin& origin);

}  // namespace zarvex::gateway
