// The routing headers a response carries, set from the request log row.

#include <gtest/gtest.h>

#include "gateway/edge/routing_headers.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::edge;
namespace http = zarvex::net::http;

namespace {

// Copies the value out, so it stays valid when the map changes later. An absent header gives
// nullopt, which keeps it distinct from one that is present but empty.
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
    // Empty text counts as no value, so no variant header is added.
    row.variant = "";
    http::Fields headers;
    // Stale values show what a skipped header means: the provider's old value stays because the
    // new one is refused, while the model's is replaced.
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
    // Applied to the same map again: the cache header changes from MISS to HIT, and the provider,
    // now valid, finally replaces the stale text.
    edge::apply_routing_headers(edge::routing_headers_from_row(row), &headers);
    EXPECT_EQ(header(headers, "x-zarvex-cache"), "HIT");
    EXPECT_EQ(header(headers, "x-zarvex-variant"), std::nullopt);
    EXPECT_EQ(header(headers, "x-zarvex-provider"), "p\tq");
    edge::apply_routing_headers(edge::routing_headers_from_row(row), nullptr);  // no map: nothing happens
}

namespace {

// Every field of the map as it is stored and as lookups see it.
struct StoredField {
    // The raw field as it would be sent, with name, colon, value and line end, so differences in
    // spacing show up too.
    std::string line;
    std::string name;
    std::string value;
    // Beast's number for a known name such as content-type, and unknown for the x- names.
    boost::beast::http::field code;
    bool operator==(const StoredField&) const = default;
};

// Keeps the map's iteration order, so comparing two results also compares the order of the fields.
std::vector<StoredField> stored(const http::Fields& f) {
    std::vector<StoredField> out;
    for (const auto& field : f) {
        out.push_back({std::string(field.line()), std::string(field.name_string()), std::string(field.value()),
                       field.name()});
    }
    return out;
}

}  // namespace

// Added in one piece, the headers are stored and found exactly as when each is set by itself.
TEST(RoutingHeaders, AddedWithTheContentTypeAsWhenSetOneByOne) {
    struct Case {
        std::string content_type;
        RoutingHeaders values;
    };
    // One byte over the longest value a field may hold, to drive both ways of adding into
    // std::length_error.
    const std::string long_value(http::max_field_size + 1, 'a');
    const std::vector<Case> cases = {
        {"application/json", {"openai", "gpt-4o", "gpt-4o", "", false}},
        {"text/event-stream; charset=utf-8", {"p", "t", "m", "v", true}},
        {"", {"", "", "", "", false}},
        {" text/plain\t", {" padded ", "\ttabbed\t", "in\tside", "  ", true}},
        {"application/json", {"bad\nvalue", "t\x7f", "m\x01", "v", false}},
        {"application/json", {"p", long_value, "m", "", false}},
        {long_value, {"p", "t", "m", "", false}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The reference result: whatever setting the headers one by one gives, including a
        // refusal, is what the combined call must match.
        http::Fields one_by_one;
        bool refused_one_by_one = false;
        try {
            one_by_one.insert(boost::beast::http::field::content_type, c.content_type);
            edge::apply_routing_headers(c.values, &one_by_one);
        } catch (const std::length_error&) {
            refused_one_by_one = true;
        }
        http::Fields at_once;
        // Starts with an unrelated field, so the call is also seen to keep what is there and add
        // after it.
        at_once.insert("x-other", "kept first");
        bool refused_at_once = false;
        try {
            edge::add_content_type_and_routing_headers(c.content_type, c.values, at_once);
        } catch (const std::length_error&) {
            refused_at_once = true;
        }
        EXPECT_EQ(refused_at_once, refused_one_by_one) << "case " << i;
        // After a refusal just the fact of refusing is compared, not what either map holds by
        // then.
        if (refused_one_by_one) continue;
        std::vector<StoredField> expected = stored(one_by_one);
        // The reference map never had the unrelated field, so it is put in front here before the
        // lists are compared.
        expected.insert(expected.begin(), StoredField{"x-other: kept first\r\n", "x-other", "kept first",
                                                      boost::beast::http::field::unknown});
        EXPECT_EQ(stored(at_once), expected) << "case " << i;
        // stored walks the fields in order, whereas header searches by name without regard to
        // case. Checking both shows that the added fields can be found as well as listed.
        for (std::string_view name : {"content-type", "Content-Type", "x-zarvex-provider", "x-zarvex-target",
                                      "x-zarvex-model", "x-zarvex-variant", "X-Zarvex-Cache"}) {
            EXPECT_EQ(header(at_once, name), header(one_by_one, name)) << "case " << i << " " << name;
        }
        EXPECT_EQ(at_once.count(boost::beast::http::field::content_type),
                  one_by_one.count(boost::beast::http::field::content_type));
    }
}
