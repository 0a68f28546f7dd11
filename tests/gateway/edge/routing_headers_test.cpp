// The routing headers a response carries, set from the request log row.

#include <gtest/gtest.h>

#include "gateway/edge/routing_headers.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::edge;
namespace http = zarvex::net::http;

namespace {

std::optional<std::string> header(const http::Fields& f, std::string_view name) {
    auto it = f.find(name);
    if (it == f.end()) return std::nullopt;
    return std::string(it->value().data(), it->value().size());
}

}  // namespace

TEST(RoutingHeaders, SetFromTheRowSkippingInvalidValues) {
    request_log::RequestLogRow row = request_log::new_request_log_row();
    row.provider = "open\nai";  // not a header value: left out
    row.target = "openai/gpt-4o";
    row.model = "gpt-4o";
    row.variant = "";
    http::Fields headers;
    headers.set("x-zarvex-provider", "stale");
    headers.set("x-zarvex-model", "stale");
    edge::apply_routing_headers(edge::routing_headers_from_row(row), &headers);
    EXPECT_EQ(header(headers, "x-zarvex-provider"), "stale");
    EXPECT_EQ(header(headers, "x-zarvex-target"), "openai/gpt-4o");
    EXPECT_EQ(header(headers, "x-zarvex-model"), "gpt-4o");
    EXPECT_EQ(header(headers, "x-zarvex-variant"), std::nullopt);
    EXPECT_EQ(header(headers, "x-zarvex-cache"), "MISS");

    row.cache_hit = true;
    row.variant = "v\x7f";
    row.provider = "p\tq";  // a tab is allowed
    edge::apply_routing_headers(edge::routing_headers_from_row(row), &headers);
    EXPECT_EQ(header(headers, "x-zarvex-cache"), "HIT");
    EXPECT_EQ(header(headers, "x-zarvex-variant"), std::nullopt);
    EXPECT_EQ(header(headers, "x-zarvex-provider"), "p\tq");
    edge::apply_routing_headers(edge::routing_headers_from_row(row), nullptr);  // no map: nothing happens
}
