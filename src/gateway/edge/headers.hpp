#pragma once
// The header helpers of every endpoint: reading a request header as text, the check of a
// value this gateway sets, and the relay of a provider's reply still arriving (status and
// headers). It answers 500 "failed to build response" when that reply cannot be assembled.

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http/request.hpp"
#include "net/http/response.hpp"
#include "net/http_client/http_client.hpp"

namespace zarvex::gateway::edge {

// True when no byte is a control character other than tab (below 0x20, or 0x7F).
bool valid_header_value(std::string_view value);

// The header value as text when every byte is a tab or visible ASCII (0x20-0x7E); none
// when absent or holding any other byte. Not trimmed.
std::optional<std::string_view> header_value_str(std::optional<std::string_view> value);
// The first value of `name` in `headers`, through `header_value_str`.
std::optional<std::string_view> header_text(const net::http::Fields& headers, std::string_view name);

// A status from 100 to 999 as it is; anything else 502.
std::uint16_t client_status(unsigned upstream_status);

// The arriving reply: its status (by `client_status`) and headers less the hop-by-hop ones
// ("connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
// "trailer", "transfer-encoding", "upgrade", "content-length"), "content-type" defaulted to
// "application/json", then "x-zarvex-provider", "-target" and "-model" from the provider,
// target and model that served it (each only when its value is a valid header value, an
// empty one included); the body is relayed chunk by chunk, unobserved.
net::http::Response copy_upstream_headers(net::HttpResponse upstream, std::string_view provider,
                                          std::string_view target, std::string_view model);

}  // namespace zarvex::gateway::edge
