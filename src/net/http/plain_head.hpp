#pragma once
// The field lines of an HTTP/1 head in the plain form nearly every peer sends, read sixteen
// bytes at a time, for the quick paths of the request and response parsers. Anything else
// is left to Beast's parser, so what is taken here is exactly what it would file. The head's
// end is found by the walk over its lines (a CR ends every line), not by a search before it.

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
    // The lines, each pointing into the head; the code is that of a field the quick paths
    // look at, else `unknown`. Filled up to `count` (the rest is left unset).
    std::array<Fields::Line, 48> lines;
    std::size_t count = 0;
    std::uint64_t names = 0;  // the bits of their names (`Fields::name_bit`)
    // The field lines as they stand in the head, when each is "name: value\r\n" exactly as a
    // header map stores it (one blank after the colon, none after the value); else empty.
    std::string_view section;
    unsigned hosts = 0;
    bool close = false;       // a Connection of "close"
    bool keep_alive = false;  // a Connection of "keep-alive"
    boost::optional<std::uint64_t> content_length;
};

// The CR that ends the line from `pos` when the line holds no control byte but tab, ends in
// CRLF and the next line, whose first byte lies before `end`, does not fold; null otherwise.
const char* plain_line_end(const char* pos, const char* end);

// Reads the field lines from `p` on and the empty line that ends the head, all before `end`.
// Returns the end of the head (just past its final CRLF), or null, with `out` unspecified,
// when the head does not end before `end`, when a line is not `token ":" value CRLF` as
// `plain_line_end` takes it, a name or value is longer than `max_field_size`, or there are
// more than 48; and for what the quick paths leave to Beast's parser: a Connection other
// than "close" or "keep-alive" alone, a second Content-Length or one that is not plain
// digits, any Transfer-Encoding, Upgrade or Proxy-Connection.
const char* read_plain_fields(const char* p, const char* end, PlainFields& out);

// Files the fields read into a header map, in order, as Beast's parser does.
inline void file_plain_fields(const PlainFields& fields, Fields& map) {
    map.insert_lines(fields.lines.data(), fields.count, fields.names,
                     boost::beast::string_view(fields.section.data(), fields.section.size()));
}

// Whether the `n` bytes at `p` are letters, digits, '-' and '_' only, the bytes of nearly
// every field name (all token characters). False for fewer than four bytes, which the
// caller checks one by one.
bool is_plain_name(const char* p, std::size_t n);

// The first byte of [pos, end) that is not visible ASCII (0x21 to 0x7E), or `end`.
const char* find_outside_visible(const char* pos, const char* end);

}  // namespace zarvex::net::http::detail
