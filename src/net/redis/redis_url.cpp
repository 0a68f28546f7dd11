#include "net/redis/redis_url.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/text/ascii.hpp"

namespace zarvex::net {
namespace {

using core::CoreError;

core::Err<CoreError> refuse(std::string message) { return core::make_err(CoreError::config(std::move(message))); }

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

bool has_forbidden_byte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

std::string RedisConfig::display() const {
    std::string auth;
    if (username || password) {
        auth = username.value_or("");
        if (password) auth += ":***";
        auth += "@";
    }
    std::string host_part = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return fmt::format("redis://{}{}:{}/{}", auth, host_part, port, database);
}

core::Result<RedisConfig> parse_redis_url(std::string_view url) {
    constexpr std::string_view not_a_url = "Redis URL did not parse";
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0 || has_forbidden_byte(url)) return refuse(std::string(not_a_url));
    std::string_view scheme_text = url.substr(0, sep);
    if (!std::all_of(scheme_text.begin(), scheme_text.end(), is_scheme_char) ||
        !((scheme_text[0] >= 'a' && scheme_text[0] <= 'z') || (scheme_text[0] >= 'A' && scheme_text[0] <= 'Z'))) {
        return refuse(std::string(not_a_url));
    }
    std::string scheme = lower(scheme_text);
    if (scheme == "rediss") return refuse("TLS redis connections (rediss://) are not supported");
    if (scheme == "unix" || scheme == "redis+unix") return refuse("unix socket redis connections are not supported");
    if (scheme != "redis") return refuse(fmt::format("URL scheme '{}' is not a redis scheme", scheme));

    std::string_view rest = url.substr(sep + 3);
    auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    RedisConfig cfg;
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        auto colon = userinfo.find(':');
        std::string_view user = userinfo.substr(0, colon);
        auto decoded_user = core::text::percent_decoded(user);
        if (!decoded_user) return refuse("invalid percent-encoding in redis url credentials");
        if (!decoded_user->empty()) cfg.username = std::move(*decoded_user);
        if (colon != std::string_view::npos) {
            auto decoded_pass = core::text::percent_decoded(userinfo.substr(colon + 1));
            if (!decoded_pass) return refuse("invalid percent-encoding in redis url credentials");
            if (!decoded_pass->empty()) cfg.password = std::move(*decoded_pass);
        }
    }

    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return refuse(std::string(not_a_url));
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return refuse(std::string(not_a_url));
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
    }
    if (host.empty()) return refuse("redis url has no host");
    cfg.host = std::string(host);
    if (has_port) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (port_text.empty() || ec != std::errc{} || p != port_text.data() + port_text.size() || value == 0 ||
            value > 65535 || port_text.front() == '+') {
            return refuse("invalid port in redis url");
        }
        cfg.port = static_cast<std::uint16_t>(value);
    }

    if (!tail.empty() && tail.front() == '/') {
        auto end = tail.find_first_of("?#");
        std::string_view db = tail.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
        tail = end == std::string_view::npos ? std::string_view{} : tail.substr(end);
        if (!db.empty()) {
            std::int64_t value = 0;
            auto [p, ec] = std::from_chars(db.data(), db.data() + db.size(), value);
            if (ec != std::errc{} || p != db.data() + db.size() || value < 0) {
                return refuse("redis url database is not a number");
            }
            cfg.database = value;
        }
    }
    if (!tail.empty()) return refuse("redis url query parameters and fragments are not supported");
    if (cfg.username && !cfg.password) return refuse("redis url names a user without a password");
    return cfg;
}

}  // namespace zarvex::net
