/*
 * Parses absolute URLs into their parts, resolves redirect targets against a base, and writes URLs
 * back out with or without their credentials. Parsing normalizes as it goes: scheme and host
 * become lower case, IPv6 literals take one standard spelling, the fragment goes and the path gets
 * a leading slash. The comparison, port and header methods rely on that form and do not repeat the
 * work, so a Url filled in by hand has to keep to it. Userinfo stays percent-encoded until the
 * user name or password is asked for.
 */
#include "net/http_client/url.hpp"

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <vector>

namespace zarvex::net {
namespace {

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The cast matters here and in the checks around it: the cctype functions are undefined for
// negative values, which a plain char above 0x7F may have.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Characters allowed in a registered name: unreserved and sub-delims (no percent-encoding).
bool is_host_char(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
        case '(': case ')': case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

// Printable ASCII without space, '#' and the characters that no request target may hold.
bool is_path_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
           c != '`' && c != '{' && c != '|' && c != '}';
}

UrlError invalid(std::string message) { return UrlError{UrlError::Kind::Invalid, std::move(message)}; }

// Splits off the scheme: returns the position after "://", or npos.
std::size_t scheme_end(std::string_view text) {
    auto pos = text.find("://");
    if (pos == std::string_view::npos || pos == 0) return std::string_view::npos;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::string_view::npos;
    for (std::size_t i = 0; i < pos; ++i) {
        if (!is_scheme_char(text[i])) return std::string_view::npos;
    }
    return pos + 3;
}

core::Result<std::string, UrlError> clean_path(std::string_view rest) {
    // rest starts with '/', '?' or is empty; the fragment is dropped.
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string out;
    // A request target needs a path, so an empty rest becomes "/" and "?a=1" becomes "/?a=1".
    if (rest.empty() || rest.front() == '?') out = "/";
    for (char c : rest) {
        if (!is_path_char(c)) return invalid("invalid character in path or query");
        out.push_back(c);
    }
    return out;
}

}  // namespace

// Compares exactly, so the scheme must already be lower case, as parse_url leaves it. 0 means that
// no default is known.
std::uint16_t default_port_for_scheme(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") return 1080;
    return 0;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded: "%41" gives "A", while "%4" and "%zz"
        // are copied as they stand. A '+' is not turned into a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

namespace {
// Unreserved, sub-delims, ':' and '@': what a path segment holds literally.
bool segment_char(unsigned char c) { return is_host_char(static_cast<char>(c)) || c == ':' || c == '@'; }

void append_segment(std::string& out, std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Going through unsigned bytes keeps the table index in 0 to 15 for bytes above 0x7F as well:
    // 0xC3 becomes "%C3", a space "%20".
    for (unsigned char c : segment) {
        if (segment_char(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
}
}  // namespace

// Dot segments are resolved first and each segment is encoded afterwards, so "/a/../b/./c/" gives
// "b/c/" and "../../x" gives "x". A literal "%2e%2e" in the input is not a dot segment; it leaves
// as "%252e%252e", which one decoding turns back into the same text.
std::string contained_relative_path(std::string_view decoded_path) {
    // These are views into unified, which must therefore stay unchanged and alive until the output
    // is built.
    std::vector<std::string_view> kept;
    std::string unified(decoded_path);
    for (char& c : unified)
        if (c == '\\') c = '/';
    std::string_view rest = unified;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (segment == ".") {
            // A final dot segment names a directory, so an empty segment stands in for it and
            // keeps the trailing slash: "a/." gives "a/".
            if (last) kept.emplace_back();
        } else if (segment == "..") {
            // With nothing left to remove, ".." is dropped, so the result cannot climb above its
            // start.
            if (!kept.empty()) kept.pop_back();
            if (last) kept.emplace_back();
        } else if (!(segment.empty() && kept.empty() && !last)) {  // leading slashes go
            kept.push_back(segment);
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    // A path that resolved to nothing but an empty segment is just empty.
    if (kept.size() == 1 && kept.front().empty()) return {};
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out.push_back('/');
        append_segment(out, kept[i]);
    }
    return out;
}

core::Result<Url, UrlError> parse_url(std::string_view text) {
    if (text.empty()) return UrlError{UrlError::Kind::MissingScheme, "empty URL"};
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return invalid("URL contains white space or a control character");
    }
    auto after_scheme = scheme_end(text);
    if (after_scheme == std::string_view::npos) {
        return UrlError{UrlError::Kind::MissingScheme, "relative URL without a base"};
    }
    Url url;
    for (char c : text.substr(0, after_scheme - 3)) url.scheme.push_back(lower(c));

    auto rest = text.substr(after_scheme);
    auto auth_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, auth_end);
    auto tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);

    // The last '@' divides, so an unescaped one in a password stays in the userinfo: "u:p@x@h" has
    // the host "h".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        url.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return invalid("invalid IPv6 address");
        auto literal = std::string(authority.substr(1, close - 1));
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address_v6(literal, ec);
        if (ec || addr.scope_id() != 0) return invalid("invalid IPv6 address");
        // Writing the parsed address back gives one spelling for equal addresses:
        // "[0:0:0:0:0:0:0:1]" becomes "::1", so same_origin can compare hosts as text.
        url.host = addr.to_string();
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return invalid("invalid IPv6 address");
            port_text = after.substr(1);
            has_port = true;
        }
    } else {
        // The last colon starts the port. An IPv6 literal without brackets keeps other colons in
        // its host part and fails the character check below.
        auto colon = authority.rfind(':');
        auto host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            has_port = true;
        }
        if (host.empty()) return invalid("empty host");
        for (char c : host) {
            if (!is_host_char(c)) return invalid("invalid domain character");
            url.host.push_back(lower(c));
        }
    }
    if (has_port && !port_text.empty()) {
        // Five digits reach at most 99999, so the sum cannot overflow before the range check,
        // which refuses 65536 and above.
        if (port_text.size() > 5) return invalid("invalid port number");
        unsigned value = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return invalid("invalid port number");
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) return invalid("invalid port number");
        url.port = static_cast<std::uint16_t>(value);
    }
    auto path = clean_path(tail);
    if (!path) return path.error();
    url.path_and_query = std::move(*path);
    return url;
}

