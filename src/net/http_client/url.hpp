#pragma once
// A small absolute-URL parser (scheme, userinfo, host, port, path and query) and the
// redaction of credentials in URL texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zarvex::net {

struct UrlError {
    enum class Kind {
        MissingScheme,  // no "scheme://" in front: the text may be a bare "host:port"
        Invalid,        // anything else
    };
    Kind kind = Kind::Invalid;
    std::string message;  // never quotes the userinfo
};

struct Url {
    std::string scheme;                   // lower case
    std::optional<std::string> userinfo;  // raw (percent-encoded) text before '@'
    std::string host;                     // lower-case name, or IP literal without brackets
    std::optional<std::uint16_t> port;    // as written; absent when the URL gives none
    std::string path_and_query;           // begins with '/'; the fragment is dropped

    bool host_is_ipv6() const;
    bool host_is_ip() const;
    // The explicit port, else the scheme's default (http 80, https 443, socks* 1080, else 0).
    std::uint16_t effective_port() const;
    // The host as written in an authority: IPv6 literals in brackets.
    std::string host_for_authority() const;
    // "host" or "host:port" when the port differs from the scheme's default (Host header).
    std::string host_header() const;
    // The userinfo split at the first ':' and percent-decoded.
    std::string username() const;
    std::string password() const;

    std::string to_string() const;
    // The URL with the userinfo, when present, replaced by "***".
    std::string redacted() const;
    // Scheme, authority (userinfo replaced) and path, without the query, which may carry keys.
    std::string redacted_without_query() const;
    // Scheme, host and effective port: what decides whether two URLs are the same origin.
    bool same_origin(const Url& other) const;
};

core::Result<Url, UrlError> parse_url(std::string_view text);

// Resolves a redirect target (absolute, scheme-relative, absolute-path or relative) against
// the URL it came from.
core::Result<Url, UrlError> resolve_reference(const Url& base, std::string_view reference);

// Replaces the userinfo of a URL text by "***". Works on texts that do not parse too: the
// part of the authority before its last '@' is replaced, with or without a scheme.
std::string redact_url(std::string_view text);

// A decoded path made safe to append below a base path: backslashes count as slashes, "."
// and ".." segments are resolved within the path itself (never above its start), leading
// slashes are dropped, a trailing slash is kept, and each segment is percent-encoded (a
// "%", "?" or "#" in it stays part of the segment, so nothing is decoded a second time).
std::string contained_relative_path(std::string_view decoded_path);

std::uint16_t default_port_for_scheme(std::string_view scheme);
std::string percent_decode(std::string_view text);

}  // namespace zarvex::net
