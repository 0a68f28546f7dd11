#include <gtest/gtest.h>

#include "net/redis/redis_reply.hpp"

namespace zarvex::net {
namespace {

TEST(RedisCodec, EncodesBinarySafeBulkStrings) {
    std::string out;
    append_command(out, RedisCommand{"SETEX", "k", "60"}.arg(std::string_view("a\0\r\nb", 5)));
    append_command(out, RedisCommand("INCRBY", "n").arg(-3));
    using namespace std::string_literals;
    EXPECT_EQ(out, "*4\r\n$5\r\nSETEX\r\n$1\r\nk\r\n$2\r\n60\r\n$5\r\na\0\r\nb\r\n"
                   "*3\r\n$6\r\nINCRBY\r\n$1\r\nn\r\n$2\r\n-3\r\n"s);
}

TEST(RedisCodec, ReadsRepliesSplitAcrossReads) {
    const std::string wire = "+OK\r\n:-42\r\n$-1\r\n*-1\r\n$5\r\nhe\r\nx\r\n-ERR bad\r\n*2\r\n*1\r\n:1\r\n$0\r\n\r\n";
    const std::vector<RedisReply> expected = {
        RedisReply{RedisStatus{"OK"}},
        RedisReply{std::int64_t{-42}},
        RedisReply{},
        RedisReply{},
        RedisReply{std::string("he\r\nx")},
        RedisReply{RedisErrorReply{"ERR bad"}},
        RedisReply{RedisArray{RedisReply{RedisArray{RedisReply{std::int64_t{1}}}}, RedisReply{std::string()}}},
    };
    for (std::size_t chunk : {wire.size(), std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(chunk);
        RedisReplyReader reader;
        std::vector<RedisReply> got;
        for (std::size_t pos = 0; pos < wire.size(); pos += chunk) {
            ASSERT_TRUE(reader.feed(wire.data() + pos, std::min(chunk, wire.size() - pos)));
            for (;;) {
                auto next = reader.next();
                ASSERT_TRUE(next.ok()) << next.error().message;
                if (!next.value()) break;
                got.push_back(std::move(*next.value()));
            }
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(RedisCodec, RejectsBytesThatAreNotResp) {
    RedisReplyReader reader;
    ASSERT_TRUE(reader.feed("?what\r\n", 7));
    auto next = reader.next();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().kind, RedisError::Kind::Protocol);
    EXPECT_EQ(next.error().message.rfind("redis protocol error: ", 0), 0u) << next.error().message;
}

}  // namespace
}  // namespace zarvex::net
