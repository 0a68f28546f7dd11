#pragma once
// The routing headers of a proxied response: what it tells the client about the target
// that served it.

#include <string>

#include "gateway/request_log/request_log.hpp"
#include "net/http/request.hpp"

namespace zarvex::gateway::edge {

// What a response tells the client about the target that served it, copied from the row.
struct RoutingHeaders {
    std::string provider;
    std::string target;
    std::string model;
    std::string variant;
    bool cache_hit = false;
};

RoutingHeaders routing_headers_from_row(const RequestLogRow& row);

// Sets (replacing) "x-zarvex-provider", "-target", "-model" and "-variant" for each text
// that is not empty and is a valid header value (nothing below 0x20 but tab, no 0x7F),
// and always "x-zarvex-cache" ("HIT" or "MISS"). A null map is left alone.
void apply_routing_headers(const RoutingHeaders& values, net::http::Fields* headers);
// The same headers added to a map that holds none of them yet (a response being built),
// without looking for ones to replace.
void add_routing_headers(const RoutingHeaders& values, net::http::Fields& headers);

}  // namespace zarvex::gateway::edge
