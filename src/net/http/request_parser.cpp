/*
 * Fills the method, version, target and fields from request bytes by one of two routes.
 * `put_head_fast` reads a whole plain head by itself and records its framing in the `quick_`
 * members; when it returns 0, the bytes are left to Beast's parser, which calls the `on_..._impl`
 * hooks for the request line, the fields, the end of the head and the body pieces. Both routes use
 * `valid_target`, the same Host rule and the caller's body buffer, whose pointer and space move on
 * with each copy. A full buffer ends in `need_buffer`, and `set_body_buffer` must supply room
 * before the body goes on.
 */
#include "net/http/request_parser.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>


namespace zarvex::net::http::detail {

using boost::system::error_code;
using error = beast_http::error;

namespace {

// absolute-form, as a proxy-style client sends it; the request reads its path after the
// authority.
bool is_absolute_form(std::string_view t) { return t.starts_with("http://") || t.starts_with("https://"); }

// "*" is settled before the CONNECT test, so it passes for OPTIONS and fails for CONNECT as for
// GET. An empty target fails for every method.
bool valid_target(beast_http::verb method, std::string_view t) {
    if (!t.empty() && t.front() == '/') return true;                // origin-form
    if (t == "*") return method == beast_http::verb::options;        // asterisk-form
    if (method == beast_http::verb::connect) return !t.empty();      // authority-form
    return is_absolute_form(t);
}

}  // namespace

// Members are written only after the last check has passed, so a return of 0 leaves the parser
// untouched and `put` can take the same bytes from the start.
std::size_t RequestParser::put_head_fast(std::string_view data, std::size_t header_limit) {
    const char* p = data.data();
    // The head must end within the limit.
    const char* const end = p + std::min(data.size(), header_limit);

    // The request line. The two methods nearly every request has are told by their bytes;
    // Beast's lookup finds the others.
    const char* q = p;
    beast_http::verb method;
    if (end - p >= 5 && std::memcmp(p, "POST ", 5) == 0) {
        method = beast_http::verb::post;
        // Stops on the space, as the other branches do, so that the shared `++q` below lands on
        // the target's first byte.
        q = p + 4;
    } else if (end - p >= 4 && std::memcmp(p, "GET ", 4) == 0) {
        method = beast_http::verb::get;
        q = p + 3;
    } else {
        while (q < end && *q >= 'A' && *q <= 'Z') ++q;
        if (q == end || *q != ' ' || q == p) return 0;
        method = beast_http::string_to_verb(std::string_view(p, static_cast<std::size_t>(q - p)));
        if (method == beast_http::verb::unknown) return 0;
    }
    p = ++q;
    q = find_outside_visible(q, end);
    if (q == end || *q != ' ' || q == p) return 0;
    const std::string_view target(p, static_cast<std::size_t>(q - p));
    if (!valid_target(method, target)) return 0;
    p = q + 1;
    // Ten bytes are "HTTP/1.1" and its CRLF; the length test comes first because it guards the
    // reads up to p[9].
    if (end - p < 10 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != '\r' ||
        p[9] != '\n')
        return 0;
    const unsigned version = p[7] == '1' ? 11 : 10;
    p += 10;

    PlainFields fields;
    const char* const head_end = read_plain_fields(p, end, fields);
    if (!head_end) return 0;
    // `on_header_impl` holds the same Host rule, and the two must change together or the routes
    // would disagree.
    if (fields.hosts > 1 || (fields.hosts == 0 && version >= 11)) return 0;

    (target_out_ ? target_out_ : &target_)->assign(target);
    method_ = method;
    version_ = version;
    file_plain_fields(fields, fields_);
    quick_ = true;
    // HTTP/1.1 stays open unless told to close; HTTP/1.0 only when asked to stay.
    quick_keep_alive_ = version >= 11 ? !fields.close : fields.keep_alive;
    quick_length_ = fields.content_length;
    // Without a Content-Length no body is expected, so `is_done` is true at once.
    quick_left_ = fields.content_length.value_or(0);
    return static_cast<std::size_t>(head_end - data.data());
}

std::string_view RequestParser::method_string() const {
    if (method_ != beast_http::verb::unknown) {
        const auto s = beast_http::to_string(method_);
        return std::string_view(s.data(), s.size());
    }
    return method_string_;
}

UpgradeHead RequestParser::upgrade_head(std::string_view target) const {
    UpgradeHead head;
    // Beast's message throws when given `unknown` as its verb, so an extension method goes in by
    // name.
    if (method_ != beast_http::verb::unknown) {
        head.method(method_);
    } else {
        head.method_string(boost::beast::string_view(method_string_.data(), method_string_.size()));
    }
    head.target(boost::beast::string_view(target.data(), target.size()));
    head.version(version_);
    for (const auto& f : fields_) head.insert(f.name(), f.name_string(), f.value());
    return head;
}

std::size_t RequestParser::put_body_fast(const char* data, std::size_t size, error_code& ec) {
    // Bytes past the announced length are left to the caller, as they belong to what follows the
    // body. With 10 bytes offered, 6 still to come and room for 4, `want` is 6, 4 are copied, 2
    // remain and `ec` is `need_buffer`.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, quick_left_));
    const std::size_t n = std::min(want, body_space_);
    if (n > 0) {
        std::memcpy(body_data_, data, n);
        body_data_ += n;
        body_space_ -= n;
        quick_left_ -= n;
    }
    ec = n == want ? error_code{} : error_code(error::need_buffer);
    return n;
}

void RequestParser::on_request_impl(beast_http::verb method, boost::beast::string_view method_str,
                                    boost::beast::string_view target, int version, error_code& ec) {
    if (!valid_target(method, std::string_view(target.data(), target.size()))) {
        ec = error::bad_target;
        return;
    }
    (target_out_ ? target_out_ : &target_)->assign(target.data(), target.size());
    method_ = method;
    if (method == beast_http::verb::unknown) method_string_.assign(method_str.data(), method_str.size());
    version_ = static_cast<unsigned>(version);
    ec = {};
}

void RequestParser::on_field_impl(beast_http::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, error_code& ec) {
    ec = {};
    if (is_header_done()) {
        // A trailer: bounded, and never merged into the head the handler sees.
        trailer_bytes_ += name_string.size() + value.size() + 4;
        // The 4 stands for the colon, space and CRLF of a line, so "X-Test: abc" counts 13. The
        // sum runs over all trailers of the request.
        if (trailer_bytes_ > max_body_framing) ec = error::bad_field;
        return;
    }
    if (name_string.size() > max_field_size || value.size() > max_field_size) {
        ec = error::header_limit;
        return;
    }
    if (name == beast_http::field::host) ++hosts_;
    if (name == beast_http::field::transfer_encoding) transfer_encoding_ = true;
    try {
        // A throwing insert becomes a parse error here instead of unwinding through Beast's
        // parser.
        fields_.insert(name, name_string, value);
    } catch (const std::exception&) {
        ec = error::header_limit;
    }
}

void RequestParser::on_header_impl(error_code& ec) {
    ec = {};
    // Exactly one Host in HTTP/1.1, at most one before.
    if (hosts_ > 1 || (hosts_ == 0 && version_ >= 11)) {
        ec = error::bad_value;
        return;
    }
    // A transfer coding list must end in "chunked", or the body could be read two ways.
    if (transfer_encoding_ && !chunked()) ec = error::bad_transfer_encoding;
}

void RequestParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions, error_code& ec) {
    ec = extensions.size() > max_chunk_extension ? error::bad_chunk_extension : error_code{};
}

std::size_t RequestParser::copy_body(boost::beast::string_view body, error_code& ec) {
    // A short count tells Beast which bytes were not taken; this serves plain and chunked bodies
    // alike.
    std::size_t n = std::min(body.size(), body_space_);
    if (n > 0) {
        std::memcpy(body_data_, body.data(), n);
        body_data_ += n;
        body_space_ -= n;
    }
    ec = n == body.size() ? error_code{} : error_code(error::need_buffer);
    return n;
}

// In "A: 1\r\n 2" the newline at index 5 is followed by a space, which gives true. A newline as
// the last byte proves nothing and gives false.
bool has_obs_fold(std::string_view head) {
    std::size_t i = 0;
    for (;;) {
        i = head.find('\n', i);
        if (i == std::string_view::npos || i + 1 >= head.size()) return false;
        char c = head[i + 1];
        if (c == ' ' || c == '\t') return true;
        // Steps past the newline just examined; otherwise `find` would return it forever.
        ++i;
    }
}

}  // namespace zarvex::net::http::detail
