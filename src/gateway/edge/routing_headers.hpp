#pragma once
// The routing headers of a proxied response: what it tells the client about the target
// that served it.

#include <string_view>

#include "gateway/request_log/request_log.hpp"
#include "net/http/request.hpp"

namespace zarvex::gateway::edge {

// What a response tells the client about the target that served it: views of texts that
// outlive the headers' setting (the row's, for one made from a row).
struct RoutingHeaders {
    std::string_view provider;
    std::string_view target;
    std::string_view model;
    std::string_view variant;
    bool cache_hit = false;
};

// Views of the row's texts: the row must stay where it is until the headers are set.
RoutingHeaders routing_headers_from_row(const request_log::RequestLogRow& row);

// Sets (replacing) "x-zarvex-provider", "-target", "-model" and "-variant" for each text
// that is not empty and is a valid header value (nothing below 0x20 but tab, no 0x7F),
// and always "x-zarvex-cache" ("HIT" or "MISS"). A null map is left alone.
void apply_routing_headers(const RoutingHeaders& values, net::http::Fields* headers);
// "content-type" `content_type`, then the same headers, added to a map that holds none of
// them yet (a response being built) in one piece, without looking for ones to replace.
void add_content_type_and_routing_headers(std::string_view content_type, const RoutingHeaders& values,
                                          net::http::Fields& headers);

}  // namespace zarvex::gateway::edge
