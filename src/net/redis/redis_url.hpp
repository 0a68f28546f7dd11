#pragma once
// Connection settings of a Redis server, read from a `redis://` URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zarvex::net {

struct RedisConfig {
    std::string host;                     // name or address; IPv6 without brackets
    std::uint16_t port = 6379;
    std::int64_t database = 0;            // SELECTed after connecting when not 0
    std::optional<std::string> username;  // AUTH user pass, only together with a password
    std::optional<std::string> password;  // AUTH pass (or AUTH user pass)

    // "redis://user:***@host:port/db": the password never appears.
    std::string display() const;

    bool operator==(const RedisConfig&) const = default;
};

// Reads `redis://[[user][:password]@]host[:port][/database]`. User and password may be
// percent-encoded. A refusal's message never quotes the URL, which may hold a password:
// "Redis URL did not parse" for a text that is not a URL at all, otherwise a message naming
// what is wrong (a scheme other than redis, TLS or a Unix socket, a missing host, a bad port
// or database number, query parameters).
core::Result<RedisConfig> parse_redis_url(std::string_view url);

}  // namespace zarvex::net