// A target with its own scheme, or one starting with "//", is parsed as a new URL. The others keep
// the base's scheme, userinfo, host and port and replace only the path and query.
core::Result<Url, UrlError> resolve_reference(const Url& base, std::string_view ref) {
    if (scheme_end(ref) != std::string_view::npos) return parse_url(ref);
    if (ref.substr(0, 2) == "//") return parse_url(base.scheme + ":" + std::string(ref));
    Url out = base;
    if (ref.empty()) return out;
    auto hash = ref.find('#');
    if (hash != std::string_view::npos) ref = ref.substr(0, hash);
    std::string joined;
    if (ref.empty()) {
        // Only a fragment was given, so the base's path and query stay as they are.
        return out;
    } else if (ref.front() == '/') {
        joined = std::string(ref);
    } else if (ref.front() == '?') {
        auto q = base.path_and_query.find('?');
        // Keeps the base's path and replaces its query: "/a?x=1" with "?y=2" gives "/a?y=2".
        joined = base.path_and_query.substr(0, q) + std::string(ref);
    } else {
        auto path = base.path_and_query.substr(0, base.path_and_query.find('?'));
        auto slash = path.rfind('/');
        // The reference replaces whatever follows the last slash of the base path: "/a/b?x=1" with
        // "c" gives "/a/c".
        joined = path.substr(0, slash + 1) + std::string(ref);
    }
    // Remove dot segments of the path part.
    auto q = joined.find('?');
    std::string path = joined.substr(0, q);
    // The query is set aside so that dots and slashes inside it are not taken for path segments.
    std::string query = q == std::string::npos ? "" : joined.substr(q);
    std::vector<std::string> segments;
    std::size_t pos = 1;
    bool trailing = false;
    // Position 1 skips the leading slash. The bound includes path.size() so that a path ending in
    // a slash yields a last, empty segment, which keeps the slash: "/a/" stays "/a/".
    while (pos <= path.size()) {
        auto next = path.find('/', pos);
        auto seg = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        trailing = next == std::string::npos && (seg == "." || seg == "..");
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (seg != ".") {
            segments.push_back(seg);
        }
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    std::string normal;
    for (auto& s : segments) normal += "/" + s;
    // A final "." or ".." leaves a directory, so "/a/b/.." becomes "/a/", and a path with no
    // segments left becomes "/".
    if (normal.empty() || trailing) normal += "/";
    auto cleaned = clean_path(normal + query);
    if (!cleaned) return cleaned.error();
    out.path_and_query = std::move(*cleaned);
    return out;
}

std::string redact_url(std::string_view text) {
    auto start = scheme_end(text);
    if (start == std::string_view::npos) start = 0;
    auto rest = text.substr(start);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, start));
    out += "***";
    out += std::string(text.substr(start + at));
    return out;
}

// parse_url accepts no colon in a host name, so a colon marks an IPv6 literal.
bool Url::host_is_ipv6() const { return host.find(':') != std::string::npos; }

bool Url::host_is_ip() const {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

std::uint16_t Url::effective_port() const { return port ? *port : default_port_for_scheme(scheme); }

std::string Url::host_for_authority() const { return host_is_ipv6() ? "[" + host + "]" : host; }

std::string Url::host_header() const {
    auto out = host_for_authority();
    if (port && *port != default_port_for_scheme(scheme)) out += ":" + std::to_string(*port);
    return out;
}

std::string Url::username() const {
    if (!userinfo) return {};
    // Splits before decoding, so an encoded colon stays in the name: "a%3Ab:c" has the user "a:b"
    // and the password "c". Without a colon the whole userinfo is the name.
    return percent_decode(std::string_view(*userinfo).substr(0, userinfo->find(':')));
}

std::string Url::password() const {
    if (!userinfo) return {};
    auto colon = userinfo->find(':');
    if (colon == std::string::npos) return {};
    return percent_decode(std::string_view(*userinfo).substr(colon + 1));
}

namespace {
// Shared by the three output forms below. Redaction replaces the user name along with the
// password, and a port is written whenever the URL gave one, even the scheme's default.
std::string assemble(const Url& u, bool redact, bool with_query) {
    std::string out = u.scheme + "://";
    if (u.userinfo) out += (redact ? std::string("***") : *u.userinfo) + "@";
    out += u.host_for_authority();
    if (u.port) out += ":" + std::to_string(*u.port);
    out += with_query ? u.path_and_query : u.path_and_query.substr(0, u.path_and_query.find('?'));
    return out;
}
}  // namespace

std::string Url::to_string() const { return assemble(*this, false, true); }
std::string Url::redacted() const { return assemble(*this, true, true); }
std::string Url::redacted_without_query() const { return assemble(*this, true, false); }

bool Url::same_origin(const Url& other) const {
    return scheme == other.scheme && host == other.host && effective_port() == other.effective_port();
}

}  // namespace zarvex::net
