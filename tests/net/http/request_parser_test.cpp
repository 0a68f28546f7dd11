// The request parser's quick path for plain heads against Beast's parser on the same
// bytes: what it takes must come out exactly as Beast files it, and what it leaves is left
// whole for Beast to read or refuse.

#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "net/http/quick_head.hpp"
#include "net/http/request_parser.hpp"

namespace zarvex::net::http::detail {
namespace {

constexpr std::size_t kLimit = 64 * 1024;

struct Parsed {
    std::size_t used = 0;
    std::string method, target;
    unsigned version = 0;
    std::vector<std::string> fields;  // "code|name|value"
    std::vector<std::size_t> found;   // how many fields a lookup of each one's name finds
    bool keep_alive = false;
    boost::optional<std::uint64_t> length;
    bool done = false;

    bool operator==(const Parsed&) const = default;
};

Parsed record(RequestParser& p, std::size_t used, const std::string& target) {
    Parsed r;
    r.used = used;
    r.method = std::string(p.method_string());
    r.target = target;
    r.version = p.version();
    r.fields = testing::field_lines(p.fields());
    for (const auto& f : p.fields()) r.found.push_back(p.fields().count(f.name_string()));
    r.keep_alive = p.keep_alive();
    r.length = p.content_length();
    r.done = p.is_done();
    return r;
}

// The head through the quick path; nullopt when it leaves the bytes alone.
std::optional<Parsed> quick_within(const std::string& bytes, std::size_t limit) {
    Fields fields;
    RequestParser p(fields);
    std::string target;
    p.target_into(&target);
    const std::size_t used = p.put_head_fast(bytes, limit);
    if (used == 0) return std::nullopt;
    return record(p, used, target);
}

// The head through Beast's parser, as the server sets it up; nullopt when it refuses.
std::optional<Parsed> beast_within(const std::string& bytes, std::size_t limit) {
    Fields fields;
    RequestParser p(fields);
    std::string target;
    p.target_into(&target);
    p.header_limit(static_cast<std::uint32_t>(limit));
    p.body_limit(boost::none);
    boost::system::error_code ec;
    const std::size_t used = p.put(boost::asio::buffer(bytes), ec);
    if (ec && ec != boost::beast::http::error::need_buffer) return std::nullopt;
    return record(p, used, target);
}

std::optional<Parsed> quick(const std::string& bytes) { return quick_within(bytes, kLimit); }
std::optional<Parsed> beast(const std::string& bytes) { return beast_within(bytes, kLimit); }

TEST(RequestParserQuickPath, TakesPlainHeadsExactlyAsBeastFilesThem) {
    const std::vector<std::string> heads = {
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
        "Authorization: Bearer sk-1\r\nContent-Length: 5\r\n\r\nhello",
        "GET / HTTP/1.1\r\nhost: a\r\nCONNECTION: Close\r\n\r\n",
        "GET /x?y=1 HTTP/1.0\r\n\r\n",
        "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "GET /x HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
        // Empty values, surrounding blanks and tabs, a tab inside, bytes above 0x7F.
        "PUT /a HTTP/1.1\r\nHost:a\r\nX-Empty:\r\nX-Blank: \t \r\nX-Pad: \t v  w\t \r\nX-Tab: a\tb\r\n"
        "X-Utf8: caf\xc3\xa9\r\nContent-Length: 007\r\n\r\n1234567",
        "DELETE http://h/x HTTP/1.1\r\nHost: h\r\nX-Custom_Name!: 1\r\nx-custom_name!: 2\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551\r\nExpect: 100-continue\r\n\r\n",
        // A pipelined request after the head stays where it is.
        "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n",
        std::string("GET /") + std::string(40, 'p') + " HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(300, 'v') +
            "\r\n\r\n",
    };
    testing::expect_quick_as_beast(heads, quick, beast);
}

TEST(RequestParserQuickPath, LeavesEverythingElseToBeast) {
    const std::vector<std::string> heads = {
        "GET / HTTP/1.1\r\nHost: h\r\n",                                          // not all there
        "get / HTTP/1.1\r\nHost: h\r\n\r\n",                                      // method not in capitals
        "BREW / HTTP/1.1\r\nHost: h\r\n\r\n",                                     // a method Beast does not know
        "GET x HTTP/1.1\r\nHost: h\r\n\r\n",                                      // no target form
        "GET /\x80 HTTP/1.1\r\nHost: h\r\n\r\n",                                  // target byte above ASCII
        "GET / HTTP/1.2\r\nHost: h\r\n\r\n",                                      // version
        "GET / HTTP/1.1\r\n\r\n",                                                 // no Host
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",                           // two
        "GET / HTTP/1.1\r\nHost: h\r\nX-Fold: a\r\n b\r\n\r\n",                   // folded value
        "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\t1\r\n\r\n",           // folded after a looked-at one
        "GET / HTTP/1.1\r\nHost: h\r\n \r\n\r\n",                                  // a blank line of one blank
        "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n",                                   // no empty line after the last
        "GET / HTTP/1.1\r\nHost: h\r\nX-Bad: a\nb\r\n\r\n",                       // bare LF
        "GET / HTTP/1.1\r\nHost: h\r\nX-Bad: a\rb\r\n\r\n",                       // bare CR
        "GET / HTTP/1.1\r\nHost: h\r\nX-Del: a\x7f\r\n\r\n",                      // control byte
        "GET / HTTP/1.1\r\nHost: h\r\nBad Name: a\r\n\r\n",                       // name with a space
        "GET / HTTP/1.1\r\nHost: h\r\n: a\r\n\r\n",                               // empty name
        "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n",                           // no colon
        "GET / HTTP/1.1\r\nHost: h\r\nContent\rLength: 5\r\n\r\nhello",            // a CR where '-' was
        "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1,1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 12345678901234567890\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nConnection: close, foo\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nProxy-Connection: close\r\n\r\n",
    };
    for (const auto& head : heads) {
        SCOPED_TRACE(head);
        EXPECT_FALSE(quick(head).has_value());
    }
    // A head longer than the limit is Beast's to refuse.
    Fields fields;
    RequestParser p(fields);
    const std::string big = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(100, 'v') + "\r\n\r\n";
    EXPECT_EQ(p.put_head_fast(big, big.size()), big.size());
    Fields small_fields;
    RequestParser small(small_fields);
    EXPECT_EQ(small.put_head_fast(big, big.size() - 1), 0u);
}

// The quick path scans names and values sixteen bytes at a time: every byte value at every
// place of a name and of a value, on both sides of those steps and up to the head's end,
// must get the server's verdict without it (Beast's parser, which the server's refusal of
// folded lines follows): taken alike, or left for Beast to refuse.
TEST(RequestParserQuickPath, GivesBeastsVerdictForEveryByteAnywhereInALine) {
    const std::string before = "GET / HTTP/1.1\r\nHost: h\r\n";
    const std::string after = "\r\nX-Next: n\r\n\r\n";
    std::size_t taken = 0;
    const auto check = [&](const std::string& head) {
        SCOPED_TRACE(::testing::PrintToString(head));
        const auto q = quick(head);
        const auto b = has_obs_fold(head) ? std::nullopt : beast(head);
        ASSERT_EQ(q.has_value(), b.has_value());
        if (q) {
            EXPECT_EQ(*q, *b);
            ++taken;
        }
    };
    for (int c = 0; c < 256; ++c) {
        for (std::size_t at = 0; at < 40; ++at) {
            std::string name(40, 'n');
            name[at] = static_cast<char>(c);
            std::string value(40, 'v');
            value[at] = static_cast<char>(c);
            // The byte at the end of a value that ends the head (a scan's last, short step).
            std::string tail = value.substr(0, at + 1);
            for (const std::string& head : {before + name + ": v" + after, before + "X-Value: " + value + after,
                                            before + "X-Tail: " + tail + "\r\n\r\n"}) {
                check(head);
            }
        }
        // Names shorter than a step, and the Connection values the quick path tells apart.
        for (std::size_t at = 0; at < 12; ++at) {
            std::string name = "Content-Type";
            name[at] = static_cast<char>(c);
            check(before + name + ": v" + after);
        }
        // Only those two are taken, and alike; any other is Beast's.
        for (const std::string value : {"keep-alive", "close"}) {
            for (std::size_t at = 0; at < value.size(); ++at) {
                std::string changed = value;
                changed[at] = static_cast<char>(c);
                const std::string head = before + "Connection: " + changed + after;
                SCOPED_TRACE(::testing::PrintToString(head));
                const bool same = c == value[at] || (value[at] != '-' && c == value[at] - 'a' + 'A');
                const auto q = quick(head);
                ASSERT_EQ(q.has_value(), same);
                if (q) {
                    EXPECT_EQ(q, beast(head));
                }
            }
        }
    }
    // Most of them are taken: token bytes in names, all but control bytes in values.
    EXPECT_GT(taken, 256u * 40u);
}

// Limits of the quick path: a head it leaves for them is still read by Beast's parser.
TEST(RequestParserQuickPath, LeavesHeadsPastItsLimitsToBeast) {
    const auto lines = [](std::size_t n) {
        std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
        for (std::size_t i = 1; i < n; ++i) head += "X-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
        return head + "\r\n";
    };
    // 48 field lines are taken; one more is Beast's.
    testing::expect_quick_as_beast({lines(48)}, quick, beast);
    EXPECT_FALSE(quick(lines(49)).has_value());
    EXPECT_TRUE(beast(lines(49)).has_value());
    // The longest value a map holds is taken; one byte more is Beast's to refuse.
    const std::size_t limit = 2 * max_field_size;
    const auto long_value = [](std::size_t n) { return "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(n, 'v') + "\r\n\r\n"; };
    const auto longest = quick_within(long_value(max_field_size), limit);
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest, beast_within(long_value(max_field_size), limit));
    EXPECT_FALSE(quick_within(long_value(max_field_size + 1), limit).has_value());
    EXPECT_FALSE(beast_within(long_value(max_field_size + 1), limit).has_value());
}

TEST(RequestParserQuickPath, BodyGoesToTheBufferUpToItsLength) {
    const std::string bytes = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789GET /next";
    Fields fields;
    RequestParser p(fields);
    const std::size_t head = p.put_head_fast(bytes, kLimit);
    ASSERT_GT(head, 0u);
    char out[16] = {};
    boost::system::error_code ec;
    // A buffer smaller than the body stops with need_buffer, then the rest follows.
    p.set_body_buffer(out, 4);
    std::size_t n = p.put(boost::asio::buffer(bytes.data() + head, bytes.size() - head), ec);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(ec, boost::beast::http::error::need_buffer);
    EXPECT_FALSE(p.is_done());
    p.set_body_buffer(out + 4, sizeof out - 4);
    n = p.put(boost::asio::buffer(bytes.data() + head + 4, bytes.size() - head - 4), ec);
    EXPECT_EQ(n, 6u);  // the next request's bytes are left in place
    EXPECT_FALSE(ec);
    EXPECT_TRUE(p.is_done());
    EXPECT_EQ(std::string(out, 10), "0123456789");
}

}  // namespace
}  // namespace zarvex::net::http::detail
