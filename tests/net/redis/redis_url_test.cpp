#include <gtest/gtest.h>

#include "net/redis/redis_url.hpp"

namespace zarvex::net {
namespace {

struct Accepted {
    const char* url;
    const char* host;
    std::uint16_t port;
    std::int64_t database;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

TEST(RedisUrl, AcceptsHostPortDatabaseAndCredentials) {
    const Accepted cases[] = {
        {"redis://localhost", "localhost", 6379, 0, {}, {}},
        {"redis://127.0.0.1:6380", "127.0.0.1", 6380, 0, {}, {}},
        {"REDIS://cache.internal:7000/3", "cache.internal", 7000, 3, {}, {}},
        {"redis://host/", "host", 6379, 0, {}, {}},
        {"redis://:s3cret@host", "host", 6379, 0, {}, "s3cret"},
        {"redis://alice:s3cret@host:1234/15", "host", 1234, 15, "alice", "s3cret"},
        {"redis://al%40ice:p%3Aw%2Fd@host", "host", 6379, 0, "al@ice", "p:w/d"},
        {"redis://u:p@ss@host", "host", 6379, 0, "u", "p@ss"},
        {"redis://:@host", "host", 6379, 0, {}, {}},
        {"redis://[::1]:6390/2", "::1", 6390, 2, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parse_redis_url(c.url);
        ASSERT_TRUE(parsed.ok()) << parsed.error().display();
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->database, c.database);
        EXPECT_EQ(parsed->username, c.username);
        EXPECT_EQ(parsed->password, c.password);
    }
}

TEST(RedisUrl, RefusesWithoutQuotingTheUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"not a url", "Redis URL did not parse"},
        {"", "Redis URL did not parse"},
        {"localhost:6379", "Redis URL did not parse"},
        {"://host", "Redis URL did not parse"},
        {"redis://[::1", "Redis URL did not parse"},
        {"http://host", "URL scheme 'http' is not a redis scheme"},
        {"rediss://:pw@host", "TLS redis connections (rediss://) are not supported"},
        {"redis+unix:///tmp/redis.sock", "unix socket redis connections are not supported"},
        {"unix:///tmp/redis.sock", "unix socket redis connections are not supported"},
        {"redis://", "redis url has no host"},
        {"redis://:pw@/0", "redis url has no host"},
        {"redis://host:port", "invalid port in redis url"},
        {"redis://host:0", "invalid port in redis url"},
        {"redis://host:70000", "invalid port in redis url"},
        {"redis://host:", "invalid port in redis url"},
        {"redis://host/abc", "redis url database is not a number"},
        {"redis://host/-1", "redis url database is not a number"},
        {"redis://host/1/2", "redis url database is not a number"},
        {"redis://host/0?db=1", "redis url query parameters and fragments are not supported"},
        {"redis://:p%zzw@host", "invalid percent-encoding in redis url credentials"},
        {"redis://alice@host", "redis url names a user without a password"},
    };
    for (const auto& [url, message] : cases) {
        SCOPED_TRACE(url);
        auto parsed = parse_redis_url(url);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message(), message);
    }
}

TEST(RedisUrl, DisplayHidesThePassword) {
    auto parsed = parse_redis_url("redis://alice:hunter2@[::1]:7000/4");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->display(), "redis://alice:***@[::1]:7000/4");
    EXPECT_EQ(parse_redis_url("redis://h")->display(), "redis://h:6379/0");
}

}  // namespace
}  // namespace zarvex::net
