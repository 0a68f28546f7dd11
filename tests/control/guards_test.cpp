// The pure pieces of the control plane's guards: token comparison, the open-mode decision,
// CORS origin matching and the vary header.

#include <gtest/gtest.h>

#include "control/cors.hpp"
#include "control/internal_token.hpp"
#include "control/open_mode.hpp"

namespace {

using namespace zarvex::control;
using zarvex::net::SocketAddr;

// Dereferences the parse result unchecked, so the text must be a valid address with a port, and
// IPv6 needs brackets.
SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

// The unequal pairs differ in the last byte, in the first byte and in length. Two empty strings
// count as equal.
TEST(TokensMatch, ComparesLengthThenEveryByte) {
    EXPECT_TRUE(tokens_match("secret", "secret"));
    EXPECT_FALSE(tokens_match("secreT", "secret"));
    EXPECT_FALSE(tokens_match("Secret", "secret"));
    EXPECT_FALSE(tokens_match("secret!", "secret"));
    EXPECT_FALSE(tokens_match("", "secret"));
    EXPECT_TRUE(tokens_match("", ""));
}

TEST(ErrorBody, IsCompactWithMembersSorted) {
    EXPECT_EQ(error_body("missing or invalid internal token"),
              R"({"error":{"message":"missing or invalid internal token"}})");
    // The length is 21 bytes up to the text, 33 for the text and 3 to close, so 57: no whitespace
    // and no trailing newline.
    EXPECT_EQ(error_body("missing or invalid internal token").size(), 57u);
    // Problems are passed by pointer, and without one the member is left out, as above. The quotes
    // in the second entry have to come out escaped.
    const std::vector<std::string> problems = {"a", "b \"q\""};
    EXPECT_EQ(error_body("config failed validation", &problems),
              R"({"error":{"message":"config failed validation","problems":["a","b \"q\""]}})");
}

TEST(OpenMode, LoopbackTest) {
    struct Case {
        const char* addr;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1:1", true},  {"127.5.6.7:1", true},   {"[::1]:1", true},          {"0.0.0.0:1", false},
        {"[::]:1", false},      {"10.0.0.1:1", false},   {"[::ffff:127.0.0.1]:1", false},
        {"128.0.0.1:1", false}, {"[::2]:1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback(addr(c.addr)), c.loopback) << c.addr;
}

// The rows fix the precedence: an admin token decides first, then listeners that are all loopback,
// and only then the explicit permission. An empty listener list counts as loopback. A refusal
// names the first listener that is not loopback, so a loopback one ahead of it is passed over.
TEST(OpenMode, DecisionTable) {
    struct Case {
        bool admin;
        std::vector<const char*> listeners;
        bool allow;
        std::optional<OpenModeDecision> decision;  // none: refused
        const char* refused_addr;
    };
    const Case cases[] = {
        {true, {"0.0.0.0:4001"}, false, OpenModeDecision::AdminTokenSet, ""},
        {true, {"0.0.0.0:4001"}, true, OpenModeDecision::AdminTokenSet, ""},
        {false, {"127.0.0.1:4001"}, false, OpenModeDecision::LoopbackOnly, ""},
        {false, {"127.0.0.1:4001"}, true, OpenModeDecision::LoopbackOnly, ""},
        {false, {}, false, OpenModeDecision::LoopbackOnly, ""},
        {false, {"0.0.0.0:4001", "127.0.0.1:4002"}, true, OpenModeDecision::OpenAcknowledged, ""},
        {false, {"0.0.0.0:4001"}, false, std::nullopt, "0.0.0.0:4001"},
        {false, {"127.0.0.1:4001", "0.0.0.0:4002"}, false, std::nullopt, "0.0.0.0:4002"},
        {false, {"[::]:4001", "0.0.0.0:4002"}, false, std::nullopt, "[::]:4001"},
    };
    for (const auto& c : cases) {
        std::vector<SocketAddr> ls;
        for (const char* l : c.listeners) ls.push_back(addr(l));
        auto got = check_open_mode(c.admin, ls, c.allow);
        if (c.decision) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, *c.decision);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().display(), "config error: " + open_mode_refusal_text(addr(c.refused_addr)));
            // The check before this takes its expected text from the same function that words the
            // refusal, so this one pins part of the sentence itself, including the address.
            EXPECT_NE(got.error().display().find(std::string("— and ") + c.refused_addr + " is not a loopback"),
                      std::string::npos);
        }
    }
}

TEST(Cors, OriginsAreNormalisedBeforeAnExactComparison) {
    const std::vector<std::string> allowed = {"https://app.example", "*"};
    EXPECT_TRUE(origin_allowed(allowed, "https://app.example"));
    EXPECT_TRUE(origin_allowed(allowed, " HTTPS://App.Example// "));
    EXPECT_TRUE(origin_allowed(allowed, "*"));
    EXPECT_FALSE(origin_allowed(allowed, "https://other.example"));
    EXPECT_FALSE(origin_allowed(allowed, "https://app.example.evil"));
    EXPECT_FALSE(origin_allowed({}, "https://app.example"));
}

// A vary value that already names origin, in any case and after a space or a tab, keeps its
// spelling. Otherwise `, origin` is added, and a value with non-ASCII bytes is replaced
// altogether.
TEST(Cors, VaryGainsOriginUnlessATokenNamesIt) {
    struct Case {
        std::vector<const char*> before;
        const char* after;
    };
    const Case cases[] = {
        {{}, "origin"},
        {{"accept-encoding"}, "accept-encoding, origin"},
        {{"Origin"}, "Origin"},
        {{"accept-encoding, ORIGIN"}, "accept-encoding, ORIGIN"},
        {{"accept-encoding,\torigin"}, "accept-encoding,\torigin"},
        // A longer header name that contains the word is not the origin token.
        {{"x-origin-id"}, "x-origin-id, origin"},
        {{"accept", "origin"}, "accept, origin"},
        {{"caf\xc3\xa9"}, "origin"},
    };
    for (const auto& c : cases) {
        zarvex::net::http::Fields f;
        // insert adds a further line and does not replace, so `accept` and `origin` start out as
        // two separate vary fields.
        for (const char* v : c.before) f.insert("vary", v);
        append_vary_origin(f);
        std::vector<std::string> values;
        for (const auto& field : f) {
            if (field.name() == boost::beast::http::field::vary) values.emplace_back(field.value().data(), field.value().size());
        }
        // However many lines there were before, one combined line has to remain.
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0], c.after);
    }
}

}  // namespace
