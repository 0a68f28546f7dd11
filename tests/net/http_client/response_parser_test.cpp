// The client's response parser: its quick path for plain heads against Beast's parser on
// the same bytes, and the heads it leaves whole for Beast.

#include <memory_resource>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "net/http/quick_head.hpp"
#include "net/http_client/response_parser.hpp"

namespace zarvex::net::detail {
namespace {

struct Parsed {
    std::size_t used = 0;
    unsigned status = 0;
    std::string reason;
    unsigned version = 0;
    std::vector<std::string> fields;  // "code|name|value"
    boost::optional<std::uint64_t> left;
    std::optional<std::uint64_t> length;
    bool done = false;
    bool keeps_alive = false;

    bool operator==(const Parsed&) const = default;
};

Parsed record(ResponseParser& p, std::size_t used) {
    Parsed r;
    r.used = used;
    const auto& m = p.get();
    r.status = m.result_int();
    r.reason = std::string(m.reason());
    r.version = m.version();
    r.fields = testing::field_lines(m);
    r.left = p.content_length_remaining();
    r.length = p.body_length();
    r.done = p.is_done();
    r.keeps_alive = p.http11_keeps_alive();
    return r;
}

std::optional<Parsed> quick(const std::string& bytes) {
    std::pmr::monotonic_buffer_resource arena;
    ResponseParser p(std::piecewise_construct, std::make_tuple(),
                     std::make_tuple(std::pmr::polymorphic_allocator<char>(&arena)));
    const std::size_t used = p.put_head_fast(bytes);
    if (used == 0) return std::nullopt;
    return record(p, used);
}

std::optional<Parsed> beast(const std::string& bytes) {
    std::pmr::monotonic_buffer_resource arena;
    ResponseParser p(std::piecewise_construct, std::make_tuple(),
                     std::make_tuple(std::pmr::polymorphic_allocator<char>(&arena)));
    p.header_limit(response_header_limit);
    p.body_limit(boost::none);
    boost::system::error_code ec;
    const std::size_t used = p.put(boost::asio::buffer(bytes), ec);
    if (ec) return std::nullopt;
    return record(p, used);
}

TEST(ResponseParserQuickPath, TakesPlainHeadsExactlyAsBeastFilesThem) {
    const std::vector<std::string> heads = {
        "HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: Sun, 20 Dec 2026 19:00:00 GMT\r\nContent-Type: application/json\r\n"
        "Content-Length: 5\r\nConnection: keep-alive\r\n\r\nhello",
        "HTTP/1.1 429 \r\nContent-Length: 0\r\nRetry-After:  7 \r\n\r\n",
        "HTTP/1.0 500 Internal\tServer Error\r\ncontent-length: 2\r\nConnection: close\r\n\r\n{}",
        "HTTP/1.1 299 Odd Reason caf\xc3\xa9\r\nX-Empty:\r\nContent-Length: 3\r\nX-Dup: 1\r\nx-dup: 2\r\n\r\nabcHTTP/1.1",
    };
    testing::expect_quick_as_beast(heads, quick, beast);
}

// Whether the connection serves again, from the quick read's record, as the walk over the
// fields that Beast's parser filed tells it.
TEST(ResponseParserQuickPath, TellsKeepAliveAsTheWalkOverTheFields) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nconnection: Close\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nCONNECTION: KEEP-ALIVE\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nX-Connection: close\r\nContent-Length: 0\r\n\r\n", true},
    };
    for (const auto& [head, keeps] : cases) {
        SCOPED_TRACE(head);
        const auto q = quick(head);
        ASSERT_TRUE(q.has_value());
        const auto b = beast(head);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(q->keeps_alive, keeps);
        EXPECT_EQ(b->keeps_alive, keeps);
    }
}

TEST(ResponseParserQuickPath, LeavesEverythingElseToBeast) {
    const std::vector<std::string> heads = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",                        // not all there
        "HTTP/1.1 200 OK\r\n\r\n",                                         // body to the end of the stream
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",           // chunked
        "HTTP/1.1 100 Continue\r\n\r\n",                                   // interim
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
        "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",            // no body whatever the length
        "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
        "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",                       // no space after the status
        "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 O\x01K\r\nContent-Length: 0\r\n\r\n",                // control byte in the reason
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX-Fold: a\r\n b\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent\rLength: 1\r\n\r\n",
    };
    for (const auto& head : heads) {
        SCOPED_TRACE(head);
        EXPECT_FALSE(quick(head).has_value());
    }
    // The answer to HEAD has no body, whatever its Content-Length says.
    std::pmr::monotonic_buffer_resource arena;
    ResponseParser p(std::piecewise_construct, std::make_tuple(),
                     std::make_tuple(std::pmr::polymorphic_allocator<char>(&arena)));
    p.skip(true);
    EXPECT_EQ(p.put_head_fast("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"), 0u);
}

// The body's length, which a relay keeps, is known from a Content-Length alone.
TEST(ResponseParserQuickPath, BodyLengthOnlyFromAContentLength) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", 5},                   // quick path, body not all there
        {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nX-Fold: a\r\n b\r\n\r\n", 7},   // Beast's path
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\n", std::nullopt},                                 // to the end of the stream
        {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", std::nullopt},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", std::nullopt},
    };
    for (const auto& [head, length] : cases) {
        SCOPED_TRACE(head);
        auto parsed = quick(head);
        if (!parsed) parsed = beast(head);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->length, length);
    }
}

TEST(ResponseParserQuickPath, BodyGoesToTheBufferUpToItsLength) {
    const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789HTTP/1.1 200";
    std::pmr::monotonic_buffer_resource arena;
    ResponseParser p(std::piecewise_construct, std::make_tuple(),
                     std::make_tuple(std::pmr::polymorphic_allocator<char>(&arena)));
    const std::size_t head = p.put_head_fast(bytes);
    ASSERT_GT(head, 0u);
    boost::system::error_code ec;
    // No buffer yet: nothing taken.
    EXPECT_EQ(p.put(boost::asio::buffer(bytes.data() + head, bytes.size() - head), ec), 0u);
    EXPECT_EQ(ec, boost::beast::http::error::need_buffer);
    char out[16] = {};
    auto& body = p.get().body();
    body.data = out;
    body.size = 4;
    EXPECT_EQ(p.put(boost::asio::buffer(bytes.data() + head, bytes.size() - head), ec), 4u);
    EXPECT_EQ(ec, boost::beast::http::error::need_buffer);
    EXPECT_EQ(p.content_length_remaining().value_or(0), 6u);
    body.size = sizeof out - 4;
    EXPECT_EQ(p.put(boost::asio::buffer(bytes.data() + head + 4, bytes.size() - head - 4), ec), 6u);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(p.is_done());
    EXPECT_EQ(std::string(out, 10), "0123456789");
}

}  // namespace
}  // namespace zarvex::net::detail
