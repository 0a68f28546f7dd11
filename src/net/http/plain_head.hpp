#pragma once
// The field lines of an HTTP/1 head in the plain form nearly every peer sends, read sixteen
// bytes at a time, for the quick paths of the request and response parsers. Anything else
// is left to Beast's parser, so what is taken here is exactly what it would file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/optional.hpp>

namespace zarvex::net::http::detail {

struct PlainFields {
    struct Line {
        boost::beast::http::field code;
        std::string_view name;
        std::string_view value;  // without surrounding blanks
    };
    std::array<Line, 48> lines;
    std::size_t count = 0;
    unsigned hosts = 0;
    bool close = false;       // a Connection of "close"
    bool keep_alive = false;  // a Connection of "keep-alive"
    boost::optional<std::uint64_t> content_length;
};

// Reads the field lines in [p, end), `end` being just past the last line's CRLF of a head
// whose final empty line follows in the same buffer. False, with `out` unspecified, when a
// line is not `token ":" value CRLF` with a value of no control byte but tab, or is folded,
// or when there are more than 48; and for what the quick paths leave to Beast's parser: a
// Connection other than "close" or "keep-alive" alone, a second Content-Length or one that is
// not plain digits, any Transfer-Encoding, Upgrade or Proxy-Connection. `max_field` bounds
// each name and value.
bool read_plain_fields(const char* p, const char* end, std::size_t max_field, PlainFields& out);

// The first byte of [pos, end) that is not visible ASCII (0x21 to 0x7E), or `end`.
const char* find_outside_visible(const char* pos, const char* end);

// The first byte of [pos, end) that is a control byte (below 0x20, or 0x7F), or `end`.
const char* find_control(const char* pos, const char* end);

}  // namespace zarvex::net::http::detail
