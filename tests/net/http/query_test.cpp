/*
 * Pins how a query string becomes decoded pairs and then typed values or an error message.
 * parse_query_pairs is checked alone on its raw output. extract_query runs over a table of queries
 * against one shared field list, then one query with a value of each kind is read back through the
 * typed getters. Last comes the 400 answer that query_rejection builds around such a message.
 */
#include <gtest/gtest.h>

#include "net/http/query.hpp"

namespace zarvex::net::http {
namespace {

TEST(HttpQuery, FormDecoding) {
    // The "&&" gives no pair, so six remain. A "+" turns into a space but an escaped one stays a
    // plus: "a+b%2Bc" comes out as "a b+c".
    auto pairs = parse_query_pairs("model=a+b%2Bc&&empty=&flag&x=%E2%82%AC&bad=%ZZ&lossy=%FF");
    ASSERT_EQ(pairs.size(), 6u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"model", "a b+c"}));
    EXPECT_EQ(pairs[1].second, "");
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"flag", ""}));
    EXPECT_EQ(pairs[3].second, "\xE2\x82\xAC");
    // An escape without hex digits is kept as written rather than refused.
    EXPECT_EQ(pairs[4].second, "%ZZ");
    // The lone byte 0xFF is not UTF-8, so it comes out as U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(pairs[5].second, "\xEF\xBF\xBD");
}

TEST(HttpQuery, Extraction) {
    const QueryField fields[] = {
        {"model", QueryKind::String, true},
        {"limit", QueryKind::Unsigned, false},
        {"offset", QueryKind::Integer, false},
        {"ratio", QueryKind::Float, false},
        {"stream", QueryKind::Boolean, false},
    };
    struct Case {
        std::optional<std::string_view> query;
        std::string error;  // empty: accepted
    };
    // Errors follow the order of the query: with both a bad limit and a repeated model, whichever
    // comes first is reported. Repeats of a name outside the field list pass. The long numbers sit
    // at the edges of 64 bits: 2^64 is one too large for limit, and -2^63 is the lowest offset
    // taken.
    const Case cases[] = {
        {"model=a", ""},
        {"model=", ""},
        {"model=a&other=1&other=2", ""},
        {std::nullopt, "missing field `model`"},
        {"", "missing field `model`"},
        {"limit=1", "missing field `model`"},
        {"model=a&model=b", "duplicate field `model`"},
        {"limit=x&model=a&model=b", "invalid digit found in string"},
        {"model=a&model=b&limit=x", "duplicate field `model`"},
        {"model=a&limit=-1", "invalid digit found in string"},
        {"model=a&limit=", "cannot parse integer from empty string"},
        {"model=a&limit=%2B5", ""},
        {"model=a&limit=+5", "invalid digit found in string"},  // "+" is a space
        {"model=a&limit=18446744073709551616", "number too large to fit in target type"},
        {"model=a&offset=-9223372036854775808", ""},
        {"model=a&offset=-9223372036854775809", "number too small to fit in target type"},
        {"model=a&offset=1.5", "invalid digit found in string"},
        {"model=a&offset=%201", "invalid digit found in string"},
        {"model=a&ratio=0.25", ""},
        {"model=a&ratio=1e3", ""},
        {"model=a&ratio=0x10", "invalid float literal"},
        {"model=a&ratio=abc", "invalid float literal"},
        {"model=a&stream=true", ""},
        {"model=a&stream=1", "provided string was not `true` or `false`"},
        {"model=a&stream=True", "provided string was not `true` or `false`"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.query ? std::string(*tc.query) : "<none>");
        auto r = extract_query(tc.query, fields);
        if (tc.error.empty()) {
            EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), tc.error);
        }
    }
    // The bare "junk" is not in the field list and must not fail the extraction.
    auto ok = extract_query("model=gpt+4o&limit=10&offset=-3&ratio=0.5&stream=false&junk", fields);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->string("model"), "gpt 4o");
    EXPECT_EQ(ok->unsigned_integer("limit"), 10u);
    EXPECT_EQ(ok->integer("offset"), -3);
    EXPECT_EQ(ok->number("ratio"), 0.5);
    EXPECT_EQ(ok->boolean("stream"), false);

    auto res = query_rejection("missing field `model`");
    EXPECT_EQ(res.status_code(), 400u);
    EXPECT_EQ(res.body(), "Failed to deserialize query string: missing field `model`");
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace zarvex::net::http
