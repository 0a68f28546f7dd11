#pragma once
// The field lines of an HTTP/1 head in the plain form nearly every peer sends, read sixteen
// bytes at a time, for the quick paths of the request and response parsers. Anything else
// is left to Beast's parser, so what is taken here is exactly what it would file.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/core/string_type.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/optional.hpp>

#include "net/http/fields.hpp"

namespace zarvex::net::http::detail {

struct PlainFields {
    struct Line {
        // The field's code when it is one the quick paths look at, else `unknown` (looked
        // up by the map when asked).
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

// Where the head in `data` ends: the offset of its final CRLFCRLF within the first `limit`
// bytes, or npos when it is not all there.
inline std::size_t plain_head_end(std::string_view data, std::size_t limit) {
    return data.substr(0, std::min(data.size(), limit)).find("\r\n\r\n");
}

// The CR that ends the line from `pos` when the line holds no control byte but tab, ends in
// CRLF and the next line does not fold; null otherwise. `end` is just past the last line's
// CRLF of a head whose final empty line follows in the same buffer.
const char* plain_line_end(const char* pos, const char* end);

// Reads the field lines in [p, end) (`end` as for `plain_line_end`). False, with `out`
// unspecified, when a line is not `token ":" value CRLF` as `plain_line_end` takes it, a
// name or value is longer than `max_field_size`, or there are more than 48; and for what the
// quick paths leave to Beast's parser: a Connection other than "close" or "keep-alive" alone,
// a second Content-Length or one that is not plain digits, any Transfer-Encoding, Upgrade or
// Proxy-Connection.
bool read_plain_fields(const char* p, const char* end, PlainFields& out);

// Files the fields read into a header map, in order, as Beast's parser does.
inline void file_plain_fields(const PlainFields& fields, Fields& map) {
    for (std::size_t i = 0; i < fields.count; ++i) {
        const PlainFields::Line& l = fields.lines[i];
        const boost::beast::string_view name(l.name.data(), l.name.size());
        const boost::beast::string_view value(l.value.data(), l.value.size());
        if (l.code == boost::beast::http::field::unknown) {
            map.insert(name, value);
        } else {
            map.insert(l.code, name, value);
        }
    }
}

// The first byte of [pos, end) that is not visible ASCII (0x21 to 0x7E), or `end`.
const char* find_outside_visible(const char* pos, const char* end);

}  // namespace zarvex::net::http::detail
