/*
 * Reads plain response heads without Beast's state machine and counts their bodies down by length.
 * A head is either taken whole, which fills the message, the fields and the byte counters, or left
 * untouched for Beast, whose fields then arrive through `on_field_impl` in the same `fields_`.
 */
#include "net/http_client/response_parser.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "net/http/plain_head.hpp"

namespace zarvex::net::detail {

namespace http = boost::beast::http;
namespace plain = zarvex::net::http::detail;
using boost::system::error_code;

std::size_t ResponseParser::put_head_fast(std::string_view data) {
    // Once Beast has consumed bytes, its state could not be reconciled with a head read here.
    if (skip_ || got_some()) return 0;
    const char* p = data.data();
    // A head that does not end within the limit finds no end here and goes to Beast. The shortest
    // status line accepted, "HTTP/1.1 200 " with its CRLF, is 15 bytes, which also keeps the fixed
    // indexes below in range.
    const char* const end = p + std::min(data.size(), response_header_limit);

    // The status line.
    if (end - p < 15 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != ' ') return 0;
    const unsigned version = p[7] == '1' ? 11 : 10;
    for (int i = 9; i < 12; ++i) {
        if (p[i] < '0' || p[i] > '9') return 0;
    }
    const unsigned status = static_cast<unsigned>((p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0'));
    if (p[12] != ' ' || status < 200 || status > 599 || status == 204 || status == 304) return 0;
    const char* q = plain::plain_line_end(p + 13, end);
    if (!q) return 0;
    const std::string_view reason(p + 13, static_cast<std::size_t>(q - (p + 13)));
    p = q + 2;

    plain::PlainFields fields;
    const char* const head_end = plain::read_plain_fields(p, end, fields);
    // Nothing in the parser has changed up to here, so returning 0 lets Beast start on the same
    // bytes.
    if (!head_end || !fields.content_length) return 0;

    auto& m = get();
    m.result(status);
    m.version(version);
    m.reason(boost::beast::string_view(reason.data(), reason.size()));
    plain::file_plain_fields(fields, fields_);
    quick_ = true;
    quick_connection_ = fields.close ? (fields.keep_alive ? QuickConnection::unknown : QuickConnection::close)
                                     : QuickConnection::keep;
    // With a length of 0 nothing is left, and `is_done` is true at once.
    length_ = *fields.content_length;
    left_ = length_;
    return static_cast<std::size_t>(head_end - data.data());
}

bool ResponseParser::walk_keeps_alive() const {
    for (const auto& f : fields_) {
        // Only a ten-byte name can be "connection"; its usual value lists no other token.
        if (f.name_string().size() != 10 || !f.is(http::field::connection, "connection")) continue;
        // A shortcut past the token list. "keep-alive, close" is longer than ten bytes, so it
        // reaches the list and ends the connection.
        if (f.value().size() == 10 && plain::same_name(f.value().data(), "keep-alive", 10)) return true;
        return !http::token_list{f.value()}.exists("close");
    }
    return true;
}

void ResponseParser::on_field_impl(http::field name, boost::beast::string_view name_string,
                                   boost::beast::string_view value, error_code& ec) {
    ec = {};
    try {
        fields_.insert(name, name_string, value);
    } catch (const std::exception&) {
        // A failed insert becomes a parse error, so no exception passes through Beast's parser.
        ec = http::error::header_limit;
    }
}

// Bytes beyond the body's length are neither copied nor counted. With 10 bytes offered, 6 left and
// room for 4, it copies 4, leaves 2 and reports `need_buffer`; the caller supplies a new buffer
// and offers the rest again.
std::size_t ResponseParser::put_body_fast(const char* data, std::size_t size, error_code& ec) {
    auto& body = get().body();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
    const std::size_t n = body.data ? std::min(want, body.size) : 0;
    if (n > 0) {
        std::memcpy(body.data, data, n);
        body.data = static_cast<char*>(body.data) + n;
        body.size -= n;
        left_ -= n;
    }
    ec = n == want ? error_code{} : error_code(http::error::need_buffer);
    return n;
}

}  // namespace zarvex::net::detail
