#include "gateway/edge/routing_headers.hpp"

#include "gateway/edge/headers.hpp"

namespace zarvex::gateway::edge {
namespace {

// Sets one of this gateway's own headers, none of whose names is a standard field name:
// replacing any of that name, or added to a map known to hold none.
void set_own_header(net::http::Fields& headers, std::string_view name, std::string_view value, bool replace) {
    if (replace) {
        headers.set(boost::beast::string_view(name.data(), name.size()), boost::beast::string_view(value.data(), value.size()));
    } else {
        headers.insert(boost::beast::http::field::unknown, boost::beast::string_view(name.data(), name.size()),
                       boost::beast::string_view(value.data(), value.size()));
    }
}

void set_if_valid(net::http::Fields& headers, std::string_view name, std::string_view value, bool replace) {
    if (!value.empty() && valid_header_value(value)) set_own_header(headers, name, value, replace);
}

void put_routing_headers(const RoutingHeaders& values, net::http::Fields& headers, bool replace) {
    set_if_valid(headers, "x-zarvex-provider", values.provider, replace);
    set_if_valid(headers, "x-zarvex-target", values.target, replace);
    set_if_valid(headers, "x-zarvex-model", values.model, replace);
    set_if_valid(headers, "x-zarvex-variant", values.variant, replace);
    set_own_header(headers, "x-zarvex-cache", values.cache_hit ? "HIT" : "MISS", replace);
}

}  // namespace

RoutingHeaders routing_headers_from_row(const request_log::RequestLogRow& row) {
    return RoutingHeaders{row.provider, row.target, row.model, row.variant, row.cache_hit};
}

void apply_routing_headers(const RoutingHeaders& values, net::http::Fields* headers) {
    if (headers) put_routing_headers(values, *headers, true);
}

void add_routing_headers(const RoutingHeaders& values, net::http::Fields& headers) {
    put_routing_headers(values, headers, false);
}

}  // namespace zarvex::gateway::edge
